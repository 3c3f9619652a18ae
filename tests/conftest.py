import os
import pathlib

import varnex_ts_libs

_SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent / "varnex_ts_libs"

if pathlib.Path(varnex_ts_libs.__file__).resolve().parent == _SOURCE_TREE:
    raise RuntimeError(
        "the tests import varnex_ts_libs from the source tree; run them against the installed package"
    )

# Keep numeric libraries from oversubscribing the machine when tests run joblib workers.
os.environ.setdefault("OMP_NUM_THREADS", "2")
