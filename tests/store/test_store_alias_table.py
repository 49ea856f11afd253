"""The installed model set holds each file once; ALIASES.tsv beside the files
names the file that serves every other published name."""
import email.utils
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import orvane_anpr
from tests.support.onnx_models import sized_model

DET = "orvane_anpr_d_v14_pico_320p_fp16.dat"
V15 = "v15/orvane_anpr_r_v15_pico_int8.dat"
V15_CONFIG = "v15/orvane_anpr_r_v15_pico_fp32_config.dat"
REAL = {
    DET: (sized_model(3000), 1_600_000_000),
    V15: (sized_model(5000), 1_650_000_000),
    V15_CONFIG: (b'{"max_plate_slots": 9}', 1_700_000_000),
}
ALIASES = {
    "orvane_anpr_d_v14_micro_320p_fp16.dat": DET,
    "v15/orvane_anpr_r_v15_micro_int8.dat": V15,
    "v15/orvane_anpr_r_v15_micro_int8_config.dat": V15_CONFIG,
    "v15/orvane_anpr_r_v15_pico_int8_config.dat": V15_CONFIG,
    "orvane_anpr_r_v14_pico_fp32.dat": V15,
    "orvane_anpr_r_v14_pico_fp32_config.dat": V15_CONFIG,
    DET: V15,  # a file of that name is there: the file serves
}
CALLS = [
    ("download_anpr_detector_v14_model", "pico_320p_fp16"),
    ("download_anpr_detector_v14_model", "micro_320p_fp16"),
    ("download_anpr_detector_v14_model", "small_320p_fp16"),
    ("download_anpr_ocr_v15_model", "micro_int8"),
    ("download_anpr_ocr_v15_model", "pico_int8"),
    ("download_anpr_ocr_v14_model", "pico_fp32"),
]
RUN = r"""
import json, sys
from orvane_anpr import orvane_anpr_p as store
out = {}
for entry, name in json.loads(sys.argv[1]):
    try:
        out[name] = getattr(store, entry)(name)
    except ValueError as e:
        out[name] = str(e)
print(json.dumps(out))
"""


@pytest.fixture
def installed(tmp_path):
    """A copy of the package whose models/ folder holds the real files and the
    table; the store module is copied (it finds models/ beside its own file),
    everything else linked."""
    pkg = tmp_path / "site" / "orvane_anpr"
    pkg.mkdir(parents=True)
    source = Path(orvane_anpr.__file__).resolve().parent
    for entry in source.iterdir():
        if entry.name.startswith("orvane_anpr_p."):
            shutil.copy2(entry, pkg / entry.name)
        elif entry.name not in ("models", "__pycache__"):
            (pkg / entry.name).symlink_to(entry)
    models = pkg / "models"
    for name, (data, mtime) in REAL.items():
        (models / name).parent.mkdir(parents=True, exist_ok=True)
        (models / name).write_bytes(data)
        os.utime(models / name, (mtime, mtime))
    (models / "ALIASES.tsv").write_text(
        "name\tfile\n" + "".join(f"{k}\t{v}\n" for k, v in ALIASES.items()))
    return pkg


def run(installed, **env):
    full = dict(os.environ, PYTHONPATH=str(installed.parent), **env)
    p = subprocess.run([sys.executable, "-c", RUN, json.dumps(CALLS)], env=full,
                       cwd=installed.parent, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1])


def served(data_dir, result):
    """remote name -> (bytes, sidecar) of each path a call returned."""
    out = {}
    for local in result if isinstance(result, list) else [result]:
        remote = Path(local).relative_to(data_dir).as_posix()
        out[remote] = (Path(local).read_bytes(), Path(local + ".last_modified").read_text())
    return out


def expected(*pairs):
    return {remote: (REAL[real][0], email.utils.formatdate(REAL[real][1], usegmt=True))
            for remote, real in pairs}


def test_every_name_is_served_by_its_file_under_its_own_name(installed, data_dir):
    got = run(installed)
    assert served(data_dir, got["pico_320p_fp16"]) == expected((DET, DET))
    assert served(data_dir, got["micro_320p_fp16"]) == expected(
        ("orvane_anpr_d_v14_micro_320p_fp16.dat", DET))
    assert served(data_dir, got["micro_int8"]) == expected(
        ("v15/orvane_anpr_r_v15_micro_int8.dat", V15),
        ("v15/orvane_anpr_r_v15_micro_int8_config.dat", V15_CONFIG))
    assert served(data_dir, got["pico_int8"]) == expected(
        (V15, V15), ("v15/orvane_anpr_r_v15_pico_int8_config.dat", V15_CONFIG))
    assert served(data_dir, got["pico_fp32"]) == expected(
        ("orvane_anpr_r_v14_pico_fp32.dat", V15),
        ("orvane_anpr_r_v14_pico_fp32_config.dat", V15_CONFIG))
    # a name neither there nor in the table is not published
    assert got["small_320p_fp16"] == "Download failed (dadmv14)"
    assert not (data_dir / "orvane_anpr_d_v14_small_320p_fp16.dat").exists()


def test_a_set_address_reads_no_table(installed, data_dir):
    """ORVANE_ANPR_MODEL_URL names a model server as it is, even the same folder."""
    got = run(installed, ORVANE_ANPR_MODEL_URL=(installed / "models").as_uri() + "/")
    assert served(data_dir, got["pico_320p_fp16"]) == expected((DET, DET))
    for name in ("micro_320p_fp16", "micro_int8", "pico_int8"):
        assert isinstance(got[name], str) and got[name].startswith("Download failed"), name
    assert got["pico_fp32"] == "Download failed (daomv14)"
