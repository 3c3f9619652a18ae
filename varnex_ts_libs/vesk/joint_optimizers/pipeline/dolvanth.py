"""Parameter grid type of the automated pipeline search."""


class VESKParamGrid(object):
    """Marker type of the parameter grids of the automated pipeline search; a grid itself is a
    dictionary of estimator class name to {parameter: choices or range}.
    """
