"""JSON files from outside (alert files, JSON-lines logs, network configurations, encoder
dictionaries) are read as UTF-8 also when the locale's encoding is ASCII: each reader runs in a
child interpreter started under the C locale with UTF-8 mode and locale coercion off, where text
files open as ASCII by default."""

import json
import os
import subprocess
import sys

import pytest

PIPELINE = "varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline"
READERS = {
    "alert file": (f"from {PIPELINE}.torquimel import SearchAndRankWindowedEmbeddings as engine\n"
                   "print(json.dumps(engine._load_alerts(path)))",
                   json.dumps([{"text": "Störung", "id": 1}], ensure_ascii=False)),
    "json-lines log": ("from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import datasets\n"
                       "print(json.dumps(datasets._read_json_lines(path)))",
                       json.dumps({"app": "Zähler"}, ensure_ascii=False) + "\n" + json.dumps({"app": "ok"}) + "\n"),
    "network configuration": ("from varnex_ts_libs.deps.tivra.ml.dl.config import Config\n"
                              "config = Config()\nconfig.from_json(path)\nprint(json.dumps(config.configs))",
                              json.dumps({"name": "Größe", "prediction_type": "regression",
                                          "layers": [{"type": "lstm", "units": 4}]}, ensure_ascii=False)),
    "encoder dictionary": (f"from {PIPELINE}.trezvilan import appAdapterOstrelFeatures\n"
                           "adapter = appAdapterOstrelFeatures(verbose=False)\nadapter.load(path)\n"
                           "print(json.dumps(adapter.get_encoder_params()))",
                           json.dumps({"resource": {"Wärme": 1}}, ensure_ascii=False)),
}


@pytest.mark.parametrize("reader", list(READERS))
def test_utf8_json_read_under_an_ascii_locale(reader, tmp_path):
    code, text = READERS[reader]
    path = tmp_path / "input.json"
    path.write_text(text, encoding="utf-8")
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    env.pop("PYTHONIOENCODING", None)
    script = f"import json, locale\nassert locale.getpreferredencoding(False).lower() in ('ascii', 'ansi_x3.4-1968')\n" \
             f"path = {str(path)!r}\n{code}\n"
    # the limit only catches a hang: the alert engine's module loads TensorFlow
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, timeout=600)
    assert run.returncode == 0, run.stderr.decode("utf-8", "replace")[-3000:]
    expected = [json.loads(line) for line in text.splitlines()]
    if reader != "json-lines log":
        expected = expected[0]
    assert json.loads(run.stdout.decode("ascii").splitlines()[-1]) == expected
