import pytest


@pytest.fixture
def tsc():
    import varnex_ts_libs.deps.tivra as tivra

    return tivra._get_context()


@pytest.fixture
def engine():
    from varnex_ts_libs import _engine

    return _engine
