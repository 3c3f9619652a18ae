"""The alert application end to end on a small synthetic set (generator to incident runner)."""

import ast
import importlib.util
import json
import os
import pathlib
import pickle
import pstats
import subprocess
import sys
import types

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "run_alert_application.py"


class _CodeOnLoad:
    """Pickles as a call of ``os.mkdir``: loaded by a plain unpickler, it makes a folder."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.mkdir, (self.path,)


def _application():
    spec = importlib.util.spec_from_file_location("run_alert_application", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_end_to_end_run_writes_a_result_per_finished_task(tmp_path):
    proc = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path), "--n", "400"], capture_output=True,
                          text=True, timeout=1800)  # the run takes minutes on a loaded machine
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    results = sorted((tmp_path / "results").glob("results_*.json"))
    assert results, (tmp_path / "runner.log").read_text()[-3000:]
    record = json.loads(results[0].read_text())
    assert list(record)[:2] == ["alert_scores", "incident_id"]
    assert record["datacenter"] == "dc01" and record["alert_scores"]
    assert record["incident_id"] in ("1000", "1001")     # numeric workbook cells matched as text
    runner_log = (tmp_path / "runner.log").read_text()
    assert "INFO: Loaded database cache from cache.pkl" in runner_log
    assert "Early-stopping due to no hits ACTIVE!" in runner_log
    assert pstats.Stats(str(tmp_path / "runner.prof")).total_calls > 0


def test_pickled_alert_part_runs_no_code(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "alerts_part1.json").write_text("[]")
    marker = tmp_path / "made-by-the-file"
    with open(tmp_path / "alerts_part2.pkl", "wb") as fh:
        pickle.dump([_CodeOnLoad(str(marker))], fh, protocol=4)
    with pytest.raises(pickle.UnpicklingError, match="forbidden"):
        _application().write_incident_inputs()
    assert not marker.exists()


def test_checkpoint_path_with_quotes_stays_one_argument_of_the_packager(tmp_path, monkeypatch):
    app = _application()
    stages = {}
    monkeypatch.setattr(app, "run_stage", lambda name, code: stages.setdefault(name, code))
    monkeypatch.setattr(app, "write_incident_inputs", lambda: None)
    monkeypatch.setitem(sys.modules, "make_synthetic_alerts", types.SimpleNamespace(write_alert_set=lambda *a, **k: None))
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.chdir(tmp_path)
    name = "checkpoints-1', __import__('os').mkdir('made-by-the-name'), '"
    (tmp_path / "run" / "exp").mkdir(parents=True)
    (tmp_path / "run" / "exp" / (name + ".index")).write_text("")
    app.main([str(tmp_path)])
    call = ast.parse(stages["packager"]).body[1].value
    argv = ast.literal_eval(call.args[0])
    assert argv[argv.index("-modelfn") + 1] == os.path.join("run", "exp", name)


@pytest.mark.parametrize("failing", [None, "features", "trainer"])
def test_main_gives_back_the_callers_folder_and_module_path(tmp_path, monkeypatch, failing):
    app = _application()

    def stage(name, code):
        if name == failing:
            raise SystemExit("stage %s failed" % name)

    monkeypatch.setattr(app, "run_stage", stage)
    monkeypatch.setattr(app, "write_incident_inputs", lambda: None)
    monkeypatch.setitem(sys.modules, "make_synthetic_alerts", types.SimpleNamespace(write_alert_set=lambda *a, **k: None))
    (tmp_path / "out" / "run" / "exp").mkdir(parents=True)
    (tmp_path / "out" / "run" / "exp" / "checkpoints-1.index").write_text("")
    (tmp_path / "caller").mkdir()
    monkeypatch.chdir(tmp_path / "caller")
    search_path = list(sys.path)
    if failing is None:
        assert app.main(["../out"]) == []
    else:
        with pytest.raises(SystemExit, match=failing):
            app.main(["../out"])
    assert os.getcwd() == str(tmp_path / "caller") and sys.path == search_path
