"""Pipeline storage: `Score.save` and `Score.load` of a pipeline holding a large array, against the
plain road of pickling straight into and out of a gzip stream (`pickle.dump` / `pickle.load` on
`gzip.open`), which hands every buffer of the pickle to the compressor in one piece.

The array is random normal values, which hardly compress, so the compressor's output of it is
about as large as the array. For each size the script prints the best-of-`--repeat` times of both
roads, their ratio (plain / ours, above 1: ours is faster) and the peak of the numpy/Python
allocations of each (tracemalloc), beside the size of the array; at load, the peak includes the
loaded array itself. `Score.load` reads the file through once to check that it is whole before it
unpickles, so it decompresses twice where the plain road decompresses once; `Score.save` writes
beside the target and syncs before it takes the target's place.

    python benchmarks/pipelines/bench_pipeline_storage.py [--sizes 1000000,4000000,16000000] [--repeat 3]
"""

import argparse
import gzip
import pathlib
import pickle
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

from _common import MIB, measure  # noqa: E402
from varnex_ts_libs.utils.score import Score  # noqa: E402


def plain_save(obj, path):
    with gzip.open(path, "wb") as stream:
        pickle.dump(obj, stream, protocol=pickle.HIGHEST_PROTOCOL)


def plain_load(path):
    with gzip.open(path, "rb") as stream:
        return pickle.load(stream)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000000,4000000,16000000")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'values':>10} {'array MiB':>9} {'step':>5} {'plain s':>8} {'ours s':>7} {'plain/ours':>10} "
          f"{'plain MiB':>9} {'ours MiB':>8}")
    with tempfile.TemporaryDirectory() as folder:
        for n in (int(s) for s in args.sizes.split(",")):
            values = np.random.default_rng(0).normal(size=n)
            pipeline = Pipeline([("f", FunctionTransformer(kw_args={"values": values}))])
            plain_path, ours_path = f"{folder}/plain.gz", f"{folder}/ours.gz"
            t_plain, m_plain, _ = measure(lambda: plain_save(pipeline, plain_path), args.repeat)
            t_ours, m_ours, _ = measure(lambda: Score.save(pipeline, ours_path), args.repeat)
            print(f"{n:>10} {values.nbytes / MIB:>9.1f} {'save':>5} {t_plain:>8.3f} {t_ours:>7.3f} "
                  f"{t_plain / t_ours:>10.2f} {m_plain / MIB:>9.1f} {m_ours / MIB:>8.1f}")
            t_plain, m_plain, a = measure(lambda: plain_load(plain_path), args.repeat)
            t_ours, m_ours, b = measure(lambda: Score.load(ours_path), args.repeat)
            assert np.array_equal(a[0].kw_args["values"], b[0].kw_args["values"])
            print(f"{n:>10} {values.nbytes / MIB:>9.1f} {'load':>5} {t_plain:>8.3f} {t_ours:>7.3f} "
                  f"{t_plain / t_ours:>10.2f} {m_plain / MIB:>9.1f} {m_ours / MIB:>8.1f}")


if __name__ == "__main__":
    main()
