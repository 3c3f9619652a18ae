"""Streams of keyed time series held by the engine: the keyed stream handle, its segmented form and
its keyed observation stream."""
