import numpy as np
import pytest
import torch

from varnex_ts_libs.deps.tivra.ml.causal_modeling.models import ravetro
from varnex_ts_libs.deps.tivra.ml.causal_modeling.models.ravetro import Ravetro, train_Ravetro

CPU = torch.device("cpu")
SCALES = [0.0, 0.01, 0.05, 0.1, 0.99]


def network(n_inp=6, n_out=2, dim=4, scales=SCALES):
    torch.manual_seed(0)
    return Ravetro(n_inp, n_out, dim, dim, dim, dim, scales, CPU)


def elu(v):
    return np.where(v > 0, v, np.expm1(v))


def numpy_step(net, x, u_prev):
    """One step of the network written in numpy from its weights."""
    w = {k: v.detach().numpy() for k, v in net.state_dict().items()}
    r = elu(w["lin_r.weight"] @ u_prev + w["lin_r.bias"])
    phi = elu(w["lin_xr2phi.weight"] @ np.concatenate([x, r]) + w["lin_xr2phi.bias"])
    mask = net.A_mask.numpy().ravel()
    u = mask * u_prev + (1 - mask) * np.tile(phi, net.numScales)
    o = elu(w["lin_o.weight"] @ u + w["lin_o.bias"])
    return w["lin_y.weight"] @ o + w["lin_y.bias"], u


def test_forward_matches_numpy_over_steps():
    net = network()
    rng = np.random.default_rng(0)
    u = np.zeros(20)
    for _ in range(3):
        x = rng.normal(size=6)
        expected, u = numpy_step(net, x, u)
        y = net.forward(torch.from_numpy(x))
        assert y is net.y_t and y.shape == (1, 2) and y.dtype == torch.float64
        np.testing.assert_allclose(y.detach().numpy().ravel(), expected, rtol=1e-12)
        np.testing.assert_allclose(net.u_t_prev.numpy().ravel(), u, rtol=1e-12)
    held = net.u_t_prev
    net.reset_recurrent_stats()
    assert net.u_t_prev is held and not held.any() and not held.requires_grad


def test_window_gradient_is_the_sum_of_one_step_gradients():
    # lin_r.weight got the gradient of every step of a window against the statistics of the last
    # step, because the layer kept u_t_prev for the backward pass and later steps overwrote it.
    net = network(n_inp=3, n_out=2, dim=3, scales=[0.0, 0.5, 0.9])
    x = torch.from_numpy(np.random.default_rng(1).normal(size=(3, 6)))
    carried = []
    loss = 0
    for t in range(5):
        carried.append(net.u_t_prev.clone())
        loss = loss + ((net.forward(x[:, t]).flatten() - x[:2, t + 1]) ** 2).sum()
    loss.backward()
    window = {name: p.grad.clone() for name, p in net.named_parameters()}
    net.zero_grad()
    for t in range(5):
        net.u_t_prev = carried[t].clone()
        ((net.forward(x[:, t]).flatten() - x[:2, t + 1]) ** 2).sum().backward()
    for name, p in net.named_parameters():
        torch.testing.assert_close(window[name], p.grad, rtol=1e-12, atol=1e-14, msg=name)


def test_mask_parameters_and_state():
    net = Ravetro(6, 2, 2, 2, 2, 2, SCALES, CPU)
    np.testing.assert_array_equal(net.A_mask.numpy().ravel(),
                                  np.repeat(np.float32(SCALES), 2).astype(np.float64))
    assert net.A_mask.numpy()[0, 2] == 0.009999999776482582
    big = Ravetro(6, 2, 20, 20, 20, 20, SCALES, CPU)
    assert big.numParams == 4622 == sum(p.numel() for p in big.parameters())
    assert list(big.state_dict()) == ["lin_xr2phi.weight", "lin_xr2phi.bias", "lin_r.weight", "lin_r.bias",
                                      "lin_o.weight", "lin_o.bias", "lin_y.weight", "lin_y.bias"]
    assert big.type == "ravetro"


def test_unequal_statistics_lengths_rejected_when_built():
    with pytest.raises(ValueError, match="dim_rec_stats"):
        Ravetro(6, 2, 4, 5, 4, 4, SCALES, CPU)


def proximal_fixture(block_values, F):
    net = Ravetro(len(block_values) * F, 1, 2, 2, 2, 2, [0.5], CPU)
    with torch.no_grad():
        for p in net.parameters():
            p.zero_()
        W = net.lin_xr2phi.weight
        for k, block in enumerate(block_values):
            W[:, k * F:(k + 1) * F] = torch.tensor(block, dtype=torch.float64)
    return net


def test_group_step_worked_example():
    # F = 2, three nodes, group threshold 1: norms 0.5, 4 and 0.
    blocks = [[[0.3, 0.0], [0.4, 0.0]], [[2.0, 2.0], [2.0, 2.0]], [[0.0, 0.0], [0.0, 0.0]]]
    net = proximal_fixture(blocks, 2)
    _, l2 = ravetro._proximal_step(net, 6, 2, 0.0, 1.0)
    W = net.lin_xr2phi.weight.detach().numpy()
    np.testing.assert_array_equal(W[:, 0:2], 0.0)
    np.testing.assert_allclose(W[:, 2:4], 1.5)
    np.testing.assert_array_equal(W[:, 4:6], 0.0)
    # The reported penalty sums column norms (2 x 1.5 * sqrt(2)), not the group norm 3.
    assert float(l2) == pytest.approx(3 * np.sqrt(2))


def test_single_feature_groups_are_columns():
    net = proximal_fixture([[[0.6], [0.8]], [[0.3], [0.4]]], 1)
    _, l2 = ravetro._proximal_step(net, 2, 1, 0.0, 0.5)
    W = net.lin_xr2phi.weight.detach().numpy()
    np.testing.assert_allclose(W[:, 0], [0.3, 0.4])
    np.testing.assert_array_equal(W[:, 1], 0.0)
    assert float(l2) == pytest.approx(0.5)


def test_element_step_worked_example_spares_input_columns():
    net = proximal_fixture([[[0.5], [0.5]]], 1)
    values = torch.tensor([0.5, -0.3, 0.004, -0.01], dtype=torch.float64)
    with torch.no_grad():
        net.lin_xr2phi.weight[:, 1:] = values[:2].reshape(2, 1)
        net.lin_y.bias[:] = 0.004
        net.lin_r.weight[0, :2] = values[2:]
        net.lin_o.bias[:2] = values[:2]
    l1, _ = ravetro._proximal_step(net, 1, 1, 0.01, 0.0)
    np.testing.assert_allclose(net.lin_xr2phi.weight.detach().numpy()[:, 1], [0.49, -0.29])
    np.testing.assert_allclose(net.lin_xr2phi.weight.detach().numpy()[:, 0], [0.5, 0.5])
    np.testing.assert_allclose(net.lin_o.bias.detach().numpy(), [0.49, -0.29])
    assert not net.lin_r.weight.any() and not net.lin_y.bias.any()
    assert float(l1) == pytest.approx(3 * (0.49 + 0.29))  # two feedback columns and lin_o.bias


def training_data(T=60, n=4, seed=0):
    rng = np.random.default_rng(seed)
    return torch.from_numpy(rng.normal(size=(n, T)))


@pytest.mark.parametrize("numBatches, batchSize, blk_size, predictedIdx", [
    (2, 20, 25, 0),  # window longer than its batch
    (2, 20, 1, 0),  # window without a step
    (0, 20, 10, 0),  # no batch
    (4, 20, 10, 0),  # batches beyond the data
    (2, 20, 10, 2),  # node beyond the rows
    (2, 20, 10, -1),
])
def test_window_layout_checked_before_training(numBatches, batchSize, blk_size, predictedIdx):
    net = network(4, 2, 3)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    with pytest.raises(ValueError):
        train_Ravetro(net, training_data(), CPU, numBatches, batchSize, blk_size, predictedIdx, 2, 3, 0.1, 0.1,
                      0.01, 0.5, 2, 1, 0.0, 0)
    for k, v in net.state_dict().items():
        assert torch.equal(v, before[k])


@pytest.mark.parametrize("n_inp, n_out, rows, num_features, predictedIdx", [
    (5, 2, 5, 2, 2),  # the last node would have one row of two: its target was broadcast over the prediction
    (4, 1, 4, 2, 1),  # one output against a two-feature target, broadcast too
    (4, 2, 4, 0, 0),
])
def test_feature_layout_checked_before_training(n_inp, n_out, rows, num_features, predictedIdx):
    net = network(n_inp, n_out, 3)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    with pytest.raises(ValueError, match="num_features"):
        train_Ravetro(net, training_data(n=rows), CPU, 2, 20, 10, predictedIdx, num_features, 3, 0.1, 0.1, 0.01,
                      0.5, 2, 1, 0.0, 0)
    for k, v in net.state_dict().items():
        assert torch.equal(v, before[k])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_values_in_the_windows_are_refused(bad):
    # One such value made every weight NaN after the first window, and the network came back as trained.
    data = training_data()
    data[1, 25] = bad
    net = network(4, 2, 3)
    before = {k: v.clone() for k, v in net.state_dict().items()}
    with pytest.raises(ValueError, match=r"NaN or infinite value \(row 1, time point 25\)"):
        train_Ravetro(net, data, CPU, 2, 20, 10, 0, 2, 3, 0.1, 0.1, 0.01, 0.5, 2, 1, 0.0, 0)
    for k, v in net.state_dict().items():
        assert torch.equal(v, before[k])
    _, loss = train_Ravetro(net, data, CPU, 2, 20, 10, 0, 2, 0, 0.1, 0.1, 0.01, 0.5, 2, 1, 0.0, 0)
    assert loss.shape == (0, 2)  # no iteration reads the data
    data[1, 25] = 0.0
    data[1, 45] = bad  # beyond the two batches of 20 columns: never read
    model, _ = train_Ravetro(net, data, CPU, 2, 20, 10, 0, 2, 3, 0.1, 0.1, 0.01, 0.5, 2, 1, 0.0, 0)
    assert all(torch.isfinite(p).all() for p in model.parameters())


def test_training_records_losses_and_reports(capsys):
    net = network(4, 2, 3)
    np.random.seed(0)
    model, loss = train_Ravetro(net, training_data(), CPU, 3, 20, 10, 1, 2, 7, 0.0, 0.0, 0.001, 0.5, 2, 1,
                                0.0, 1)
    assert model is net and loss.shape == (7, 2) and loss.dtype == torch.float32
    np.testing.assert_allclose(loss[:, 0].numpy(), loss[:, 1].numpy(), rtol=1e-6)
    lines = capsys.readouterr().out.splitlines()
    progress = [line for line in lines if line.startswith("Predicted Node = 1")]
    assert len(progress) == 2 and " \t epoch = 3 \t lr = " in progress[0]
    assert sum(line.startswith("Elapsed time (1) = ") for line in lines) == 2


def test_early_stop_after_ten_still_iterations():
    net = network(4, 2, 3)
    _, loss = train_Ravetro(net, training_data(), CPU, 2, 20, 10, 0, 2, 30, 0.0, 0.0, 0.0, 0.5, 2, 0, 1.0, 0)
    assert loss.shape == (30, 2)
    assert (loss[:10, 0] > 0).all() and (loss[10:] == 0).all()


def test_zero_iterations_leave_the_network():
    net = network(4, 2, 3)
    before = net.lin_y.weight.clone()
    _, loss = train_Ravetro(net, training_data(), CPU, 2, 20, 10, 0, 2, 0, 0.1, 0.1, 0.01, 0.5, 2, 1, 0.0, 0)
    assert loss.shape == (0, 2) and torch.equal(net.lin_y.weight, before)


@pytest.mark.parametrize("stagger, starts", [(0, [0, 20, 0]), (1, None)])
def test_windows_lie_inside_their_batches(stagger, starts):
    net = network(4, 2, 3)
    data = training_data()
    fed = []
    step = net.forward

    def recording(x_t):
        fed.append(int(np.flatnonzero((data == x_t[:, None]).all(dim=0).numpy())[0]))
        return step(x_t)

    net.forward = recording
    np.random.seed(0)
    train_Ravetro(net, data, CPU, 2, 20, 5, 0, 2, 3, 0.0, 0.0, 0.001, 0.5, 2, stagger, 0.0, 0)
    windows = [fed[i:i + 4] for i in range(0, len(fed), 4)]
    assert len(windows) == 3 and all(w == list(range(w[0], w[0] + 4)) for w in windows)
    if starts is not None:
        assert [w[0] for w in windows] == starts
    for w, batch in zip(windows, [1, 2, 1]):
        assert (batch - 1) * 20 <= w[0] and w[-1] + 1 < batch * 20
