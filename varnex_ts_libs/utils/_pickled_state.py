"""Objects restored from a pickled state that an older version stored.

Classes that gained attributes in later versions fill them in ``__setstate__`` (and where else an
older object may be met) so that stored objects still load and work. `fill_missing_attributes`
is that filling, written once.
"""


def _lacks(obj, name):
    """Whether reading the attribute `name` of `obj` fails."""
    try:
        getattr(obj, name)
    except Exception:  # noqa: BLE001 - any failure to read counts as missing
        return True
    return False


def fill_missing_attributes(obj, /, *, marker=None, **defaults):
    """Give `obj` the attributes of `defaults` that it lacks (reading them fails), in the order given.

    Without `marker` each attribute is filled on its own: one that `obj` has keeps its value. With
    `marker` the attributes are filled together: every one of them is set when `obj` lacks the
    attribute `marker`, none when it has it.
    """
    if marker is not None:
        if _lacks(obj, marker):
            for name, value in defaults.items():
                setattr(obj, name, value)
        return
    for name, value in defaults.items():
        if _lacks(obj, name):
            setattr(obj, name, value)
