"""Fixtures of the scikit-learn layer's tests."""

import pytest
from sklearn import config_context


def _transform_outputs():
    outputs = ["pandas"]
    try:
        import polars  # noqa: F401
        outputs.append("polars")
    except ImportError:
        pass
    return outputs


@pytest.fixture(params=_transform_outputs())
def frame_output(request):
    """scikit-learn's transformers return data frames of this kind while the test runs."""
    with config_context(transform_output=request.param):
        yield request.param
