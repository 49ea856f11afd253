"""The published transformer readers through the model store, on the sample plates."""
import json
from pathlib import Path

import pytest
from PIL import Image

from orvane_anpr import orvane_anpr_p
from orvane_anpr.orvane_anpr_r import ov_anpr_ocr
from tests.ocr_earlier.support import beam_plain, greedy_plain

ROOT = Path(__file__).resolve().parents[2]
EXPECTED = ROOT / "samples" / "expected.json"
NAMES = ["eu", "kr", "euplus", "univ", "v11_eu", "v11_kr", "v11_euplus", "v11_univ", "v11_cn", "v11_jp",
         "v13_univ", "v13_euplus", "v13_eu", "v13_kr", "v13_cn", "test", "test_eu", "test_kr", "test_euplus",
         "test_univ", "test_cn", "test_jp"]
KINDS = ["configure", "decoder_model", "encoder_model", "preprocessor_config"]
# the regions of the samples each family reads (None: every one; the Chinese reader's
# vocabulary holds A-Z and the digits, so it reads the Latin samples)
FAMILIES = {"v13_univ": None, "v13_eu": {"euplus", "na"}, "kr": {"korea"}, "v11_cn": {"na"},
            "v11_jp": {"japan"}}

pytestmark = pytest.mark.skipif(not (ROOT / "models" / "orvane_anpr_r_univ_configure.dat").exists(),
                                reason="the project's transformer readers are not there")


@pytest.fixture(scope="module")
def plates():
    """(RGB crop as the pipeline cuts a box, text, region) for every sample plate."""
    out = []
    for name, items in json.loads(EXPECTED.read_text(encoding="utf-8")).items():
        image = Image.open(EXPECTED.parent / name).convert("RGB")
        for p in items:
            out.append((image.crop(tuple(int(v) for v in p["box"])), p["text"], p["region"]))
    return out


def test_the_store_serves_every_name():
    assert len(NAMES) == 22
    for name in NAMES:
        paths = orvane_anpr_p.download_anpr_ocr_model(name)
        assert [Path(p).name for p in paths] == [f"orvane_anpr_r_{name}_{k}.dat" for k in KINDS]
        assert all(Path(p).stat().st_size > 0 for p in paths)


@pytest.mark.parametrize("name, regions", FAMILIES.items())
def test_readers_read_their_plates_as_the_numpy_loops_do(plates, name, regions):
    ocr = ov_anpr_ocr(name)
    mine = [(crop, text) for crop, text, region in plates if regions is None or region in regions]
    assert mine
    right = 0
    for crop, text in mine:
        reading = ocr.predict(crop)
        assert reading == greedy_plain(ocr.inference, crop)
        assert ocr.inference.predict_beam(crop) == beam_plain(ocr.inference, crop)
        right += reading[0] == text
    # the samples are made so that the published reader of the same features reads every plate
    assert right >= len(mine) - 1, right
