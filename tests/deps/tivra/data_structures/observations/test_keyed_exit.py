"""Keyed collections whose Python code runs on a daemon thread while the interpreter exits: the
library views that the engine makes for a Python function, the items, truth and attributes of
what such a function returns, and the __hash__, __str__ and __del__ of Python keys and values that
the engine holds. The interpreter ends such a thread when it takes the GIL back; the thread used to
unwind through Python objects without the GIL, and the process crashed on its way out. Each case
runs in a child interpreter, so that a crash fails the test instead of the test run."""

import subprocess
import sys
import textwrap

import pytest

# The child holds a daemon thread in Python code that the binding runs for the operation, then exits.
PRELUDE = """
    import sys, threading, time
    import varnex_ts_libs.deps.tivra as tivra

    inside = threading.Event()

    def hold():
        # Python code that the exiting interpreter ends (its thread takes the GIL back on waking).
        inside.set()
        while True:
            time.sleep(0.0005)

    def elsewhere():
        return threading.current_thread() is not threading.main_thread()

    keyed = tivra.lendrova({"a": tivra.observations([1, 2, 3], [1.0, 2.0, 3.0])}).materialize()
"""

CASES = {
    # the first library view of a series, which looks the engine context up
    "series-view": """
        real = tivra._get_context
        tivra._get_context = lambda: hold() if elsewhere() else real()
        run = lambda: keyed.map_series(lambda s: s)
    """,
    # the library series that a Python transform is given
    "transform-series": """
        from varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform import UnaryTransform

        class Whole(UnaryTransform):
            def evaluate(self, ts, start, end, inclusive_bounds):
                return ts.materialize()

        real = tivra._get_context
        tivra._get_context = lambda: hold() if elsewhere() else real()
        run = lambda: keyed.transform(Whole())
    """,
    # a Python key's __hash__
    "key-hash": """
        class Key:
            def __hash__(self):
                if elsewhere():
                    hold()
                return 1

        keyed = tivra.lendrova({Key(): tivra.observations([1, 2], [1.0, 2.0])}).materialize()
        run = lambda: keyed.map_series_key(lambda k: k)
    """,
    # the items of a list that a Python function returns (a subclass with its own __iter__)
    "result-items": """
        class Items(list):
            def __iter__(self):
                if elsewhere():
                    hold()
                return super().__iter__()

        run = lambda: keyed.lisvorn(lambda v: Items([v]))
    """,
    # the truth of what a Python filter returns
    "result-truth": """
        class Verdict:
            def __bool__(self):
                if elsewhere():
                    hold()
                return True

        run = lambda: keyed.filter(lambda v: Verdict())
    """,
    # the attributes of what a Python series function returns
    "result-attributes": """
        class Result:
            def __getattr__(self, name):
                if elsewhere():
                    hold()
                raise AttributeError(name)

        run = lambda: keyed.map_series(lambda s: Result())
    """,
    # the __del__ of a Python value that the engine releases
    "value-release": """
        class Value:
            def __del__(self):
                if elsewhere():
                    hold()

        def run():
            mapped = keyed.map(lambda v: Value())
            del mapped
    """,
    # a Python value's __str__
    "value-text": """
        class Value:
            def __str__(self):
                if elsewhere():
                    hold()
                return "v"

        keyed = keyed.map(lambda v: Value())
        run = lambda: str(keyed)
    """,
}

EXIT = """
    threading.Thread(target=run, daemon=True).start()
    assert inside.wait(60)
    print("leaving", flush=True)
    sys.exit(3)
"""


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_interpreter_exits_while_a_keyed_operation_runs_python_code(case):
    script = textwrap.dedent(PRELUDE) + textwrap.dedent(CASES[case]) + textwrap.dedent(EXIT)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "leaving" in child.stdout, child.stderr[-2000:]
    assert child.returncode == 3, child.stderr[-2000:]
