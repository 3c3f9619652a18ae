"""Progress lines of long work (imputer searches, the automated regression search, the alert
application's stages), written to a logger of the package at INFO.

Nothing is shown under the default logging configuration; a caller who wants to follow the work
turns the lines on with, for example::

    import logging
    logging.basicConfig()
    logging.getLogger("varnex_ts_libs").setLevel(logging.INFO)
"""

import logging
import time


class Progress:
    """Reports the steps of one piece of work: what is being tried, step n of N and the seconds
    since the work started.

    Parameters
    ----------
    logger : logging.Logger
        The logger that receives the lines (a logger of the package, named after its module).
    task : str
        What the work is, the start of every line.
    total : int or None, default=None
        Number of steps, when known in advance (a time-budgeted search does not know it).
    """

    def __init__(self, logger, task, total=None):
        self.logger = logger
        self.task = task
        self.total = total
        self.count = 0
        self.start = time.perf_counter()

    def elapsed(self):
        """Seconds since the work started."""
        return time.perf_counter() - self.start

    def step(self, what):
        """Count one step and report it with `what` names (for example the candidate tried)."""
        self.count += 1
        if self.logger.isEnabledFor(logging.INFO):
            of = "" if self.total is None else f" of {self.total}"
            self.logger.info("%s: %d%s: %s (%.1f s elapsed)", self.task, self.count, of, what, self.elapsed())

    def done(self, outcome):
        """Report the end of the work with its `outcome`."""
        if self.logger.isEnabledFor(logging.INFO):
            self.logger.info("%s: done after %d steps in %.1f s: %s", self.task, self.count, self.elapsed(), outcome)
