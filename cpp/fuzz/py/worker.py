"""Runs a batch of cases in this process: `worker.py CASES PROGRESS [START]`.

Writes "S i" to the progress file before case i and "R i seconds rss-growth-kB status" after it, so
that the driver finds the case that crashed or hung the process (the last one started, not ended).
"""
import pickle
import resource
import sys
import time

sys.setrecursionlimit(10000)
cases_path, progress_path = sys.argv[1], sys.argv[2]
with open(cases_path, "rb") as f:
    cases = pickle.load(f)
start = int(sys.argv[3]) if len(sys.argv) > 3 else 0
import readers  # noqa
prog = open(progress_path, "a", buffering=1)
for idx in range(start, len(cases)):
    reader, payload = cases[idx]
    prog.write("S %d\n" % idx)
    prog.flush()
    r0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    try:
        readers.READERS[reader](payload)
        status = "ok"
    except readers.SkipCase:
        status = "skip"
    except readers.GarbageError as e:
        status = "GARBAGE " + str(e)[:300].replace("\n", " ")
    except (MemoryError, SystemError) as e:
        status = "OTHER " + type(e).__module__ + "." + type(e).__name__ + " " + str(e)[:200].replace("\n", " ")
    except Exception as e:  # noqa
        status = "refused " + type(e).__name__ + " " + str(e)[:120].replace("\n", " ")
    except BaseException as e:  # noqa
        status = "OTHER " + type(e).__module__ + "." + type(e).__name__ + " " + str(e)[:200].replace("\n", " ")
    dt = time.perf_counter() - t0
    dr = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - r0
    prog.write("R %d %.3f %d %s\n" % (idx, dt, dr, status))
    prog.flush()
prog.write("DONE\n")
