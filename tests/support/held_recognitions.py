"""Recognitions held back until a test releases them."""
import threading

import pytest

from orvane_anpr import orvane_anpr_server_app as app_mod


@pytest.fixture
def blocked(monkeypatch):
    """A recognition that waits until released (at most a minute), then
    answers like the real one. Gives (release event, client ips entered)."""
    release = threading.Event()
    entered = []
    real = app_mod.process_image

    def held(image_bytes, client_ip="unknown", region=None, use_mmc=0):
        entered.append(client_ip)
        release.wait(60)
        return real(image_bytes, client_ip, region, use_mmc)

    monkeypatch.setattr(app_mod, "process_image", held)
    yield release, entered
    release.set()
