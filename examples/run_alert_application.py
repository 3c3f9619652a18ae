"""Run the incident-alert application end to end on a synthetic alert set.

Stages, each in its own interpreter (the trainer runs on import and TensorFlow's graph mode is
process-wide), all inside OUTDIR:

1. ``make_synthetic_alerts.py``: the alert set (a JSON part, a pickled part, a file of files);
   then the incident workbook (seven columns), the task file, the ground-truth list and the alert
   file of the search engine (``alerts_all.json``, one JSON array) written by this script;
2. the feature extractor ``wexlotim`` (HDF5 feature file and encoder dictionaries);
3. the trainer ``tilvardo`` (one epoch of a small encoder-decoder);
4. the packager ``tesvorin`` (``pkg/`` with ``config.json``);
5. the cache builder ``torquimel`` (``cache.pkl``, one partition per datacenter);
6. the incident runner ``tenvoraks`` (``results/results_<incident>_<datacenter>.json``).

Usage: python examples/run_alert_application.py OUTDIR [--n 400] [--epochs 1]
"""

import argparse
import datetime
import glob
import json
import os
import pickle
import subprocess
import sys

import pandas as pd

from varnex_ts_libs.deps.tivra.ml.causal_modeling.util import PlainDataUnpickler

PKG = "varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline"
HERE = os.path.dirname(os.path.abspath(__file__))
TIMEFIELD = "lastReceiveTime"


def run_stage(name, code):
    """Run ``code`` in a fresh interpreter in the working directory; stop on failure."""
    print("=== %s" % name, flush=True)
    log = name + ".log"
    with open(log, "w") as fh:
        proc = subprocess.run([sys.executable, "-c", code], stdout=fh, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        with open(log) as fh:
            sys.stdout.write(fh.read()[-4000:])
        raise SystemExit("stage %s failed (exit %d), log in %s" % (name, proc.returncode, os.path.abspath(log)))


def write_incident_inputs(n_incidents=2):
    """Alert file of the engine, incident workbook, task file and ground truth from the alert set."""
    with open("alerts_part1.json") as fh:
        alerts = json.load(fh)
    with open("alerts_part2.pkl", "rb") as fh:
        alerts += PlainDataUnpickler.load_file(fh)  # plain data only, as the tools read it
    for a in alerts:
        a["updateTime"] = a[TIMEFIELD]  # the runner's engine reads the default time field
    with open("alerts_all.json", "w") as fh:
        json.dump(alerts, fh)
    dc1 = sorted((a for a in alerts if a["datacenter"] == "dc01"), key=lambda a: a[TIMEFIELD]["epoch_time"])
    rows, tasks, truth = [], [], []
    for k in range(n_incidents + 2):
        alert = dc1[len(dc1) * (k + 2) // (n_incidents + 4)]
        t = alert[TIMEFIELD]["epoch_time"]
        opened = datetime.datetime.fromtimestamp(t, tz=datetime.timezone.utc).replace(tzinfo=None)
        outage = opened - datetime.timedelta(minutes=20) + datetime.timedelta(hours=5)
        number = 1000 + k
        rows.append({"Outage Start": outage, "Opened Date": opened, "Configuration Item (CI)": "storage",
                     "Incident Tribe": "infra", "Incident Status": "Closed",
                     "Incident Short Description": "Disk full on web0%d.abc12.net and db.abc12 after %s"
                                                   % (k, alert["event"]),
                     "Incident Number": number})
        if k < n_incidents:
            tasks.append("%d dc01" % number)
            truth.append((str(number), 0, alert["id"]))
    rows.append({"Outage Start": None, "Opened Date": None, "Configuration Item (CI)": "net",
                 "Incident Tribe": "infra", "Incident Status": "Open",
                 "Incident Short Description": "Link down", "Incident Number": 9999})
    pd.DataFrame(rows).to_excel("incidents.xlsx", index=False, engine="openpyxl")
    with open("tasks.txt", "w") as fh:
        fh.write("\n".join(tasks) + "\n")
    with open("ground_truth.pkl", "wb") as fh:
        pickle.dump(truth, fh, protocol=4)


def main(argv=None):
    """Run all stages in ``outdir``, the working directory while they run; return the paths of the
    result files. The caller's working directory and module search path are restored, also when a
    stage fails."""
    parser = argparse.ArgumentParser(description="Run the incident-alert application on synthetic alerts.")
    parser.add_argument("outdir")
    parser.add_argument("--n", type=int, default=400, help="number of synthetic alerts")
    parser.add_argument("--epochs", type=int, default=1, help="training epochs")
    args = parser.parse_args(argv)
    os.makedirs(args.outdir, exist_ok=True)
    folder, search_path = os.getcwd(), list(sys.path)
    os.chdir(args.outdir)
    sys.path.insert(0, HERE)
    try:
        return _run_stages(args)
    finally:  # a caller of main, done or failed, is back in its own folder with its own module path
        os.chdir(folder)
        sys.path[:] = search_path


def _run_stages(args):
    """The stages of `main`, run in the working directory (OUTDIR); return the result paths."""
    from make_synthetic_alerts import write_alert_set
    print("=== generator", flush=True)
    write_alert_set(".", time_format="v2", n=args.n, seed=7)
    write_incident_inputs()
    run_stage("features", "from %s.wexlotim import main; main(['-i', 'alerts.fof', '-o', 'fea.h5', '-t', '60', "
              "'-win', '5', '-v', 'v2', '-r', '0.2,0.2', '-tfield', '%s', '-s'])" % (PKG, TIMEFIELD))
    run_stage("trainer", "import sys; sys.argv = ['tilvardo', '-i', 'fea.h5', '-rd', 'run', '-ld', 'logs', '-e', "
              "'%d', '-nl', '1', '-H', '8', '-B', '32']; import %s.tilvardo" % (args.epochs, PKG))
    index = sorted(glob.glob("run/*/checkpoints-*.index"), key=os.path.getmtime)[-1]
    modelfn = index[:-len(".index")]
    # The checkpoint path is found on disk: written as a Python literal, a quote in it stays text.
    run_stage("packager", "from %s.tesvorin import main; main(['-packdir', 'pkg', '-feafn', 'fea.h5', '-modelfn', "
              "%r, '-num_layers', '1', '-cell_size', '8', '-l2_weight', '0', '-encoder_version', 'v2', "
              "'-time_resolution', '60', '-dicts_fn', 'fea.h5.dicts.json', '-timefield', '%s', '-f'])"
              % (PKG, modelfn, TIMEFIELD))
    run_stage("cache", "from %s.torquimel import main; main(['-i', 'alerts_all.json', '-o', 'cache.pkl', "
              "'-config', 'pkg/config.json', '-filters', 'datacenter:dc01,datacenter:dc02', '-tfield', '%s'])"
              % (PKG, TIMEFIELD))
    run_stage("runner", "from %s.tenvoraks import main; main(['-taskfn', 'tasks.txt', '-outdir', 'results', "
              "'-incfn', 'incidents.xlsx', '-alertfn', 'alerts_all.json', '-cachefn', 'cache.pkl', "
              "'-packdir', 'pkg', '-alert_winlen', '1', '-gt_file', 'ground_truth.pkl', '-profile', 'runner.prof'])"
              % PKG)
    results = sorted(glob.glob(os.path.abspath("results/results_*.json")))
    for fn in results:
        print(fn)
    return results


if __name__ == "__main__":
    main()
