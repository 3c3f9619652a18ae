"""Helpers of the transformers: checks of numeric arrays and Haar wavelet band statistics."""
