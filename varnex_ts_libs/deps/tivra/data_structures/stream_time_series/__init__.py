"""Streams of one time series held by the engine: the stream handle, its segmented form and its
observation stream."""
