"""
Command-line tool to generate feature files for the autonencoder trainer 'tilvardo'
INPUT: Ostrel data source (json format)
OUTPUT: HDF5-formatted feature file with various partitions
"""

import collections
import numpy as np
import h5py as h5
import json
import math
import argparse
import os.path
import datetime
from copy import deepcopy
import pickle

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import (
    timeEquidistantToWindowed, timeStampedToTimeEquidistant)
from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
    appAdapterOstrelFeatures, PlainDataUnpickler)
from varnex_ts_libs.utils.capacity import usable_memory_bytes
from varnex_ts_libs.utils.regular_file import open_regular_file

TRAINSET_X_KEY = "X_train"
TRAINSET_Y_KEY = "Y_train"
TRAINSET_Y_ORIG_KEY = "Y_train_original"
TRAINSET_FILENAMES = "trainset_filenames"
TRAINSET_DESCR_KEY = "X_train_descr"
TRAINSET_SIMID = "trainset_simid"
TRAINSET_UNQID = "trainset_info"
DEVSET_X_KEY = "X_dev"
DEVSET_Y_KEY = "Y_dev"
DEVSET_Y_ORIG_KEY = "Y_dev_original"
DEVSET_FILENAMES = "devset_filenames"
DEVSET_SIMID = "devset_simid"
DEVSET_UNQID = "devset_info"
METASET_X_KEY = "X_meta"
METASET_Y_KEY = "Y_meta"
METASET_Y_ORIG_KEY = "Y_meta_original"
METASET_FILENAMES = "metaset_filenames"
METASET_SIMID = "metaset_simid"
METASET_UNQID = "metaset_info"
TESTSET_X_KEY = "X_test"
TESTSET_Y_KEY = "Y_test"
TESTSET_Y_ORIG_KEY = "Y_test_original"
TESTSET_FILENAMES = "testset_filenames"
TESTSET_SIMID = "testset_simid"
TESTSET_UNQID = "testset_info"
X_STDSCALER = "x_stdscalerobj"
INP_STDSCALER = "inp_stdscalerobj"
INP_STDDIMS = "inp_stddims"

# Pickle protocol of the per-window alert-id matrices in the feature file.
INFO_PICKLE_PROTOCOL = 4


def _check_fractions(rd, rt, shown):
    """Refuse dev and test fractions that give no sound partition: below 0, infinite or NaN.

    Such a fraction failed only in the partition, after the dictionaries file was written, with the
    error of the integer conversion (NaN, infinity) or with blocks of negative size.
    """
    if not all(math.isfinite(x) and x >= 0 for x in (rd, rt)):
        raise ValueError("ERROR: dev and test fractions must not be negative, infinite or NaN (%s)" % shown)


def partition_features(F, rd, rt, verbose=True):
    """Split the windows ``F`` into consecutive train, dev and test blocks (dev/test fractions ``rd``, ``rt``)."""
    n = len(F)
    _check_fractions(rd, rt, "dev=%s, test=%s" % (rd, rt))
    d = int(rd * n)
    t = int(rt * n)
    assert d + t <= n
    r = n - d - t
    D = collections.OrderedDict()
    D[TRAINSET_X_KEY] = deepcopy(F[:r])
    D[TRAINSET_Y_KEY] = deepcopy(F[:r])
    D[DEVSET_X_KEY] = deepcopy(F[r:r + d])
    D[DEVSET_Y_KEY] = deepcopy(F[r:r + d])
    D[TESTSET_X_KEY] = deepcopy(F[n - t:n])
    D[TESTSET_Y_KEY] = deepcopy(F[n - t:n])
    if verbose:
        print("INFO: Partitions: |train| = " + str(r) + ", |dev| = " + str(d) + ", |test| = " + str(t)
              + " samples.")
    D[TRAINSET_SIMID] = list(range(0, r))
    D[DEVSET_SIMID] = list(range(r, r + d))
    D[TESTSET_SIMID] = list(range(n - t, n))
    return D


def filter_alerts(alerts, constraints, verbose=True):
    """retains only alerts complying with the constraint object
    :param alerts:
    :param constraints: dict 'field':<substr> - positive if an alert's field value contains <substr>
    :return: new list (copy)
    """
    if constraints is None:
        return deepcopy(alerts)
    kept = []
    for alert in alerts:
        ok = True
        for field, substr in constraints.items():
            if substr not in alert[field]:
                ok = False
        if ok:
            kept.append(alert)
    if verbose:
        print("INFO: Filtered alerts using constraints=" + str(constraints) + "\n --> got " + str(len(kept))
              + " out of " + str(len(alerts)))
        for field in constraints:
            counts = collections.Counter(alert[field] for alert in kept)
            values = [v for v, _ in counts.most_common(1000)]
            print("INFO: --> after filtering the field " + field + " has unique values " + ", ".join(values)
                  + ". Check if that is ok.")
    return kept


def check_alert_list(alerts, fn):
    """``alerts`` read from the alert file ``fn`` when it is a list of alerts; ValueError otherwise."""
    if not isinstance(alerts, list):
        raise ValueError("the alert file %s holds %s, not a list of alerts" % (fn, type(alerts).__name__))
    return alerts


def read_alert_file(fn):
    """Alerts of one ".pkl" (pickled list, plain data only) or ".json" (one JSON array) file."""
    if fn.endswith(".pkl"):
        with open_regular_file(fn, "rb") as fh:
            return check_alert_list(PlainDataUnpickler.load_file(fh), fn)
    if fn.endswith(".json"):
        with open_regular_file(fn, "rb") as fh:
            return check_alert_list(json.loads(fh.read()), fn)
    raise ValueError("ERROR: donno how to handle this file type: %s" % fn)


def parse_v1_time(text, fmt):
    """Seconds since the epoch of a "v1" time text; a text ending in the letter Z is UTC."""
    dt = datetime.datetime.strptime(text, fmt)
    if dt.tzinfo is None and text.endswith("Z"):
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    return dt.timestamp()


def refuse_output_over_inputs(outputs, inputs):
    """Raise a ValueError when a file about to be written is one of the run's input files.

    The outputs are created anew, which would erase an input that was read (a path given twice, or
    two paths to one file); the test runs before anything is read or written.
    """
    for out in outputs:
        if not os.path.exists(out):
            continue
        for fn in inputs:
            if os.path.exists(fn) and os.path.samefile(fn, out):
                raise ValueError("ERROR: the output file %s is the input file %s; nothing written" % (out, fn))


def _check_window_memory(n_rows, winlen, n_columns):
    """Refuse a window length whose windows cannot be held in the memory this process can use.

    Every one of the ``n_rows`` grid rows starts a window of ``winlen`` slots, so the windows alone
    hold ``n_rows * winlen * n_columns`` symbol ids and their index matrix ``n_rows * winlen`` more
    (8 bytes each). When that lower bound exceeds the machine's memory the run cannot succeed:
    a ValueError is raised before anything of that size is allocated.
    """
    need = int(n_rows) * int(winlen) * (int(n_columns) + 1) * 8
    memory = usable_memory_bytes()
    if memory is not None and need > memory:
        raise ValueError("ERROR: a window length of %d over %d grid rows needs at least %.1f GiB for the windows, "
                         "more than the %.1f GiB of memory this process can use; choose a smaller -win"
                         % (winlen, n_rows, need / 2.0 ** 30, memory / 2.0 ** 30))


def _drop_unwritten(h5f, key):
    """Remove the dataset `key` of the open feature file `h5f` whose values failed to be written
    (a full disk): the file would keep it at its full shape holding other values, read back as if
    whole. Best effort: a file that takes no further change keeps it."""
    try:
        if key in h5f:
            del h5f[key]
    except Exception:
        pass


def _build_parser():
    parser = argparse.ArgumentParser(description="Extract windowed features from Ostrel json file list.")
    parser.add_argument("-i", "--inFile", dest="infof", metavar="<fof>", default=None, required=True,
                        help="list of json files (file of files)")
    parser.add_argument("-o", "--outFile", dest="outfn", metavar="<outfn>", default=None, required=True,
                        help="h5 file with preprocessed features, sequenced by time")
    parser.add_argument("-t", "--timeRes", dest="timeres", metavar="<int>", default=None, required=True,
                        help="Time resolution in seconds. If not activated, no event padding will be done.")
    parser.add_argument("-tpstr", "--tpstr", dest="timeparsestr", metavar="<str>", default="%Y-%m-%dT%H:%M:%SZ",
                        help="Time parsing string.")
    parser.add_argument("-tfield", "--tfield", dest="timefield", metavar="<str>", default="lastReceiveTime",
                        help="Key within alert carrying timestamp")
    parser.add_argument("-r", "--ratioDevTest", dest="rdevtest", metavar="<float,float>", default="0.1,0.1",
                        help="comma-separated: fractions of data to be used for dev and test, e.g., \"0.2,0.2\"")
    parser.add_argument("-C", "--C", dest="constraints", metavar="<str,str,...>", default=None,
                        help="Comma-separated list of fieldname:substring pairs, e.g., \"datacenter:dal09\""
                             "to be used to filter alerts. Multiple fields are AND-connected.")
    parser.add_argument("-win", "--win", dest="winlen", metavar="<int>", default=None, required=True,
                        help="Window length.")
    parser.add_argument("-owin", "--owin", dest="outwinlen", metavar="<int>", default=None,
                        help="Output window length, if different from -win")
    parser.add_argument("-dropz", "--dropz", dest="dropzeros", action="store_true", default=False,
                        help="Drop windows with all-zeros vectors.")
    parser.add_argument("-v", "--v", dest="format_version", metavar="<int>", default=None, required=True,
                        help="Input data format: 'v1'=REST-API, 'v2'=dbdump, 'v3'=dbdump-simplified")
    parser.add_argument("-LD", "--loadDicts", dest="readdicts", metavar="<fn>", default=None,
                        help="Will attempt to read dictionaries from <fn> file (pkl).")
    parser.add_argument("-s", "--silent", dest="silent", action="store_true", default=False,
                        help="Shh, silent.")
    return parser


def _parse_constraints(text):
    constraints = collections.OrderedDict()
    for item in text.split(","):
        field, substr = item.strip().split(":")
        assert field and substr
        constraints[field.strip()] = substr.strip()
    return dict(constraints)


def main(argv=None):
    """Run the feature extractor on the command line ``argv`` (the process's arguments when None)."""
    global args, verbose, timeres, winlen, owinlen, fof, alerts, load_dicts, alerts_ofn, dicts_ofn, constraints
    global rd, rt, fe, alert_feavecs, alert_ids, alert_encoding_descr, alert_timestamps, zero_pad_code
    global new_alert_encoding_descr, ts2te, feavecs, feavecs_timestamps, feavecs_origidx, te2win
    global winfeavecs, winfeavecs_indexes, aux, winfeavecs_orig_idx, aux2, winfeavecs_orig_ids, D

    args = _build_parser().parse_args(argv)
    verbose = not args.silent
    timeres = float(args.timeres)
    winlen = int(args.winlen)
    # Refused before anything is read or written: the grid of a resolution of 0, below 0, NaN or
    # infinity, and the windows of fewer than one slot, failed later with unrelated errors, after the
    # dictionaries file was written.
    if not (math.isfinite(timeres) and timeres > 0):
        raise ValueError("ERROR: the time resolution -t must be a positive number of seconds, got %s" % args.timeres)
    if winlen < 1:
        raise ValueError("ERROR: the window length -win must be 1 or more, got %d" % winlen)
    if args.outwinlen is not None:
        owinlen = int(args.outwinlen)
        assert owinlen >= winlen
        if owinlen != winlen:
            print("INFO: Setting the output window length to %d" % owinlen)
    else:
        owinlen = winlen

    # A name's bytes that the locale's encoding cannot read stay the file system's own, as in a
    # name given on the command line: the named file opens.
    with open_regular_file(args.infof, "r", errors="surrogateescape") as fh:
        fof = fh.read().splitlines()
    if verbose:
        print("INFO: Got %d input files to read from." % len(fof))
    alerts = []
    load_dicts = args.readdicts
    alerts_ofn = args.outfn
    dicts_ofn = alerts_ofn + ".dicts.json"
    constraints = None
    if load_dicts is not None and not os.path.exists(load_dicts):
        raise ValueError("ERROR: loading dicts requested but file %s does not exist." % load_dicts)
    refuse_output_over_inputs([alerts_ofn] + ([] if load_dicts else [dicts_ofn]),
                              [args.infof] + fof + ([load_dicts] if load_dicts else []))

    for fn in fof:
        loaded = read_alert_file(fn)
        print("INFO: Read " + str(len(loaded)) + " alerts from " + fn)
        alerts.extend(loaded)
    print("INFO: Total alerts: %d" % len(alerts))

    if args.constraints is not None:
        constraints = _parse_constraints(args.constraints)
        print("INFO: User-supplied constraints: %s" % str(constraints))
        print("INFO: Now filtering alerts...")
        alerts = filter_alerts(alerts, constraints)

    # Ordering
    if verbose:
        print("INFO: Sorting alerts by timestamp...")
    fmt_version = args.format_version
    if fmt_version == "v1":
        def time_of(a):
            return parse_v1_time(a[args.timefield], args.timeparsestr)
    elif fmt_version in ("v2", "v3", "v4"):
        def time_of(a):
            return a[args.timefield]["epoch_time"]
    else:
        raise ValueError("ERROR: unknown input format...")
    alerts = sorted(alerts, key=time_of)

    # Fractions
    rd_text, rt_text = args.rdevtest.split(",")
    rd, rt = float(rd_text), float(rt_text)
    _check_fractions(rd, rt, args.rdevtest)
    if verbose:
        print("INFO: Ratio dev=%f / test=%f" % (rd, rt))

    # Encoding
    if verbose:
        print("INFO: Encoding features...")
    fe = appAdapterOstrelFeatures(feature_version=args.format_version, verbose=verbose)
    if load_dicts:
        fe.load(load_dicts)
    else:
        fe.fit(alerts=alerts)
        fe.save(dicts_ofn)
    alert_feavecs, alert_ids, alert_encoding_descr = fe.encode(alerts=alerts)
    assert alert_feavecs.shape[0] == len(alerts)

    alert_timestamps = [float(time_of(a)) for a in alerts]
    zero_pad_code = [pair[1] for pair in alert_encoding_descr]
    new_alert_encoding_descr = [(pair[0], pair[1] + 1) for pair in alert_encoding_descr]

    ts2te = timeStampedToTimeEquidistant(
        time_resolution=timeres, padding_object=zero_pad_code,
        bucket_assignment_func=timeStampedToTimeEquidistant._min_distance_bucket_assignment_function,
        reconciliation_func=timeStampedToTimeEquidistant._default_reconciliation_function, verbose=verbose)
    feavecs, feavecs_timestamps, feavecs_origidx = ts2te.transform(
        events=alert_feavecs, timestamp_list=alert_timestamps, drop_n_consecutive_paddings=2 * winlen)

    if verbose:
        print("INFO: Windowing features...")
    _check_window_memory(len(feavecs), winlen, np.shape(feavecs)[1] if np.ndim(feavecs) > 1 else 1)
    te2win = timeEquidistantToWindowed(wlen=winlen, padding_mode=timeEquidistantToWindowed.PADDING_MODE_TAILPADDING,
                                       verbose=verbose)
    winfeavecs = te2win.fit(feavecs, zeroobj=zero_pad_code, dropz=True if args.dropzeros else False)
    winfeavecs_indexes = np.asarray(te2win.getOriginalIndexes())

    marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
    aux = np.where(winfeavecs_indexes == marker, len(feavecs_origidx), winfeavecs_indexes)
    winfeavecs_orig_idx = np.append(np.asarray(feavecs_origidx), marker)[aux]
    aux2 = np.where(winfeavecs_orig_idx == marker, len(alert_ids), winfeavecs_orig_idx)
    id_marker = str(marker) if alert_ids.dtype.kind in "US" else marker
    winfeavecs_orig_ids = np.append(alert_ids, id_marker)[aux2]
    if verbose:
        print("INFO: Partitioning...")

    D = partition_features(winfeavecs, rd, rt)
    D[TRAINSET_DESCR_KEY] = new_alert_encoding_descr
    D[TRAINSET_UNQID] = winfeavecs_orig_ids[D[TRAINSET_SIMID]]
    for simid_key, info_key in ((DEVSET_SIMID, DEVSET_UNQID), (METASET_SIMID, METASET_UNQID),
                                (TESTSET_SIMID, TESTSET_UNQID)):
        if simid_key in D:
            D[info_key] = winfeavecs_orig_ids[D[simid_key]]

    with h5.File(alerts_ofn, "w") as h5f:
        print("INFO: Saving...")
        for key, entry in D.items():
            try:
                if "descr" in key:
                    h5f.create_dataset(key, data=json.dumps(entry))
                elif "info" in key:
                    raw = pickle.dumps(entry, protocol=INFO_PICKLE_PROTOCOL)
                    h5f.create_dataset(key, data=np.frombuffer(raw, dtype=np.uint8))
                elif entry is not None and len(entry) > 0:
                    h5f.create_dataset(key, data=np.asarray(entry))
            except BaseException:
                _drop_unwritten(h5f, key)
                raise
    if verbose:
        print("INFO: New data saved in " + args.outfn + " (keys=" + ",".join(D.keys()) + ")")


if __name__ == "__main__":
    main()
