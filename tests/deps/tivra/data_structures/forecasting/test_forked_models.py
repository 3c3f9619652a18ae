"""Engine forecasting models in a child forked while another thread of the parent changes them."""

import subprocess
import sys
import textwrap

FORKED_WHILE_A_MODEL_LEARNS = """
    import os, signal, sys, threading
    import numpy as np
    from varnex_ts_libs.deps.tivra import forecasters

    sys.setswitchinterval(1000)  # the updating thread keeps the GIL until the engine call lets it go
    ticks = np.arange(400_000, dtype=np.int64)
    values = np.sin(ticks / 10.0) + 0.01 * (ticks % 7)

    def answers(model):
        return model.last_time_updated, model.bounds_at(400_000, 0.95).value

    def trained(n):
        model = forecasters.arima()
        model.update_model(ticks[:200], values[:200])
        if n > 200:
            model.update_model(ticks[200:n], values[200:n])
        return model

    expected = {answers(trained(n)) for n in (200, ticks.size)}
    fresh = answers(trained(300))
    for attempt in range(3):
        model = trained(200)
        updating = threading.Event()

        def update():
            updating.set()
            model.update_model(ticks[200:], values[200:])  # holds the model's lock while it learns

        worker = threading.Thread(target=update)
        worker.start()
        updating.wait()  # the worker has let the GIL go in the engine call
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child waiting for ever for the lock ends, and its exit code says so
            os._exit(0 if answers(model) in expected and answers(trained(300)) == fresh else 3)
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), answers(model) in expected, flush=True)
"""


def test_a_child_forked_while_another_thread_updates_a_model_uses_the_model():
    # The model's lock, held by the parent's updating thread, stayed locked in the child, which has
    # no such thread: the child's first call on the model waited for ever. The fork now waits for the
    # call under way, and the child's model is the model that call left (or the one before it).
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED_WHILE_A_MODEL_LEARNS)],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines() == ["0 True"] * 3, child.stderr[-2000:]
