"""Stand-ins and small helpers of the server-core tests."""
import threading

import orvane_anpr
from tests.support.samples import SAMPLES


def sample_bytes(name):
    return (SAMPLES / name).read_bytes()


class FakePipeline:
    """Stands in for orvane_anpr_from_cv2: answers a fixed PipelineResult and
    remembers what it was called with."""

    def __init__(self, answer=None):
        self.answer = answer if answer is not None else {"results": []}
        self.calls = []

    def __call__(self, detector, ocr, image, client):
        self.calls.append((detector, ocr, image, client))
        if callable(self.answer):
            return self.answer(detector, ocr, image, client)
        out = {k: (list(v) if isinstance(v, list) else v) for k, v in self.answer.items()}
        out["results"] = [dict(r) for r in self.answer.get("results", [])]
        return out


class FakeReader:
    """A reader with a region in force and set_region, no views."""

    def __init__(self, region="univ"):
        self.current_region = region
        self.switches = []

    ALIASES = {"kr": "korea", "jp": "japan"}

    def set_region(self, region):
        self.switches.append(region)
        token = region.lower().strip()
        self.current_region = self.ALIASES.get(token, token)

    def predict(self, crop):
        return ("", 0)


class FactoryLog:
    """Fake model factories on the package root: each call is recorded; a
    factory fails while `fail` holds its name, and waits on `gate` if set."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.built = []
        self.fail = set()
        self.gate = None
        self.lock = threading.Lock()
        self.building = 0
        self.max_building = 0
        for name in ("ov_anpr_detector_v16", "ov_anpr_detector_v14", "ov_anpr_ocr_v16",
                     "ov_anpr_ocr_v15", "ov_anpr_ocr_v14"):
            monkeypatch.setattr(orvane_anpr, name, self._factory(name))

    def _factory(self, name):
        def build(*args, **kwargs):
            with self.lock:
                self.calls.append((name, args, kwargs))
                self.building += 1
                self.max_building = max(self.max_building, self.building)
            try:
                if self.gate is not None:
                    assert self.gate.wait(10), "gate never opened"
                if name in self.fail:
                    raise ValueError(f"Invalid model: {args[0]}")
                model = Built(name, args, kwargs)
                with self.lock:
                    self.built.append(model)
                return model
            finally:
                with self.lock:
                    self.building -= 1
        return build

    def names(self):
        return [c[0] for c in self.calls]


class Built:
    """What a fake factory returns: a model that says where it came from."""

    def __init__(self, factory, args, kwargs):
        self.factory, self.args, self.kwargs = factory, args, kwargs
        self.current_region = args[1] if len(args) > 1 else ""

    def detector(self, image):
        return []

    def predict(self, crop):
        return ("", 0)

    def set_region(self, region):
        self.current_region = region


def default_config(**sections):
    """The configuration tree with its defaults, sections replaced as given."""
    from orvane_anpr.orvane_anpr_server_config import load_config

    config = load_config()
    for name, value in sections.items():
        if value is None:
            config.pop(name, None)
        else:
            config[name] = value
    return config
