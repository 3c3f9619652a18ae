"""Model packager: checkpoint files, configuration file, refusals."""

import json
import os

import h5py
import numpy as np
import pytest

from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline import tesvorin

from .conftest import fifo

DESCR = [["discrete", 13], ["discrete", 6]]


@pytest.fixture
def training_run(tmp_path):
    """A feature file, a dictionaries file and two checkpoints whose names share a prefix."""
    fea = tmp_path / "fea.h5"
    with h5py.File(fea, "w") as h5f:
        h5f.create_dataset("X_train", data=np.zeros((4, 7, 3), dtype=np.int64))
        h5f.create_dataset("X_train_descr", data=json.dumps(DESCR))
    dicts = tmp_path / "fea.h5.dicts.json"
    dicts.write_text("{}")
    ck = tmp_path / "ck"
    ck.mkdir()
    for base in ("model-399", "model-3999"):
        for suffix in (".index", ".meta", ".data-00000-of-00001"):
            (ck / (base + suffix)).write_text(base)
    return tmp_path, str(fea), str(dicts), str(ck / "model-399")


def _package(pkg, fea, modelfn, dicts, force=False):
    tesvorin.assemble_config_and_package_all(pkg, fea, modelfn, 2, 16, 0.001, "v2", 60, dicts, "updateTime",
                                             force=force)


def test_package_holds_exactly_the_checkpoint_the_dicts_and_the_config(training_run):
    tmp, fea, dicts, modelfn = training_run
    pkg = str(tmp / "out" / "pkg") + "/"
    _package(pkg, fea, modelfn, dicts)
    assert sorted(os.listdir(pkg)) == ["config.json", "fea.h5.dicts.json", "model-399.data-00000-of-00001",
                                       "model-399.index", "model-399.meta"]
    text = (tmp / "out" / "pkg" / "config.json").read_text()
    config = json.loads(text)
    assert list(config) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                            "encoder_version", "timefield", "fea_descr", "time_resolution", "dicts_fn",
                            "origin_info"]
    assert config["modelfn"] == os.path.join(".", "pkg", "model-399")
    assert config["dicts_fn"] == os.path.join(".", "pkg", "fea.h5.dicts.json")
    assert (config["seq_length"], config["fea_dim"], config["fea_descr"]) == (7, 2, DESCR)
    assert config["origin_info"] == ("Original model location: %s; Original dictsfn location: %s; "
                                     "Original feature file location: %s; " % (modelfn, dicts, fea))
    assert text.startswith('{\n    "modelfn"') and not text.endswith("\n")


def test_missing_checkpoint_is_refused_before_the_directory_is_touched(training_run):
    tmp, fea, dicts, _ = training_run
    pkg = tmp / "pkg"
    with pytest.raises(FileNotFoundError):
        _package(str(pkg), fea, str(tmp / "ck" / "model-39"), dicts)
    assert not pkg.exists()


def test_occupied_directory_needs_force(training_run, capsys):
    tmp, fea, dicts, modelfn = training_run
    pkg = tmp / "pkg"
    pkg.mkdir()
    (pkg / "old.txt").write_text("x")
    with pytest.raises(RuntimeError, match='Package directory ".*" already exists and is not empty'):
        _package(str(pkg), fea, modelfn, dicts)
    assert os.listdir(pkg) == ["old.txt"]
    _package(str(pkg), fea, modelfn, dicts, force=True)
    assert "old.txt" not in os.listdir(pkg)
    assert "REMOVING! (-f)" in capsys.readouterr().out


@pytest.mark.parametrize("folder, held", [
    ("ck", "model-399.index"),  # the checkpoint's own folder
    (".", "fea.h5"),            # a folder holding every input
    ("dicts", "fea.h5.dicts.json"),
])
def test_force_never_removes_a_folder_holding_an_input(training_run, folder, held):
    tmp, fea, dicts, modelfn = training_run
    if folder == "dicts":
        (tmp / "dicts").mkdir()
        dicts = str(tmp / "dicts" / "fea.h5.dicts.json")
        (tmp / "dicts" / "fea.h5.dicts.json").write_text("{}")
    pkg = tmp / folder
    before = sorted(str(p) for p in tmp.rglob("*"))
    with pytest.raises(RuntimeError, match="holds the input file.*" + held.replace(".", r"\.")):
        _package(str(pkg), fea, modelfn, dicts, force=True)
    assert sorted(str(p) for p in tmp.rglob("*")) == before


def test_command_line_converts_values_and_reports_the_directory(training_run, capsys):
    tmp, fea, dicts, modelfn = training_run
    pkg = str(tmp / "pkg2") + "/"
    tesvorin.main(["-packdir", pkg, "-feafn", fea, "--modelfn", modelfn, "-num_layers", " 1", "-cell_size", "8",
                   "-l2_weight", "1e-3", "-encoder_version", "v2", "-time_resolution", "60", "-dicts_fn", dicts,
                   "-timefield", "updateTime"])
    with open(os.path.join(pkg, "config.json")) as fh:
        config = json.load(fh)
    assert (config["num_layers"], config["l2_weight"], config["time_resolution"]) == (1, 0.001, 60)
    assert capsys.readouterr().out.endswith(
        "INFO: Packaging completed successfully. Package directory: %s\n" % pkg)
    with pytest.raises(ValueError):
        tesvorin.main(["-packdir", str(tmp / "p3"), "-feafn", fea, "-modelfn", modelfn, "-num_layers", "2.0",
                       "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "v2", "-time_resolution", "60",
                       "-dicts_fn", dicts, "-timefield", "t"])


def test_feature_file_must_be_a_regular_file(training_run):
    # before, the HDF5 library opened a FIFO by name and the packager waited for a writer for ever
    tmp, _, dicts, modelfn = training_run
    with fifo(tmp / "fifo.h5") as fea:
        with pytest.raises(ValueError, match="not a regular file"):
            _package(str(tmp / "pkg"), fea, modelfn, dicts)


@pytest.mark.parametrize("which", ["dicts", "checkpoint"])
def test_a_device_in_place_of_a_copied_file_is_refused(training_run, monkeypatch, which):
    # before, the copy read /dev/zero without end, filling the package directory's disk
    tmp, fea, dicts, modelfn = training_run
    if not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero here")
    target = dicts if which == "dicts" else modelfn + ".data-00000-of-00001"
    os.remove(target)
    os.symlink("/dev/zero", target)
    copy = tesvorin.shutil.copy2

    def bounded_copy(src, dst):
        assert os.path.realpath(src) != "/dev/zero", "the endless copy of a device started"
        return copy(src, dst)

    monkeypatch.setattr(tesvorin.shutil, "copy2", bounded_copy)
    with pytest.raises(ValueError, match="not a regular file"):
        _package(str(tmp / "pkg"), fea, modelfn, dicts)
