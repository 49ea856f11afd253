"""Stand-ins for the detector, reader and vehicle-attribute roles of the pipeline."""
import numpy as np


class FakeDetector:
    """Offers `detector`, returning fixed records; remembers the images it saw."""

    def __init__(self, records=(), error=None):
        self.records = list(records)
        self.error = error
        self.images = []

    def detector(self, image):
        self.images.append(image)
        if self.error is not None:
            raise self.error
        return [dict(r) for r in self.records]


class FakeOcrV14:
    """Batch reader: `predict` takes a list of arrays and returns one reading per array."""

    def __init__(self, read=None, extra=0, missing=0):
        self.calls = []
        self.read = read or (lambda crop: (f"W{crop.shape[1]}H{crop.shape[0]}", 91))
        self.extra = extra
        self.missing = missing

    def predict(self, crops):
        self.calls.append(crops)
        readings = [self.read(c) for c in crops]
        readings += [("EXTRA", 1)] * self.extra
        return readings[: len(readings) - self.missing]


class FakeOcrV16:
    """Single-image reader: `predict` takes one PIL image and returns one reading."""

    def __init__(self, read=None, error=None):
        self.calls = []
        self.read = read or (lambda pic: (f"W{pic.size[0]}H{pic.size[1]}", 88))
        self.error = error

    def predict(self, picture):
        self.calls.append(picture)
        if self.error is not None:
            raise self.error
        return self.read(picture)


class FakeClient:
    """Offers `enrich`; answers with a fixed dictionary or raises."""

    def __init__(self, answer=None, error=None):
        self.answer = {"results": []} if answer is None else answer
        self.error = error
        self.calls = []

    def enrich(self, image, plates):
        self.calls.append((image, plates))
        if self.error is not None:
            raise self.error
        return self.answer


def det(box, score=0.9, key="bbox"):
    return {key: list(box), "score": score, "class": "license_plate"}


def gradient_image(height=40, width=60, channels=3):
    """An image whose every pixel differs, so crops can be told apart."""
    ys, xs = np.mgrid[0:height, 0:width]
    planes = [(ys * 3 + xs * 5 + c * 7) % 256 for c in range(channels)]
    return np.stack(planes, axis=-1).astype(np.uint8)
