"""Files that callers name by path: only regular files are read, and no path is cut short.

A loader handed a FIFO, a device such as /dev/zero or /dev/stdin, a socket or a directory would
block for ever, read without end or fail obscurely. `open_regular_file` opens the path without
waiting for a writer, checks on the opened descriptor (so that a swap of the path after the check
cannot slip through) that it is a regular file, and only then hands back an ordinary file object.

The system reads a path only up to its first NUL character. The built-in `open` refuses such a path;
libraries that hand it on to native code as it is would read or write another file. `checked_path`
refuses it before it gets there.

A folder at a fixed name in a folder that every user may write to (such as /tmp) may have been made
by another user, or be a symbolic link that another user planted there: what is written into it is
then another user's to read, replace or redirect. `claim_folder` makes such a folder the caller's
own before anything is written into it, or refuses it.

A file written by path that fails midway (a full disk, the file size limit, an object that cannot
be stored, an interrupt) would stay behind half-written, and be read back later as a stored one.
`written_file` opens such a file and removes what the failed write left of it.
"""

import contextlib
import fcntl
import os
import stat


def open_regular_file(path, mode="rb", encoding=None, errors=None, newline=None):
    """Open the regular file at `path` for reading, as the built-in `open` would.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file.
    mode : str, default "rb"
        A reading mode of `open` ("r", "rb", "rt").
    encoding, errors, newline : optional
        As for `open` in text mode.

    Returns
    -------
    file object

    Raises
    ------
    ValueError
        `path` names something other than a regular file (a FIFO, device, socket or directory),
        or `mode` is not a reading mode.
    OSError
        The path cannot be opened (missing, no permission).
    """
    if "r" not in mode or any(c in mode for c in "wax+"):
        raise ValueError("open_regular_file opens files for reading only, not with mode {!r}".format(mode))
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError("{!r} is not a regular file".format(os.fsdecode(path)))
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        return os.fdopen(fd, mode, encoding=encoding, errors=errors, newline=newline)
    except BaseException:
        try:
            os.close(fd)
        except OSError:  # already closed by a file object that failed to set up
            pass
        raise


@contextlib.contextmanager
def open_regular_h5_file(path):
    """An HDF5 file opened read-only over the regular file at `path`, for a ``with`` block.

    The HDF5 library opening a FIFO by name would block for ever: the file is opened with
    `open_regular_file` and the library reads it through that file object. A dataset may also keep
    its values in other files, which the library opens by name when the dataset is read: a file
    holding such a dataset whose files include a FIFO, a device or a socket is refused as well.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The HDF5 file.

    Yields
    ------
    h5py.File

    Raises
    ------
    ValueError
        `path` names something other than a regular file, or a dataset of the file keeps its
        values in a file that is not a regular file.
    OSError
        The path cannot be opened, or the file is not an HDF5 file.
    """
    import h5py

    with open_regular_file(path, "rb") as fh, h5py.File(fh, "r") as h5f:
        refuse_special_value_files(h5f)
        yield h5f


def refuse_special_value_files(h5f):
    """Raise a ValueError when a dataset of the open HDF5 file `h5f` keeps its values in a FIFO, a
    device or a socket, which the HDF5 library opens by name when the dataset is read.

    Parameters
    ----------
    h5f : h5py.File
        The open file.

    Raises
    ------
    ValueError
        A dataset keeps its values in a file that is not a regular file.
    """
    import h5py

    names = []

    def visit(_, obj):
        if isinstance(obj, h5py.Dataset) and obj.external:
            names.extend(os.fsdecode(entry[0]) for entry in obj.external)

    h5f.visititems(visit)
    prefix = os.environ.get("HDF5_EXTFILE_PREFIX", "")
    if prefix and "${ORIGIN}" not in prefix:
        names += [os.path.join(prefix, name) for name in names if not os.path.isabs(name)]
    refuse_special_files(names)


def refuse_special_files(paths):
    """Raise a ValueError when one of `paths` names a FIFO, a device or a socket.

    For files that a library opens by name itself (the files of a model checkpoint): such a file
    would block it for ever or be read without end. Missing paths and directories are left to the
    library, which reports them in its own way.

    Parameters
    ----------
    paths : iterable of str, bytes or os.PathLike
        The files.

    Raises
    ------
    ValueError
        A path names something other than a regular file or a directory.
    """
    for path in paths:
        try:
            mode = os.stat(path).st_mode
        except OSError:
            continue
        if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            raise ValueError("{!r} is not a regular file".format(os.fsdecode(path)))


def checked_path(path):
    """`path` as `os.fspath` gives it, refused when it holds a NUL character.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        A file or folder path.

    Returns
    -------
    str or bytes

    Raises
    ------
    ValueError
        `path` holds a NUL character.
    """
    path = os.fspath(path)
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise ValueError("a file path cannot contain a NUL character")
    return path


def _shared(folder):
    """Whether every user may make entries in `folder` (world-writable, whatever its sticky bit)."""
    try:
        return bool(os.stat(folder).st_mode & stat.S_IWOTH)
    except OSError:
        return False


def claim_folder(path):
    """Make sure that the folders of `path` that lie in a folder every user may write to are the
    caller's own, before something is written under `path`.

    Walking down `path`, each folder whose parent every user may write to (such as /tmp) is made
    as a private folder (mode 0700) when missing; when it exists it must be a folder, not a
    symbolic link, owned by the caller. Folders elsewhere are left as they are, and so is a path
    that lies in no such folder (a device such as /dev/null, a folder of the caller's).

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The folder that is going to be written into.

    Raises
    ------
    PermissionError
        A folder of the path in a folder that every user may write to is a symbolic link, not a
        folder, or another user's.
    OSError
        A missing folder cannot be made.
    """
    target = os.path.abspath(os.fsdecode(path))
    parts = [part for part in target.split(os.sep) if part]
    current = os.sep
    for part in parts:
        parent, current = current, os.path.join(current, part)
        if not _shared(parent):
            continue
        try:
            os.mkdir(current, 0o700)
        except FileExistsError:
            pass
        found = os.lstat(current)
        if stat.S_ISLNK(found.st_mode) or not stat.S_ISDIR(found.st_mode) or found.st_uid != os.geteuid():
            raise PermissionError("{!r} lies in the shared folder {!r} and is not a folder of this user's own: "
                                  "it is not written into".format(current, parent))


@contextlib.contextmanager
def written_file(path, mode="wb", **kwargs):
    """Open `path` for writing as the built-in `open` does, and remove the file again when the
    block (or closing the file) raises.

    Only the regular file that was opened is removed (where a symbolic link led, the file it led
    to), while its name still names it: a device such as /dev/null or a FIFO is left alone, and so
    are a file that another has put there meanwhile and a file with other names (hard links),
    which would keep the written part. The exception is raised again. Opening emptied a file that
    was there before, so its old content is gone either way: no file is what a reader can tell
    from a stored one.
    """
    handle = open(path, mode, **kwargs)
    opened = os.fstat(handle.fileno())
    try:
        with handle:
            yield handle
    except BaseException:
        discard_written(os.path.realpath(path), opened)
        raise


def discard_written(path, opened):
    """Remove the file named `path` (no symbolic link followed) when it is still the regular file
    of one name whose status is `opened` (the result of `os.stat` or `os.fstat` taken when it was
    opened for writing); a failure to remove it, or to read its status, is left to pass."""
    if not stat.S_ISREG(opened.st_mode):
        return
    try:
        now = os.lstat(path)
        if (now.st_dev, now.st_ino) == (opened.st_dev, opened.st_ino) and now.st_nlink == 1:
            os.unlink(path)
    except OSError:
        pass
