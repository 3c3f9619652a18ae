"""Packages what the incident-alert pipeline needs to run: the model and its configuration.

The incident runner (tenvoraks) requires such a package. ``main`` is the packager's command line
(console script ``tesvorin``).
"""

import argparse
import h5py  # noqa: F401 - the HDF5 library, which reads the feature file
from wexlotim import TRAINSET_X_KEY, TRAINSET_DESCR_KEY
import os
import shutil
import glob
import json
import sys

from varnex_ts_libs.utils.regular_file import open_regular_h5_file, refuse_special_files

CHECKPOINT_SUFFIXES = (".index", ".meta")


def checkpoint_files(modelfn):
    """The files of the checkpoint saved under the base path ``modelfn``: .index, .meta and .data-*.

    Raises ``FileNotFoundError`` when there is no ``<modelfn>.index``.
    """
    if not os.path.isfile(modelfn + ".index"):
        raise FileNotFoundError("ERROR: no checkpoint found at %s (missing %s.index)" % (modelfn, modelfn))
    files = [modelfn + s for s in CHECKPOINT_SUFFIXES if os.path.isfile(modelfn + s)]
    files += sorted(glob.glob(glob.escape(modelfn) + ".data-*"))
    return files


def _copy_regular_file(fn, package_dir):
    """Copy ``fn`` into ``package_dir`` as ``shutil.copy2`` does; a device such as /dev/zero, which
    the copy would read without end, or a FIFO is refused with a ValueError before anything is copied."""
    refuse_special_files([fn])
    shutil.copy2(fn, package_dir)


def _inputs_inside(package_dir, files):
    """The files of ``files`` that lie inside the folder ``package_dir`` (symbolic links resolved)."""
    folder = os.path.join(os.path.realpath(package_dir), "")
    return [fn for fn in files if os.path.realpath(fn).startswith(folder)]


def assemble_config_and_package_all(package_dir, feafn, modelfn, num_layers, cell_size, l2_weight, encoder_version,
                                    time_resolution, dicts_fn, timefield, force=False):
    """Copy a trained model's checkpoint and encoder dictionaries into ``package_dir`` with "config.json".

    An occupied ``package_dir`` is removed first with ``force``, unless it holds a file to be packaged
    (the checkpoint, the dictionaries or the feature file): that raises a RuntimeError and removes nothing.
    """
    model_files = checkpoint_files(modelfn)
    if os.path.exists(package_dir) and len(os.listdir(package_dir)) > 0:
        if force:
            inside = _inputs_inside(package_dir, model_files + [dicts_fn, feafn])
            if inside:
                raise RuntimeError("ERROR: Package directory \"%s\" holds the input file(s) %s; it cannot be "
                                   "removed (-f). Choose another package directory." % (package_dir, ", ".join(inside)))
            print("WARN: Package directory \"%s\" already exists and is not empty. REMOVING! (-f)" % package_dir)
            shutil.rmtree(package_dir)
        else:
            raise RuntimeError("ERROR: Package directory \"%s\" already exists and is not empty. (Use \"-f\" to force)"
                               % package_dir)
    print("INFO: Creating target directory: ", package_dir)
    os.makedirs(package_dir, exist_ok=True)
    publish_package_dir = "." + os.sep + os.path.basename(os.path.normpath(package_dir))
    infostr = ""
    print("INFO: Reading feature file: ", feafn)
    with open_regular_h5_file(feafn) as h5f:
        assert TRAINSET_X_KEY in h5f
        trshape = h5f[TRAINSET_X_KEY].shape
        descr = json.loads(h5f[TRAINSET_DESCR_KEY][()])
    fea_dim = len(descr)
    seq_len = trshape[1]
    print("INFO: Determined seq_len=" + "%d" % int(seq_len) + ", fea_dim=" + "%d" % fea_dim + ", and descr="
          + str(descr))
    mdlbasefn = os.path.basename(modelfn)
    print("INFO: Copying model files...")
    for fn in model_files:
        print("INFO:\t\t" + fn + " --> " + package_dir)
        _copy_regular_file(fn, package_dir)
    newmodelfn = os.path.join(publish_package_dir, mdlbasefn)
    infostr += "Original model location: " + modelfn + "; "
    dictsbasefn = os.path.basename(dicts_fn)
    print("INFO: Copying dict file...")
    print("INFO:\t\t" + dictsbasefn + " --> " + package_dir)
    _copy_regular_file(dicts_fn, package_dir)
    newdictsfn = os.path.join(publish_package_dir, dictsbasefn)
    infostr += "Original dictsfn location: " + dicts_fn + "; "
    infostr += "Original feature file location: " + feafn + "; "
    config = {"modelfn": newmodelfn, "num_layers": num_layers, "cell_size": cell_size, "seq_length": seq_len,
              "l2_weight": l2_weight, "fea_dim": fea_dim, "encoder_version": encoder_version, "timefield": timefield,
              "fea_descr": descr, "time_resolution": time_resolution, "dicts_fn": newdictsfn, "origin_info": infostr}
    with open(os.path.join(package_dir, "config.json"), "wt") as fh:
        json.dump(config, fh, indent=4)


def _build_parser():
    parser = argparse.ArgumentParser(description="Autoencoder Model Packager ")
    parser.add_argument("-packdir", "--packdir", dest="package_dir", metavar="<dir>", required=True,
                        help="Directory to package all files (will be created, must not be occupied). ")
    parser.add_argument("-feafn", "--feafn", dest="feafn", metavar="<fn>", required=True,
                        help="H5 feature file used to train the model (will not be packaged, used for info)")
    parser.add_argument("-modelfn", "--modelfn", dest="modelfn", metavar="<fn>", required=True,
                        help="TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: "
                             "\"path/checkpoints-3999\" which matches three files (.index, .meta, .data)")
    parser.add_argument("-num_layers", "--num_layers", dest="num_layers", metavar="<int>", required=True,
                        help="Number of LSTM layers in the model.")
    parser.add_argument("-cell_size", "--cell_size", dest="cell_size", metavar="<int>", required=True,
                        help="LSTM cell size of the trained model.")
    parser.add_argument("-l2_weight", "--l2_weight", dest="l2_weight", metavar="<float>", required=True,
                        help="L2 penalty used to train the model.")
    parser.add_argument("-encoder_version", "--encoder_version", dest="encoder_version", metavar="<str>",
                        required=True,
                        help="Version of the feature encoder. Value of the -v option used with the trainer.")
    parser.add_argument("-time_resolution", "--time_resolution", dest="time_resolution", metavar="<int>",
                        required=True, help="Duration of one time step in seconds (as used in training).")
    parser.add_argument("-dicts_fn", "--dicts_fn", dest="dicts_fn", metavar="<fn>", required=True,
                        help="Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)")
    parser.add_argument("-timefield", "--timefield", dest="timefield", metavar="<str>", required=True,
                        help="Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')")
    parser.add_argument("-f", "--force", dest="force", action="store_true", default=False,
                        help="Forces overwriting existing directories.")
    return parser


parser = None
args = None


def main(argv=None):
    """Packager command line: one packaging from the options, then the success line."""
    global parser, args
    parser = _build_parser()
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    assemble_config_and_package_all(args.package_dir, args.feafn, args.modelfn, int(args.num_layers),
                                    int(args.cell_size), float(args.l2_weight), args.encoder_version,
                                    int(args.time_resolution), args.dicts_fn, args.timefield, force=args.force)
    print("INFO: Packaging completed successfully. Package directory: %s" % args.package_dir)


if __name__ == "__main__":
    main()
