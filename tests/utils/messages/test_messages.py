"""Message catalogue: ids, argument counts, insertion rules and loading."""

import json
import os
import re
import string

import pytest

import varnex_ts_libs.utils.messages as catalogue_package
from varnex_ts_libs.utils.messages import messages as catalogue
from varnex_ts_libs.utils.messages.cenvoldi import GlobalizationUtil
from varnex_ts_libs.utils.messages.messages import Messages, replace_args_in_message

# Every id the library uses, with the number of values its callers pass.
EXPECTED_ARGUMENT_COUNTS = {
    "VARNEXTS0029E": 1, "VARNEXTS0072E": 0,
    "VARNEXTSLIBS0001E": 1, "VARNEXTSLIBS0001W": 0, "VARNEXTSLIBS0002E": 1, "VARNEXTSLIBS0002W": 0,
    "VARNEXTSLIBS0003E": 1, "VARNEXTSLIBS0003W": 0, "VARNEXTSLIBS0004E": 0, "VARNEXTSLIBS0004W": 1,
    "VARNEXTSLIBS0005E": 1, "VARNEXTSLIBS0005W": 1, "VARNEXTSLIBS0006E": 2, "VARNEXTSLIBS0006W": 0,
    "VARNEXTSLIBS0007E": 0, "VARNEXTSLIBS0007W": 0, "VARNEXTSLIBS0008E": 0, "VARNEXTSLIBS0008W": 2,
    "VARNEXTSLIBS0009E": 0, "VARNEXTSLIBS0010E": 0, "VARNEXTSLIBS0010W": 0, "VARNEXTSLIBS0011E": 1,
    "VARNEXTSLIBS0011W": 0, "VARNEXTSLIBS0012E": 0, "VARNEXTSLIBS0013E": 0, "VARNEXTSLIBS0014E": 0,
    "VARNEXTSLIBS0015E": 0, "VARNEXTSLIBS0016E": 0, "VARNEXTSLIBS0017E": 0, "VARNEXTSLIBS0018E": 2,
    "VARNEXTSLIBS0019E": 0, "VARNEXTSLIBS0020E": 0, "VARNEXTSLIBS0024E": 0, "VARNEXTSLIBS0025E": 0,
    "VARNEXTSLIBS0027E": 0, "VARNEXTSLIBS0028E": 0, "VARNEXTSLIBS0029E": 3, "VARNEXTSLIBS0030E": 1,
    "VARNEXTSLIBS0031E": 1, "VARNEXTSLIBS0032E": 0, "VARNEXTSLIBS0033E": 1, "VARNEXTSLIBS0034E": 1,
    "VARNEXTSLIBS0035E": 0, "VARNEXTSLIBS0036E": 1, "VARNEXTSLIBS0037E": 0, "VARNEXTSLIBS0038E": 0,
    "VARNEXTSLIBS0039E": 0, "VARNEXTSLIBS0040E": 0, "VARNEXTSLIBS0041E": 0, "VARNEXTSLIBS0042E": 0,
    "VARNEXTSLIBS0043E": 0, "VARNEXTSLIBS0044E": 0, "VARNEXTSLIBS0045E": 0, "VARNEXTSLIBS0046E": 1,
    "VARNEXTSLIBS0047E": 2, "VARNEXTSLIBS0048E": 2, "VARNEXTSLIBS0049E": 0, "VARNEXTSLIBS0050E": 0,
    "VARNEXTSLIBS0051E": 0, "VARNEXTSLIBS0052E": 0, "VARNEXTSLIBS0053E": 0, "VARNEXTSLIBS0054E": 1,
    "VARNEXTSLIBS0055E": 1, "VARNEXTSLIBS0056E": 0, "VARNEXTSLIBS0057E": 0, "VARNEXTSLIBS0058E": 0,
    "VARNEXTSLIBS0059E": 0, "VARNEXTSLIBS0060E": 1, "VARNEXTSLIBS0061E": 0, "VARNEXTSLIBS0062E": 0,
    "VARNEXTSLIBS0063E": 0, "VARNEXTSLIBS0064E": 0, "VARNEXTSLIBS0066E": 0, "VARNEXTSLIBS0067E": 0,
    "VARNEXTSLIBS0068E": 1, "VARNEXTSLIBS0069E": 0, "VARNEXTSLIBS0070E": 2, "VARNEXTSLIBS0071E": 2,
    "VARNEXTSLIBS0072E": 0, "VARNEXTSLIBS0073E": 2, "VARNEXTSLIBS0074E": 1, "VARNEXTSLIBS0075E": 0,
    "VARNEXTSLIBS0076E": 2, "VARNEXTSLIBS0077E": 1, "VARNEXTSLIBS0081E": 2, "VARNEXTSLIBS0082E": 2,
    "VARNEXTSLIBS0084E": 0, "VARNEXTSLIBS0086E": 0, "VARNEXTSLIBS0087E": 0, "VARNEXTSLIBS0090E": 0,
}


def test_catalogue_holds_exactly_the_library_ids():
    assert len(EXPECTED_ARGUMENT_COUNTS) == 90
    assert set(catalogue.MESSAGE_DICT) == set(EXPECTED_ARGUMENT_COUNTS)
    assert all(isinstance(t, str) and t.strip() for t in catalogue.MESSAGE_DICT.values())


@pytest.mark.parametrize("message_id,count", sorted(EXPECTED_ARGUMENT_COUNTS.items()))
def test_text_takes_exactly_the_listed_values(message_id, count):
    text = Messages.get_message(message_id=message_id)
    if count == 0:
        return  # returned as written; the text is free
    values = [f"<v{i}>" for i in range(count)]
    filled = Messages.get_message(*values, message_id=message_id)
    assert all(v in filled for v in values)
    # One value fewer must not be enough for the placeholders.
    with pytest.raises((IndexError, TypeError)):
        Messages.get_message(*values[:-1], None, message_id=message_id)
    if "{0}" in text:
        positions = {int(f) for _, f, _, _ in string.Formatter().parse(text) if f is not None}
        assert positions == set(range(count))


@pytest.mark.parametrize(
    "message,args,expected",
    [
        ("plain {0} and %s", (), "plain {0} and %s"),
        ("a {0} b", (None, "x"), "a x b"),
        ("a {0} b", ("x", "unused"), "a x b"),
        ("{1}-{0}", (1, 2), "2-1"),
        ("a %s b %d", ("x", 3), "a x b 3"),
        ("100%% of %s", ("rows",), "100% of rows"),
        ("100%% done", (None,), "100% done"),
        ("100%% done", (Exception("dropped"),), "100% done"),
        ("error: %s", (Exception("dropped"), ValueError("kept")), "error: kept"),
    ],
)
def test_replace_args_in_message(message, args, expected):
    assert replace_args_in_message(message, *args) == expected


@pytest.mark.parametrize(
    "message,args",
    [
        ("a %s", (None,)),          # every value left out, one conversion left
        ("a {0}", (None,)),
        ("a {0} {1}", ("x",)),
        ("a %s", ("x", "y")),       # printf style: too many values
    ],
)
def test_replace_args_formatting_errors(message, args):
    with pytest.raises((IndexError, TypeError)):
        replace_args_in_message(message, *args)


class _NoText:
    """A value (a caller's column label, key or name) whose every text form raises."""

    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__

    def __format__(self, spec):
        raise RuntimeError("no text")


class _NoFormat:
    def __format__(self, spec):
        raise TypeError("no format")


@pytest.mark.parametrize(
    "message,args,expected",
    [
        # The message about the value is still made: the value's own error took its place.
        ("column {0}: {1}", (_NoText(), "reason"), "column <unprintable _NoText object>: reason"),
        ("column %s: %s", (_NoText(), "reason"), "column <unprintable _NoText object>: reason"),
        ("column {0}", (_NoFormat(),), "column <unprintable _NoFormat object>"),
    ],
)
def test_replace_args_names_values_without_text(message, args, expected):
    assert replace_args_in_message(message, *args) == expected


def test_values_without_text_keep_formatting_errors():
    # A stand-in makes no formatting error good: too few values still give the formatting error.
    with pytest.raises(IndexError):
        replace_args_in_message("a {0} {1}", _NoText())


def test_get_message_lookup_rules(monkeypatch):
    assert Messages.get_message(message_id="NOSUCHID0000E") is None
    assert Messages.get_message("x", message_id="NOSUCHID0000E") is None
    monkeypatch.setitem(catalogue.MESSAGE_DICT, "TEST0001E", "")
    assert Messages.get_message("x", "y", message_id="TEST0001E") == ""
    with pytest.raises(TypeError):
        Messages.get_message("VARNEXTSLIBS0008E")  # the id is keyword-only
    assert GlobalizationUtil.get_language() == "en"


@pytest.fixture
def catalogue_dir(tmp_path, monkeypatch):
    """Point the catalogue loader at a temporary folder."""
    monkeypatch.setattr(catalogue_package, "__file__", str(tmp_path / "__init__.py"))
    return tmp_path


def _write(folder, name, payload):
    (folder / name).write_text(payload if isinstance(payload, str) else json.dumps(payload))


def test_loader_later_entry_wins_and_extra_keys_ignored(catalogue_dir):
    _write(catalogue_dir, "messages_en.json", [
        {"code": "A1E", "message": "first", "note": 1},
        {"code": "A1E", "message": "second"},
        {"code": "B1E", "message": "b"},
    ])
    table = catalogue.get_message_dict("en")
    assert table == {"A1E": "second", "B1E": "b"}
    assert catalogue.get_message_dict("en") is not table


@pytest.mark.parametrize("other", [None, "{ not json", b"\xff\xfe\x00"])
def test_loader_falls_back_to_english(catalogue_dir, other):
    _write(catalogue_dir, "messages_en.json", [{"code": "E1E", "message": "english"}])
    if other is not None:
        path = catalogue_dir / "messages_fr.json"
        path.write_bytes(other if isinstance(other, bytes) else other.encode())
    assert catalogue.get_message_dict("fr") == {"E1E": "english"}
    _write(catalogue_dir, "messages_en.json", [])
    assert catalogue.get_message_dict("fr") == {}


@pytest.mark.parametrize("locale", ["en", "fr"])
@pytest.mark.parametrize("english", [None, "[1, 2", '[{"message": "no code"}]'])
def test_loader_failure_names_requested_language(catalogue_dir, locale, english):
    if english is not None:
        _write(catalogue_dir, "messages_en.json", english)
    if locale == "en" and english is not None and english.startswith("[{"):
        # A readable catalogue of the wrong shape is not a fall-back case.
        with pytest.raises(KeyError):
            catalogue.get_message_dict(locale)
        return
    with pytest.raises(Exception) as info:
        catalogue.get_message_dict(locale)
    assert type(info.value) is Exception
    assert f"for the {locale} locale" in str(info.value)


@pytest.mark.parametrize("payload,error", [('[{"code": "X"}]', KeyError), ('{"code": "X"}', TypeError),
                                           ('[["X", "y"]]', TypeError)])
def test_loader_malformed_requested_catalogue_is_not_caught(catalogue_dir, payload, error):
    _write(catalogue_dir, "messages_en.json", [{"code": "E1E", "message": "english"}])
    _write(catalogue_dir, "messages_de.json", payload)
    with pytest.raises(error):
        catalogue.get_message_dict("de")


def test_installed_catalogue_is_beside_the_modules():
    folder = os.path.dirname(catalogue_package.__file__)
    with open(os.path.join(folder, "messages_en.json"), encoding="utf-8") as handle:
        entries = json.load(handle)
    assert all(re.fullmatch(r"VARNEXTS(LIBS)?\d{4}[EW]", e["code"]) for e in entries)
