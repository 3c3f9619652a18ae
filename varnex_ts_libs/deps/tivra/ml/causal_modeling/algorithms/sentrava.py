"""Input adapters of the causal-modelling algorithms.

Interfaces of raw-to-encoded adapters and of embedders, a static PCA embedder, the alignment
of time-stamped events onto an equidistant grid and the cutting of equidistant sequences into
padded sliding windows.
"""

import abc
import pickle
import sys
from copy import deepcopy  # noqa: F401
from math import floor

import numpy as np
from sklearn.base import clone
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import varnex_ts_libs.deps.tivra
import varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries
from varnex_ts_libs.deps.tivra.ml.causal_modeling import util
from varnex_ts_libs.utils.capacity import check_fits_in_memory
from varnex_ts_libs.utils.regular_file import open_regular_file, written_file

if sys.version_info >= (3, 4):
    ABC = abc.ABC
else:  # pragma: no cover
    ABC = abc.ABCMeta("ABC", (), {})

PADDING_INDEX_MARKER = -1
TIVRA_TIMESTAMP_COLNAME = "timestamps"

# Largest integer magnitude that float64 holds exactly (the native alignment works in float64).
_EXACT_INT_LIMIT = 2 ** 53


def _is_time_series(obj):
    """Whether ``obj`` is a series of the time-series library (looked up at each call)."""
    return isinstance(obj, varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries.TimeSeries)


class InputAdapterRawToEncoded(ABC):
    """Main user-application adapter template for extracting/transforming raw data (e.g. json)
    to an encoded format (e.g., one-hot).
    """

    def __init__(self, *argv, **kwargs):
        pass

    @abc.abstractmethod
    def fit(self, *argv, **kwargs):
        """Fit the encoder's internal parameters (for example lookup dictionaries)."""
        raise NotImplementedError

    @abc.abstractmethod
    def encode(self, *argv, **kwargs):
        """Encode raw data and return the encoded data."""
        raise NotImplementedError

    @abc.abstractmethod
    def save(self, *argv, **kwargs):
        """Store the encoder's parameters."""
        raise NotImplementedError

    @abc.abstractmethod
    def load(self, *argv, **kwargs):
        """Restore the encoder's parameters."""
        raise NotImplementedError


class embedder(ABC):
    """adapter abstraction for transforming encoded data to vectors in an embedding space. These may include
    static embeddings (one encoded vector to one embedded vector) and contextualised ones (several
    encoded vectors to one embedded vector).
    """

    def __init__(self, *argv, **kwargs):
        pass

    @abc.abstractmethod
    def fit(self, *argv, **kwargs):
        """Fit the embedder's internal parameters."""
        raise NotImplementedError

    @abc.abstractmethod
    def transform(self, *argv, **kwargs):
        """Embed encoded data and return the transformed data."""
        raise NotImplementedError

    @abc.abstractmethod
    def save(self, *argv, **kwargs):
        """Store the embedder's parameters."""
        raise NotImplementedError

    @abc.abstractmethod
    def load(self, *argv, **kwargs):
        """Restore the embedder's parameters."""
        raise NotImplementedError


class staticPCAEmbedder(embedder):
    """Implements linear PCA projection"""

    def __init__(self, orig_dim, proj_dim, standardize=True, verbose=True):
        """A static embedder by principal components, not yet fitted.

        Parameters
        ----------
        orig_dim : int
            Number of features on the last axis of the input.
        proj_dim : int
            Number of principal components kept.
        standardize : bool
            Standardise the features before the projection.
        verbose : bool
            Print informational lines.

        Attributes
        ----------
        pcaobj : sklearn.decomposition.PCA or None
            The fitted projection (None while unfitted).
        stdscaler : sklearn.preprocessing.StandardScaler or None
            The standardisation, None when the embedder does not standardise.
        verbose_prefix : str
            The class name of the instance, heading every message.
        """
        self.orig_dim = orig_dim
        self.proj_dim = proj_dim
        self.pcaobj = None
        self.stdscaler = StandardScaler() if standardize else None
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__

    def _flatten_fit_transform(self, X, do_fit):
        """Standardise and project the rows of X (all leading axes flattened)."""
        assert isinstance(X, (np.ndarray, list))
        X = np.asarray(X)
        assert X.ndim >= 2
        shape = X.shape
        rows = X.reshape(-1, shape[-1])
        if not do_fit:
            if self.stdscaler is not None:
                rows = self.stdscaler.transform(rows)
            return self.pcaobj.transform(rows).reshape(list(shape[:-1]) + [self.proj_dim])
        # A fit that fails leaves the fitted embedder as it was: the projection is fitted on rows
        # scaled by a copy of the scaler, and only then is the scaler refitted and the new
        # projection kept.
        scaled = rows
        if self.stdscaler is not None:
            if self.verbose:
                print("%s (INFO): Generating standardization object." % self.verbose_prefix)
            scaled = clone(self.stdscaler).fit_transform(rows)
        pcaobj = PCA(n_components=self.proj_dim)
        projected = pcaobj.fit_transform(scaled)
        if self.stdscaler is not None:
            self.stdscaler.fit(rows)
        self.pcaobj = pcaobj
        return projected.reshape(list(shape[:-1]) + [self.proj_dim])

    def fit(self, X):
        """Sets internal params needed to transform()

        X: ndarray [..., orig_dim]. Returns the projected X, ndarray [..., proj_dim].
        """
        return self._flatten_fit_transform(X=X, do_fit=True)

    def transform(self, X):
        """Performs PCA transform using previously fitted parameters"""
        assert self.pcaobj is not None
        return self._flatten_fit_transform(X=X, do_fit=False)

    def _unsupported(self, f):
        return ValueError(self.verbose_prefix + " (ERROR): unsupported handle type " + str(type(f)))

    def save(self, f):
        """Stores internal parameters to file

        f: file handle (obtained via open()) OR file name (string)
        """
        if self.pcaobj is None:
            raise RuntimeError("%s (ERROR): Need to call fit() before save()" % self.verbose_prefix)
        if hasattr(f, "write"):
            self._dump_params(f)
        elif isinstance(f, str):
            with written_file(f, "wb") as handle:
                self._dump_params(handle)
        else:
            raise self._unsupported(f)

    def _dump_params(self, f):
        pickle.dump({"pcaobj": self.pcaobj, "stdscaler": self.stdscaler, "proj_dim": self.proj_dim,
                     "orig_dim": self.orig_dim}, f)

    def load(self, f):
        """Restores internal parameters from file

        f: file handle (obtained via open()) OR file name (string). Only plain data, numpy,
        pandas and scikit-learn ``PCA``/``StandardScaler`` objects are accepted in the file.
        """
        if hasattr(f, "read"):
            self._load_params(f)
        elif isinstance(f, str):
            with open_regular_file(f, "rb") as handle:
                self._load_params(handle)
        else:
            raise self._unsupported(f)

    def _load_params(self, f):
        params = util.safe_load(f)
        self.pcaobj = params["pcaobj"]
        self.orig_dim = params["orig_dim"]
        self.stdscaler = params["stdscaler"]
        self.proj_dim = params["proj_dim"]


class timeStampedToTimeEquidistant:
    """Align events observed at arbitrary time stamps onto an equidistant time grid.

    Parameters
    ----------
    time_resolution : float
        Distance between grid points, in the unit of the time stamps.
    padding_object : object
        Value of grid points without an event (a list is stored as an array).
    reconciliation_func : callable or None
        ``f(grid time, candidate events, candidate time stamps)`` -> position of the kept candidate;
        None: the candidate nearest in time.
    bucket_assignment_func : callable or None
        ``f(grid, time stamp)`` -> grid index; None: the causal rule.
    verbose : bool
        Print progress and summary lines.
    """

    def __init__(self, time_resolution, padding_object, reconciliation_func=None, bucket_assignment_func=None,
                 verbose=True):
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__
        self.time_resolution = time_resolution
        self.reconciliation_func = (timeStampedToTimeEquidistant._default_reconciliation_function
                                    if reconciliation_func is None else reconciliation_func)
        self._default_bucket_assignment_function = timeStampedToTimeEquidistant._causal_bucket_assignment_function
        self._bucket_assignment_func = (self._default_bucket_assignment_function if bucket_assignment_func is None
                                        else bucket_assignment_func)
        if isinstance(padding_object, list):
            padding_object = np.asarray(padding_object)
        self.padding_object = padding_object

    def transform(self, events, timestamp_list, drop_n_consecutive_paddings=None):
        """Align ``events`` (arrays or a library series) at ``timestamp_list`` onto the grid."""
        if _is_time_series(events):
            return self._transform_ts(events, drop_n_consecutive_paddings=drop_n_consecutive_paddings)
        return self._align_with_reconciliation_func(events, timestamp_list,
                                                    drop_n_consecutive_paddings=drop_n_consecutive_paddings)

    def _transform_ts(self, event_ts, drop_n_consecutive_paddings=None):
        assert _is_time_series(event_ts)
        frame = event_ts.to_df(convert_dates=False)
        values = frame.to_numpy()
        # The ticks from their own column: in the frame's array of numbers they are floats, which
        # move ticks beyond 2**53 (nanoseconds since 1970) to neighbouring floats, up to 128 apart.
        timestamps = frame.iloc[:, 0].to_numpy()
        events = values[:, 1:]
        aligned, aligned_ts, orig = self._align_with_reconciliation_func(
            events, timestamps, drop_n_consecutive_paddings=drop_n_consecutive_paddings)
        frame = util.numpy_to_dataframe(data=aligned, timestamps=aligned_ts, time_column_name=TIVRA_TIMESTAMP_COLNAME)
        if aligned_ts.dtype.kind in "iu":
            frame[TIVRA_TIMESTAMP_COLNAME] = aligned_ts  # the integer grid, not its floats beside the events
        return varnex_ts_libs.deps.tivra.time_series(frame, ts_column=TIVRA_TIMESTAMP_COLNAME), orig

    @staticmethod
    def _default_reconciliation_function(target_timestamp, candidates, timestamps):
        assert isinstance(timestamps, np.ndarray)
        assert len(candidates) > 0 and len(candidates) == len(timestamps)
        return np.argmin(np.abs(target_timestamp - timestamps))

    @staticmethod
    def _min_distance_bucket_assignment_function(grid, timestamp):
        t0 = grid[0][0]
        if timestamp < t0:
            return 0
        if timestamp >= grid[-1][0]:
            return len(grid) - 1
        return int(round((timestamp - t0) / (grid[1][0] - t0)))

    @staticmethod
    def _causal_bucket_assignment_function(grid, timestamp):
        t0 = grid[0][0]
        if timestamp < t0:
            return 0
        if timestamp >= grid[-1][0]:
            return len(grid) - 1
        return int(floor((timestamp - t0) / (grid[1][0] - t0)))

    @staticmethod
    def _sort_events_by_time(event_list, timestamp_list):
        assert isinstance(event_list, np.ndarray) and isinstance(timestamp_list, np.ndarray)
        assert len(event_list) == len(timestamp_list)

        def key(i):
            return timestamp_list[i]

        idx_srt = sorted(range(len(timestamp_list)), key=key)
        return event_list[idx_srt], timestamp_list[idx_srt], idx_srt

    @staticmethod
    def _is_sorted_ascending(x):
        for i in range(len(x) - 1):
            if x[i + 1] < x[i]:
                return False
        return True

    def _align_with_reconciliation_func(self, event_list, timestamp_list, drop_n_consecutive_paddings=None):
        """Events on the grid: (aligned events, grid times, input positions with -1 at padding)."""
        if isinstance(event_list, list):
            event_list = np.asarray(event_list)
        if isinstance(timestamp_list, list):
            timestamp_list = np.asarray(timestamp_list)
        assert isinstance(event_list, np.ndarray) and isinstance(timestamp_list, np.ndarray)
        assert len(event_list) == len(timestamp_list)
        if drop_n_consecutive_paddings is not None and int(drop_n_consecutive_paddings) < 1:
            raise ValueError("%s (ERROR): drop_n_consecutive_paddings must be at least 1, got %s"
                             % (self.verbose_prefix, drop_n_consecutive_paddings))
        # A local copy: the stored padding object stays as configured for later calls.
        padding_object = self.padding_object
        if np.isscalar(padding_object) and event_list.ndim == 2 and event_list.shape[1] == 1:
            padding_object = np.asarray([padding_object])
        if event_list.ndim > 1:
            assert event_list[0].shape == padding_object.shape
        else:
            assert not isinstance(padding_object, (list, np.ndarray))
        if timestamp_list.dtype.kind in "iu":
            # Integer times are measured exactly: their difference in their own type wraps around
            # (an unsigned span that ends below its start, a signed one beyond 2**63 - 1).
            span = int(timestamp_list[-1]) - int(timestamp_list[0])
        else:
            span = timestamp_list[-1] - timestamp_list[0]
        unsigned = self._unsigned_beyond_floats(timestamp_list, span)
        if unsigned is not None:
            # Grid times of unsigned times are floats (numpy adds a Python integer to them in
            # floats): beyond 2**53 they are laid out as signed integers, and handed back in the
            # times' own type.
            timestamp_list = timestamp_list.astype(np.int64)
        res = self._grid_resolution(timestamp_list, span)
        num_grid_points = int(np.ceil(span / res)) + 1
        assert num_grid_points > 0
        if timestamp_list.dtype.kind in "iu":
            self._check_grid_in_range(timestamp_list, span, num_grid_points, res)
        native = None
        if res is self.time_resolution:
            native = self._align_native(event_list, timestamp_list, padding_object, num_grid_points,
                                        drop_n_consecutive_paddings)
        if native is None:
            native = self._align_python(event_list, timestamp_list, padding_object, num_grid_points,
                                        drop_n_consecutive_paddings, res)
        if unsigned is not None:
            native = (native[0], native[1].astype(unsigned), native[2])
        return native

    def _unsigned_beyond_floats(self, timestamp_list, span):
        """The type of unsigned integer times whose grid reaches beyond 2**53 while they fit in int64,
        else None."""
        if timestamp_list.dtype.kind != "u" or len(timestamp_list) == 0:
            return None
        try:
            value = float(self.time_resolution)
        except (TypeError, ValueError):
            return None
        if not np.isfinite(value) or int(timestamp_list.max()) > np.iinfo(np.int64).max:
            return None
        if int(timestamp_list[0]) + abs(span) + value < _EXACT_INT_LIMIT:
            return None
        return timestamp_list.dtype

    def _grid_resolution(self, timestamp_list, span):
        """The resolution the grid is laid with: `time_resolution`, or, for signed integer times
        whose grid reaches beyond 2**53 and a resolution that is no integer, that resolution as an
        integer. A float resolution lays the grid in floats, which hold whole numbers exactly up to
        2**53 only: beyond it the grid times fall on neighbouring floats (all on one for a
        resolution below their spacing, 256 near 1.7e18) and events into wrong buckets, where all
        but one were dropped. A resolution that is no whole number cannot lay such a grid and is
        refused."""
        res = self.time_resolution
        if timestamp_list.dtype.kind != "i" or isinstance(res, (int, np.integer)):
            return res
        try:
            value = float(res)
        except (TypeError, ValueError):
            return res
        first = int(timestamp_list[0])
        if not np.isfinite(value) or value <= 0 or abs(first) + abs(span) + value < _EXACT_INT_LIMIT:
            return res
        if value.is_integer():
            info = np.iinfo(timestamp_list.dtype)
            if abs(span) <= info.max and info.min <= first + span + int(value) <= info.max:
                return int(value)
            return res  # an integer grid that its type cannot hold: one of floats, as before
        raise ValueError("%s (ERROR): the time stamps %d to %d lie beyond 2**53, where a grid of the resolution %r "
                         "cannot be laid exactly; give a whole-number resolution"
                         % (self.verbose_prefix, first, int(timestamp_list[-1]), res))

    def _check_grid_in_range(self, timestamp_list, span, num_grid_points, res):
        """Refuse integer times whose grid of an integer resolution their type cannot hold: the grid
        times and the distances of the times to them are taken in that type, where they would wrap
        around and put events into wrong buckets (or all into one, the others dropped). With a
        float resolution the grid times are floats."""
        if not isinstance(res, (int, np.integer)):
            return
        info = np.iinfo(timestamp_list.dtype)
        last = int(timestamp_list[0]) + (num_grid_points - 1) * int(res)
        if span > info.max or not info.min <= last <= info.max:
            raise OverflowError("%s (ERROR): the time stamps %d to %d span a grid beyond the range of %s"
                                % (self.verbose_prefix, int(timestamp_list[0]), int(timestamp_list[-1]),
                                   timestamp_list.dtype))

    def _progress(self, label, i, count):
        print("%s (INFO): %s: %d%% " % (self.verbose_prefix, label, int(np.ceil(100 * i / count))), end="\r",
              flush=True)

    def _summary(self, n, frames, nzeropad, ndropped, skipped, drop_n_consecutive_paddings):
        if not self.verbose:
            return
        if skipped > 0:
            print("%s (INFO): Skipped total %d frames due to consecutive padding (length=%d)"
                  % (self.verbose_prefix, int(skipped), int(drop_n_consecutive_paddings)))
        print("%s (INFO): Aligned %d original objects onto %d grid points (resolution %d)\n Padded %d "
              "(pads/obj = %.4f)\n Dropped %d (drops/obj = %.4f)"
              % (self.verbose_prefix, int(n), int(frames), int(self.time_resolution), int(nzeropad), nzeropad / n,
                 int(ndropped), ndropped / n))

    def _align_python(self, event_list, timestamp_list, padding_object, num_grid_points, drop_n_consecutive_paddings,
                      res):
        """The alignment with the configured callables, one grid entry per grid point `res` apart."""
        # A grid entry (a two-item list, its time and its set of positions) takes about 320 bytes.
        self._check_grid_fits_in_memory(event_list, num_grid_points, 320, "grid points")
        n = len(event_list)
        grid = [[timestamp_list[0] + i * res, set()] for i in range(num_grid_points)]
        ndisp = np.floor(n / 100.0)
        for index in range(n):
            if self.verbose and ndisp >= 1 and index % ndisp == 0:
                self._progress("Bucket distribution", index, n)
            best_bucket_idx = self._bucket_assignment_func(grid, timestamp_list[index])
            grid[best_bucket_idx][1].add(index)
        if self.verbose:
            print()
        nzeropad = 0
        ndropped = 0
        ndisp = np.floor(num_grid_points / 100.0)
        for c in range(num_grid_points):
            g = grid[c]
            if self.verbose and ndisp >= 1 and c % ndisp == 0:
                self._progress("Candidate reconciliation", c, num_grid_points)
            set_idxs = sorted(g[1])
            if len(set_idxs) >= 2:
                cand_timestamp_list = np.array([timestamp_list[i] for i in set_idxs])
                cand_event_list = np.array([event_list[i] for i in set_idxs])
                winner_idx = self.reconciliation_func(g[0], cand_event_list, cand_timestamp_list)
                grid[c][1] = {set_idxs[winner_idx]}
                ndropped += len(set_idxs) - 1
            elif len(set_idxs) == 0:
                g[1].add(PADDING_INDEX_MARKER)
                nzeropad += 1
        if self.verbose:
            print()
        aligned_events, aligned_times, orig_indexes = [], [], []
        num_past_indexes_padded = 0
        skipped_due_to_consecutive_padding = 0
        for oi in range(num_grid_points):
            g = grid[oi]
            if self.verbose and ndisp >= 1 and oi % ndisp == 0:
                self._progress("Generating output arrays", oi, num_grid_points)
            assert len(g[1]) == 1
            k = g[1].pop()
            num_past_indexes_padded = num_past_indexes_padded + 1 if k == PADDING_INDEX_MARKER else 0
            if (drop_n_consecutive_paddings is not None
                    and num_past_indexes_padded >= int(drop_n_consecutive_paddings)):
                skipped_due_to_consecutive_padding += 1
                continue
            aligned_times.append(g[0])
            orig_indexes.append(k)
            aligned_events.append(event_list[k] if k != PADDING_INDEX_MARKER else padding_object)
        if self.verbose:
            print()
        # Trailing padding frames (by position, not by value: real events equal to the padding stay).
        while orig_indexes and orig_indexes[-1] == PADDING_INDEX_MARKER:
            aligned_times.pop()
            aligned_events.pop()
            orig_indexes.pop()
            nzeropad -= 1
        assert len(orig_indexes) == len(aligned_events) == len(aligned_times)
        self._summary(n, len(orig_indexes), nzeropad, ndropped, skipped_due_to_consecutive_padding,
                      drop_n_consecutive_paddings)
        return np.asarray(aligned_events), np.asarray(aligned_times), np.asarray(orig_indexes)

    def _check_grid_fits_in_memory(self, event_list, count, bytes_each, what):
        """Refuse an alignment whose grid cannot fit in memory (a resolution far finer than the span of
        the time stamps asks for a grid point per step, each kept until the output is built)."""
        row_bytes = max(event_list.dtype.itemsize, 8) * int(np.prod(event_list.shape[1:], dtype=np.int64))
        check_fits_in_memory(count * (bytes_each + row_bytes),
                             "time_resolution=%s (%d %s)" % (self.time_resolution, count, what))

    def _align_native(self, event_list, timestamp_list, padding_object, num_grid_points, drop_n_consecutive_paddings):
        """The alignment of the built-in rules in the native module, or None where it does not apply.

        Applies to the causal or minimum-distance bucket rule with the default reconciliation, numeric
        events, finite float64 or int64 time stamps (int64 within float64's exact range) and a positive
        int or float resolution. Gives the arrays, counters and lines of ``_align_python``.
        """
        cls = timeStampedToTimeEquidistant
        rule = self._bucket_assignment_func
        nearest = (False if rule is cls._causal_bucket_assignment_function
                   else True if rule is cls._min_distance_bucket_assignment_function else None)
        res = self.time_resolution
        if (nearest is None or self.reconciliation_func is not cls._default_reconciliation_function
                or event_list.dtype == object or event_list.ndim < 1 or len(event_list) == 0
                or timestamp_list.ndim != 1 or timestamp_list.dtype not in (np.float64, np.int64)
                or type(res) not in (int, float, np.float64, np.int64) or not np.isfinite(res) or res <= 0
                or not np.all(np.isfinite(timestamp_list))):
            return None
        if timestamp_list.dtype == np.int64 and np.max(np.abs(timestamp_list)) >= _EXACT_INT_LIMIT:
            return None
        from varnex_ts_libs import _hawkes

        n = len(event_list)
        if drop_n_consecutive_paddings is None:
            # A frame per grid point (the last event lies on the last one), about 24 bytes and an event
            # each. With a padding-run limit the frames are at most that limit per event and the grid
            # itself is never built.
            self._check_grid_fits_in_memory(event_list, num_grid_points, 24, "output frames")
        if num_grid_points > np.iinfo(np.int64).max:
            # The native module counts grid points in 64 bits; so many points are refused by the
            # memory check of the other road, not by an argument error of the native call.
            return None
        t0 = timestamp_list[0]
        last = t0 + (num_grid_points - 1) * res
        step = (t0 + 1 * res) - t0
        max_run = 0 if drop_n_consecutive_paddings is None else int(drop_n_consecutive_paddings)
        positions, orig, nzeropad, ndropped, skipped = _hawkes.align_events(
            np.ascontiguousarray(timestamp_list, dtype=np.float64), float(t0), float(step), float(res), float(last), num_grid_points,
            nearest, max_run)
        if self.verbose:
            for label, count in (("Bucket distribution", n), ("Candidate reconciliation", num_grid_points),
                                 ("Generating output arrays", num_grid_points)):
                ndisp = int(np.floor(count / 100.0))
                for i in range(0, count if ndisp >= 1 else 0, max(ndisp, 1)):
                    self._progress(label, i, count)
                print()
        real = orig >= 0
        if np.all(real):
            aligned_events = np.take(event_list, orig, axis=0)
        else:
            # One gather from the events with the padding object appended as row n.
            probe = np.asarray([event_list[orig[np.argmax(real)]], padding_object])
            table = np.empty((n + 1,) + probe.shape[1:], dtype=probe.dtype)
            table[:n] = event_list
            table[n] = padding_object
            aligned_events = np.take(table, np.where(real, orig, n), axis=0)
        aligned_times = t0 + positions * res
        self._summary(n, len(orig), nzeropad, ndropped, skipped, drop_n_consecutive_paddings)
        return aligned_events, aligned_times, orig


class timeEquidistantToWindowed:
    """Cut an equidistant sequence into (padded) sliding windows and record each slot's source row.

    Parameters
    ----------
    wlen : int
        Window length (slots per window).
    step : int
        Distance between window starts.
    padding_mode : str
        ``PADDING_MODE_HEADPADDING``, ``PADDING_MODE_TAILPADDING`` or anything else (no padding).
    verbose : bool
        Print the drop rules' information lines.
    """

    PADDING_MODE_NOPADDING = "nopadding"
    PADDING_MODE_HEADPADDING = "headpadding"
    PADDING_MODE_TAILPADDING = "tailnopadding"
    PADDING_INDEX_MARKER = -1

    def __init__(self, wlen, step=1, padding_mode=PADDING_MODE_NOPADDING, verbose=True):
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__
        self.wlen = wlen
        self.wstep = step
        self.padding_mode = padding_mode

    def _drop_all_zero_windows(self, idx):
        """The index matrix without its rows made only of the padding marker."""
        assert isinstance(idx, np.ndarray)
        marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
        if not np.any(idx == marker):
            return idx
        all_pad = np.all(idx == marker, axis=tuple(range(1, idx.ndim)))
        kept = idx[~all_pad]
        return kept if len(kept) > 0 else np.array([])

    def _dropped_line(self, total, kept):
        if self.verbose:
            dropped = total - kept
            percent = 100.0 * dropped / total if total else 0.0
            print("%s (INFO): Dropped %d (%.1f%%) windows due to all-pad." % (self.verbose_prefix, dropped, percent))

    def _drop_full_pad_windows(self, d, zeroobj):
        """(Windows that are not entirely the padding object, their indexes as a list)."""
        assert isinstance(d, np.ndarray) and d.ndim == 3
        assert len(zeroobj) == d.shape[-1]
        # Each window is compared with the padding object slot by slot (broadcast), so that no window of
        # wlen padding slots is built: its size follows wlen, not the data.
        zeroobj = np.asarray(zeroobj)
        if d.shape[1] == self.wlen and d.shape[2:] == zeroobj.shape:
            is_pad = np.all(d == zeroobj, axis=(1, 2))
        else:
            is_pad = np.zeros(len(d), dtype=bool)
        keepidx = np.flatnonzero(~is_pad).tolist()
        result = d[keepidx] if len(keepidx) < len(d) else d
        self._dropped_line(len(d), len(keepidx))
        return result, keepidx

    def _drop_nth_zero_windows_index_based(self, d, n, zeroobj):
        """(Windows whose slot n differs from the padding in feature 0, their indexes as an array)."""
        assert isinstance(d, np.ndarray) and d.ndim == 3
        assert len(zeroobj) == d.shape[-1]
        assert abs(n) < d.shape[1]
        keepidx = np.flatnonzero(d[:, n, 0] != zeroobj[0])
        result = d[keepidx] if len(keepidx) < len(d) else d
        self._dropped_line(len(d), len(keepidx))
        return result, keepidx

    def _grep_data_by_index(self, d, idx, zeroobj=None):
        """Rows of ``d`` at the index matrix ``idx``, the padding object where it holds the marker."""
        marker = timeEquidistantToWindowed.PADDING_INDEX_MARKER
        if not np.any(idx == marker):
            return d[idx]
        if zeroobj is None:
            zeroobj = np.zeros(d.shape[1:])
        assert zeroobj.shape == d.shape[1:]
        if d.ndim > 1:
            table = np.vstack((d, zeroobj))
        else:
            table = np.vstack((d[:, np.newaxis], np.asarray(zeroobj)[..., np.newaxis])).reshape(-1)
        filled = np.array(idx, copy=True)
        filled[filled == marker] = len(d)
        return table[filled]

    def getOriginalIndexes(self):
        """The window index matrix of the last ``fit`` itself (not a copy)."""
        return self._fitted_index_array

    def fit(self, x, zeroobj=None, dropz=False, drop_non_head=False, drop_non_tail=False):
        """Windows of ``x`` ([windows, wlen, ...]); the index matrix is kept for ``getOriginalIndexes``."""
        cls = timeEquidistantToWindowed
        # Numpy integers as the Python ints of their values: an unsigned one mixed with Python ints
        # gave float window starts, which no range accepts.
        wlen = int(self.wlen) if isinstance(self.wlen, np.integer) else self.wlen
        wstep = int(self.wstep) if isinstance(self.wstep, np.integer) else self.wstep
        # A step of 0 fails in the range of window starts (ValueError), and a negative step yields no
        # window, as a sequence too short for one does.
        if not wlen >= 1:
            raise ValueError("%s (ERROR): wlen must be at least 1, got %s" % (self.verbose_prefix, wlen))
        if _is_time_series(x):
            x, _ = util.timeseries_to_numpy(x)
        assert isinstance(x, np.ndarray)
        if zeroobj is None:
            zeroobj = np.zeros(x.shape[1:])
        if isinstance(zeroobj, list):
            zeroobj = np.array(zeroobj)
        nsamples = x.shape[0]
        pad = wlen - 1
        head = pad if self.padding_mode == cls.PADDING_MODE_HEADPADDING else 0
        tail = pad if self.padding_mode == cls.PADDING_MODE_TAILPADDING else 0
        starts = range(0, max(head + nsamples + tail - wlen + 1, 0), wstep)
        # The index matrix is held three times (windows, stored copy, gather copy) beside the data
        # windows: a window length or sequence whose windows exceed the memory is refused up front.
        row_bytes = max(x.dtype.itemsize, 8) * int(np.prod(x.shape[1:], dtype=np.int64))
        check_fits_in_memory(len(starts) * wlen * (24 + row_bytes),
                             "wlen=%s, step=%s over %d rows" % (wlen, wstep, nsamples))
        if len(starts) == 0:
            # No window: the empty list has no integer type, and the gather below raises IndexError.
            windowed = np.array([])
        else:
            # The position list is built only as far as the last window reaches: a sequence too short
            # for any window, or a large step, must not allocate padding that no window holds.
            used = starts[-1] + wlen
            kept = min(nsamples, used - head)
            positions = np.concatenate((np.full(head, cls.PADDING_INDEX_MARKER, dtype=np.int64),
                                        np.arange(kept, dtype=np.int64),
                                        np.full(min(tail, used - head - kept), cls.PADDING_INDEX_MARKER,
                                                dtype=np.int64)))
            windowed = positions[np.arange(starts.start, starts.stop, starts.step)[:, np.newaxis]
                                 + np.arange(wlen)]
        self._fitted_index_array = windowed.copy()
        d = self._grep_data_by_index(x, self._fitted_index_array, zeroobj=zeroobj)
        if dropz:
            d, idx = self._drop_full_pad_windows(d, zeroobj=zeroobj)
            self._fitted_index_array = self._fitted_index_array[idx]
        if drop_non_head:
            d, idx = self._drop_nth_zero_windows_index_based(d, 0, zeroobj=zeroobj)
            self._fitted_index_array = self._fitted_index_array[idx]
        if drop_non_tail:
            d, idx = self._drop_nth_zero_windows_index_based(d, -1, zeroobj=zeroobj)
            self._fitted_index_array = self._fitted_index_array[idx]
        return d
