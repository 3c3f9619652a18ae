"""Schema documents shared by the operator wrapper modules of ``varnex_ts_libs.pellis``.

A wrapper module builds, at import, its hyper-parameter schema, the schemas of the data of its
methods and the combined document that holds them, and makes its operator from the combined
document. The forms below are those every wrapper shares:

- `hyperparams` — {"allOf": [one object listing the constructor arguments]};
- `input_fit`, `input_predict`, `input_transform` — the data that ``fit``, ``predict`` /
  ``predict_proba`` and ``transform`` take;
- `output` — what ``predict`` / ``predict_proba`` / ``transform`` give;
- `combined` — the operator's document, whose "properties" hold the documents above themselves.

Every call returns new dictionaries and lists, so each module global is an object of its own and
nothing is shared between modules or globals. Members are written in the order the operators
publish them; a test compares the order with ``json.dumps``.

Example, a transformer::

    _hyperparams_schema = _forms.hyperparams(
        {"lookback_window": {"description": "...", "type": "integer", "default": 10}},
        required=["lookback_window"], relevant=["lookback_window"])
    _input_fit_schema = _forms.input_fit(required=["X"])
    _input_transform_schema = _forms.input_transform(y="optional")
    _output_transform_schema = _forms.output("rows")
    _combined_schemas = _forms.combined(
        __name__, "varnex_ts_libs.sklearn.jurmexa", ["transformer"],
        hyperparams=_hyperparams_schema, input_fit=_input_fit_schema,
        input_transform=_input_transform_schema, output_transform=_output_transform_schema)
"""

#: The JSON Schema draft-04 meta-schema identifier, the "$schema" of every combined document.
DRAFT_04 = "http://json-schema.org/draft-04/schema#"
#: The package's page on the package index, the link that ends every operator description.
PACKAGE_URL = "https://pypi.org/project/varnex-ts-libs/"
#: The documentation page of a wrapper module, by its dotted name.
DOCUMENTATION_URL = "https://varnex-ts-libs.readthedocs.io/en/latest/modules/{}.html"
#: The "description" of every hyper-parameter object.
HYPERPARAMS_DESCRIPTION = ("This first object lists all constructor arguments with their types, but omits "
                           "constraints for conditional hyperparameters.")
#: The "description" of every output schema.
OUTPUT_DESCRIPTION = "Features; the outer array is over samples."

# Help texts of the imputer operators' hyper-parameters, shared word for word by several operators.
APPEND_TRANFORM_DESCRIPTION = ('When set to True applies transformation on the last column and appends all\n'
                               'original columns to the right of the transformed column. So output will have columns in order,\n'
                               '                input:\n'
                               '                timestamp, col_a\n'
                               '                output\n'
                               '                timestamp, transformed_col_a, col_a\n'
                               '                input:\n'
                               '                timestamp, col_a, col_b\n'
                               '                output\n'
                               '                timestamp, transformed_col_b, col_a, col_b\n'
                               'If append_tranform is set to False, on transformed column along with timestamp will be returned and original columns\n'
                               'will be dropped.\n'
                               '                input:\n'
                               '                timestamp, col_a\n'
                               '                output\n'
                               '                timestamp, transformed_col_a')
TS_ICOL_LOC_DESCRIPTION = ('This parameter tells the forecasting modeling the absolute location of the timestamp column.\n'
                           'For specifying time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to support\n'
                           'multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is\n'
                           'time series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled.')
TS_OCOL_LOC_DESCRIPTION = ('This parameter tells the interpolator the absolute location of the timestamp column location in the output of the\n'
                           'interpolator, if set to -1 then timestamp will not be includeded otherwise it will be included on specified column\n'
                           "number. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of columns' then timestamp is\n"
                           'appended at 0 i.e., the first column in the output of the interpolator.')
DEFAULT_VALUE_DESCRIPTION = ('This is the default value that will be used by interpolator in cases where it is needed,\n'
                             'e.g., in case of fill interpolator it is filled with default_value.')
MISSING_VAL_IDENTIFIER_DESCRIPTION = "Missing value to be imputed."


def any_value():
    """{"pellisType": "Any"}: any value."""
    return {"pellisType": "Any"}


def sample_array_alternatives():
    """The two alternatives of the sample-array schema: a one-dimensional array of anything, then
    an array of rows."""
    return [
        {"type": "array", "items": any_value()},
        {"type": "array", "items": {"type": "array", "items": any_value()}},
    ]


def sample_array():
    """The sample-array schema: {"anyOf": `sample_array_alternatives`}."""
    return {"anyOf": sample_array_alternatives()}


def hyperparams(properties, required, relevant, additional_properties=False):
    """The hyper-parameter schema: {"allOf": [object]} whose object lists the constructor arguments.

    Parameters
    ----------
    properties : dict
        Argument name -> property schema, in constructor order; held as given, not copied.
    required : list of str or None
        The "required" member; None leaves the member out.
    relevant : list of str
        The arguments that the search tunes ("relevantToOptimizer").
    additional_properties : bool, default False
        Whether arguments beyond `properties` are admitted.
    """
    body = {"description": HYPERPARAMS_DESCRIPTION, "type": "object",
            "additionalProperties": additional_properties}
    if required is not None:
        body["required"] = list(required)
    body["relevantToOptimizer"] = list(relevant)
    body["properties"] = properties
    return {"allOf": [body]}


def input_fit(required=("X", "y"), additional_properties=False):
    """The schema of ``fit``'s arguments: X a sample array, y anything; `required` names the
    arguments that must be given (["X", "y"] for estimators, ["X"] for transformers and imputers)."""
    return {"type": "object", "required": list(required), "additionalProperties": additional_properties,
            "properties": {"X": sample_array(), "y": any_value()}}


def input_predict(x_may_be_none=False, **more):
    """The schema of ``predict``'s (or ``predict_proba``'s) arguments, X required.

    With `x_may_be_none` (forecasters that predict from the end of their training data) the
    members stand in the order "type", "additionalProperties", "required", "properties", and X
    admits null before the two sample-array alternatives. `more` adds optional arguments after X
    (name -> property schema).
    """
    if x_may_be_none:
        x = {"anyOf": [{"enum": [None]}, *sample_array_alternatives()]}
        return {"type": "object", "additionalProperties": False, "required": ["X"],
                "properties": {"X": x, **more}}
    return {"type": "object", "required": ["X"], "additionalProperties": False,
            "properties": {"X": sample_array(), **more}}


def input_transform(y=None):
    """The schema of ``transform``'s arguments: X a sample array; `y` None for no y member,
    "optional" for a y that may be given, "required" for a y that must be."""
    if y not in (None, "optional", "required"):
        raise ValueError(f"y must be None, 'optional' or 'required', not {y!r}")
    required = ["X", "y"] if y == "required" else ["X"]
    properties = {"X": sample_array()}
    if y is not None:
        properties["y"] = any_value()
    return {"type": "object", "required": required, "additionalProperties": False, "properties": properties}


def output(form):
    """An output schema with the common "description" and, by `form`: "samples" the sample-array
    alternatives ("anyOf"), "rows" an array of rows, "any" anything."""
    if form == "samples":
        return {"description": OUTPUT_DESCRIPTION, "anyOf": sample_array_alternatives()}
    if form == "rows":
        return {"description": OUTPUT_DESCRIPTION, "type": "array",
                "items": {"type": "array", "items": any_value()}}
    if form == "any":
        return {"description": OUTPUT_DESCRIPTION, "pellisType": "Any"}
    raise ValueError(f"unknown output form {form!r}")


def description(line_breaks=2):
    """The operator description: a link to the package's page, after `line_breaks` line breaks."""
    return "Operator from `varnex_ts_libs`_." + "\n" * line_breaks + ".. _`varnex_ts_libs`: " + PACKAGE_URL


def combined(module_name, import_from, op_tags, line_breaks=2, **roles):
    """The operator's combined document.

    Parameters
    ----------
    module_name : str
        The wrapper module's dotted name (its documentation page).
    import_from : str
        The dotted name of the module that defines the wrapped class.
    op_tags : list of str
        The operator's kinds ("estimator", "forecaster", "regressor", "transformer", "imputer", ...).
    line_breaks : int, default 2
        Line breaks in the description (`description`).
    **roles
        Role -> schema document, in order ("hyperparams", "input_fit", "input_predict", ...);
        the documents themselves are held, not copies.
    """
    return {
        "$schema": DRAFT_04,
        "description": description(line_breaks),
        "documentation_url": DOCUMENTATION_URL.format(module_name),
        "import_from": import_from,
        "type": "object",
        "tags": {"pre": [], "op": list(op_tags), "post": []},
        "properties": dict(roles),
    }


def interpolator_properties(missing_val_identifier, default_value):
    """The five hyper-parameters of the engine-backed interpolator operators (fill and next):
    "append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier" and "default_value"
    (with the given defaults, numpy's NaN and a number), in this order."""
    return {
        "append_tranform": {"description": APPEND_TRANFORM_DESCRIPTION, "type": "boolean", "default": False},
        "ts_icol_loc": {
            "description": TS_ICOL_LOC_DESCRIPTION,
            "anyOf": [{"type": "array", "items": {"type": "integer"}}, {"enum": [-1]}],
            "default": -1,
        },
        "ts_ocol_loc": {"description": TS_OCOL_LOC_DESCRIPTION, "type": "integer", "default": -1},
        "missing_val_identifier": {"description": MISSING_VAL_IDENTIFIER_DESCRIPTION, "pellisType": "Any",
                                   "default": missing_val_identifier},
        "default_value": {"description": DEFAULT_VALUE_DESCRIPTION, "type": "number", "default": default_value},
    }


def column_imputer_properties(ts_icol_loc_description, missing_val_identifier):
    """The three leading hyper-parameters of the interpolating and flatten imputer operators:
    "ts_icol_loc" (an integer, default -1, with the given help text), "missing_val_identifier" (with
    the given default, numpy's NaN) and "enable_fillna" (default true), in this order."""
    return {
        "ts_icol_loc": {"description": ts_icol_loc_description, "type": "integer", "default": -1},
        "missing_val_identifier": {"description": MISSING_VAL_IDENTIFIER_DESCRIPTION, "pellisType": "Any",
                                   "default": missing_val_identifier},
        "enable_fillna": {"description": "Fill na after interpolation if any.", "type": "boolean", "default": True},
    }
