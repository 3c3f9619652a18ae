"""Two-class classifier of symbol sequences (embedding, LSTM layers, attention, softmax) whose attention
weights tell which positions of a sequence decided its class."""

import numpy as np
import tensorflow as tf
from tensorflow import keras
from tensorflow.keras import layers

from varnex_ts_libs.deps.tivra.ml.dl.attention import BiLSTMAttention, LSTMAttention
from varnex_ts_libs.deps.tivra.ml.dl.nokrevan import _require_count


class LSTMSequenceAttention:
    """Two-class attention classifier of symbol sequences.

    Symbols are indexed 1, 2, ... in order of first appearance; 0 pads sequences, and the embedding
    masks it, so padded positions get attention weight 0. The network (input, ``Embedding``,
    ``SpatialDropout1D``, the configured LSTM layers, the attention layer, ``Dropout``, a two-unit
    softmax ``Dense``) comes from a ``Config``: its "layers", and in ``configs`` the optional
    "embedding_output_dim" (default 128) and "attention_units" (``LSTMAttention`` of that many units;
    without it ``BiLSTMAttention``).

    The most states kept per sequence (``max_attn_len``, ``max_len``) must be a whole number of at
    least 1; anything else is refused with ``ValueError`` before the network is used or trained.

    Attributes
    ----------
    model : tf.keras.Model or None
        The classifier network, None until one is built.
    max_sequence_len : int or None
        The sequence length given to the last ``fit``.
    """

    def __init__(self):
        self.model = None
        self.max_sequence_len = None

    def fit(self, config, dataset, max_input_sequence_len, embedding_input_dim, epochs=None):
        """Build, compile and train a new network on ``dataset`` (batches of padded index sequences and
        their class numbers, 0 or 1); returns the trained Keras model."""
        self.max_sequence_len = max_input_sequence_len
        self.model = LSTMSequenceAttention.__build_model__(config, embedding_input_dim, self.max_sequence_len)
        self.model.compile(optimizer=tf.keras.optimizers.Adam(), loss="sparse_categorical_crossentropy")
        if epochs is None:
            self.model.fit(dataset)
        else:
            self.model.fit(dataset, epochs=epochs)
        return self.model

    def get_attention_map(self, input):
        net_layers = self.model.layers[:-2]
        att_model = keras.Model(inputs=net_layers[0].input, outputs=net_layers[-1].output)
        att_model.compile(optimizer=tf.keras.optimizers.Adam(), loss="sparse_categorical_crossentropy",
                          metrics=["accuracy"])
        return att_model.predict(input)[1]

    def _top_states(self, batch, max_attn_len, state):
        prediction = self.model.predict(batch)
        attention = self.get_attention_map(batch)
        rows = np.asarray(batch)
        res = []
        for i in range(len(attention)):
            seq = rows[i]
            # Positions by the sequence's own entries: a real position keeps its place even when its
            # weight underflows to 0, and an empty sequence selects nothing.
            positions = np.flatnonzero(seq != 0)
            elements = seq[positions]
            weights = np.ravel(attention[i])[positions]
            if len(weights) < max_attn_len:
                chosen = range(len(elements))
            else:
                chosen = np.argpartition(weights, -max_attn_len)[-max_attn_len:]
            res.append([state(elements[p]) for p in chosen])
        return prediction, res

    def get_prediction_with_highest_attention_states(self, seqs, max_attn_len):
        # A count below 1 keeps no state: the partial sort would read 0 as "all of them" and a
        # negative count as "all but the smallest".
        _require_count("max_attn_len", max_attn_len)
        return self._top_states(seqs, max_attn_len, lambda element: element)

    def get_predictions_with_highest_attention_states(self, config, sequences, labels, max_len, batch_size=None,
                                                      epochs=None):
        """
        :param config: model architecture config
        :param sequences: list of arrays representing all the sequences that we want to get attention on
        :param labels: list representing corresponding class labels for the sequences
        :param epochs: number of epochs to train the model for
        :param batch_size: batch size to be used when training the model
        :param max_len: maximum length of attention sequences to be returned
        :return: the truncated sequences with states that have the highest attention
        """
        _require_count("max_len", max_len)  # before the network is built and trained
        idx, rev_idx = LSTMSequenceAttention.__get_sequence_index__(sequences)
        seq_len = LSTMSequenceAttention.__get_max_seq_len__(sequences)
        seqs = LSTMSequenceAttention.__get_sequence_array__(sequences, idx)
        padded_seqs = tf.keras.preprocessing.sequence.pad_sequences(seqs, padding="post")
        model = LSTMSequenceAttention.__build_model__(config, len(idx) + 1, seq_len)
        model.compile(optimizer=tf.keras.optimizers.Adam(), loss="sparse_categorical_crossentropy")
        self.model = model
        if batch_size is None:
            batch_size = int(len(padded_seqs) / 100)
        if epochs is None:
            epochs = 100
        model.fit(padded_seqs, np.array(labels), batch_size=batch_size, epochs=epochs, shuffle=True)
        return self._top_states(padded_seqs, max_len, lambda element: rev_idx[int(element)])

    @staticmethod
    def __build_model__(config, emb_dim, seq_len):
        inp = keras.Input(shape=(None,))
        output_dim = 128
        if "embedding_output_dim" in config.configs:
            output_dim = config.configs["embedding_output_dim"]
        x = layers.Embedding(input_dim=emb_dim, output_dim=output_dim, input_length=seq_len, mask_zero=True)(inp)
        x = layers.SpatialDropout1D(0.5)(x)
        for entry in config.layers:
            x = LSTMSequenceAttention.__get_layer__(entry)(x)
        if "attention_units" in config.configs:
            attention = LSTMAttention(units=config.configs["attention_units"])
        else:
            attention = BiLSTMAttention(return_attention=True)
        x, _ = attention(x)
        x = layers.Dropout(0.5)(x)
        out = layers.Dense(2, activation="softmax")(x)
        return keras.Model(inputs=inp, outputs=out)

    @staticmethod
    def __get_layer__(layer):
        if layer.type == "LSTM":
            return layers.LSTM(layer.units, return_sequences=True)
        if layer.type == "BidirectionalLSTM":
            return layers.Bidirectional(layers.LSTM(layer.units, return_sequences=True))
        return None

    @staticmethod
    def __get_sequence_index__(sequence_list):
        idx, rev_idx = {}, {}
        next_index = 1
        for sequence in sequence_list:
            for symbol in sequence:
                if symbol not in idx:
                    idx[symbol] = next_index
                    rev_idx[next_index] = symbol
                    next_index += 1
        return idx, rev_idx

    @staticmethod
    def __get_max_seq_len__(sequence):
        longest = 0
        for element in sequence:
            if len(element) > longest:
                longest = len(element)
        return longest

    @staticmethod
    def __get_sequence_array__(seqs, idx):
        rows = [[idx[symbol] for symbol in sequence] for sequence in seqs]
        if len({len(row) for row in rows}) > 1:
            # Sequences of different lengths: a one-dimensional array of the index lists.
            array = np.empty(len(rows), dtype=object)
            for i, row in enumerate(rows):
                array[i] = row
            return array
        return np.array(rows)
