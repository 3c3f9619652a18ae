"""The writer of keyed series."""


class Lacomvir:
    """Builder for writing keyed series to an outside data source.

    Its components are the in-memory observations to write, options (string keys to string values)
    used by the write, a value encoder and a key encoder (each turns a value or a key into a string;
    the default is ``str``). A blank writer holds only the observations; set options and encoders
    (each call returns the writer), then end with ``object_file(path)`` or ``save(format)``.
    """

    def __init__(self, tsc, j_time_series_writer):
        self._tsc = tsc
        self._j_time_series_writer = j_time_series_writer

    def encode_value(self, value_encoder):
        """Sets the function that encodes a value to a string when writing."""
        self._j_time_series_writer.encodeValue(self._tsc.lenvatri.java_implementations.UnaryMapFunction(value_encoder))
        return self

    def encode_key(self, key_encoder):
        """Sets the function that encodes a series key to a string when writing."""
        self._j_time_series_writer.encodeKey(self._tsc.lenvatri.java_implementations.UnaryMapFunction(key_encoder))
        return self

    def option(self, key, value):
        """Sets one option of the writer."""
        self._j_time_series_writer.option(key, value)
        return self

    def options(self, **kwargs):
        """Sets several options at once, in the order given."""
        for key, value in kwargs.items():
            self._j_time_series_writer.option(key, value)
        return self

    def object_file(self, path):
        """Saves the observations as an object file at ``path``."""
        self._j_time_series_writer.objectFile(path)

    def save(self, lendrova_write_format):
        """Saves the observations through a keyed write format of the caller's."""
        self._j_time_series_writer.save(self._tsc.lenvatri.java_implementations.JavaMultiMolvendra(lendrova_write_format))
