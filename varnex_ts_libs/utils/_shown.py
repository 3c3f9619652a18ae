"""Values as error messages show them: Python's ``repr``, with numpy's numbers as plain numbers.

Under numpy 2 the ``repr`` of a numpy scalar names its type (``np.float64(3.0)``, ``np.int64(5)``,
``np.str_('hw')``), and a list or tuple shows its items so. A message that tells a caller which
value was refused shows the value itself: ``3.0``, ``5``, ``'hw'``.
"""

import numpy as np

_PLAIN_SCALARS = (np.number, np.bool_, np.str_, np.bytes_)


def _plain(value):
    if isinstance(value, _PLAIN_SCALARS):
        return value.item()
    if type(value) in (list, tuple):
        return type(value)(_plain(item) for item in value)
    return value


def shown(value):
    """The ``repr`` of `value`, numpy numbers, truth values and texts (also as the items of a list
    or tuple, at any depth) shown as the Python values they hold."""
    return repr(_plain(value))
