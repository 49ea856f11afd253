"""Real readings of the sample plates with the project's own reader models."""
import importlib
import json
import os
from pathlib import Path

import numpy as np
import onnxruntime
import pytest
from PIL import Image

from tests.read.support import GENERATIONS, factory, ref_decode, ref_preprocess

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "models"
EXPECTED = ROOT / "samples" / "expected.json"
FOLDER = {"v16": "v16/", "v15": "v15/", "v14": ""}

pytestmark = pytest.mark.skipif(not EXPECTED.exists() or not MODELS.is_dir(),
                                reason="the project's model set or samples are not there")

# Regions of the command line's --region option.
CLI_REGIONS = ["eup", "na", "kr", "cn", "jp", "univ"]


def _files(gen, name):
    base = MODELS / f"{FOLDER[gen]}orvane_anpr_r_{gen}_{name}"
    return Path(str(base) + ".dat"), Path(str(base) + "_config.dat")


def _models():
    """(generation, model name) of every distinct reader file (sizes may share one)."""
    found, seen = [], set()
    if not MODELS.is_dir():
        return found
    for gen in ("v16", "v15", "v14"):
        for path in sorted(MODELS.glob(f"{FOLDER[gen]}orvane_anpr_r_{gen}_*_config.dat")):
            name = path.name[len(f"orvane_anpr_r_{gen}_"):-len("_config.dat")]
            model, config = _files(gen, name)
            key = (gen, os.path.realpath(model), os.path.realpath(config))
            if model.exists() and key not in seen:
                seen.add(key)
                found.append((gen, name))
    return found


MODEL_SET = _models()


@pytest.fixture
def local_store(monkeypatch):
    """The store hands out the files of models/ directly."""
    store = importlib.import_module("orvane_anpr.orvane_anpr_p")
    for gen in FOLDER:
        def download(model_name, gen=gen):
            return [str(p) for p in _files(gen, model_name)]
        monkeypatch.setattr(store, GENERATIONS[gen]["store"], download)


@pytest.fixture(scope="module")
def plates():
    """(BGR crop cut as the pipeline cuts a box, text, region) for every sample plate."""
    out = []
    for name, items in json.loads(EXPECTED.read_text(encoding="utf-8")).items():
        bgr = np.asarray(Image.open(EXPECTED.parent / name).convert("RGB"))[:, :, ::-1].copy()
        for p in items:
            x1, y1, x2, y2 = (int(v) for v in p["box"])
            out.append((bgr[y1:y2, x1:x2], p["text"], p["region"]))
    return out


@pytest.mark.parametrize("gen, name", MODEL_SET)
def test_readings_equal_the_plain_path(local_store, plates, gen, name):
    """The native reader gives what Pillow, NumPy and the same session give, on real crops."""
    model, config = _files(gen, name)
    cfg = json.loads(config.read_text(encoding="utf-8"))
    sess = onnxruntime.InferenceSession(str(model), providers=["CPUExecutionProvider"])
    h, w = cfg["input_size"]
    mean, std = (None, None) if gen == "v16" else (cfg["mean"], cfg["std"])
    crops = [c for c, _, _ in plates]

    def run(batch):
        return sess.run(None, {sess.get_inputs()[0].name: ref_preprocess(batch, h, w, mean, std)})[0]

    together = run(crops)
    alone = [run([c])[0] for c in crops]  # int8 forms quantise per run, so a batch may differ
    reader = factory(gen)(name, "univ")
    regions = [("univ", range(len(cfg["vocab"])))]
    regions += [(key, ids) for key, ids in cfg["national_mappings"].items() if key in ("korea", "kor", "china")]
    for region, allowed in regions:
        reader.set_region(region)
        assert reader.predict(crops) == [ref_decode(s, allowed, cfg["vocab"]) for s in together]
        assert [reader.predict(c) for c in crops] == [ref_decode(s, allowed, cfg["vocab"]) for s in alone]


@pytest.mark.parametrize("gen, name", MODEL_SET)
@pytest.mark.parametrize("cli_region", CLI_REGIONS)
def test_command_line_regions(local_store, plates, gen, name, cli_region):
    """Each region of the command line, as the command line hands it on, builds a reader
    that reads the plates of its region."""
    zones = pytest.importorskip("orvane_anpr.zone_synonyms")
    reader = factory(gen)(name, zones.to_internal_region(cli_region))
    code = reader.current_region
    assert code in reader.available_regions
    mine = [(c, t) for c, t, r in plates if code == "univ" or _code(gen, r) == code]
    readings = reader.predict([c for c, _ in mine])
    right = sum(got[0] == text for (_, text), got in zip(mine, readings))
    # the samples are made so that the default reader (v16 fp32) reads every plate
    need = len(mine) if (gen, name) == ("v16", "fp32") else (len(mine) + 1) // 2
    assert right >= need, [(t, g) for (_, t), g in zip(mine, readings)]


def _code(gen, region):
    table = importlib.import_module("orvane_anpr." + GENERATIONS[gen]["module"]).REGION_MAPPING
    token = region.lower().strip().replace("_", "").replace(" ", "").replace("-", "")
    return table.get(token, token)
