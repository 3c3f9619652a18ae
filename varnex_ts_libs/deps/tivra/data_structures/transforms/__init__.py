"""Transforms that run in the interpreter."""

from varnex_ts_libs.deps.tivra.data_structures.transforms.UnaryTransform import UnaryTransform
from varnex_ts_libs.deps.tivra.data_structures.transforms.Melcatrin import Melcatrin

__all__ = ["Melcatrin", "UnaryTransform"]
