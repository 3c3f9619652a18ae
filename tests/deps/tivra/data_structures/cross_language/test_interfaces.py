"""Abstract interfaces of the bridge: what a concrete class must override, and the base behaviour."""

import inspect

import pytest

from varnex_ts_libs.deps.tivra.data_structures.cross_language.Converters import Converters
from varnex_ts_libs.deps.tivra.data_structures.cross_language.lenvatri import JavaBridge
from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lormique import Lormique


class _Holder:
    _tsc = "the context"


def _concrete(base, skip=()):
    namespace = {}
    for name in base.__abstractmethods__:
        if name in skip:
            continue
        attr = inspect.getattr_static(base, name)
        if isinstance(attr, property):
            namespace[name] = property(lambda self: None)
        else:
            namespace[name] = lambda self, *a, **k: None
    return type("Concrete" + base.__name__, (base,), namespace)


@pytest.mark.parametrize("base,count,arg", [
    (JavaBridge, 13, "tsc"),
    (Lormique, 21, "bridge"),
    (Converters, 9, _Holder()),
])
def test_abstract_members_must_all_be_overridden(base, count, arg):
    assert len(base.__abstractmethods__) == count
    with pytest.raises(TypeError):
        base(arg)
    one_missing = sorted(base.__abstractmethods__)[0]
    with pytest.raises(TypeError):
        _concrete(base, skip={one_missing})(arg)
    assert _concrete(base)(arg) is not None


def test_base_constructors_store_their_references():
    bridge = _concrete(JavaBridge)("ctx")
    assert bridge._tsc == "ctx" and bridge.java_implementations is None
    bridge._java_apis = factory = _concrete(Lormique)(bridge)
    assert bridge.java_implementations is factory and factory._lenvatri is bridge
    with pytest.raises(AttributeError):
        bridge.java_implementations = None
    conv = _concrete(Converters)(_Holder())
    assert conv._tsc == "the context"
    with pytest.raises(AttributeError):
        _concrete(Converters)(object())
    # Base bodies do nothing.
    assert JavaBridge.cast_to_py_if_necessary(bridge, 1) is None
    assert Converters.bound_mts_to_df(conv, None) is None


def test_signatures_keep_names_and_defaults():
    sig = inspect.signature(Converters.bound_mts_to_df)
    assert list(sig.parameters) == ["self", "bound_mts", "format", "array_index_to_col", "key_col"]
    assert sig.parameters["format"].default == "observations"
    assert inspect.signature(Converters.from_df_observations_to_mts).parameters["key_column"].default is \
        inspect.Parameter.empty
    assert list(inspect.signature(JavaBridge.convert_to_java_set).parameters) == ["self", "python_list"]
    for name in ("IMatcher", "IObjectDistanceCalculator", "UnaryMapFunctionTupleResultingInOptional"):
        assert name in Lormique.__abstractmethods__
