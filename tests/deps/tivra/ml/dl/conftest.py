import pytest
import tensorflow as tf


@pytest.fixture(autouse=True)
def eager_keras():
    """The models run in TensorFlow's eager mode: a module that switches the process to version-1 graph
    mode (the alert application's tflearn model) must never share a process with these tests. Every test
    starts from the same random seed, so that tiny networks train alike."""
    assert tf.executing_eagerly(), "TensorFlow was switched to graph mode in this process"
    tf.keras.utils.set_random_seed(0)
    yield
    tf.keras.backend.clear_session()
