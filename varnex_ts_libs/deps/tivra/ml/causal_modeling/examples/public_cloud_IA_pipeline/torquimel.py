"""Search and rank engine of the incident-alert example, and its cache-building command line.

``SearchAndRankWindowedEmbeddings`` keeps a per-partition database of alert-window embeddings and
ranks the windows of that database by their maximum mean discrepancy (MMD) to the query window of
alerts that ends at a time of interest. ``main`` builds the database from an alert file and a model
package and writes it to a cache file (console script ``torquimel``).

Importing this module makes the process ignore all warnings.
"""

import warnings

warnings.simplefilter("ignore")

from wabrintel import RuntimeWindowedAEServer  # noqa: E402
from tobraskel import RuntimeStaticAEServer  # noqa: E402
from wexlotim import check_alert_list, filter_alerts, refuse_output_over_inputs  # noqa: E402
import inspect  # noqa: E402
import numbers  # noqa: E402

try:
    import mmd
except Exception:  # noqa: BLE001 - any failure of the outside package stops the import
    raise RuntimeError("MMD Support code needs to be installed. Follow these steps:\n"
                       "* Obtain the source of the mmd package from its public repository and clone it\n"
                       "* Install the extension-module compiler that the package's build needs (cython)\n"
                       "* Edit the package's setup.py to remove every '-fopenmpi' occurrence if your "
                       "machine has no fopenmpi ability\n"
                       "* Install the package with its setup script (python setup.py install)\n")

import numpy as np  # noqa: E402
from copy import deepcopy  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
import pickle  # noqa: E402
import json  # noqa: E402
import argparse  # noqa: E402
import sys  # noqa: E402

from varnex_ts_libs.deps.tivra.ml.causal_modeling.util import safe_load  # noqa: E402
from varnex_ts_libs.utils.regular_file import open_regular_file  # noqa: E402

EXP_ONE_HOT_ENCODINGS = 1
EXP_STATIC_EMBEDDINGS = 2
CACHE_PICKLE_PROTOCOL = 4
MMD_N_JOBS = 40


def _parse_pairs(text, strip_parts):
    """(field, value) pairs of a comma-separated "field:value" text; parts stripped when asked."""
    pairs = []
    for token in text.split(","):
        field, value = token.strip().split(":")
        if strip_parts:
            field, value = field.strip(), value.strip()
        assert len(field) > 0 and len(value) > 0
        pairs.append((field, value))
    return pairs


def _check_cache_partitions(d, cachefn):
    """Refuse a cache whose partitions do not hold one time and one alert id per vector, or whose
    times are not in ascending order (a mutated or mismatched file: the scan would index past the
    vectors, leave some out or skip the partition)."""
    parts = (d["emb_db"], d["db_time_array"], d["db_alertid_array"])
    if not all(isinstance(p, dict) for p in parts) or not set(parts[0]) == set(parts[1]) == set(parts[2]):
        raise ValueError("ERROR: cache file %s does not hold the same partitions of vectors, times and alert ids"
                         % cachefn)
    for k in parts[0]:
        sizes = [len(p[k]) for p in parts]
        if sizes[0] != sizes[1] or sizes[0] != sizes[2]:
            raise ValueError("ERROR: cache file %s: partition %s holds %d vectors, %d times and %d alert ids"
                             % (cachefn, k, sizes[0], sizes[1], sizes[2]))
        times = np.asarray(parts[1][k])
        if times.ndim != 1 or not np.all(times[1:] >= times[:-1]):
            raise ValueError("ERROR: cache file %s: the times of partition %s are not in ascending order" % (cachefn, k))


def _check_subsample_search(subsample_search):
    """Refuse a step between candidate window ends below 1: 0 divided the partition size by zero, and a
    negative step has no meaning."""
    if not subsample_search >= 1:
        raise ValueError("ERROR: subsample_search must be a positive integer (1 = every window), got %r"
                         % (subsample_search,))


def _check_topk(topk):
    """Refuse a record count that is no integer before the search: the ranked list was cut only
    after every window had been scored, where 2.5 failed as a slice index and NaN, greater than no
    count, returned every record as if 0 had been asked for."""
    if not isinstance(topk, numbers.Integral):
        raise TypeError("ERROR: topk must be an integer (0 or less returns every record), got %r" % (topk,))


def _nearest_index(timearray, t):
    """Index of the element of the ascending ``timearray`` nearest ``t``; ties to the lowest index."""
    n = len(timearray)
    hi = int(np.searchsorted(timearray, t, side="left"))
    if hi >= n:
        cand = n - 1
    elif hi == 0:
        cand = 0
    else:
        cand = hi - 1 if abs(t - timearray[hi - 1]) <= abs(timearray[hi] - t) else hi
    return int(np.searchsorted(timearray, timearray[cand], side="left"))


class SearchAndRankWindowedEmbeddings(object):
    """This class implements the Incident-Alert search pipeline following the Potential Outcome framework.

    Parameters
    ----------
    embedding_mdl_config : dict
        Settings of the windowed embedding server (the package configuration).
    alertfn : str
        JSON file with all historical alerts.
    verbose : bool
        Print progress lines.
    mmd_alphas : list of float
        Kernel parameters of the MMD distance.
    query_constraints : str or None
        Comma-separated field:substring pairs restricting the query pool.
    win_len_tol : float
        Allowed relative difference of a window's length from the requested one.
    staggered_filters : str or None
        Comma-separated field:value filters, one database partition each.
    emb_database_output_cache_file, emb_database_input_cache_file : str or None
        Cache file to write after the build, or to load instead of building (at most one).
    timefield : str
        Alert member holding the time record with "epoch_time".
    pca_dim : int or None
        Number of principal components kept in database and query rows.
    encoder_version : str
        Kept for reference.
    mmd_lib_version : str
        "v1" is refused; any other value selects ``_mmd_v2``.
    experimental_operating_mode : int or None
        None, ``EXP_ONE_HOT_ENCODINGS`` or ``EXP_STATIC_EMBEDDINGS``.
    experimental_static_emb_config : dict or None
        Settings of the static embedding server.

    Attributes
    ----------
    embsrv : RuntimeWindowedAEServer
        The windowed embedding server.
    static_embsrv : RuntimeStaticAEServer or None
        The static embedding server.
    emb_db, db_time_array, db_alertid_array : dict
        Per partition: rows, integer epoch times and alert ids.
    pca : PCA or None
        The fitted projection.
    alerts_for_query : list
        The query pool, in ascending time order.
    sorted_query_alert_times : ndarray
        The pool's epoch times.
    """

    def __init__(self, embedding_mdl_config, alertfn, verbose=True, mmd_alphas=[0.1, 0.5], query_constraints=None,
                 win_len_tol=0.3, staggered_filters=None, emb_database_output_cache_file=None,
                 emb_database_input_cache_file=None, timefield="updateTime", pca_dim=None, encoder_version="v2",
                 mmd_lib_version="v2", experimental_operating_mode=None, experimental_static_emb_config=None):
        if emb_database_output_cache_file is not None and emb_database_input_cache_file is not None:
            raise ValueError("ERROR: only one of the cache file options can be set at a time (input or output)")
        self.verbose = verbose
        self.mmd_alphas = mmd_alphas
        if mmd_lib_version == "v1":
            raise ValueError("ERROR: mmd library version v1 is not available (use v2)")
        self.mmd_distance_routine = self._mmd_v2
        if experimental_operating_mode == EXP_STATIC_EMBEDDINGS and experimental_static_emb_config is None:
            raise ValueError("ERROR: the static embeddings mode needs experimental_static_emb_config")
        self.embsrv = RuntimeWindowedAEServer(**self._filter_argdict(embedding_mdl_config, RuntimeWindowedAEServer),
                                              verbose=verbose)
        self.static_embsrv = None
        if experimental_static_emb_config is not None:
            self.static_embsrv = RuntimeStaticAEServer(
                **self._filter_argdict(experimental_static_emb_config, RuntimeStaticAEServer), verbose=verbose,
                timefield=timefield)
        self.alerts_mastercopy = self._load_alerts(alertfn, verbose)
        self.alerts_for_query = deepcopy(self.alerts_mastercopy)
        self.alerts_for_db = deepcopy(self.alerts_mastercopy)
        self.win_len_tol = win_len_tol
        self.emb_db = None
        self.db_time_array = []
        self.timefield = timefield
        self.db_alertid_array = []
        self.pca = None
        self.pca_dim = pca_dim
        self.info_db = None
        self.timeids_db = None
        self.encoder_version = encoder_version
        self._encoding_func = self._get_embeddings
        if experimental_operating_mode == EXP_ONE_HOT_ENCODINGS:
            self._encoding_func = self._get_oh_encodings
        elif experimental_operating_mode == EXP_STATIC_EMBEDDINGS:
            self._encoding_func = self._get_static_embeddings
        elif experimental_static_emb_config is not None:
            raise ValueError("ERROR: unknown experimental mode %s" % str(experimental_operating_mode))
        self.has_shown_warn = False
        assert len(self.alerts_for_query) > 1
        assert timefield in self.alerts_for_query[0]
        assert "epoch_time" in self.alerts_for_query[0][timefield]
        self._setup_query_constraints(query_constraints)
        if emb_database_input_cache_file is None:
            self._init_database(staggered_filters)
            if emb_database_output_cache_file is not None:
                self._dump_emb_db(emb_database_output_cache_file)
        else:
            if staggered_filters is not None and verbose:
                print("WARN: Option staggered_filters is ignored when loading from cache!")
            self._load_emb_db_fom_cache_file(emb_database_input_cache_file)

    @staticmethod
    def _filter_argdict(dict_to_filter, func_with_kwargs):
        """The entries of ``dict_to_filter`` named by positional-or-keyword parameters, in signature order."""
        params = inspect.signature(func_with_kwargs).parameters.values()
        names = [p.name for p in params if p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD]
        return {name: dict_to_filter[name] for name in names if name in dict_to_filter}

    def _init_database(self, staggered_filters):
        """Build the per-partition database and, with ``pca_dim``, fit and apply the projection."""
        if self.verbose:
            print("INFO: Initializing embedding database")
        self.pca = None
        assert isinstance(self.alerts_for_db, list)
        assert len(self.alerts_for_db) > 1
        assert self.timefield in self.alerts_for_db[0]
        assert "epoch_time" in self.alerts_for_db[0][self.timefield]
        if staggered_filters is not None:
            assert isinstance(staggered_filters, str)
            if self.verbose:
                print("INFO: Staggered filters processing (for embedding db)...")
        elif self.verbose:
            print("INFO: Generating embedding database")
        self.alerts_for_db = self._filter_stack_embed_alerts(staggered_filters, self.alerts_for_db)
        if self.pca_dim is not None:
            if len(self.emb_db) == 0:
                raise ValueError("ERROR: cannot set up a PCA projection over an empty embedding database")
            orig_dim = np.shape(next(iter(self.emb_db.values())))[-1]
            if self.verbose:
                print("INFO: setting up PCA projection %d --> %d" % (orig_dim, self.pca_dim))
            assert self.pca_dim <= orig_dim
            assert 0 < self.pca_dim < orig_dim
            self.pca = PCA(n_components=orig_dim)
            self.pca.fit(np.vstack([np.asarray(v) for v in self.emb_db.values()]))
            for k in list(self.emb_db):
                self.emb_db[k] = self.pca.transform(self.emb_db[k])[..., :self.pca_dim]
        if self.verbose:
            print("INFO: Database ready.")

    def _setup_query_constraints(self, query_constraints):
        """Rebuild the query pool: a deep copy of all alerts, filtered, in ascending (stable) time order."""
        if self.verbose:
            print("INFO: Setting up query database:")
        assert self.alerts_mastercopy is not None
        self.alerts_for_query = deepcopy(self.alerts_mastercopy)
        if query_constraints is not None:
            constraints = dict(_parse_pairs(query_constraints, strip_parts=True))
            if self.verbose:
                print("INFO: User-supplied Query constraints: %s" % query_constraints)
                print("INFO: Now filtering alert pool for queries...")
            self.alerts_for_query = filter_alerts(self.alerts_for_query, constraints, verbose=self.verbose)
        if self.verbose:
            print("INFO: Sorting query alerts")
        self.alerts_for_query = sorted(self.alerts_for_query, key=lambda a: a[self.timefield]["epoch_time"])
        self.sorted_query_alert_times = np.array([a[self.timefield]["epoch_time"] for a in self.alerts_for_query])
        if len(self.alerts_for_query) == 0:
            raise ValueError("ERROR: no alerts left after filtering! Check constraints?")
        # A NaN time compares false with every other: the sort leaves the pool out of order around it and
        # the window finder, which searches the times as sorted, then cuts wrong windows.
        times = self.sorted_query_alert_times
        if times.dtype.kind in "fc" and np.isnan(times).any():
            first = self.alerts_for_query[int(np.flatnonzero(np.isnan(times))[0])]
            raise ValueError("ERROR: alert %s has a NaN time (%s.epoch_time); the query pool cannot be put in time "
                             "order" % (first.get("id"), self.timefield))

    def _dump_emb_db(self, outfn):
        """Write the database to the cache file ``outfn`` (pickle protocol 4)."""
        d = {"emb_db": self.emb_db, "pca": self.pca, "db_alertid_array": self.db_alertid_array,
             "db_time_array": self.db_time_array, "alerts_for_db": self.alerts_for_db, "info_db": self.info_db,
             "timeids_db": self.timeids_db, "pca_dim": self.pca_dim}
        with open(outfn, "wb") as fh:
            pickle.dump(d, fh, protocol=CACHE_PICKLE_PROTOCOL)
            if self.verbose:
                print("INFO: Saved database file in %s. This file can be used with next instantiation" % outfn)

    def _load_emb_db_fom_cache_file(self, cachefn):
        """Load the database from a cache file (allow-list unpickler: plain data, arrays and PCA)."""
        with open_regular_file(cachefn, "rb") as fh:
            d = safe_load(fh)
            assert "emb_db" in d and "db_alertid_array" in d and "db_time_array" in d
            _check_cache_partitions(d, cachefn)
            self.emb_db = d["emb_db"]
            self.db_alertid_array = d["db_alertid_array"]
            self.db_time_array = d["db_time_array"]
            if "pca" in d:
                self.pca = d["pca"]
                self.pca_dim = d["pca_dim"]
            for key in ("alerts_for_db", "info_db", "timeids_db"):
                if key in d:
                    setattr(self, key, d[key])
            if self.verbose:
                print("INFO: Loaded database cache from %s" % cachefn)

    def _filter_stack_embed_alerts(self, staggered_filters, alerts):
        """Encode every partition of the staggered filters; returns partition name -> alerts."""
        self.emb_db, self.db_time_array, self.db_alertid_array = {}, {}, {}
        alert_map = {}
        if staggered_filters is None:
            filters = [{"__ALL__": None}]
        else:
            filters = [{f: v} for f, v in _parse_pairs(staggered_filters, strip_parts=False)]
        if self.verbose:
            print("INFO: User-supplied staggered filters: %s" % str(staggered_filters))
            print("INFO: Now filtering alerts...")
        for flt in filters:
            name = str(flt)
            if "__ALL__" not in flt:
                if self.verbose:
                    print("INFO: --> processing alerts with constraint %s" % name)
                part = filter_alerts(alerts, flt, verbose=self.verbose)
            else:
                if self.verbose:
                    print("INFO: --> processing all alerts")
                part = alerts
            if len(part) <= 4:
                if self.verbose:
                    print("WARN: -- --> Partition size too small SKIPPING...")
                continue
            alert_map[name] = part
            if self.verbose:
                print("INFO: -- --> Generating embeddings for this partition (size = %d)" % len(part))
            rows, ids, times = self._encoding_func(part)
            self.emb_db[name] = rows
            self.db_time_array[name] = np.asarray(times).astype(int)
            self.db_alertid_array[name] = ids
        if self.verbose:
            total = sum(np.shape(v)[0] for v in self.emb_db.values())
            print("INFO: Processed " + str(len(self.emb_db)) + " partitions, " + "%d" % total + " total db vectors.")
        return alert_map

    @staticmethod
    def _load_alerts(fn, verbose=False):
        """The JSON array of alerts of the file ``fn``, read as UTF-8 (JSON's encoding) whatever the
        locale's encoding."""
        with open_regular_file(fn, "rt", encoding="utf-8") as fh:
            alerts = check_alert_list(json.load(fh), fn)
            if verbose:
                print("INFO: Loaded " + str(len(alerts)) + " alerts from " + str(fn))
        return alerts

    @staticmethod
    def _mmd_v2(x, y, alphas):
        """MMD^2 of the sets of ``x`` against those of ``y``, summed over the kernel parameters."""
        assert isinstance(x, list) and isinstance(y, list)
        assert len(x) > 0 and isinstance(x[0], np.ndarray) and x[0].ndim == 2
        assert len(y) > 0 and isinstance(y[0], np.ndarray) and y[0].ndim == 2
        return np.sum(mmd.rbf_mmd(X=x, Y=y, gammas=alphas, squared=True, n_jobs=MMD_N_JOBS, ret_X_diag=False),
                      axis=0)

    def _find_window_from_scratch(self, timearray, end_time, win_len_secs, win_len_tol=0.3):
        """(start, end) indexes of the window of ``win_len_secs`` ending nearest ``end_time``, or (None, None)."""
        assert isinstance(timearray, np.ndarray)
        if len(timearray) < 2:
            print("you got a problem")
        assert len(timearray) > 1
        if timearray[1] < timearray[0] and timearray[1] > 0.0 and timearray[0] > 0.0:
            raise RuntimeError("ERROR: Alert ordering seems off. time1=%f time0=%f" % (timearray[1], timearray[0]))
        ei = _nearest_index(timearray, end_time)
        si = _nearest_index(timearray, end_time - win_len_secs)
        if si >= ei:
            return None, None
        if win_len_tol is None:
            return si, ei
        rel = (timearray[ei] - timearray[si]) / win_len_secs
        if rel > 1.0 + win_len_tol or rel < 1 - win_len_tol:
            if self.verbose and not self.has_shown_warn:
                self.has_shown_warn = True
                print("INFO: failed to find window within tolerance of %.1f%% ending at %d.. continuing (will not "
                      "show repeated warnings)." % (100 * win_len_tol, int(end_time)))
            return None, None
        return si, ei

    def _get_embeddings(self, query_alerts):
        """Windowed embeddings (projected when a PCA is set), last-alert ids and times."""
        rows, ids, times = self.embsrv.get_embeddings(query_alerts)
        if self.pca is not None:
            rows = self.pca.transform(rows)[..., :self.pca_dim]
        return rows, ids, times

    def _get_oh_encodings(self, query_alerts):
        """One-hot window encodings with the id and time of each window's last slot."""
        rows, info, timeids = self.embsrv.get_oh_encodings(query_alerts)
        return rows, np.asarray(info)[:, -1], np.asarray(timeids)[:, -1]

    def _get_static_embeddings(self, query_alerts):
        """Per-alert static embeddings with one alert id and one epoch time per row."""
        rows, info, _ = self.static_embsrv.get_embeddings(query_alerts)
        ids, times = RuntimeStaticAEServer.ids_and_times(info)
        return rows, ids, times

    def _query_window(self, time_of_interest, window_len, tol):
        """(tsi, tei) of the query window in the pool, (None, None) when there is none."""
        if len(self.sorted_query_alert_times) < 2:
            return None, None
        return self._find_window_from_scratch(self.sorted_query_alert_times, time_of_interest, window_len,
                                              win_len_tol=tol)

    def _scan_partition(self, k, window_len, ts, te, subsample_search, progress=False):
        """Yield (t1i, t2i) of every distinct window of partition ``k`` that may be scored."""
        if self.verbose:
            print("DEBUG: Searching partition %s ..." % k)
        times = np.asarray(self.db_time_array[k])
        N = len(times)
        step = subsample_search if N / subsample_search >= 10 else 1
        seq_range = range(0, N, step)
        disp_N = len(seq_range)
        disp_chunk = disp_N // 10
        t1i, t2i = -1, -1
        for c, ti in enumerate(seq_range):
            if progress and self.verbose and disp_chunk > 0 and c % disp_chunk == 0:
                sys.stdout.write("\r%d%%" % int(100 * c / disp_N))
                sys.stdout.flush()
            t = times[ti]
            if t == 0.0 or t - window_len < times[0]:
                continue
            if ts <= t - window_len <= te or ts <= t <= te:
                continue
            if t1i < 0:
                t1i, t2i = self._find_window_from_scratch(times, t, window_len, win_len_tol=self.win_len_tol)
                if t1i is None:
                    t1i, t2i = -1, -1
                    continue
            else:
                n1, n2 = self._find_window_from_scratch(times[t1i:ti + 1], t, window_len,
                                                        win_len_tol=self.win_len_tol)
                if n1 is None:
                    continue
                n1, n2 = n1 + t1i, n2 + t1i
                if (n1, n2) == (t1i, t2i):
                    continue
                t1i, t2i = n1, n2
            if t2i - t1i < 2:
                continue
            yield t1i, t2i
        if progress and self.verbose:
            print("")

    def _window_start(self, time_of_interest, window_len, tol, min_span):
        """The query window (tsi, tei, ts, te) with more than ``min_span`` gaps, or None to stop."""
        tsi, tei = self._query_window(time_of_interest, window_len, tol)
        if tsi is None:
            return None
        if tei - tsi < min_span:
            print("WARN: Insufficient number of alerts found within the requested window (%d)" % (tei - tsi))
            return None
        ts, te = self.sorted_query_alert_times[tsi], self.sorted_query_alert_times[tei]
        return tsi, tei, ts, te

    def _announce(self, window_len, subsample_search, tsi, tei, alert_hit_list, info):
        """Window alerts into ``info`` and the hit gate; False when the search bails out."""
        if subsample_search != 1 and self.verbose:
            print("WARN: running search with subsampling factor %d" % subsample_search)
        info["all_window_alerts"] = [self.alerts_for_query[i]["id"] for i in range(tsi, tei + 1)]
        if alert_hit_list is not None:
            hits = [a in alert_hit_list for a in info["all_window_alerts"]]
            if not any(hits):
                print("WARNING: none of the window alerts are hits...BAILING OUT as per option.")
                return False
            if self.verbose:
                print("INFO: There are %d hits within the window of " % int(np.sum(hits)) + str(len(hits))
                      + " alerts. Proceeding.")
        return True

    def _adjust(self, window_len, ts, te):
        """The query's actual span as the scan's window length (printed when verbose)."""
        window_len = te - ts
        if self.verbose:
            print("INFO: Adjusting window_len to %.1f (%.2f hrs), to match query length found, per user option."
                  % (window_len, window_len / 3600))
        return window_len

    def search(self, time_of_interest, window_len, which_alert_to_drop, topk=0, subsample_search=1,
               adapt_window_len=True, alert_hit_list=None):
        """Database windows ranked by MMD to the query window (optionally without one alert); (scores, info)."""
        _check_topk(topk)
        _check_subsample_search(subsample_search)
        self.has_shown_warn = False
        info = {}
        tol = None if adapt_window_len else self.win_len_tol
        found = self._window_start(time_of_interest, window_len, tol, 2 if which_alert_to_drop is None else 3)
        if found is None:
            return [], info
        tsi, tei, ts, te = found
        if adapt_window_len:
            window_len = self._adjust(window_len, ts, te)
        if not self._announce(window_len, subsample_search, tsi, tei, alert_hit_list, info):
            return [], info
        if which_alert_to_drop is not None:
            if self.verbose:
                print("INFO: removing alert %d (index %d) from query" % (which_alert_to_drop,
                                                                        tsi + which_alert_to_drop))
            positions = list(range(tsi, tei + 1))
            positions.remove(tsi + which_alert_to_drop)
            query_alerts = [self.alerts_for_query[i] for i in positions]
            info["dropped_alert"] = self.alerts_for_query[tsi + which_alert_to_drop]["id"]
        else:
            query_alerts = self.alerts_for_query[tsi:tei + 1]
            info["dropped_alert"] = None
        query, _, _ = self._encoding_func(query_alerts)
        if self.verbose:
            print("INFO: Query created with size %s" % str(np.shape(query)))
        if np.shape(query)[0] < 2:
            print("ERROR: Query window size insufficient (< 2 vectors). No search performed.")
            return [], info
        scores = []
        if self.verbose:
            print("INFO: Searching")
        for k in self.emb_db:
            for t1i, t2i in self._scan_partition(k, window_len, ts, te, subsample_search):
                if self.mmd_distance_routine != self._mmd_v2:
                    raise RuntimeError("ERROR: unknown mmd routine")
                d = np.squeeze(self._mmd_v2(x=[np.asarray(query)], y=[np.asarray(self.emb_db[k][t1i:t2i + 1])],
                                            alphas=self.mmd_alphas)[0][0])
                scores.append((float(d), k, self.db_time_array[k][t1i], self.db_time_array[k][t2i]))
        scores.sort(key=lambda rec: rec[0])
        if self.verbose:
            print("INFO: Done.")
        return (scores[:topk] if topk > 0 else scores), info

    def search_drop_each(self, time_of_interest, window_len, subsample_search=1, adapt_window_len=True,
                         alert_hit_list=None):
        """Leave-one-out search: ranked database windows for every alert of the query window left out."""
        _check_subsample_search(subsample_search)
        self.has_shown_warn = False
        info = {}
        tol = self.win_len_tol if adapt_window_len else None
        found = self._window_start(time_of_interest, window_len, tol, 3)
        if found is None:
            return info
        tsi, tei, ts, te = found
        if adapt_window_len:
            window_len = self._adjust(window_len, ts, te)
        if not self._announce(window_len, subsample_search, tsi, tei, alert_hit_list, info):
            return info
        n = len(info["all_window_alerts"])
        if self.verbose:
            print("INFO: Generating embedded queries for all drops...")
        for j in range(n):
            if self.verbose:
                print("INFO: removing alert %d (index %d) of total " % (j + 1, tsi + j) + str(n) + " from query")
            query_alerts = [self.alerts_for_query[i] for i in range(tsi, tei + 1) if i != tsi + j]
            this_query_dict = {"id": self.alerts_for_query[tsi + j]["id"]}
            info["dropped_alert_%d" % j] = this_query_dict
            try:
                qv, info_q, timeids_q = self._encoding_func(query_alerts)
            except ValueError as e:
                print(str(e))
                qv = None
            if qv is None or np.shape(qv)[0] < 2:
                print("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.")
                this_query_dict["query_embedding"] = None
                this_query_dict["query_info"] = None
                this_query_dict["query_timeids"] = None
                continue
            if self.verbose:
                print("INFO: Query created with size %s" % str(np.shape(qv)))
            this_query_dict["query_embedding"] = qv
            this_query_dict["query_info"] = info_q
            this_query_dict["query_timeids"] = timeids_q
        mmd_query_distance = [[] for _ in range(n)]
        queries, dropped_ids = [], []
        for j in range(n):
            q = info["dropped_alert_%d" % j]["query_embedding"]
            if q is not None:
                queries.append(np.asarray(q))
                dropped_ids.append(j)
        if not queries:
            print("WARN: No queries found for this task - nothing to do!")
            return {}
        if len(self.emb_db) > 0:
            first = next(iter(self.emb_db))
            dbw = np.shape(self.emb_db[first])[-1]
            qw = np.shape(queries[0])[-1]
            if dbw != qw:
                raise RuntimeError("ERROR: Query vs. DB encoding dimensions (%d vs. %d) differ! (wrong cache?)"
                                   % (qw, dbw))
        if self.verbose:
            print("INFO: Searching")
        for k in self.emb_db:
            for t1i, t2i in self._scan_partition(k, window_len, ts, te, subsample_search, progress=True):
                if self.mmd_distance_routine != self._mmd_v2:
                    raise RuntimeError("ERROR: Unknown mmd_distance_routine")
                res = np.asarray(self._mmd_v2(queries, [np.asarray(self.emb_db[k][t1i:t2i + 1])],
                                              self.mmd_alphas)).reshape(-1)
                assert len(res) == len(dropped_ids)
                for p, j in enumerate(dropped_ids):
                    mmd_query_distance[j].append((float(res[p]), k, self.db_time_array[k][t1i],
                                                  self.db_time_array[k][t2i]))
        for j in range(n):
            info["dropped_alert_%d" % j]["scores"] = sorted(mmd_query_distance[j], key=lambda rec: rec[0])
        if self.verbose:
            print("INFO: Done.")
        return info


def _build_parser():
    parser = argparse.ArgumentParser(description="Generate an alert cache file for IA search & rank runtime.")
    parser.add_argument("-i", "--inFile", dest="alertfn", metavar="<json>", required=True, default=None,
                        help="json file with alerts")
    parser.add_argument("-o", "--outFile", dest="cachefn", metavar="<outfn>", required=True,
                        help="Cache file to be generated. Can be used with runtime for fast loading.")
    parser.add_argument("-config", "--config", dest="configfn", metavar="<json>", required=True,
                        help="Package config file. ")
    parser.add_argument("-filters", "--filters", dest="staggered_filters", metavar="<str>", required=True,
                        help="Comma-separated filters to stagger alerts by partition (usually by datacenter). "
                             "Filter format: <key>:<value>. Ex.: 'datacenter:dal09,datacenter:fra02'. "
                             "The value can be '' (will do no filtering)")
    parser.add_argument("-tfield", "--tfield", dest="timefield", metavar="<str>", default="updateTime",
                        help="Key within an alert carrying timestamp")
    parser.add_argument("-mmd_alphas", "--mmd_alphas", dest="mmd_alphas", metavar="<str>", default="0.1,0.5",
                        help="Comma-separated alpha values for the MMD")
    parser.add_argument("-pca_dim", "--pca_dim", dest="pca_dim", metavar="<int>", default=None,
                        help="Activates projection PCA.")
    parser.add_argument("-s", "--silent", dest="silent", action="store_true", default=False,
                        help="Turn off verbosity.")
    return parser


def main(argv=None):
    """Cache-building command line: build the embedding database of an alert file and write it."""
    args = _build_parser().parse_args(sys.argv[1:] if argv is None else argv)
    refuse_output_over_inputs([args.cachefn], [args.alertfn, args.configfn])
    verbose = not args.silent
    with open_regular_file(args.configfn, "rt") as fh:
        config = json.load(fh)
    mmd_alphas = [float(a.strip()) for a in args.mmd_alphas.split(",")]
    pca_dim = None if args.pca_dim is None else int(args.pca_dim)
    SearchAndRankWindowedEmbeddings(embedding_mdl_config=config, alertfn=args.alertfn, verbose=verbose,
                                    mmd_alphas=mmd_alphas, staggered_filters=args.staggered_filters,
                                    emb_database_output_cache_file=args.cachefn, pca_dim=pca_dim,
                                    timefield=args.timefield)
    if verbose:
        print("INFO: Completed.")


if __name__ == "__main__":
    main()
