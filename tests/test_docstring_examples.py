"""The main estimator and collection classes document their parameters and show a short example,
and every example runs and prints what its text says."""

import doctest
import importlib
import inspect
import logging

import pytest

_MAIN_CLASSES = [
    ("varnex_ts_libs.sklearn.jorvakel", "VarnexWindowTransformedTargetRegressor"),
    ("varnex_ts_libs.sklearn.kavoru", "VarnexWindowedWrappedRegressor"),
    ("varnex_ts_libs.sklearn.kestrune", "SmallDataWindowTransformer"),
    ("varnex_ts_libs.sklearn.jurmexa", "StandardRowMeanCenter"),
    ("varnex_ts_libs.sklearn.jurmexa", "WindowStandardRowMeanCenterMTS"),
    ("varnex_ts_libs.vesk.estimators.time_series.models.dovremik", "VESKTimeSeriesEstimator"),
    ("varnex_ts_libs.vesk.estimators.time_series.models.dovremik", "FlattenAutoEnsembler"),
    ("varnex_ts_libs.vesk.estimators.time_series.models.dovremik", "DifferenceFlattenAutoEnsembler"),
    ("varnex_ts_libs.vesk.estimators.time_series.models.dovremik", "LocalizedFlattenAutoEnsembler"),
    ("varnex_ts_libs.vesk.estimators.time_series.models.Fravlund", "Fravlund"),
    ("varnex_ts_libs.vesk.estimators.time_series.models.Dosparel", "Dosparel"),
    ("varnex_ts_libs.bristel.gorvantel", "BristelForecaster"),
    ("varnex_ts_libs.bristel.galtrove", "ForecastingPipeline"),
    ("varnex_ts_libs.bristel.hostrabel", "BristelInterpolator"),
    ("varnex_ts_libs.utils.kepramo", "TSPipeline"),
    ("varnex_ts_libs.deps.tivra.data_structures.observations.Lemfarod", "Lemfarod"),
    ("varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld", "Lemparuld"),
]


def _object(module, name):
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("module, name", _MAIN_CLASSES)
def test_main_classes_document_parameters_and_an_example(module, name):
    doc = _object(module, name).__doc__
    assert "Parameters\n    ----------" in doc and "Examples\n    --------\n" in doc, name


def _run_examples(obj, name):
    """Run the examples of `obj`'s docstring; the failures as text (empty when all pass)."""
    parser = doctest.DocTestParser()
    test = parser.get_doctest(inspect.getdoc(obj) or "", {}, name, None, 0)
    assert test.examples, name
    out = []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    root = logging.getLogger()
    level = root.level        # importing the forecasting pipeline sets the root logger's level
    try:
        runner.run(test, out=out.append)
    finally:
        root.setLevel(level)
    return "".join(out)


@pytest.mark.parametrize("module, name", _MAIN_CLASSES + [
    ("varnex_ts_libs.deps.tivra.lendrova", "lendrova"),
])
def test_docstring_examples_run(module, name):
    assert _run_examples(_object(module, name), name) == ""
