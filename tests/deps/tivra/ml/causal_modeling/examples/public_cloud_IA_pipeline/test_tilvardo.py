"""Trainer: whole runs on an extracted feature file and its refusals, each in a child interpreter."""

import os
import sys

import pytest

from .conftest import PKG, fifo, run


def _trainer(args, cwd):
    script = "import sys\nsys.argv = ['tilvardo'] + sys.argv[1:]\nimport {}.tilvardo\n".format(PKG)
    return run([sys.executable, "-c", script] + args, cwd=str(cwd))


def test_one_epoch_writes_checkpoints_logs_and_info_file(v4_feature_file, tmp_path):
    args = ["-i", str(v4_feature_file), "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "6", "-B", "64",
            "-subsample_train", "0.5", "-subsample_dev", "0.5", "-infofn_exploc", "info.txt", "-tv", "7",
            "-maxcpt", "3"]
    proc = _trainer(args, tmp_path)
    assert proc.returncode == 0, proc.stderr[-4000:]
    exp = "exp_TrSubsamp0.50lr0.0010_LS6x1noL2B64"
    run_dir = "runs/" + exp + "/checkpoints"
    assert (tmp_path / "info.txt").read_text() == "Rundir=%s\nLogdir=logs/%s\n" % (run_dir, exp)
    out = proc.stdout
    for line in ("WARNING: capping -tv value 7 to 4 - max. supported by tflearn",
                 "INFO: Creating run dir: \"%s\"" % run_dir, "Will only keep most recent 3 checkpoints (per option)",
                 "INFO Randomly subsampled DEV set from ", "INFO: Training completed. Locations:\nModel dir = %s\n"
                 "Log dir = logs/" % run_dir):
        assert line in out
    assert any(name.startswith("checkpoints-") for name in os.listdir(tmp_path / "runs" / exp))
    assert os.listdir(tmp_path / "logs" / exp)


@pytest.mark.parametrize("extra,model", [(["-att", "2"], "attention_rnn"),
                                         (["-dropout", "0.9,0.8,0.7"], "basic_rnn_with_vardropout")])
def test_unbuilt_variants_stop_when_the_model_is_built_after_the_run_folders(v4_feature_file, tmp_path, extra, model):
    # The model refuses the variants it does not build; the information file and both run folders
    # are written before it is built and stay behind, empty (before, the run stopped before any of them).
    args = ["-i", str(v4_feature_file), "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "6",
            "-infofn_exploc", "info.txt"] + extra
    proc = _trainer(args, tmp_path)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == "NotImplementedError: Unknown seq2seq model requested " + model
    exp = [name for name in os.listdir(tmp_path / "runs")]
    assert len(exp) == 1 and os.listdir(tmp_path / "runs" / exp[0] / "checkpoints") == []
    assert os.listdir(tmp_path / "logs" / exp[0]) == []
    assert (tmp_path / "info.txt").read_text() == "Rundir=runs/%s/checkpoints\nLogdir=logs/%s\n" % (exp[0], exp[0])
    out = proc.stdout
    assert "INFO: Loading data from %s" % v4_feature_file in out
    assert 'INFO: Creating run dir: "runs/%s/checkpoints"' % exp[0] in out
    assert "INFO: Starting training" not in out


@pytest.mark.parametrize("extra,error", [
    (["-dropout", "0.5,0.8"], "ValueError: ERROR: Dropout keep probs must come in threes. (\"0.5,0.8\""),
    # before, a batch size of 0 trained with batches of 64, a negative one with batches cut backwards,
    # and no epoch left no checkpoint behind a run that reported its model directory
    (["-B", "0"], "ValueError: ERROR: -e and -B must be 1 or more (got -e 1, -B 0)"),
    (["-B", "-5"], "ValueError: ERROR: -e and -B must be 1 or more (got -e 1, -B -5)"),
    (["-e", "0"], "ValueError: ERROR: -e and -B must be 1 or more (got -e 0, -B 10)"),
])
def test_settings_out_of_range_are_refused_before_anything_is_written(v4_feature_file, tmp_path, extra, error):
    args = ["-i", str(v4_feature_file), "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "6",
            "-infofn_exploc", "info.txt"] + extra
    proc = _trainer(args, tmp_path)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == error
    assert os.listdir(tmp_path) == []


def test_location_file_over_the_feature_file_is_refused(v4_feature_file, tmp_path):
    # before, the location file was written over the feature file, which then failed to open
    feafn = tmp_path / "fea.h5"
    feafn.write_bytes(v4_feature_file.read_bytes())
    args = ["-i", "fea.h5", "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "6",
            "-infofn_exploc", "./fea.h5"]
    proc = _trainer(args, tmp_path)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == (
        "ValueError: ERROR: the location file ./fea.h5 is the feature file fea.h5; nothing written")
    assert feafn.read_bytes() == v4_feature_file.read_bytes() and sorted(os.listdir(tmp_path)) == ["fea.h5"]


@pytest.mark.parametrize("extra,exp_id,lines", [
    (["-H", "64", "-nl", "2"], "exp_lr0.0010_LS64x2noL2B10", []),
    (["-exp", "run_", "-subsample_train", "0.25", "-lr", "0.005", "-H", "64", "-nl", "3", "-compress", "32,8,32",
      "-l2", "0.001", "-AL", "-up_t", "4", "-B", "20", "-use_dev_partition", "-go", "0"],
     "run_TrSubsamp0.25lr0.0050_LS64x3Compr32_8_32L20.0010UsePrevt4B20_trOnDev",
     ["INFO: Using non-default go value of 0.000000", "INFO: Will train on DEV partition!"]),
    (["-H", "16", "-nl", "1", "-train_dev_suffixes", " _train, _dev2", "-up"],
     "exp_lr0.0010_LS16x1noL2UsePrevB10_trOnTrain", ["INFO: Will train/dev on _train/_dev2 "]),
])
def test_experiment_identifier_names_the_run(tmp_path, extra, exp_id, lines):
    # No feature file: the run stops when it opens it, after writing the information file.
    args = ["-i", "missing.h5", "-rd", "runs/", "-ld", "logs", "-e", "1", "-infofn_exploc", "info.txt"] + extra
    proc = _trainer(args, tmp_path)
    assert proc.returncode != 0 and "missing.h5" in proc.stderr
    assert (tmp_path / "info.txt").read_text() == "Rundir=runs//%s/checkpoints\nLogdir=logs/%s\n" % (exp_id, exp_id)
    assert [line for line in proc.stdout.splitlines() if line.startswith("INFO: ") and "Logging" not in line
            and "Loading" not in line] == lines
    assert sorted(os.listdir(tmp_path)) == ["info.txt"]


def test_feature_file_must_be_a_regular_file(tmp_path):
    # before, the HDF5 library opened a FIFO by name and the trainer waited for a writer for ever
    with fifo(tmp_path / "fea.h5"):
        proc = _trainer(["-i", "fea.h5", "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "6"], tmp_path)
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == "ValueError: 'fea.h5' is not a regular file"
    assert sorted(os.listdir(tmp_path)) == ["fea.h5"]
