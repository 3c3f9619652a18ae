"""Stage graph of the automated pipeline search."""


class VESKGraph(object):
    """Stage graph of a search: its ``stages`` (a list of steps, each a list of alternative
    estimators), every ``paths`` through them (one option index per step), and the directed graph of
    options (``digraph``, ``number_of_nodes``, ``number_of_edges``).
    """

    @property
    def stages(self):
        return self._stages

    @property
    def paths(self):
        return self._paths

    @paths.setter
    def paths(self, value):
        self._paths = value

    @property
    def digraph(self):
        return self._graph

    @property
    def number_of_nodes(self):
        return self._graph.number_of_nodes()

    @property
    def number_of_edges(self):
        return self._graph.number_of_edges()
