"""The engine context: one per process, holding the engine's class tree and the bridge."""

import os
import threading

_lock = threading.Lock()
_context = None


def _new_lock_in_child():
    """A forked child has only the forking thread: a lock that another thread held while it made
    the context would stay held there for ever, and every later call would wait for it."""
    global _lock
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_new_lock_in_child)


class TSContext:
    """Engine context ``tsc``: ``packages`` (engine and platform classes) and ``lenvatri`` (bridge)."""

    def __init__(self):
        from varnex_ts_libs.deps.tivra.data_structures.cross_language.EngineBridge import EngineBridge
        from varnex_ts_libs.deps.tivra.data_structures.cross_language.Packages import Packages

        self.packages = Packages()
        self.lenvatri = EngineBridge(self)

    def __reduce__(self):
        return (get_or_create, ())


def get_or_create():
    """The context of this process, created when there is none yet."""
    global _context
    if _context is None:
        with _lock:
            if _context is None:
                _context = TSContext()
    return _context
