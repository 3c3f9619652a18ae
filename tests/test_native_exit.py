"""A daemon thread whose native call, made with the GIL given up, ends while the interpreter is being
finalised: the thread is left behind and the process exits with the script's exit code (taking the
GIL back used to end the thread through a destructor that may not throw, which aborted the
process). The scripts run in a child interpreter."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r"""
    import sys, threading, time, types
    import numpy as np

    class Finalising:
        # Keeps the interpreter's finalisation busy while the daemon thread's call ends.
        def __del__(self):
            time.sleep(5)

    module = types.ModuleType("finalising")
    module.keep = Finalising()
    sys.modules["finalising"] = module
    del module

    SETUP

    def work():
        started.set()
        CALL

    started = threading.Event()
    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.1)  # the call is under way (it takes longer), and ends while the interpreter exits
    sys.exit(3)
""")

# (set-up, native call of about half a second on an idle machine, made with the GIL given up)
CALLS = {
    "engine": ("from varnex_ts_libs.deps import tivra\n"
               "from varnex_ts_libs.deps.tivra.ml import nebrusk\n"
               "series = tivra.time_series(np.sin(np.arange(40000) / 20.0))",
               "nebrusk.stomp(series, 64)"),
    "kernels": ("from varnex_ts_libs import _kernels\n"
                "x = np.random.default_rng(0).normal(size=(3000, 8))",
                "_kernels.rbf_mmd([x], [x], [1.0])"),
}


@pytest.mark.parametrize("road", list(CALLS))
def test_a_native_call_ending_while_the_interpreter_exits_leaves_its_thread_behind(road):
    setup, call = CALLS[road]
    script = CHILD.replace("SETUP", setup).replace("CALL", call)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 3, run.stderr[-2000:]
    assert "terminate" not in run.stderr and "Fatal" not in run.stderr
