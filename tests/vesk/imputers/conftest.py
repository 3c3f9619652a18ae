"""Helpers shared by the imputer tests."""

import pytest


@pytest.fixture
def restore_without():
    """Restore a copy of an imputer from its pickled state with the named attributes removed."""

    def restore(imputer, *names):
        state = dict(imputer.__getstate__())
        for name in names:
            del state[name]
        restored = type(imputer).__new__(type(imputer))
        restored.__setstate__(state)
        return restored

    return restore
