"""Up-front checks that a requested result fits in the memory this process can use.

Horizons and window lengths come from callers, and a value such as 2**40 would otherwise run
until memory ends. These checks compare the bytes a result will need with the machine's
physical memory (lowered to the process's address-space limit when one is set) before any work
is done, and refuse with a ValueError that names the setting.
"""

import os
import resource


def usable_memory_bytes():
    """The memory this process can use: the physical memory of the machine, lowered to the
    soft address-space limit of the process when one is set; None when neither is known."""
    limit = None
    try:
        limit = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        pass
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY and soft > 0:
        limit = soft if limit is None else min(limit, soft)
    return limit


def check_fits_in_memory(n_bytes, setting):
    """Raise ValueError naming `setting` (such as "prediction_horizon=1099511627776") when a
    result of `n_bytes` bytes cannot fit in the memory this process can use."""
    limit = usable_memory_bytes()
    if limit is not None and n_bytes > limit:
        raise ValueError("{} asks for a result of {:.4g} GiB, more than the {:.4g} GiB of memory this "
                         "process can use".format(setting, n_bytes / 2 ** 30, limit / 2 ** 30))
