"""Documentation strings of operators, written from their schema documents."""

import sys


def _type_text(schema, depth=0):
    """A short reading of a property schema's type: "integer", "array of integer", "one of 'a',
    'b'", "operator or None", ...

    Compiled, the recursion does not meet the interpreter's limit, so it keeps its own: a schema
    that holds itself overflowed the C stack and killed the process."""
    if depth > sys.getrecursionlimit():
        raise RecursionError("maximum recursion depth exceeded while describing a schema")
    if not isinstance(schema, dict):
        return "any"
    if "anyOf" in schema:
        return " or ".join(_type_text(alt, depth + 1) for alt in schema["anyOf"])
    if "enum" in schema:
        values = list(schema["enum"])
        if values == [None]:
            return "None"
        return "one of " + ", ".join(repr(v) for v in values)
    if "pellisType" in schema:
        return "any" if schema["pellisType"] == "Any" else schema["pellisType"]
    kind = schema.get("type", "any")
    if kind == "array" and "items" in schema:
        kind = "array of " + _type_text(schema["items"], depth + 1)
    if "minimum" in schema:
        kind += f" >= {schema['minimum']!r}"
    return kind


def _indented(text, prefix="    "):
    return "\n".join(prefix + line if line.strip() else "" for line in str(text).split("\n"))


def _hyperparameter_lines(schema):
    lines = []
    for part in [schema, *schema.get("allOf", ())]:
        for name, prop in part.get("properties", {}).items():
            head = f"{name} : {_type_text(prop)}"
            if isinstance(prop, dict) and "default" in prop:
                head += f", default {prop['default']!r}"
            lines.append(head)
            if isinstance(prop, dict) and prop.get("description"):
                lines.append(_indented(prop["description"]))
    return lines


def operator_docstring(schemas):
    """The documentation text of an operator with the combined schema document `schemas`: its
    description, its hyper-parameters (type, default and description of each) and its tags."""
    parts = [str(schemas.get("description", "")).strip()]
    hyperparams = schemas.get("properties", {}).get("hyperparams")
    lines = _hyperparameter_lines(hyperparams) if isinstance(hyperparams, dict) else []
    if lines:
        parts.append("Parameters\n----------\n" + "\n".join(lines))
    tags = schemas.get("tags", {}).get("op")
    if tags:
        parts.append("Tags: " + ", ".join(tags) + ".")
    if schemas.get("documentation_url"):
        parts.append("Documentation: " + schemas["documentation_url"])
    return "\n\n".join(p for p in parts if p)


def set_docstrings(op):
    """Write the operator's ``__doc__`` from the descriptions of its schema documents."""
    op.__doc__ = operator_docstring(op._schemas)
