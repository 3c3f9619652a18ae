"""Merges multiple feature files into one pool file.

Needed when features are generated separately for each data centre. The command line runs
whenever this module is loaded: ``-i`` names a text file listing the feature files (one path a
line), ``-o`` the pool file to create. The window datasets are appended, the per-set alert-id
datasets concatenated and the window-index datasets ("*_simid") concatenated with each input's
indexes shifted by the windows (train, dev and test) of the inputs before it.
"""

import io
import os
import h5py
import argparse
import pickle
import numpy as np
from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import \
    PlainDataUnpickler
from varnex_ts_libs.utils.regular_file import open_regular_file, open_regular_h5_file

INFO_PICKLE_PROTOCOL = 4

append_keys = ["X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"]
collateral_keys = ["trainset_info", "devset_info", "testset_info"]
# Window indexes of each set into its run's full window list (train, dev and test windows).
simid_keys = ["trainset_simid", "devset_simid", "testset_simid"]

parser = argparse.ArgumentParser(description="Merge multiple fea files")
parser.add_argument("-i", "--inFof", dest="foffn", metavar="<fof>", required=True,
                    help="List of files (fof) to be merged")
parser.add_argument("-o", "--o", dest="outfn", metavar="<outfn>", required=True, help="Output file in hdf5 format.")
args = parser.parse_args()

# A name's bytes that the locale's encoding cannot read stay the file system's own, as in a name
# given on the command line: the named file opens.
with open_regular_file(args.foffn, "rt", errors="surrogateescape") as fh:
    input_files = [line.strip() for line in fh.read().splitlines()]

# The pool file is created anew, which would erase an input that it names, the list file included.
if os.path.exists(args.outfn):
    named = [fn for fn in [args.foffn] + input_files if os.path.exists(fn) and os.path.samefile(fn, args.outfn)]
    if named:
        raise RuntimeError("ERROR: the pool file %s is the input file %s; no pool file written" % (args.outfn, named[0]))

first = True
D_collateral = {k: [] for k in collateral_keys}
D_simid = {k: [] for k in simid_keys}
offset = 0
# The pool file is created at the first input that can be merged, so that a run that merges nothing
# leaves no file behind; an input that cannot be opened ends the run with the inputs before it merged.
# A dataset whose values fail to be written (a full disk) would stay in the pool file at its full
# shape holding other values, read back as merged windows: the one being created is named in
# `creating` and removed when its creation fails.
out = None
creating = None
try:
    for fn in input_files:
        with open_regular_h5_file(fn) as inp:
            missing = [k for k in append_keys if k not in inp]
            if missing:
                print("WARN: Skipping " + fn + " due to missing key " + missing[0])
                continue
            if out is None:
                out = h5py.File(args.outfn, "w")
            print("INFO: Processing input file %s" % fn)
            for key in collateral_keys:
                if key in inp:
                    D_collateral[key].append(PlainDataUnpickler(io.BytesIO(inp[key][()].tobytes())).load())
            for key in simid_keys:
                if key in inp:
                    D_simid[key].append(np.asarray(inp[key][()]) + offset)
            offset += sum(inp[k].shape[0] for k in ("X_train", "X_dev", "X_test"))
            if first:
                for name in inp:
                    if name in collateral_keys or name in simid_keys:
                        continue
                    data = inp[name][()]
                    creating = name
                    if name in append_keys:
                        out.create_dataset(name, data=data, maxshape=(None,) + data.shape[1:])
                    else:
                        out.create_dataset(name, data=data)
                    creating = None
                first = False
            else:
                # HDF5 broadcasts an axis of size 1, so windows of one step or one field would be
                # written over every step or field of the pool's windows.
                for key in append_keys:
                    if inp[key].shape[1:] != out[key].shape[1:]:
                        raise TypeError("ERROR: %s holds %s windows of shape %s, the pool file's are %s; not merged"
                                        % (fn, key, inp[key].shape[1:], out[key].shape[1:]))
                for key in append_keys:
                    n = out[key].shape[0]
                    m = inp[key].shape[0]
                    out[key].resize(n + m, axis=0)
                    try:
                        out[key][n:n + m] = inp[key][()]
                    except BaseException:
                        # The rows whose values failed to be written are cut off again.
                        try:
                            out[key].resize(n, axis=0)
                        except Exception:
                            pass
                        raise
    if out is None:
        raise RuntimeError("ERROR: no input file could be merged (each lacks a window dataset or the list is empty); "
                           "no pool file written")
    for key in collateral_keys:
        if len(D_collateral[key]) == 0:
            print("WARN: Could not find any content for collateral info key=%s SKIPPING (check the source files)"
                  % key)
            continue
        blob = pickle.dumps(np.concatenate(D_collateral[key], axis=0), protocol=INFO_PICKLE_PROTOCOL)
        creating = key
        out.create_dataset(key, data=np.frombuffer(blob, dtype=np.uint8))
        creating = None
    for key in simid_keys:
        if D_simid[key]:
            creating = key
            out.create_dataset(key, data=np.concatenate(D_simid[key], axis=0))
            creating = None
    print("INFO: Created a pool file with X_train shape=%s" % str(out["X_train"].shape))
except BaseException:
    if creating is not None:
        try:
            if creating in out:
                del out[creating]
        except Exception:
            pass
    raise
finally:
    if out is not None:
        out.close()
