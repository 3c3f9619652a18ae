"""Statistical recurrent unit network of one node and its trainer with group-sparse input weights."""

import copy
import math
import numbers
import time

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from varnex_ts_libs.utils.capacity import check_fits_in_memory


def _check_network_size(n_inp, n_out, dim_iid, dim_rec, dim_feedback, dim_final, n_scales):
    """Refuse, before anything is built, a network whose float64 weights and scale mask cannot fit
    in memory: a dimension of 2**31 had the mask listed value by value for seconds before the
    allocation failed. Dimensions that are no whole numbers are left to the tensor library."""
    dims = (n_inp, n_out, dim_iid, dim_rec, dim_feedback, dim_final)
    if not all(isinstance(d, numbers.Integral) for d in dims):
        return
    n_inp, n_out, dim_iid, dim_rec, dim_feedback, dim_final = (max(int(d), 0) for d in dims)
    weights = ((n_inp + dim_feedback) * dim_iid + n_scales * dim_rec * (dim_feedback + dim_final)
               + dim_final * n_out + dim_iid + dim_feedback + dim_final + n_out)
    check_fits_in_memory(8 * (weights + 2 * n_scales * dim_iid),
                         "a network of dim_iid_stats=%d, dim_rec_stats=%d, dim_rec_stats_feedback=%d, "
                         "dim_final_stats=%d" % (dim_iid, dim_rec, dim_feedback, dim_final))


class Ravetro(nn.Module):
    """Recurrent network that predicts one node's next feature vector from the vectors of all nodes.

    Between steps it carries multiscale summary statistics: one exponential moving average per
    scale weight of ``A`` of a nonlinear summary of the input and of a feedback vector.

    Parameters
    ----------
    n_inp_channels : int
        Length of the input vector (nodes x features).
    n_out_channels : int
        Length of the prediction (features of the node).
    dim_iid_stats : int
        Length of the recurrent statistics phi (one block per scale).
    dim_rec_stats : int
        Per-scale length of the carried statistics; must equal ``dim_iid_stats``.
    dim_rec_stats_feedback : int
        Length of the feedback vector r.
    dim_final_stats : int
        Length of the causal features o.
    A : sequence of float
        Scale weights (weight of a scale's previous value).
    device : torch.device
        Device of the mask and of the carried statistics.

    Attributes
    ----------
    numScales : int
        Number of scales.
    A_mask : Tensor of shape (1, numScales * dim_iid_stats)
        Scale weights, each repeated ``dim_iid_stats`` times (single-precision values).
    u_t_prev : Tensor of shape (1, numScales * dim_rec_stats)
        Carried multiscale statistics.
    numParams : int
        Number of scalar parameters.
    """

    def __init__(self, n_inp_channels, n_out_channels, dim_iid_stats, dim_rec_stats, dim_rec_stats_feedback,
                 dim_final_stats, A, device):
        super().__init__()
        if dim_rec_stats != dim_iid_stats:
            raise ValueError("dim_rec_stats ({}) must equal dim_iid_stats ({})".format(dim_rec_stats, dim_iid_stats))
        _check_network_size(n_inp_channels, n_out_channels, dim_iid_stats, dim_rec_stats, dim_rec_stats_feedback,
                            dim_final_stats, len(A))
        self.type = "ravetro"
        self.n_inp_channels = n_inp_channels
        self.n_out_channels = n_out_channels
        self.dim_iid_stats = dim_iid_stats
        self.dim_rec_stats = dim_rec_stats
        self.dim_final_stats = dim_final_stats
        self.dim_rec_stats_feedback = dim_rec_stats_feedback
        self.numScales = len(A)
        S = self.numScales
        mask = [a for a in A for _ in range(dim_iid_stats)]
        self.A_mask = torch.tensor(mask, dtype=torch.float32).reshape(1, -1).double().requires_grad_(False).to(device)
        f64 = dict(dtype=torch.float64, device=device)
        self.phi_t = torch.zeros(dim_iid_stats, 1, requires_grad=True, **f64)
        self.phi_tile = torch.zeros(S * dim_iid_stats, 1, requires_grad=True, **f64)
        self.r_t = torch.zeros(dim_rec_stats_feedback, 1, requires_grad=True, **f64)
        self.o_t = torch.zeros(dim_final_stats, 1, requires_grad=True, **f64)
        self.y_t = torch.zeros(n_out_channels, 1, requires_grad=True, **f64)
        self.u_t = torch.zeros(1, S * dim_rec_stats, requires_grad=True, **f64)
        self.u_t_prev = torch.zeros(1, S * dim_rec_stats, **f64)
        self.lin_xr2phi = nn.Linear(n_inp_channels + dim_rec_stats_feedback, dim_iid_stats, bias=True,
                                    dtype=torch.float64)
        self.lin_r = nn.Linear(S * dim_rec_stats, dim_rec_stats_feedback, bias=True, dtype=torch.float64)
        self.lin_o = nn.Linear(S * dim_rec_stats, dim_final_stats, bias=True, dtype=torch.float64)
        self.lin_y = nn.Linear(dim_final_stats, n_out_channels, bias=True, dtype=torch.float64)
        self.numParams = ((n_inp_channels + dim_rec_stats_feedback) * dim_iid_stats
                          + S * dim_rec_stats * dim_rec_stats_feedback + S * dim_rec_stats * dim_final_stats
                          + dim_final_stats * n_out_channels + dim_iid_stats + dim_rec_stats_feedback
                          + dim_final_stats + n_out_channels)

    def forward(self, x_t):
        """One time step: update the carried statistics from ``x_t`` and return the (1, F) prediction."""
        # The step reads a copy of the carried statistics: lin_r keeps its input for the backward
        # pass, and u_t_prev itself is overwritten below and by every later step of the window.
        u_prev = self.u_t_prev.detach().clone()
        self.r_t = F.elu(self.lin_r(u_prev))
        self.phi_t = F.elu(self.lin_xr2phi(torch.cat((x_t, torch.flatten(self.r_t)))))
        self.phi_tile = self.phi_t.repeat(self.numScales).reshape(1, -1)
        self.u_t = self.A_mask * u_prev + (1 - self.A_mask) * self.phi_tile
        self.u_t_prev.data = self.u_t.detach().clone()
        self.o_t = F.elu(self.lin_o(self.u_t))
        self.y_t = self.lin_y(self.o_t)
        return self.y_t

    def reset_recurrent_stats(self):
        """Zero the carried statistics in place."""
        with torch.no_grad():
            self.u_t_prev.zero_()


_LAYERS = ("lin_xr2phi", "lin_r", "lin_o", "lin_y")


def _parameters_in_order(model):
    """The eight weights and biases: lin_xr2phi, lin_r, lin_o, lin_y, weight before bias."""
    out = []
    for name in _LAYERS:
        layer = getattr(model, name)
        out += [layer.weight, layer.bias]
    return out


def _proximal_step(model, n, num_features, threshold1, threshold2):
    """Soft-threshold every parameter but the input columns element-wise (``threshold1``) and the
    input columns of ``lin_xr2phi`` in node groups of ``num_features`` columns (``threshold2``).

    Returns the penalty values ``(l1_sum, l2_column_sum)`` measured after the step, before weighting.
    """
    softshrink1 = nn.Softshrink(threshold1)
    softshrink2 = nn.Softshrink(threshold2)
    with torch.no_grad():
        W = model.lin_xr2phi.weight
        W[:, n:] = softshrink1(W[:, n:])
        for t in (model.lin_xr2phi.bias, model.lin_r.weight, model.lin_r.bias, model.lin_o.weight, model.lin_o.bias,
                  model.lin_y.weight, model.lin_y.bias):
            t.copy_(softshrink1(t))
        inpWgtMtx = W[:, :n]
        num_nodes = int(n / num_features)
        l2normTensor = torch.norm(inpWgtMtx, p=2, dim=0, keepdim=True)
        l2normTensorr = torch.stack([
            torch.sqrt(torch.sum(inpWgtMtx[:model.dim_iid_stats, k * num_features:(k + 1) * num_features] ** 2))
            for k in range(num_nodes)]).reshape(1, -1)
        for node in range(num_nodes):
            l2normTensor[0, node * num_features:node * num_features + num_features] = l2normTensorr[0, node]
        factor = softshrink2(l2normTensor) / torch.clamp(l2normTensor, min=1e-8)
        W[:, :n] = inpWgtMtx * factor
        l1 = (torch.norm(model.lin_y.weight, p=1) + torch.norm(model.lin_y.bias, p=1) + torch.norm(W[:, n:], p=1)
              + torch.norm(model.lin_xr2phi.bias, p=1) + torch.norm(model.lin_o.weight, p=1)
              + torch.norm(model.lin_o.bias, p=1) + torch.norm(model.lin_r.weight, p=1)
              + torch.norm(model.lin_r.bias, p=1))
        l2 = torch.sum(torch.norm(W, p=2, dim=0)[:n])
    return l1, l2


def _check_training_layout(n, columns, numBatches, batchSize, blk_size, predictedIdx, num_features, n_out_channels):
    if not 1 <= num_features or n % num_features:
        raise ValueError("num_features must be at least 1 and divide the {} rows (got {})".format(n, num_features))
    if num_features != n_out_channels:
        raise ValueError("num_features ({}) must equal the {} outputs of the network".format(num_features,
                                                                                          n_out_channels))
    if not 2 <= blk_size <= batchSize:
        raise ValueError("blk_size must satisfy 2 <= blk_size <= batchSize (got {} and {})".format(blk_size, batchSize))
    if numBatches < 1:
        raise ValueError("numBatches must be at least 1 (got {})".format(numBatches))
    if numBatches * batchSize > columns:
        raise ValueError("numBatches * batchSize ({}) exceeds the {} time samples".format(numBatches * batchSize,
                                                                                        columns))
    if not 0 <= predictedIdx < n / num_features:
        raise ValueError("predictedIdx must lie in [0, {}) (got {})".format(n / num_features, predictedIdx))


def _check_finite_windows(trainingData, numBatches, batchSize):
    """Refuse a NaN or an infinity in the columns that the training windows can read.

    One such value makes the first window's gradient NaN, so that Adam turns every weight into NaN
    and the group step keeps them: the trainer would hand back a NaN network as trained.
    """
    read = trainingData[:, :numBatches * batchSize]
    if read.is_floating_point() and not bool(torch.isfinite(read).all()):
        rows, cols = torch.nonzero(~torch.isfinite(read), as_tuple=True)
        raise ValueError("training data hold a NaN or infinite value (row {}, time point {}) in the {} time points "
                         "that the windows read".format(int(rows[0]), int(cols[0]), numBatches * batchSize))


def train_Ravetro(model, trainingData, device, numBatches, batchSize, blk_size, predictedIdx, num_features, max_iter,
                  lambda1, lambda2, lr, lr_gamma, lr_update_gap, staggerTrainWin, stoppingThresh, verbose):
    """Train one node's network window by window with Adam and a proximal group-sparsity step.

    ``trainingData`` holds the features of all nodes in rows (node by node) and time samples in
    columns. Returns ``(model, lossVec)``: the network trained in place and a (``max_iter``, 2)
    record of the fit loss and of the fit loss plus both penalties per iteration.
    """
    stoppingCntr = 0
    stoppingCntrThr = 10
    n = trainingData.shape[0]
    _check_training_layout(n, trainingData.shape[1], numBatches, batchSize, blk_size, predictedIdx, num_features,
                           model.n_out_channels)
    if isinstance(max_iter, numbers.Integral):
        check_fits_in_memory(8 * max(int(max_iter), 0), "max_iter=%d" % max_iter)  # the loss record
    if max_iter > 0:
        _check_finite_windows(trainingData, numBatches, batchSize)
    params = _parameters_in_order(model)
    with torch.no_grad():
        snapshot = [copy.deepcopy(p.detach()) for p in params]
    lossVec = torch.zeros(max_iter, 2).to(device)
    mseLoss = nn.MSELoss(reduction="sum")
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=lr_update_gap, gamma=lr_gamma)
    batchCntr = 0
    trainingLoss = 0
    fitErr = 0
    start_time = 0
    stop_time = start_time + blk_size - 1
    optimizer.zero_grad()
    for epoch in range(max_iter):
        start1 = time.time()
        with torch.no_grad():
            for s, p in zip(snapshot, params):
                s.copy_(p)
        batchCntr += 1
        if batchCntr == numBatches + 1:
            batchCntr = 1
            trainingLoss = 0
            fitErr = 0
            printEpoch = verbose > 0
        else:
            printEpoch = False
        if staggerTrainWin == 0:
            offset = 0
        else:
            offset = math.floor(np.random.uniform() * (batchSize - blk_size))
        start_time = (batchCntr - 1) * batchSize + offset
        stop_time = start_time + blk_size - 1
        optimizer.zero_grad()
        model.reset_recurrent_stats()
        smooth_loss_list = []
        for tt in range(start_time, stop_time):
            model.forward(trainingData[:, tt])
            prediction = torch.flatten(model.y_t)
            target = trainingData[predictedIdx * num_features:predictedIdx * num_features + num_features, tt + 1]
            smooth_loss = (1 / (blk_size - 1)) * mseLoss(prediction, target)
            smooth_loss_list.append(smooth_loss)
        sum(smooth_loss_list).backward()
        lossVec[epoch, 0] = sum(term.item() for term in smooth_loss_list)
        optimizer.step()
        optimizer.zero_grad()
        lr_current = optimizer.param_groups[0]["lr"]
        l1, l2 = _proximal_step(model, n, num_features, lambda1 * lr_current, lambda2 * lr_current)
        loss1 = lambda1 * l1
        lossVec[epoch, 1] = lossVec[epoch, 1] + loss1.item()
        loss2 = lambda2 * l2
        lossVec[epoch, 1] = lossVec[epoch, 1] + loss2.item()
        optimizer.zero_grad()
        scheduler.step()
        lossVec[epoch, 1] = lossVec[epoch, 1] + lossVec[epoch, 0]
        trainingLoss = trainingLoss + lossVec[epoch, 1]
        fitErr = fitErr + lossVec[epoch, 0]
        with torch.no_grad():
            pairs = list(zip(params, snapshot))
            # lin_y, lin_xr2phi, lin_o, lin_r: weight then bias.
            paramDelta = sum(mseLoss(p, s) for p, s in pairs[6:8] + pairs[0:2] + pairs[4:6] + pairs[2:4]).detach()
        if printEpoch:
            print("Predicted Node = " + "{:d}".format(int(predictedIdx)) + " \t epoch = " + str(epoch)
                  + " \t lr = " + "{:.4f}".format(optimizer.param_groups[0]["lr"])
                  + " \t Training loss = " + "{:.4f}".format(float(trainingLoss))
                  + " \t Fit error = " + "{:.4f}".format(float(fitErr))
                  + " \t Delta = " + "{:f}".format(float(paramDelta)))
        if paramDelta < stoppingThresh:
            stoppingCntr += 1
            if stoppingCntr == stoppingCntrThr:
                break
        else:
            stoppingCntr = 0
        if printEpoch:
            print("Elapsed time (1) = % s seconds" % (time.time() - start1))
    return model, lossVec
