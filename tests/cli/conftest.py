"""Fixtures of the command-line tests: the module, fake models, images."""
import importlib
import sys
from types import SimpleNamespace

import pytest

from .cli_helpers import make_image

ROOT_NAMES = ("orvane_anpr_from_image_file", "ov_anpr_detector_v14", "ov_anpr_detector_v16",
              "ov_anpr_ocr_v14", "ov_anpr_ocr_v15", "ov_anpr_ocr_v16")


@pytest.fixture(scope="session")
def cli():
    """The command-line module. When the pipeline or model modules are not
    built, stand-ins on the package root let it load (tests replace the bound
    names anyway)."""
    import orvane_anpr
    try:
        return importlib.import_module("orvane_anpr.orvane_anpr_cli")
    except ImportError:
        pass
    added = []
    for name in ROOT_NAMES:
        try:
            getattr(orvane_anpr, name)
        except AttributeError:
            setattr(orvane_anpr, name, _missing(name))
            added.append(name)
    try:
        return importlib.import_module("orvane_anpr.orvane_anpr_cli")
    finally:
        for name in added:
            delattr(orvane_anpr, name)


def _missing(name):
    def stand_in(*args, **kwargs):
        raise RuntimeError(f"{name} is not built")
    return stand_in


class FakeModels:
    """Factories and a pipeline entry point that record their calls.

    `plates` maps an image file name to the pipeline's `results` for it
    (a missing name gives no plates); `fail` maps a file name to an error."""

    def __init__(self):
        self.calls = []
        self.plates = {}
        self.fail = {}

    def factory(self, name):
        def build(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return SimpleNamespace(kind=name, args=args, kwargs=kwargs)
        return build

    def pipeline(self, detector, ocr, image_path):
        self.calls.append(("pipeline", (detector.kind, ocr.kind, image_path), {}))
        name = image_path.replace("\\", "/").rsplit("/", 1)[-1]
        if name in self.fail:
            raise self.fail[name]
        return {"results": self.plates.get(name, []), "ltrb_proc_sec": 0.01,
                "ocr_proc_sec": 0.01}

    def built(self, kind):
        return [c for c in self.calls if c[0] == kind]


@pytest.fixture
def models(cli, monkeypatch):
    fake = FakeModels()
    for name in ROOT_NAMES[1:]:
        monkeypatch.setattr(cli, name, fake.factory(name))
    monkeypatch.setattr(cli, "orvane_anpr_from_image_file", fake.pipeline)
    return fake


@pytest.fixture
def argv(monkeypatch):
    """Set sys.argv for main: argv("read", "car.jpg")."""
    def set_args(*args):
        monkeypatch.setattr(sys, "argv", ["ov-anpr", *args])
    return set_args


@pytest.fixture
def image(tmp_path):
    return lambda name, **kw: make_image(tmp_path / name, **kw)
