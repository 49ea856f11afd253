"""ov-anpr read end to end on the sample images with the project's models."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
SAMPLES = ROOT / "samples"


@pytest.fixture(scope="module")
def samples():
    expected_file = SAMPLES / "expected.json"
    if not expected_file.is_file():
        pytest.skip("no sample images")
    import orvane_anpr
    try:
        orvane_anpr.ov_anpr_detector_v16("640p_fp32", backend="cpu")
        orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", backend="cpu")
    except Exception as exc:  # noqa: BLE001 - any failure means the models are missing
        pytest.skip(f"the project's models cannot be loaded: {exc}")
    return json.loads(expected_file.read_text(encoding="utf-8"))


def run_cli(*args, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ORVANE_ANPR_SKIP_UPDATE="1")
    return subprocess.run([sys.executable, "-m", "orvane_anpr", *args], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=600)


def test_read_samples(samples, tmp_path):
    # The models are fetched into this test's data directory during the run;
    # with the output captured, each transfer writes a start and an end line.
    names = sorted(samples)
    out_dir = tmp_path / "annotated"
    out_dir.mkdir()
    proc = run_cli(*[str(SAMPLES / n) for n in names], "--output", str(out_dir),
                   "--json", "plates.json", cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "\r" not in proc.stdout
    lines = proc.stdout.splitlines()
    transfers = [line for line in lines if ".dat: " in line]
    assert transfers and len(transfers) % 2 == 0
    for start, end in zip(transfers[::2], transfers[1::2]):
        name = start.split(": ")[0]
        assert start.startswith(f"{name}: downloading ") and end.startswith(f"{name}: done, ")
    lines = [line for line in lines if line not in transfers]
    assert lines[0] == f"Processing {len(names)} images | 640p_fp32/fp32 | Conf: 0.5"
    total = sum(len(v) for v in samples.values())
    assert lines[-1] == f"Total: {total} plates from {len(names)} images"

    for name in names:
        line = next(line for line in lines if line.startswith(name + ": "))
        texts = [p["text"] for p in samples[name]]
        assert line.startswith(f"{name}: {len(texts)} plates: ")
        for text in texts:
            assert f"{text} (" in line
        drawn = np.asarray(Image.open(out_dir / f"detected_{name}").convert("RGB"))
        original = np.asarray(Image.open(SAMPLES / name).convert("RGB"))
        assert drawn.shape == original.shape
        green = (drawn[:, :, 0] < 60) & (drawn[:, :, 1] > 200) & (drawn[:, :, 2] < 60)
        assert green.sum() > 100

    records = json.loads((tmp_path / "plates.json").read_text())
    assert len(records) == total
    for rec in records:
        name = Path(rec["filename"]).name
        match = [p for p in samples[name] if p["text"] == rec["ocr_text"]]
        assert match, rec
        x1, y1, x2, y2 = match[0]["box"]
        bx1, by1, bx2, by2 = rec["bbox"]
        inter = max(0, min(x2, bx2) - max(x1, bx1)) * max(0, min(y2, by2) - max(y1, by1))
        union = (x2 - x1) * (y2 - y1) + (bx2 - bx1) * (by2 - by1) - inter
        assert inter / union > 0.5
        assert 0.5 <= rec["ocr_conf"] <= 1 and 0 < rec["bbox_conf"] <= 1


def test_read_with_region_and_bad_model(samples, tmp_path):
    name = next(n for n, plates in sorted(samples.items())
                if plates and all(p["region"] == "korea" for p in plates))
    proc = run_cli("read", str(SAMPLES / name), "--region", "kr", cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert samples[name][0]["text"] in proc.stdout
    proc = run_cli(str(SAMPLES / name), "--detector-version", "v14", cwd=tmp_path)
    assert proc.returncode == 1
    assert (f"{name}: Error: Unknown v14 detector model '640p_fp32' "
            "(ov-anpr model-info lists the models)") in proc.stdout


def _readme_read_examples():
    """The `ov-anpr read` lines of the README's command-line block, joined."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    block = text.split("## Command line", 1)[1].split("```", 2)[1]
    lines, joined = [], ""
    for line in block.splitlines():
        joined += line.split("#", 1)[0].rstrip()
        if joined.endswith("\\"):
            joined = joined[:-1].rstrip() + " "
            continue
        if joined.startswith("ov-anpr ") and "samples/" in joined:
            lines.append(joined[len("ov-anpr "):])
        joined = ""
    return lines


@pytest.mark.parametrize("line", _readme_read_examples())
def test_readme_examples_run_as_printed(samples, tmp_path, line):
    # through the shell, as a reader types them (patterns expand there)
    (tmp_path / "samples").symlink_to(SAMPLES)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ORVANE_ANPR_SKIP_UPDATE="1")
    r = subprocess.run(f"{sys.executable} -m orvane_anpr {line}", shell=True, capture_output=True,
                       text=True, env=env, cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "No plates" not in r.stdout and "Error" not in r.stdout, r.stdout
    for name in {n for n in samples if n in line}:
        for plate in samples[name]:
            assert plate["text"] in r.stdout, r.stdout


def test_readme_v14_v15_example_is_listed():
    assert any("korea_768p.jpg" in line and "--detector-version v14" in line
               for line in _readme_read_examples())
