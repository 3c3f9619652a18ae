import pytest


@pytest.fixture
def tsc():
    import varnex_ts_libs.deps.tivra as tivra

    return tivra._get_context()


@pytest.fixture
def engine():
    from varnex_ts_libs import _engine

    return _engine



class Made:
    """An object an engine class returned; its method calls are recorded too."""

    def __init__(self, log, path, args):
        self.log, self.path, self.args = log, path, args

    def __getattr__(self, name):
        def method(*args):
            self.log.append((self.path + "()." + name, args))
            return self.log_result(name, args)
        return method

    def log_result(self, name, args):
        if name.startswith("set"):
            return self
        return ("result", self.path, name, args)


class Node:
    """A dotted path of the class tree; calling it constructs a `Made`."""

    def __init__(self, log, path, statics):
        self._log, self._path, self._statics = log, path, statics

    def __getattr__(self, name):
        path = self._path + "." + name if self._path else name
        if path in self._statics:
            return self._statics[path]
        return Node(self._log, path, self._statics)

    def __call__(self, *args):
        self._log.append((self._path, args))
        return Made(self._log, self._path, args)


class FakeContext:
    """`packages.time_series` records constructions; `lenvatri` converts by tagging."""

    def __init__(self, statics=None):
        self.log = []
        self.packages = type("P", (), {})()
        self.packages.time_series = Node(self.log, "", statics or {})
        context = self

        class Bridge:
            def convert_to_primitive_java_array(self, values, kind):
                context.log.append(("convert_array", (values, kind)))
                return ("array", tuple(values))

            def convert_to_java_list(self, values):
                context.log.append(("convert_list", (values,)))
                return ("list", tuple(values))

            def cast_to_py_if_necessary(self, obj, obj_type=None):
                return obj, type(obj)

            def is_instance_of_java_class(self, obj, name):
                return getattr(obj, "java_class", None) == name

        self.lenvatri = Bridge()

    def calls(self, prefix=""):
        return [c for c in self.log if c[0].startswith(prefix)]


@pytest.fixture
def fake_tsc():
    """A recording stand-in for the engine context."""
    return FakeContext


