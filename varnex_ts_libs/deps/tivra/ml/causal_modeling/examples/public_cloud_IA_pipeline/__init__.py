"""Incident-alert example application: alert encoder, feature extractor, sequence model, trainer.

The modules of this folder also import one another by their short names (``import trolvanek``).
Importing this package installs a finder that answers those short names with the modules of this
package, loaded on first use, so ``import trolvanek`` gives the very module object of
``varnex_ts_libs....public_cloud_IA_pipeline.trolvanek``; ``sys.path`` is not changed.
"""

import importlib
import importlib.abc
import importlib.machinery
import sys

_SHORT_NAMES = ("tavrelin", "trolvanek", "wendurok", "trezvilan", "wexlotim", "tilvardo")
_SHORT_NAMES += ("wabrintel", "tulmarend", "tobraskel", "torquimel", "tesvorin", "wunkoral", "tenvoraks")


class _ShortNameLoader(importlib.abc.Loader):
    """Loader whose module is the package module of the same short name."""

    def create_module(self, spec):
        return importlib.import_module(__name__ + "." + spec.name)

    def exec_module(self, module):
        pass


class _ShortNameFinder(importlib.abc.MetaPathFinder):
    """Finder of the short names of this folder's modules."""

    def find_spec(self, fullname, path=None, target=None):
        if path is None and fullname in _SHORT_NAMES:
            return importlib.machinery.ModuleSpec(fullname, _ShortNameLoader())
        return None


if not any(isinstance(f, _ShortNameFinder) for f in sys.meta_path):
    sys.meta_path.append(_ShortNameFinder())
