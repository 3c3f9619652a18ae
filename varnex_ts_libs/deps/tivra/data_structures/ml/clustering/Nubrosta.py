"""View of a k-Shape clustering model fitted by the engine."""

from varnex_ts_libs.deps.tivra.data_structures.ml.clustering.Prandelik import Prandelik


class Nubrosta(Prandelik):
    """A k-Shape model; it pickles as the engine's text of the model (``{"j_model": text}``)."""

    def __init__(self, tsc, j_model):
        super().__init__(tsc, j_model)

    def save(self, path):
        """Write the model's engine text to ``path`` (a file path, closed afterwards) or to an output
        stream that the caller opened (``tsc.packages.java.io.FileOutputStream``), which stays open."""
        save = self._j_model.save
        if isinstance(path, str):
            stream = self._tsc.packages.java.io.FileOutputStream(path)
            try:
                save(stream)
            finally:
                stream.close()
        else:
            save(path)

    def __getstate__(self):
        serialize = self._tsc.packages.time_series.ml.clustering.PythonConnector.serializeNubrosta
        return {"j_model": str(serialize(self._j_model))}

    def __setstate__(self, d):
        from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

        tsc = get_or_create()
        deserialize = tsc.packages.time_series.ml.clustering.PythonConnector.deserializeNubrosta
        j_model = deserialize(d["j_model"])
        super().__init__(tsc, j_model)
