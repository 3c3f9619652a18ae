"""Multi-layer recurrent cell whose output can be the outputs of all its layers.

``MultiRNNCell(cells, output_is_tuple=False)`` stacks ``cells`` like TensorFlow's legacy multi-layer
cell (state: a tuple with one state per layer, first layer first). With ``output_is_tuple`` true a
step's output is the tuple of every layer's output, first layer first, instead of the top layer's.
"""

from tensorflow.python.ops import rnn_cell
from tensorflow.python.ops import variable_scope as vs


class MultiRNNCell(rnn_cell.MultiRNNCell):
    """Stack of recurrent cells with tuple states; optionally outputs of all layers.

    Parameters
    ----------
    cells : list
        The layer cells, first layer first.
    output_is_tuple : bool
        Whether a step's output is the tuple of all layers' outputs (else the top layer's output).

    Attributes
    ----------
    output_is_tuple : bool
        The setting above.
    """

    def __init__(self, cells, output_is_tuple=False):
        super().__init__(cells, state_is_tuple=True)
        self.output_is_tuple = output_is_tuple

    def call(self, inputs, state):
        """Run one step of every layer; returns (output, tuple of new layer states)."""
        if not self.output_is_tuple:
            return super().call(inputs, state)
        cur_inp = inputs
        new_states = []
        outputs = []
        for i, cell in enumerate(self._cells):
            with vs.variable_scope("cell_%d" % i):
                cur_inp, new_state = cell(cur_inp, state[i])
            new_states.append(new_state)
            outputs.append(cur_inp)
        return tuple(outputs), tuple(new_states)

    @property
    def output_size(self):
        """Width of the output: the top layer's, or the tuple of all layers' widths."""
        if self.output_is_tuple:
            return tuple(cell.output_size for cell in self._cells)
        return super().output_size
