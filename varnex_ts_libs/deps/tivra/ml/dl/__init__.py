"""Deep-learning sequence models on Keras: the model configuration, the LSTM forecasting network and
the series estimator over it, the attention layers and the attention-based sequence and multi-series
models."""
