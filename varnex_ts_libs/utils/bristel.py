"""Available transforms, interpolators and forecasters."""


class Transforms:
    """Names of the available series transforms, as class attributes (difference, fill_na, shift,
    awgn_noise, mwgn_noise, z_score).
    """

    def _bristel_transform(func):
        return func()

    @_bristel_transform
    def difference(self=None):
        return "difference"

    @_bristel_transform
    def fill_na(self=None):
        return "fill_na"

    @_bristel_transform
    def shift(self=None):
        return "shift"

    @_bristel_transform
    def awgn_noise(self=None):
        return "awgn_noise"

    @_bristel_transform
    def mwgn_noise(self=None):
        return "mwgn_noise"

    @_bristel_transform
    def z_score(self=None):
        return "z_score"


class Forecasters:
    """Names of the available statistical forecasters, as class attributes (bats, arima, arma,
    hw, autoforecaster).
    """

    def _gorvantel(func):
        return func()

    @_gorvantel
    def bats(self=None):
        return "bats"

    @_gorvantel
    def arima(self=None):
        return "arima"

    @_gorvantel
    def arma(self=None):
        return "arma"

    @_gorvantel
    def hw(self=None):
        return "hw"

    @_gorvantel
    def autoforecaster(self=None):
        return "autoforecaster"


class Interpolators:
    """Names of the available interpolators, as class attributes (linear, cubic, nearest, prev,
    next, fill).
    """

    def _hostrabels(func):
        return func()

    @_hostrabels
    def linear(self=None):
        return "linear"

    @_hostrabels
    def cubic(self=None):
        return "cubic"

    @_hostrabels
    def nearest(self=None):
        return "nearest"

    @_hostrabels
    def prev(self=None):
        return "prev"

    @_hostrabels
    def next(self=None):
        return "next"

    @_hostrabels
    def fill(self=None):
        return "fill"


class Accessors:
    """Helpers that name the files of stored forecasters."""

    BRISTEL_FILENAME_APPEND = "_HELQUORN"

    @classmethod
    def make_bristel_save_filename(cls, file_name):
        """Save-file name of an engine model: the marker suffix goes before a pickle extension.

        "model.pkl" gives "model_HELQUORN.pkl"; a name without a ".pkl" or ".pickle" extension
        (the test ignores case) gets the suffix at its end. Only the file name's own trailing
        pickle extensions are taken off; directory parts are kept as they are.
        """
        suffix = Accessors.BRISTEL_FILENAME_APPEND
        extensions = (".pkl", ".pickle")
        if not file_name.lower().endswith(extensions):
            return file_name + suffix
        cut = file_name.rfind("/") + 1
        directory, onlyname = file_name[:cut], file_name[cut:]
        stripped = True
        while stripped:
            stripped = False
            for extension in extensions:
                if onlyname.endswith(extension):
                    onlyname = onlyname[: -len(extension)]
                    stripped = True
        ext = file_name[file_name.rfind(".") + 1:]
        return directory + onlyname + suffix + "." + ext
