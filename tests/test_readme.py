"""The README's quick-start examples run as pasted, against the installed package, each in its own
interpreter started in an empty folder; the classes and functions of its map live where it says."""

import importlib
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def test_readme_starts_with_the_two_commands():
    head = README.read_text().split("```")[1]
    assert [line.split()[:2] for line in head.strip().splitlines()] == [["./dev.sh", "run"], ["./dev.sh", "test"]]
    assert len(BLOCKS) >= 3


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code, tmp_path):
    assert len(code.splitlines()) <= 15, "a quick-start example stays short"
    run = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip(), "every example prints its result"


def _map_rows():
    """(names, modules) cells of the README's map, one pair per row."""
    table = README.read_text().split("## Map")[1].split("\n## ")[0]
    rows = [line.split("|")[1:-1] for line in table.splitlines() if line.startswith("| ") and "---" not in line]
    return [(row[1], row[2]) for row in rows[1:]]


def _map_modules(cell):
    """Modules named in a map cell; names in parentheses are submodules of the module before them."""
    found, base = [], None
    for match in re.finditer(r"`([\w.*]+)`", cell):
        if "(" in cell[:match.start()] and base:
            found.append(f"{base}.{match.group(1)}")
        else:
            base = match.group(1)
            found.append(base)
    return [name for name in found if "*" not in name]


def _map_lookup(module, name):
    obj = importlib.import_module(module)
    parts = name.split(".")
    if len(parts) > 1 and module.rsplit(".", 1)[-1] == parts[0]:  # `pivunak.fit` in module ...pivunak
        parts = parts[1:]
    for part in parts:
        obj = getattr(obj, part) if hasattr(obj, part) else importlib.import_module(f"{obj.__name__}.{part}")
    return obj


@pytest.mark.parametrize("names,modules", _map_rows(), ids=lambda cell: cell[:40])
def test_map_names_live_in_the_modules_it_gives(names, modules):
    """Each class or function of a map row is a class or function (not a module of the same
    name) of one of the row's modules; the types after an arrow are results, not looked up."""
    for name in re.findall(r"`([\w.]+)`", re.sub(r"→ `[\w.]+`", "", names)):
        found = []
        for module in _map_modules(modules):
            try:
                found.append(not inspect.ismodule(_map_lookup(module, name)))
            except (ImportError, AttributeError):
                found.append(False)
        assert any(found), (name, _map_modules(modules))
