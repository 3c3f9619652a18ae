"""Python code that the engine runs while it walks a container (an item's __hash__ or __eq__, a
reader's parse, an item matcher) and that changes that container: the engine walks its own copy of
the items, or refuses the change with EngineError, and the process survives. The walks used to read
storage that the change had freed. Each case runs in a child interpreter, so that a crash fails
the test instead of the test run."""

import subprocess
import sys
import textwrap

import pytest

CASES = {
    # hash() and == of an engine list whose item's __hash__ / __eq__ grows the list
    "list-hash": """
        lst, junk = java.util.ArrayList(), java.util.ArrayList()
        class Key:
            fired = False
            def __hash__(self):
                if not Key.fired:
                    Key.fired = True
                    for i in range(100): lst.add(i)
                    for i in range(50): junk.add("\\x05" * 159)
                return 1
        lst.add(Key()); lst.add(2); lst.add(3)
        hash(lst)
        print(lst.size())
    """,
    "list-equals": """
        a, b, junk = java.util.ArrayList(), java.util.ArrayList(), java.util.ArrayList()
        class Item:
            fired = False
            def __eq__(self, other):
                if not Item.fired:
                    Item.fired = True
                    for i in range(100): a.add(i)
                    for i in range(50): junk.add("\\x05" * 159)
                return True
            __hash__ = object.__hash__
        for _ in range(3): a.add(Item()); b.add(Item())
        print(a == b, a.size())
    """,
    # a Python list or dict converted to engine values while a nested key's __hash__ changes it
    "convert-list": """
        outer = []
        class Key:
            def __hash__(self):
                outer.clear()
                outer.extend(object() for _ in range(1000))
                return 1
        outer.extend([{Key(): 1}] + [[float(i)] for i in range(50)])
        java.util.HashMap().put("k", outer)
        print(len(outer))
    """,
    "convert-dict": """
        outer = {}
        class Evil:
            def __hash__(self):
                outer.clear()
                for i in range(100): bytearray(64)
                return 1
        class K:
            def __init__(self): self.pad = "x" * 100
        outer[K()] = {Evil(): 1}
        java.util.HashMap().put("k", outer)
        print(len(outer))
    """,
    # a key whose __hash__ puts into the map being searched: that put is refused
    "map-put": """
        m = java.util.HashMap()
        refused = []
        class Key:
            def __hash__(self):
                try:
                    m.put("other", 1)
                except _engine.EngineError as error:
                    refused.append(str(error))
                return 1
        m.put(Key(), 1)
        print(m.size(), refused)
    """,
    # a pull reader whose parse empties the list that its poll handed out
    "reader-parse": """
        from varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader import PullMovakrinReader
        tsc = tivra._get_context()
        class Reader(PullMovakrinReader):
            def __init__(self):
                super().__init__()
                self.pending = [(t, float(t)) for t in range(1000)]
                self.done = False
            def poll(self):
                if self.done:
                    return [tsc.packages.time_series.streaming.EndOfSource.INSTANCE]
                self.done = True
                return self.pending
            def parse(self, message):
                self.pending.clear()
                return message
        proxy = tsc.lenvatri.java_implementations.JavaPullMovakrinReader(Reader())
        tsc.packages.time_series.streaming.StreamTimeSeries.fromReader(proxy, None).run()
        print("read")
    """,
    # an item matcher that grows the list value it is matched against
    "matcher": """
        import numpy as np
        from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Naskobril import Naskobril
        from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Pudrakel import Pudrakel
        tsc = tivra._get_context()
        items, junk = java.util.ArrayList(), java.util.ArrayList()
        for i in range(3): items.add(float(i))
        values = np.empty(1, dtype=object); values[0] = items
        series = tivra.observations([0], values)
        def item_matcher(a, b):
            if len(items) < 100:
                for i in range(100): items.add(1.0)
                for i in range(50): junk.add("\\x05" * 159)
            return False
        fn = tsc.packages.time_series.ml.sequence_mining
        seq = Pudrakel(fn.containers.ItemSetSequence([["x"]]))
        Naskobril(tsc, tsc.lenvatri.java_implementations.IMatcher(item_matcher)).matches(seq, series)
        print(len(items))
    """,
}

EXPECTED = {
    "list-hash": "103", "list-equals": "True 103", "convert-list": "1000", "convert-dict": "0",
    "map-put": "1 ['a map or set changed while one of its keys was compared']", "reader-parse": "read",
    "matcher": "103",
}


@pytest.mark.parametrize("case", list(CASES))
def test_python_code_that_changes_the_walked_container_does_not_crash(case):
    script = "from varnex_ts_libs import _engine\nfrom varnex_ts_libs._engine import java\n" \
             "from varnex_ts_libs.deps import tivra\n" + textwrap.dedent(CASES[case])
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == EXPECTED[case]
