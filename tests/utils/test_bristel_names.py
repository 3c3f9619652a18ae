"""Engine algorithm, interpolator and transform names, and saved-model file names."""

import pytest

from varnex_ts_libs.utils import bristel
from varnex_ts_libs.utils.bristel import Accessors, Forecasters, Interpolators, Transforms

NAMES = {
    Transforms: ["difference", "fill_na", "shift", "awgn_noise", "mwgn_noise", "z_score"],
    Forecasters: ["bats", "arima", "arma", "hw", "autoforecaster"],
    Interpolators: ["linear", "cubic", "nearest", "prev", "next", "fill"],
}


@pytest.mark.parametrize("cls", list(NAMES), ids=lambda c: c.__name__)
def test_name_constants_in_order(cls):
    public = [name for name in vars(cls) if not name.startswith("_")]
    assert public == NAMES[cls]
    for name in public:
        value = getattr(cls, name)
        assert type(value) is str and value == name and getattr(cls(), name) == name
        assert not callable(value)


def test_decorators_call_once():
    assert Forecasters._gorvantel(lambda: 7) == 7
    assert Transforms._bristel_transform(func=lambda: "x") == "x"
    assert Interpolators._hostrabels(lambda: None) is None


@pytest.mark.parametrize(
    "file_name, expected",
    [
        ("model.pkl", "model_HELQUORN.pkl"),
        ("model.pickle", "model_HELQUORN.pickle"),
        ("Model.Pickle", "Model.Pickle_HELQUORN.Pickle"),
        ("Model.PKL", "Model.PKL_HELQUORN.PKL"),
        ("model", "model_HELQUORN"),
        ("model.joblib", "model.joblib_HELQUORN"),
        ("", "_HELQUORN"),
        ("model.pkl.bak", "model.pkl.bak_HELQUORN"),
        ("a.pickle.pkl", "a_HELQUORN.pkl"),
        ("x.PKL.pkl", "x.PKL_HELQUORN.pkl"),
        (".pkl", "_HELQUORN.pkl"),
        ("model_HELQUORN.pkl", "model_HELQUORN_HELQUORN.pkl"),
        # only the file name's own extension is taken off
        ("runs.pkl/model.pkl", "runs.pkl/model_HELQUORN.pkl"),
        ("/data/a.pickle/b.pickle/m.pickle", "/data/a.pickle/b.pickle/m_HELQUORN.pickle"),
        ("my.pklx.pkl", "my.pklx_HELQUORN.pkl"),
    ],
)
def test_make_bristel_save_filename(file_name, expected):
    assert Accessors.make_bristel_save_filename(file_name) == expected
    assert Accessors.make_bristel_save_filename(file_name=file_name) == expected


def test_suffix_is_read_from_accessors(monkeypatch):
    class Other(Accessors):
        BRISTEL_FILENAME_APPEND = "_OTHER"

    assert Other.make_bristel_save_filename("m.pkl") == "m_HELQUORN.pkl"
    monkeypatch.setattr(Accessors, "BRISTEL_FILENAME_APPEND", "_X")
    assert Accessors.make_bristel_save_filename("m.pkl") == "m_X.pkl"


@pytest.mark.parametrize("bad, error", [(None, AttributeError), (b"m.pkl", TypeError)])
def test_make_bristel_save_filename_needs_text(bad, error):
    with pytest.raises(error):
        Accessors.make_bristel_save_filename(bad)


def test_module_is_compiled():
    assert not bristel.__file__.endswith(".py")
    assert bristel.__doc__ == "Available transforms, interpolators and forecasters."
