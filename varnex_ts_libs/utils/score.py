"""Storage of fitted pipelines and the metadata read back from their final estimator."""

import errno
import logging
import pickle
import os
import gzip
import secrets
import shutil
import stat
import sys
import tempfile
import threading
import zlib

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.utils.regular_file import open_regular_file
from sklearn.pipeline import Pipeline as sklearnPipeline

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

from varnex_ts_libs.sklearn.kaptovin import VarnexTSPipeline
from varnex_ts_libs.utils.jelvanu import Jelvanu, _present


class _ChunkedStream:
    """The file interface that pickling asks of a gzip stream, handing the stream at most `_CHUNK`
    bytes a call: a large buffer of the pickle (an array's data) then never passes through the
    compressor or the decompressor in one piece, whose output would be a second copy of it."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, data):
        view = data.raw() if isinstance(data, pickle.PickleBuffer) else memoryview(data).cast("B")
        for start in range(0, len(view), _CHUNK):
            self._stream.write(view[start:start + _CHUNK])
        return len(view)

    def read(self, size=-1):
        return self._stream.read(size)

    def readline(self):
        return self._stream.readline()

    def readinto(self, buffer):
        view = memoryview(buffer).cast("B")
        done = 0
        while done < len(view):
            got = self._stream.readinto(view[done:done + _CHUNK])
            if not got:
                break
            done += got
        return done


def _pickle_into(pipeline_obj, stream):
    """Pickle `pipeline_obj` into the open gzip `stream`, a chunk at a time."""
    pickle.dump(pipeline_obj, _ChunkedStream(stream), protocol=pickle.HIGHEST_PROTOCOL)


def _write_in_place(pipeline_obj, target):
    """Pickle into a gzip stream written to `target` itself, opened for writing (emptied)."""
    with gzip.open(target, "wb") as stream:
        _pickle_into(pipeline_obj, stream)


def _write_through_copy(pipeline_obj, target):
    """Pickle into a gzip stream in an unnamed file of the system's temporary folder, then copy
    its content into the file `target` itself: a pickling failure, a full disk or the file size
    limit leaves `target` as it was. Where no such file can be made, or the temporary folder is
    on another file system than `target` and has no room for the pickle (a small memory file
    system), the pickle is written into `target` as it is made."""
    try:
        raw = tempfile.TemporaryFile()
    except OSError:
        _write_in_place(pipeline_obj, target)
        return
    copying = elsewhere = False
    try:
        with raw:
            elsewhere = os.fstat(raw.fileno()).st_dev != os.stat(target).st_dev
            with gzip.GzipFile(filename=target, mode="wb", fileobj=raw) as stream:
                _pickle_into(pipeline_obj, stream)
            raw.flush()
            copying = True
            _copy_in_place(raw, target)
    except OSError as error:
        # A full disk of the target's own file system is a failure, which leaves it as it was.
        if copying or not elsewhere or error.errno not in (errno.ENOSPC, errno.EDQUOT):
            raise
        _write_in_place(pipeline_obj, target)


def _copy_in_place(raw, target):
    """Write the content of the open file `raw` (from its start) into the file `target` itself,
    which is not emptied first.

    The room for the content is taken before it is written, so that a full disk or the file size
    limit refuses the write with `target` as it was; what follows the content is cut off after it.
    """
    size = os.fstat(raw.fileno()).st_size
    raw.seek(0)
    descriptor = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
    with os.fdopen(descriptor, "wb") as out:
        before = os.fstat(descriptor)
        regular = stat.S_ISREG(before.st_mode)
        if regular and before.st_size < size:
            try:
                os.posix_fallocate(descriptor, 0, size)
            except OSError as error:
                # Other failures (a file system that cannot say) leave the room to the write.
                if error.errno in (errno.ENOSPC, errno.EFBIG, errno.EDQUOT):
                    os.ftruncate(descriptor, before.st_size)  # a partial reservation may have grown it
                    raise
        shutil.copyfileobj(raw, out, _CHUNK)
        out.flush()
        if regular:
            os.ftruncate(descriptor, size)
            os.fsync(descriptor)


def _takes_identity(descriptor, existing):
    """Give the new file `descriptor` the owner and group of the file whose status is `existing`,
    where they differ; False when the system does not allow it."""
    own = os.fstat(descriptor)
    if (own.st_uid, own.st_gid) == (existing.st_uid, existing.st_gid):
        return True
    try:
        os.fchown(descriptor, existing.st_uid, existing.st_gid)
    except OSError:  # not permitted, or an owner that the file system cannot hold
        return False
    return True


def _write_atomically(pipeline_obj, file_path):
    """Pickle into a gzip file beside the target, then put it in the target's place in one step.

    A target that exists but is no regular file (a device such as /dev/null, a FIFO) is written
    to as it is, never replaced by a file; a directory fails to open. An existing file that the
    caller may not write is refused as opening it for writing would be: replacing it would pass
    over its write protection. One that the caller may write but not replace (in a folder that
    takes no new file or one with the sticky bit that the caller does not own, or a file mounted
    over) is written to as it is, as opening it would allow. So is one with other names (hard
    links), which a new file would not have, and one whose owner or group a new file could not
    take (a file of another user that the caller may write through its group). The content is
    complete before it goes into such a file: it is made in the file beside the target, or, in a
    folder that takes no new file, in an unnamed file of the system's temporary folder, and then
    copied in, the room for it taken first: a pickling failure, a full disk or a file size limit
    leaves the target as it was.
    """
    target = os.path.realpath(os.fsdecode(file_path))
    if os.path.exists(target) and not os.path.isfile(target):
        _write_in_place(pipeline_obj, target)
        return
    existing = os.stat(target) if os.path.isfile(target) else None
    if existing is not None and not os.access(target, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), target)
    folder, name = os.path.split(target)
    # The temporary name starts with at most 128 bytes of the target's: a file name has at most
    # 255 bytes, which the target's own name may take nearly all of.
    stem = os.fsdecode(os.fsencode(name)[:128])
    temporary = os.path.join(folder, "." + stem + "." + secrets.token_hex(8) + ".tmp")
    try:
        descriptor = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
    except PermissionError:
        if not os.path.isfile(target):
            raise
        _write_through_copy(pipeline_obj, target)
        return
    try:
        with os.fdopen(descriptor, "w+b") as raw:
            # A file with other names is written into: a new file would take this name alone.
            replaceable = existing is None or (existing.st_nlink == 1 and _takes_identity(raw.fileno(), existing))
            if existing is not None:  # a copy that is not to take the file's place is the saver's alone
                os.fchmod(raw.fileno(), existing.st_mode & 0o7777 if replaceable else 0o600)
            with gzip.GzipFile(filename=target, mode="wb", fileobj=raw) as stream:
                _pickle_into(pipeline_obj, stream)
            raw.flush()
            if replaceable:
                os.fsync(raw.fileno())
            else:  # the stored content, complete, goes into the file itself
                _copy_in_place(raw, target)
        if replaceable:
            try:
                os.replace(temporary, target)
                return
            except OSError as error:
                # A folder with the sticky bit (such as /tmp) lets only a file's owner replace it, and a
                # file mounted over (a single file bound into a container) cannot be replaced.
                if error.errno not in (errno.EPERM, errno.EACCES, errno.EBUSY):
                    raise
            os.chmod(temporary, 0o600)  # readable to the copy whatever the file's own mode
            with open(temporary, "rb") as raw:
                _copy_in_place(raw, target)
        os.unlink(temporary)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


_CHUNK = 1 << 16
_GZIP_MAGIC = b"\x1f\x8b"


def _check_gzip_stream(raw):
    """Read the open file `raw` to its end as complete gzip members, a chunk at a time.

    A file may hold several members one after another, as gzip readers take them (and as block
    compressors write them): their contents read as one; zero bytes that pad a member are skipped,
    as gzip skips them. Raises ValueError when the last member is cut short (before its 8-byte
    trailer of checksum and length, or earlier) or when a member is followed by bytes that start no
    other member; zlib raises its error when a trailer's
    checksum or length does not match. No more than a chunk of the content is held at once, so a
    small file that expands to far more than the memory holds is refused like any damaged file.
    """
    stream = None
    data = b""
    while True:
        if not data:
            data = raw.read(_CHUNK)
            if not data:
                break
        if stream is None or stream.eof:
            if stream is not None:
                data = data.lstrip(b"\x00")
                if not data:
                    continue
            while len(data) < len(_GZIP_MAGIC):  # a member's first bytes may come in two reads
                more = raw.read(_CHUNK)
                if not more:
                    break
                data += more
            if stream is not None and not data.startswith(_GZIP_MAGIC):
                raise ValueError("the stored file has bytes after its compressed stream")
            stream = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
        stream.decompress(data, _CHUNK)
        while stream.unconsumed_tail and not stream.eof:
            stream.decompress(stream.unconsumed_tail, _CHUNK)
        data = stream.unused_data if stream.eof else b""
    while stream is not None and not stream.eof and stream.decompress(b"", _CHUNK):
        pass
    if stream is None or not stream.eof:
        raise ValueError("the stored file ends before its compressed stream does")


def _read_stored(file_path):
    """The object stored by `_write_atomically` at `file_path`.

    The file must be complete gzip members, each perhaps padded with zero bytes: one cut short,
    followed by bytes that start no other member or with a trailer that does not match is refused with ValueError before
    anything is unpickled. The object is then unpickled straight from the decompressing
    stream, with no copy of the whole content in memory.
    """
    with open_regular_file(file_path, "rb") as raw:
        _check_gzip_stream(raw)
        raw.seek(0)
        with gzip.GzipFile(fileobj=raw, mode="rb") as stream:
            return pickle.load(_ChunkedStream(stream))


# The depth of the current thread's descent in Score.get_estimator.
_descent = threading.local()


class Score:
    """Storage of fitted pipelines (`save`, `load`) and the getters that read the target and
    feature columns, lookback, horizon and model type of a pipeline's final estimator."""

    PREDICT_SLIDING_WINDOW = "sliding_window"
    PREDICT_FORECAST = "forecast"

    @classmethod
    def get_estimator(cls, pipeline_obj):
        """The final estimator of a pipeline, descending through nested pipelines.

        Compiled, the descent does not meet the interpreter's recursion limit, so it keeps its own
        count (per thread): a pipeline that holds itself as its last step overflowed the C stack and
        killed the process; past sys.getrecursionlimit() levels it raises RecursionError, as the
        same code run by the interpreter does."""
        depth = getattr(_descent, "depth", 0)
        if depth > sys.getrecursionlimit():
            raise RecursionError("maximum recursion depth exceeded while looking for a pipeline's final estimator")
        _descent.depth = depth + 1
        try:
            if isinstance(pipeline_obj, sklearnPipeline) and not isinstance(pipeline_obj, VarnexTSPipeline):
                return cls.get_estimator(pipeline_obj[-1])
            if isinstance(pipeline_obj, VarnexTSPipeline) and isinstance(pipeline_obj[-1], VarnexTSPipeline):
                return cls.get_estimator(pipeline_obj[-1])
            return pipeline_obj
        finally:
            _descent.depth = depth

    @classmethod
    def get_target_columns(cls, pipeline_obj):
        """Target columns of the final estimator."""
        obj = cls.get_estimator(pipeline_obj)
        if isinstance(obj, VarnexTSPipeline):
            return obj.steps[-1][1].target_columns
        if _present(obj, "target_column_indices"):
            return obj.target_column_indices
        return obj.target_columns

    @classmethod
    def get_feature_columns(cls, pipeline_obj):
        """Feature columns of the final estimator (look-ahead columns appended), or a new empty list."""
        obj = cls.get_estimator(pipeline_obj)
        if isinstance(obj, VarnexTSPipeline):
            return obj.steps[-1][1].feature_columns
        if _present(obj, "feature_column_indices"):
            return obj.feature_column_indices
        if _present(obj, "feature_columns") and _present(obj, "look_ahead_fcolumns"):
            if obj.look_ahead_fcolumns is not None:
                # As lists: "+" of NumPy arrays would add the positions instead of joining them.
                return list(obj.feature_columns) + list(obj.look_ahead_fcolumns)
            return obj.feature_columns
        if _present(obj, "feature_columns"):
            return obj.feature_columns
        return []

    @classmethod
    def get_lookback_win(cls, pipeline_obj):
        """Look-back window of the final estimator."""
        obj = cls.get_estimator(pipeline_obj)
        if isinstance(obj, VarnexTSPipeline):
            return obj.steps[-1][1].lookback_window
        if _present(obj, "lookback_win"):
            return obj.lookback_win
        return obj.lookback_window

    @classmethod
    def get_prediction_win(cls, pipeline_obj):
        """Prediction horizon of the final estimator, 1 when it names none."""
        obj = cls.get_estimator(pipeline_obj)
        if isinstance(obj, VarnexTSPipeline):
            return obj.steps[-1][1].prediction_horizon
        if _present(obj, "prediction_win"):
            return obj.prediction_win
        if _present(obj, "pred_win"):
            return obj.pred_win
        if _present(obj, "prediction_horizon"):
            return obj.prediction_horizon
        return 1

    @classmethod
    def get_model_type(cls, pipeline_obj):
        """Model type of the pipeline: "exogenous" when it uses columns beyond its targets."""
        is_exogenous_pipeline_ = False
        est = cls.get_estimator(pipeline_obj)
        if _present(est, "is_exogenous_pipeline_"):
            is_exogenous_pipeline_ = est.is_exogenous_pipeline_
        elif type(est) == VarnexTSPipeline:
            last = est.steps[-1][1] if _present(est, "steps") else est
            pipeline_name, _ = Jelvanu.get_names_from_varnex_estimator(last)
            if "Exogenous" in pipeline_name:
                is_exogenous_pipeline_ = True
        return "exogenous" if is_exogenous_pipeline_ else "non-exogenous"

    @classmethod
    def save(cls, pipeline_obj, file_path, verbose=False):
        """Store `pipeline_obj` at `file_path` as a gzip-compressed pickle.

        The pickle is written to a temporary file in the same folder, which then replaces
        `file_path` in one step: a failed save leaves an existing file untouched. A file that can
        be written but not replaced (its folder takes no new file or has the sticky bit, or a file
        is mounted over it), one with other names (hard links) and one whose owner or group a new
        file could not take are written to as they are. Returns True when the object was stored, False
        (with a logged warning) when it was not.
        """
        try:
            _write_atomically(pipeline_obj, file_path)
            if verbose:
                print("Saved model ", str(pipeline_obj), " to file ", file_path)
            return True
        except Exception:
            logger.warning("Could not save pipeline", exc_info=False)
            return False

    @classmethod
    def load(cls, file_path, verbose=False):
        """Load a pipeline stored by `save`.

        The file must be complete gzip members (one, as `save` writes, or several one after
        another, read as one content) with matching checksums and lengths and nothing after
        them; anything else (a file cut short, trailing bytes) is refused before it is
        unpickled. Loading unpickles the file, as the stored format requires, and unpickling
        can run arbitrary code: load only files from a source you trust, never files received
        from others.
        """
        if verbose:
            print("Loading Model(s) from location ", file_path)
        if os.path.exists(file_path) and os.path.isfile(file_path):
            try:
                pipeline = _read_stored(file_path)
            except Exception:
                error_msg = Messages.get_message(file_path, message_id="VARNEXTSLIBS0001E")
                logger.error(error_msg)
                raise Exception(error_msg)
            if pipeline is None:
                error_msg = Messages.get_message(file_path, message_id="VARNEXTSLIBS0002E")
                logger.error(error_msg)
                raise Exception(error_msg)
            return pipeline
        error_msg = Messages.get_message(file_path, message_id="VARNEXTSLIBS0003E")
        logger.error(error_msg)
        raise Exception(error_msg)
