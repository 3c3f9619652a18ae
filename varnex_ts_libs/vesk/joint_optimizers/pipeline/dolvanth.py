"""Parameter grid type of the automated pipeline search."""


class VESKParamGrid(object):
    pass
