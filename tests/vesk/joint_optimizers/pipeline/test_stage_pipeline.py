"""Stage graph, stage pipeline and parameter grid types."""

import pickle

import pytest
from sklearn.base import clone

from varnex_ts_libs.vesk.joint_optimizers.pipeline.dolvanth import VESKParamGrid
from varnex_ts_libs.vesk.joint_optimizers.pipeline.fresquel import VESKPipeline
from varnex_ts_libs.vesk.joint_optimizers.pipeline.graph import VESKGraph


class _Digraph:
    def number_of_nodes(self):
        return 3

    def number_of_edges(self):
        return 2


def test_graph_accessors():
    graph = VESKGraph()
    paths = [(0, 1)]
    graph.paths = paths
    assert graph.paths is paths
    for name in ["stages", "digraph", "number_of_nodes", "number_of_edges"]:
        with pytest.raises(AttributeError):
            getattr(graph, name)
    graph._graph = _Digraph()
    graph._stages = [["a"]]
    assert graph.number_of_nodes == 3 and graph.number_of_edges == 2
    assert graph.digraph is graph._graph and graph.stages == [["a"]]
    with pytest.raises(AttributeError):
        graph.stages = []
    with pytest.raises(TypeError):
        VESKGraph(1)


def test_pipeline_accessors_and_estimator_contract():
    pipe = VESKPipeline()
    assert VESKPipeline.SOURCE_NODE_LABEL == pipe.SOURCE_NODE_LABEL == "Start"
    assert pipe.get_params() == {}
    assert type(clone(pipe)) is VESKPipeline
    for name in ["paths", "veskgraph", "stages"]:
        with pytest.raises(AttributeError):
            getattr(pipe, name)
    graph = VESKGraph()
    graph._stages, graph.paths = [["x"]], [(0,)]
    pipe._veskgraph = graph
    assert pipe.veskgraph is graph and pipe.stages == [["x"]] and pipe.paths == [(0,)]
    assert pickle.loads(pickle.dumps(pipe)).paths == [(0,)]


def test_param_grid_is_a_plain_object():
    grid = VESKParamGrid()
    assert vars(grid) == {}
