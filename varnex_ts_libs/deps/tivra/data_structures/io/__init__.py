"""Input and output of streams: sinks, write formats, the keyed-series writer and pull readers."""
