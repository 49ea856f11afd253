"""With no setting, the store serves the project's own model set from models/."""
import re
from pathlib import Path

import pytest

import orvane_anpr

FAMILIES = [
    (r"orvane_anpr_d_v14_(.+)\.dat", "download_anpr_detector_v14_model"),
    (r"v16/orvane_anpr_d_v16_(.+)\.dat", "download_anpr_detector_v16_model"),
]


def model_set():
    pkg = Path(orvane_anpr.__file__).resolve().parent
    for folder in (pkg / "models", pkg.parent / "models"):
        if folder.is_dir():
            return folder
    return None


def test_default_address_finds_a_model_of_the_set(store, data_dir):
    folder = model_set()
    if folder is None:
        pytest.skip("no models/ folder")
    for pattern, entry in FAMILIES:
        for path in sorted(folder.rglob("*.dat")):
            remote = path.relative_to(folder).as_posix()
            m = re.fullmatch(pattern, remote)
            if m and path.is_file():
                break
        else:
            continue
        local = getattr(store, entry)(m.group(1))
        assert local == str(data_dir / remote)
        assert Path(local).read_bytes() == path.read_bytes()
        return
    pytest.skip("models/ holds no detector file yet")


@pytest.mark.parametrize("entry, name", [
    ("download_anpr_detector_v14_model", "pico_640p_fp16"),
    ("download_anpr_detector_v16_model", "320p_fp32"),
    ("download_anpr_ocr_v14_model", "pico_fp32"),
    ("download_anpr_ocr_v15_model", "pico_int8"),
    ("download_anpr_ocr_v16_model", "fp32"),
])
def test_the_model_set_passes_the_checks_of_a_download(store, data_dir, entry, name):
    """Every kind of file the project publishes is taken as a whole, usable file."""
    folder = model_set()
    if folder is None:
        pytest.skip("no models/ folder")
    result = getattr(store, entry)(name)
    for local in result if isinstance(result, list) else [result]:
        remote = Path(local).relative_to(data_dir)
        assert Path(local).read_bytes() == (folder / remote).read_bytes()
