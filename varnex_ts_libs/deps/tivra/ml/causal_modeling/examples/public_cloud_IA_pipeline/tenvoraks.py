"""
Cmdline runnable Incident-Alert pipeline, includes search and ranking.
User provides the embedding model (trained separately).
"""

import os
import pandas as pd
import argparse
import time
import calendar
import math
import sys

from torquimel import SearchAndRankWindowedEmbeddings
from torquimel import EXP_STATIC_EMBEDDINGS, EXP_ONE_HOT_ENCODINGS
from wexlotim import refuse_output_over_inputs
import json
import numpy as np
import datetime  # noqa: F401
import nltk
from nltk.translate.bleu_score import sentence_bleu
from nltk.stem import WordNetLemmatizer, PorterStemmer  # noqa: F401
import re
import warnings
import logging
import trezvilan
from varnex_ts_libs.utils.progress import Progress
from varnex_ts_libs.utils.regular_file import open_regular_file, written_file

warnings.simplefilter("ignore")

import cProfile  # noqa: E402
import pstats  # noqa: E402,F401

OUTAGE_START_SHIFT_SECS = 18000
DC_PATTERN = "[a-zA-Z]{3}[0-9]{2}"
LOGGER = logging.getLogger("varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.tenvoraks")


def _list_text(items):
    """List notation of ``items`` (square brackets, comma and blank, texts quoted)."""
    return str(list(items))


def _tokenize(text):
    """``nltk.word_tokenize`` of ``text``; without NLTK's Punkt data the encoder's fallback tokenizer."""
    try:
        return nltk.word_tokenize(text)
    except LookupError:
        return trezvilan._tokenize_without_punkt_model(text)


def sub_select(string, dataseries):
    """Positions (from 0) of the entries of ``dataseries`` whose text form is not ``string``."""
    return [i for i, v in enumerate(dataseries.tolist()) if str(v) != string]


def _description_tokens(text, stemmer):
    """Stemmed lower-case tokens made of letters alone, in text order."""
    return [stemmer.stem(tok.lower()) for tok in _tokenize(text) if tok.isalpha()]


def incident_desconly_pairwise_bleu(index1_list, index2, list_description):
    """Unigram BLEU of the description of ``index2`` against those of ``index1_list`` (0 without any)."""
    stemmer = PorterStemmer()
    refs = [_description_tokens(list_description[i], stemmer) for i in index1_list]
    hyp = _description_tokens(list_description[index2], stemmer)
    print(_list_text(refs[-1] if refs else []))
    print(_list_text(hyp))
    if not refs:
        return 0
    return sentence_bleu(refs, hyp, weights=(1, 0, 0, 0))


def listify_hostname(index, hostnames_list):
    """Host-name parts of one incident: datacenter-like codes split in letters and digits, 4-char parts halved."""
    pattern = re.compile(DC_PATTERN)
    parts_out = []
    for word in hostnames_list[index]:
        for part in word.split("."):
            found = pattern.findall(part)
            if found:
                parts_out.append(found[0][:3])
                parts_out.append(found[0][3:])
            if len(part) == 4:
                parts_out.append(part[:2])
                parts_out.append(part[2:])
    return parts_out


def distance_hostnames(index_1, index_2, hostnames_list):
    """Jaccard similarity of the host-name parts of two incidents (0.0 when neither has any)."""
    a = listify_hostname(index_1, hostnames_list)
    b = listify_hostname(index_2, hostnames_list)
    print(_list_text(a))
    print(_list_text(b))
    union = set(a) | set(b)
    if not union:
        return 0.0
    return len(set(a) & set(b)) / float(len(union))


def incident_descandhostnames_pairwise_bleu(index1_list, index2, list_description, hostnames_list, verbose=True):
    """Unigram BLEU of description words plus host-name parts of ``index2`` against ``index1_list``."""
    stemmer = PorterStemmer()
    refs = [_description_tokens(list_description[i], stemmer) + listify_hostname(i, hostnames_list)
            for i in index1_list]
    hyp = _description_tokens(list_description[index2], stemmer) + listify_hostname(index2, hostnames_list)
    if verbose == True:  # noqa: E712 - 1 counts, a non-empty text does not
        print(_list_text(refs))
        print(_list_text(hyp))
    if not refs:
        return 0
    return sentence_bleu(refs, hyp, weights=(1, 0, 0, 0))


def _outage_start_secs(value):
    """Epoch seconds of an outage start minus the fixed five-hour shift.

    The calendar fields (whole seconds) are read as local time of the running process, its
    daylight-saving state decided by the system, so the result depends on the process's time zone.
    """
    fields = pd.Timestamp(value).to_pydatetime().timetuple()[:6]
    return float(time.mktime(fields + (0, 0, -1)) - OUTAGE_START_SHIFT_SECS)


def find_incident_indices(outage_start_pd_series, interval_start, interval_end):
    """Positions of the incidents whose (shifted) outage start lies in [interval_start, interval_end].

    Missing outage starts are skipped.
    """
    return _positions_between(_outage_starts_in_secs(outage_start_pd_series), interval_start, interval_end)


def _outage_starts_in_secs(outage_start_pd_series):
    """The shifted outage start in seconds of every row position, None where it is missing."""
    return [None if pd.isna(value) else _outage_start_secs(value) for value in outage_start_pd_series.tolist()]


def _positions_between(times, interval_start, interval_end):
    """Positions of the `times` (None for a missing one) in [interval_start, interval_end], ascending."""
    return [i for i, t in enumerate(times) if t is not None and interval_start <= t <= interval_end]


def return_similarity_scores(index_of_interest, list_end_times, interval_before, interval_after,
                             outage_start_pd_series, hostname_series, description_series, verbose=True):
    """One similarity per window time: BLEU of the incident against those whose outage started near it."""
    hostnames = hostname_series.tolist()
    descriptions = description_series.tolist()
    result = []
    # The outage starts are converted once, not once per window time (windows x incidents conversions).
    times = None
    for t in list_end_times:
        if times is None:
            times = _outage_starts_in_secs(outage_start_pd_series)
        positions = _positions_between(times, t - interval_before, t + interval_after)
        positions = [p for p in positions if p != index_of_interest]
        s = incident_descandhostnames_pairwise_bleu(positions, index_of_interest, descriptions, hostnames, verbose)
        if verbose == True:  # noqa: E712
            print(s)
        result.append(s)
    return result


def obtain_datacenter(incident_index_of_interest, df_select, verbose=True):
    """Datacenter codes found in the last dotted part of the incident's host names."""
    hostnames = df_select["hostnames"].tolist()[incident_index_of_interest]
    print(_list_text(hostnames))
    labels = []
    for h in hostnames:
        parts = h.split(".")
        if len(parts) > 1 and parts[-1] not in labels:
            labels.append(parts[-1])
    pattern = re.compile(DC_PATTERN)
    codes = []
    for label in labels:
        found = pattern.findall(label)
        if found:
            codes.append(found[0])
    if verbose == True:  # noqa: E712
        print(_list_text(codes))
    return codes


def compute_dropped_score(r, incident_index_of_interest, interval_before, interval_after, df_select, verbose=True):
    """Weighted mean similarity of the windows of score records ``r`` (weights 1 - |distance|; at a total
    weight of 0 an infinite score, NaN when the weighted sum is 0 too)."""
    list_endtimes = [rec[2] for rec in r]
    scores = [1 - abs(rec[0]) for rec in r]
    similarities = return_similarity_scores(incident_index_of_interest, list_endtimes, interval_before,
                                            interval_after, df_select["Outage Start"], df_select["hostnames"],
                                            df_select["Description w/o hostnames"], verbose)
    weighted = 0
    for w, s in zip(scores, similarities):
        weighted += w * s
    total = sum(scores)
    # A total weight of exactly 0 gives an infinite score, or NaN when the weighted sum is 0 as well.
    with np.errstate(divide="ignore", invalid="ignore"):
        weighted_score = float(np.float64(weighted) / np.float64(total))
    if verbose == True:  # noqa: E712
        print("Scores of various intervals")
        print(_list_text(similarities))
        print("Distances of corresponding intervals in the embedding space")
        print(_list_text(scores))
        print("Weighted Similarity score after dropping")
        print(weighted_score)
    return weighted_score


def read_task_file(fn):
    """Tasks [incident id, datacenter] of a task file, one per non-blank line."""
    tasks = []
    with open_regular_file(fn, "r") as fh:
        lines = fh.readlines()
    for lineno, line in enumerate(lines, start=1):
        fields = line.strip().split()
        if not fields:
            continue
        if len(fields) != 2:
            raise RuntimeError("ERROR: expecting 2 entries on line " + str(lineno) + " of file " + str(fn)
                               + " (but found " + str(len(fields)) + ")")
        tasks.append([fields[0], fields[1]])
    print("INFO: Read " + str(len(tasks)) + " tasks from file " + str(fn))
    return tasks


class _TaskFieldError(ValueError):
    """A task-file field that the runner refuses; the task is skipped with this reason."""


def check_task_field(text, what):
    """Refuse a task field that could leave the output folder: a path separator, "." or ".."."""
    if text in (".", "..") or "/" in text or os.sep in text or (os.altsep and os.altsep in text):
        raise _TaskFieldError("ERROR: %s %r of a task must not hold a path separator or be '.' or '..'"
                              % (what, text))


def datacenter_constraint(datacenter):
    """The query constraint text that keeps the alerts of a task's ``datacenter``.

    The constraint text is a comma-separated list of field:value pairs, so a comma or a colon in the
    task's field would add constraints of its own or break the text: such a datacenter is refused.
    """
    if "," in datacenter or ":" in datacenter:
        raise _TaskFieldError("ERROR: datacenter %r of a task must not hold ',' or ':'" % (datacenter,))
    return "datacenter:" + datacenter


def _cell_text(value):
    """Text form of an incident-number cell: whole floats without their ".0"."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _utc_seconds(value):
    """Epoch seconds of a date-time, one without zone read as UTC (microseconds kept); one with a
    zone is counted from its instant."""
    dt = pd.Timestamp(value).to_pydatetime()
    return calendar.timegm(dt.utctimetuple()[:6] + (0, 0, 0)) + dt.microsecond / 1e6


def _is_hostname_word(word):
    return len(word.split(".")) in (2, 3)


def _build_parser():
    parser = argparse.ArgumentParser(description="Runner of Incident-Ticket Search'n'Rank (SPEEDY version).")
    parser.add_argument("-taskfn", "--taskfn", dest="taskfn", metavar="<fn>", required=True,
                        help="Task file. Format: <incid> <datacenter>\\n")
    parser.add_argument("-outdir", "--outdir", dest="outdir", metavar="<dir>", required=True,
                        help="Results will be dumped in this dir.")
    parser.add_argument("-incfn", "--incfn", dest="incfn", metavar="<fn>", required=True,
                        help="xlsx file with incidents")
    parser.add_argument("-alertfn", "--alertfn", dest="alertfn", metavar="<fn>", required=True,
                        help="JSON modified alert file (json after unrolling)")
    parser.add_argument("-cachefn", "--cachefn", dest="cachefn", metavar="<fn>", required=True,
                        help="full name of the cachefile")
    parser.add_argument("-packdir", "--packdir", dest="packdir", metavar="<dir>", required=True,
                        help="package directory. ")
    parser.add_argument("-alert_winlen", "--alert-winlen", dest="awinlen", metavar="<float>", required=True,
                        help="Length of search window for alerts (in hours)")
    parser.add_argument("-gt_file", "--gt_file", dest="gt_fn", metavar="<fn>", default=None,
                        help="Load ground truth and activate early bail-out mechanism:i.e., if no alerts within "
                             "window are a hit, do not rank anything.")
    parser.add_argument("-incident_hr_before", "--incident-hr-before", dest="ihrbefore", metavar="<float>",
                        default=1.0, help="Number of hours before to look at in the incidents database.")
    parser.add_argument("-subsample_search", "--subsample-search", dest="subsample_search", metavar="<int>",
                        default=1, help="Speed up by looking at every nth window in the db (1 = no subsampling).")
    parser.add_argument("-pca_dim", "--pca_dim", dest="pca_dim", metavar="<int>", default=None,
                        help="None or an integer. Latter will activate PCA projection of the embeddings. ")
    parser.add_argument("-incident_hr_after", "--incident-hr-after", dest="ihrafter", metavar="<float>",
                        default=8.0)
    parser.add_argument("-profile", "--profile", dest="profilefn", metavar="<fn>", default=None,
                        help="Will activate performance profiling and dump stats in <fn> (cProfile, pstats)")
    parser.add_argument("-mmdlibv", "--mmdlibv", dest="mmdlibv", metavar="<str>", default="v2",
                        help="Which library version for mmd calculation: currently supporting only \"v2\" (cython)")
    parser.add_argument("-experimental_baseline_mode", "--experimental_baseline_mode",
                        dest="experimental_baseline_mode", default=None,
                        help="Experimental: 1=One-hot Encodings, 2=Static Embeddings")
    parser.add_argument("-experimental_static_emb_config", "--experimental_static_emb_config",
                        dest="experimental_static_emb_config", default=None,
                        help="When using experimental_baseline_mode==2, this option allows you to specify"
                             "the config to instantiate the static embeddings server")
    parser.add_argument("-mmd_alphas", "--mmd_alphas", dest="mmd_alphas", metavar="<str>", default="0.1,0.5",
                        help="Comma-separated alpha values for the MMD")
    return parser


def _setup(argv):
    """Parse the command line and set the run settings and the incident table as module values."""
    global args, profiler, profiler_dumpfn, incidents_fn, packdir, packfn, cachefn, alertfn
    global alert_winlen_hours, incident_hours_before, incident_hours_after, tasks, subsample_search, outdir
    global gt_dict, pca_dim, experimental_baseline_mode, mmd_alphas, df_select
    args = _build_parser().parse_args(sys.argv[1:] if argv is None else argv)
    profiler = None
    profiler_dumpfn = None
    if args.profilefn is not None:
        # The statistics are dumped at the end of the run, over whatever file the option names.
        inputs = (args.taskfn, args.incfn, args.alertfn, args.cachefn, args.packdir + "/config.json", args.gt_fn,
                  args.experimental_static_emb_config)
        refuse_output_over_inputs([args.profilefn], [fn for fn in inputs if fn is not None])
        profiler = cProfile.Profile()
        profiler_dumpfn = args.profilefn
        print("INFO: Profiling ACTIVE. Will dump stats in %s" % profiler_dumpfn)
    if args.mmdlibv == "v2":
        print("INFO: Using speedy version of mmd (cython)...")
    elif args.mmdlibv == "v1":
        raise NotImplementedError("ERROR: torch-two-sample not supported in this version.")
    else:
        raise ValueError("Unknown mmd version requested. Use \"-v2\" (MMD).")
    incidents_fn = args.incfn
    packdir = args.packdir
    packfn = packdir + "/" + "config.json"
    cachefn = args.cachefn
    alertfn = args.alertfn
    alert_winlen_hours = float(args.awinlen)
    incident_hours_before = float(args.ihrbefore)
    incident_hours_after = float(args.ihrafter)
    # Refused here: a search window that is not a positive finite length finds no query window, so
    # every task was skipped as one without alerts; a NaN interval around the matched windows holds
    # no incident, so every alert was scored 0 and the results were written as found.
    if not (math.isfinite(alert_winlen_hours) and alert_winlen_hours > 0):
        raise ValueError("ERROR: -alert_winlen must be a positive number of hours, got %s" % args.awinlen)
    for option, hours in (("-incident_hr_before", incident_hours_before),
                          ("-incident_hr_after", incident_hours_after)):
        if math.isnan(hours):
            raise ValueError("ERROR: %s must be a number of hours, got %s" % (option, hours))
    tasks = read_task_file(args.taskfn)
    subsample_search = int(args.subsample_search)
    # Refused here, before the engine is built: inside the task loop the search's value error would
    # read as a task without alerts.
    if subsample_search < 1:
        raise ValueError("ERROR: -subsample_search must be a positive integer (1 = no subsampling), got %d"
                         % subsample_search)
    outdir = args.outdir
    if not os.path.exists(outdir):
        print("INFO: Creating folder \"" + outdir + "\"")
        os.makedirs(outdir)
    print("INFO: All results will be dumped in directory \"" + outdir + "\"")
    gt_dict = None
    pca_dim = int(args.pca_dim) if args.pca_dim is not None else None
    experimental_baseline_mode = None
    if args.experimental_baseline_mode is not None:
        pca_dim = None
        print("INFO: Switching to experimental mode!")
        experimental_baseline_mode = int(args.experimental_baseline_mode)
        if experimental_baseline_mode == EXP_ONE_HOT_ENCODINGS:
            print("INFO: --> Will use one-hot encodings.")
        elif experimental_baseline_mode == EXP_STATIC_EMBEDDINGS:
            print("INFO: --> Will use static embeddings.")
            assert args.experimental_static_emb_config is not None, \
                "Static embedder config must be provided via option."
    if pca_dim is not None:
        print("INFO: PCA dimension to project embeddings is %d" % pca_dim)
    if args.gt_fn is not None:
        with open_regular_file(args.gt_fn, "rb") as fh:
            gt_list = trezvilan.PlainDataUnpickler.load_file(fh)
            print("INFO: Loaded " + str(len(gt_list)) + " entries from ground-truth file " + str(args.gt_fn))
            print("INFO: Early-stopping due to no hits ACTIVE!")
            gt_dict = {}
            for rec in gt_list:
                gt_dict.setdefault(rec[0], []).append(rec[2])
    mmd_alphas = [float(a.strip()) for a in args.mmd_alphas.split(",")]
    # The distance refuses such kernel parameters with a value error, which inside the task loop would
    # read as a task without alerts.
    if not all(math.isfinite(a) and a >= 0 for a in mmd_alphas):
        raise ValueError("ERROR: -mmd_alphas must hold finite numbers of 0 or more, got %s" % args.mmd_alphas)
    print("INFO: Using MMD alphas = %s" % str(mmd_alphas))
    print("INFO: Reading incident file %s" % incidents_fn)
    with open_regular_file(incidents_fn, "rb") as fh:
        df = pd.read_excel(fh, engine="openpyxl")
    df7 = df[["Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe", "Incident Status",
              "Incident Short Description", "Incident Number"]]
    keep = sorted(set(sub_select("NaT", df7["Opened Date"])))
    df_select = df7.iloc[keep].copy()
    hostnames, cleaned = [], []
    for desc in df_select["Incident Short Description"].tolist():
        words = str(desc).split(" ")
        hostnames.append([w for w in words if _is_hostname_word(w)])
        cleaned.append(" ".join(w for w in words if not _is_hostname_word(w)))
    print(len(hostnames))
    print(len(cleaned))
    df_select["Description w/o hostnames"] = cleaned
    df_select["hostnames"] = hostnames


def run_summary(n_tasks, finished, skipped, results_dir):
    """The lines that end a run: tasks run, finished and skipped, why each skipped task was
    skipped, and the folder of the result files.

    Parameters
    ----------
    n_tasks : int
        Number of tasks in the task file.
    finished : list of str
        The result file of every finished task, in task order.
    skipped : list of (str, str, str)
        Incident id, datacenter and reason of every skipped task, in task order.
    results_dir : str
        The folder of the result files.
    """
    lines = ["INFO: " + "=" * 48,
             "INFO: Summary: %d tasks, %d finished, %d skipped" % (n_tasks, len(finished), len(skipped))]
    for incident, datacenter, reason in skipped:
        lines.append("INFO:   skipped INCID=%s, DC=%s: %s" % (incident, datacenter, reason))
    if finished:
        lines.append("INFO: Results (one JSON file per finished task, results_<incident>_<datacenter>.json) in "
                     "\"%s\"" % results_dir)
    else:
        lines.append("INFO: No result files were written to \"%s\"" % results_dir)
    return lines


def _run_tasks():
    """Build the engine from the cache and run every task; one result file per finished task."""
    alert_search_window_len = alert_winlen_hours * 3600
    interval_before = 3600 * incident_hours_before
    interval_after = 3600 * incident_hours_after
    interval_before_alerts = alert_search_window_len
    secondary_config = None
    with open_regular_file(packfn, "rt") as fh:
        config = json.load(fh)
    if args.experimental_static_emb_config is not None:
        with open_regular_file(args.experimental_static_emb_config, "rt") as fh:
            secondary_config = json.load(fh)
    progress = Progress(LOGGER, "incident runner", len(tasks))
    LOGGER.info("incident runner: building the search engine from %s", cachefn)
    engine = SearchAndRankWindowedEmbeddings(
        embedding_mdl_config=config, alertfn=alertfn, verbose=True, mmd_alphas=mmd_alphas, query_constraints=None,
        emb_database_input_cache_file=cachefn, pca_dim=pca_dim, mmd_lib_version=args.mmdlibv,
        experimental_operating_mode=experimental_baseline_mode, experimental_static_emb_config=secondary_config)
    numbers = [_cell_text(v) for v in df_select["Incident Number"].tolist()]
    opened = df_select["Opened Date"].tolist()
    finished = []
    skipped = []
    for taskid, (incident_of_interest, datacenter_of_incident) in enumerate(tasks):
        progress.step("incident %s in datacenter %s" % (incident_of_interest, datacenter_of_incident))
        print("INFO: " + "=" * 48)
        print("INFO: Task number " + str(taskid) + ": INCID=" + incident_of_interest + ", DC="
              + datacenter_of_incident)
        if incident_of_interest not in numbers:
            raise RuntimeError("ERROR: Incident id  " + incident_of_interest + " not found in " + incidents_fn + ".")
        incident_index_of_interest = numbers.index(incident_of_interest)
        opened_dt = pd.Timestamp(opened[incident_index_of_interest]).to_pydatetime()
        time_of_interest = _utc_seconds(opened_dt)
        obtain_datacenter(incident_index_of_interest, df_select, verbose=False)
        try:
            check_task_field(incident_of_interest, "incident id")
            check_task_field(datacenter_of_incident, "datacenter")
            engine._setup_query_constraints(datacenter_constraint(datacenter_of_incident))
            results_dict = {}
            alert_hit_list = None
            if gt_dict is not None and incident_of_interest in gt_dict:
                alert_hit_list = gt_dict[incident_of_interest]
            print("INFO: Incident " + incident_of_interest + " time = " + str(tuple(opened_dt.timetuple()[:8]) + (-1,))
                  + " (%.1fs)" % time_of_interest)
            if profiler is not None:
                profiler.enable()
            res = engine.search_drop_each(time_of_interest, window_len=interval_before_alerts,
                                          subsample_search=subsample_search, adapt_window_len=True,
                                          alert_hit_list=alert_hit_list)
            if profiler is not None:
                profiler.disable()
        except ValueError as e:
            print("Exception=" + str(e))
            print("INFO: No alerts found for incident " + incident_of_interest + " within a "
                  + str(int(alert_winlen_hours)) + " hrs window. Skipping this task.")
            skipped.append((incident_of_interest, datacenter_of_incident,
                            str(e) if isinstance(e, _TaskFieldError)
                            else "no alerts within the %g hrs window (%s)" % (alert_winlen_hours, e)))
            if profiler is not None:
                profiler.disable()
            continue
        if not res or "all_window_alerts" not in res or "dropped_alert_0" not in res:
            print("INFO: Problem finding alerts. Skipping this task...")
            skipped.append((incident_of_interest, datacenter_of_incident,
                            "the search returned no usable alert drops (no window alert was a hit)"
                            if res and "all_window_alerts" in res else "the search returned no result"))
            continue
        for j in range(len(res["all_window_alerts"])):
            drop = res["dropped_alert_%d" % j]
            if not drop.get("scores"):
                print("WARN: ignoring alert drop (index " + str(j) + ")")
                results_dict[drop["id"]] = 1.0
                continue
            if profiler is not None:
                profiler.enable()
            r = drop["scores"]
            if len(r) >= 10:
                r = r[:10]
            else:
                print("Less than 10 entries")
            results_dict[drop["id"]] = compute_dropped_score(r, incident_index_of_interest, interval_before,
                                                             interval_after, df_select, verbose=False)
            if profiler is not None:
                profiler.disable()
        record = {"alert_scores": {str(k): v for k, v in results_dict.items()}, "incident_id": incident_of_interest,
                  "alert_window_hours": alert_winlen_hours, "inc_before_hours": incident_hours_before,
                  "inc_after_hours": incident_hours_after, "time_of_incident": time_of_interest,
                  "datacenter": datacenter_of_incident, "cachefile": cachefn, "configfn": packfn,
                  "alertfn": alertfn}
        outfn = outdir + "/results_" + incident_of_interest + "_" + datacenter_of_incident + ".json"
        print("INFO: Saving results in " + outfn)
        with written_file(outfn, "wt") as fh:
            json.dump(record, fh, indent=5)
        finished.append(outfn)
    if profiler is not None:
        profiler.disable()
        profiler.dump_stats(profiler_dumpfn)
        print("INFO: Profile stats dumped in " + profiler_dumpfn)
    progress.done("%d finished, %d skipped" % (len(finished), len(skipped)))
    for line in run_summary(len(tasks), finished, skipped, outdir):
        print(line)


def main(argv=None):
    """Incident runner command line (console script ``tenvoraks``)."""
    _setup(argv)
    try:
        _run_tasks()
    except BaseException:
        # An error ends the run: the profiler, switched on around each search and scoring, is off again.
        if profiler is not None:
            profiler.disable()
        raise


if __name__ == "__main__":
    main()
