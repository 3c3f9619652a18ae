"""Message catalogue: error and warning texts by message id.

The catalogue file ``messages_<language>.json`` lies beside this module. It is
one JSON array of objects with the keys ``code`` (the message id) and
``message`` (the text); a later entry with the same code replaces an earlier
one. The table is read once, when this module is first imported.
"""

import json
import os

import varnex_ts_libs.utils.messages as _catalogue_package
from varnex_ts_libs.utils.messages.cenvoldi import GlobalizationUtil

_FALLBACK_LANGUAGE = "en"
_LOAD_ERROR = (
    "An error occurred while trying to load the message json file for the {} locale. "
    "Please ensure that the json file exists and is placed in the appropriate folder"
)


def _catalogue_path(locale):
    folder = os.path.dirname(_catalogue_package.__file__)
    return os.path.join(folder, "messages_" + locale + ".json")


def _read_catalogue(path):
    with open(path, "r", encoding="utf-8") as handle:
        return json.loads(handle.read())


def _build_table(entries):
    table = {}
    for entry in entries:
        table[entry["code"]] = entry["message"]
    return table


def get_message_dict(locale):
    """Return a new id-to-text table from the catalogue of ``locale``.

    An unreadable or unparsable catalogue falls back to the English one; if
    that fails too, a general exception naming ``locale`` is raised.
    """
    path = _catalogue_path(locale)
    try:
        entries = _read_catalogue(path)
    except Exception:
        try:
            return _build_table(_read_catalogue(_catalogue_path(_FALLBACK_LANGUAGE)))
        except Exception as fallback_error:
            raise Exception(_LOAD_ERROR.format(locale)) from fallback_error
    return _build_table(entries)


MESSAGE_DICT = get_message_dict(GlobalizationUtil.get_language())


def replace_args_in_message(message, *args):
    """Insert ``args`` into ``message``.

    Null values and values whose type is exactly ``Exception`` are left out.
    A text holding "{0}" is formatted in brace style, any other in printf
    style with the kept values as one tuple. A value whose own text cannot be
    made is inserted as "<unprintable TYPE object>".
    """
    if not args:
        return message
    kept = tuple(arg for arg in args if arg is not None and type(arg) is not Exception)
    try:
        return _insert(message, kept)
    except Exception:
        # A value that cannot give its own text (its __str__ or __format__ raises) is named by a
        # stand-in, so that the message about it is still made; other errors stay as they are.
        printable = tuple(_printable(arg) for arg in kept)
        if all(new is old for new, old in zip(printable, kept)):
            raise
        return _insert(message, printable)


def _insert(message, values):
    """``message`` formatted with ``values`` (brace style when it holds "{0}", else printf style)."""
    if "{0}" in message:
        return message.format(*values)
    return message % values


def _printable(value):
    """``value`` itself, or a stand-in text when it cannot be turned into text."""
    try:
        format(value, "")
        str(value)
    except Exception:
        return "<unprintable {} object>".format(type(value).__name__)
    return value


class Messages:
    """Lookup of catalogue texts by message id."""

    @classmethod
    def get_message(cls, *args, message_id):
        """Return the text of ``message_id`` with ``args`` inserted, or None for an unknown id."""
        text = MESSAGE_DICT.get(message_id)
        if args and text:
            text = replace_args_in_message(text, *args)
        return text
