"""Feature extraction of 100,000 synthetic alerts (format v4), time per stage.

Runs the extractor's stages on the synthetic alert set of ``examples/make_synthetic_alerts.py``:
ordering by time, dictionary learning, encoding, grid alignment (one-minute grid), windowing
(20 steps), partition and writing the HDF5 feature file, and prints each stage's time. Peer of the
encoding stage: pandas, mapping each column through the same lookup dictionaries
(``Series.map`` with the dictionary size for unseen values), checked to give the same ids.
Peak memory: one traced run of the encoding stage and of its peer (tracemalloc).

    python benchmarks/causal/bench_feature_extraction.py
"""

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import h5py
import numpy as np
import pandas as pd

from _common import MIB, load_module, quiet, timed, traced_peak
from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline import wexlotim

N_ALERTS = 100_000


def stage(label, fn, times):
    """Runs one stage, its output silenced, and adds its time to `times`."""
    seconds, out = timed(quiet(fn))
    times.append((label, seconds))
    return out


def write(fn, D):
    with h5py.File(fn, "w") as f:
        for key, entry in D.items():
            if len(entry) > 0:
                f.create_dataset(key, data=np.asarray(entry))


def pandas_encode(alerts, master):
    frame = pd.DataFrame({"event": [a["event"] for a in alerts], "severity": [a["severity"] for a in alerts]})
    levels = pd.Series([a["resource"] for a in alerts]).str.split(".")
    cols = [frame["event"], frame["severity"], levels.str[0].str[:3], levels.str[1], levels.str[1].str[:3],
            levels.str[2], levels.str[2].str[:3]]
    dicts = [master["event"], master["severity"]] + list(master["resource"])
    return np.stack([c.map(d).fillna(len(d)).astype(np.int64).to_numpy() for c, d in zip(cols, dicts)], axis=1)


def main():
    alerts = load_module("examples/make_synthetic_alerts.py").make_alerts(N_ALERTS, 7, "v2")
    times = []
    alerts = stage("order by time", lambda: sorted(alerts, key=lambda a: a["lastReceiveTime"]["epoch_time"]), times)
    fe = wexlotim.appAdapterOstrelFeatures(feature_version="v4", verbose=False)
    stage("learn dictionaries", lambda: fe.fit(alerts=alerts), times)
    F, ids, descr = stage("encode", lambda: fe.encode(alerts=alerts), times)
    t_enc = times[-1][1]
    pad = [n for _, n in descr]
    stamps = [float(a["lastReceiveTime"]["epoch_time"]) for a in alerts]
    ts2te = wexlotim.timeStampedToTimeEquidistant(60.0, pad, verbose=False,
                                                  bucket_assignment_func=wexlotim.timeStampedToTimeEquidistant
                                                  ._min_distance_bucket_assignment_function)
    feavecs = stage("align on grid", lambda: ts2te.transform(F, stamps, drop_n_consecutive_paddings=40), times)[0]
    win = wexlotim.timeEquidistantToWindowed(wlen=20, padding_mode=wexlotim.timeEquidistantToWindowed
                                             .PADDING_MODE_TAILPADDING, verbose=False)
    windows = stage("cut windows", lambda: win.fit(feavecs, zeroobj=pad), times)
    D = stage("partition", lambda: wexlotim.partition_features(windows, 0.1, 0.1), times)
    with tempfile.TemporaryDirectory() as tmp:
        stage("write HDF5", lambda: write(tmp + "/f.h5", D), times)

    theirs = pandas_encode(alerts, fe.encoder_dicts)
    assert np.array_equal(theirs, F), "encodings differ"
    t_pd = timed(quiet(lambda: pandas_encode(alerts, fe.encoder_dicts)))[0]
    peak = traced_peak(quiet(lambda: fe.encode(alerts=alerts)))[0]
    peak_pd = traced_peak(quiet(lambda: pandas_encode(alerts, fe.encoder_dicts)))[0]

    print(f"{N_ALERTS} alerts -> {len(feavecs)} grid rows -> {len(windows)} windows of 20 steps")
    for label, t in times:
        print(f"  {label:20s} {t:8.3f} s")
    print(f"  encode: ours {t_enc:.3f} s (peak {peak / MIB:.1f} MiB) vs pandas Series.map {t_pd:.3f} s (peak {peak_pd / MIB:.1f} MiB)"
          f"   ratio pandas/ours {t_pd / t_enc:5.2f}x  (identical ids)")


if __name__ == "__main__":
    sys.exit(main())
