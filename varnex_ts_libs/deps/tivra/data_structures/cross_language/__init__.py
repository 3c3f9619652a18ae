"""The bridge to the engine, its callback proxies and the series converters."""
