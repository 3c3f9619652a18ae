"""Preprocessing of series tables: tensor windows, flattening and window feature transformers."""
