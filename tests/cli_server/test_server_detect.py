"""server detect against a scripted stand-in: expansion of the arguments,
one multipart request per image, and every printed line."""
import functools
import os
import subprocess

import pytest

from tests.support.scripted_http import closed_port, ok

NO_PLATES = ok({"success": True, "results": [], "processing_sec": 0.051})


@pytest.fixture
def shots(tmp_path, monkeypatch):
    """make("a.jpg", b"...") in the working directory (a fresh temporary one)."""
    monkeypatch.chdir(tmp_path)

    def make(name, data=b"\xff\xd8 picture"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path
    return make


def image_part(req):
    """(disposition line, content type line, content) of the image part, and the fields."""
    parts = req.multipart()
    (head, content), fields = parts[0], parts[1:]
    return head, content, [(h, c) for h, c in fields]


@pytest.mark.parametrize("plates, lines", [
    ([{"plate_text": "12AB3456", "confidence": 93.4}], ["    12AB3456 (93%)"]),
    ([{"plate_text": "X1", "confidence": 92.5, "mmc_make": "Kia", "mmc_color": "red"},
      {"plate_text": "X2", "confidence": 91, "mmc_make": "Kia", "mmc_model": "Rio",
       "mmc_color": "white"},
      {"plate_text": "X3", "confidence": 90, "mmc_color": "red"},
      {"confidence": 50.5, "mmc_make": "VW", "mmc_color": "", "mmc_model": None}],
     ["    X1 (92%)  red Kia", "    X2 (91%)  white Kia Rio", "    X3 (90%)", "    ? (50%)  VW"]),
    ([{"plate_text": "Z", "confidence": 0.5}], ["    Z (0%)"]),
])
def test_plates(run, scripted, at, shots, plates, lines):
    shots("car.jpg")
    scripted.script("POST", "/api/anpr", ok({"success": True, "results": plates,
                                             "processing_sec": 0.125}))
    out = run("server", "detect", "car.jpg", *at)
    assert (out.status, out.lines) == (0, [f"  car.jpg: {len(plates)} plate(s)  [0.12s]"] + lines)


@pytest.mark.parametrize("answer, line, status", [
    ({}, "  car.jpg: (no plates)  [0.00s]", 0),
    ({"results": [], "processing_sec": 1.005}, "  car.jpg: (no plates)  [1.00s]", 0),
    ({"results": None, "processing_sec": 2}, "  car.jpg: (no plates)  [2.00s]", 0),
    # a recognition that failed on the server says so
    ({"success": False, "error": "Image decode failed", "results": [], "processing_sec": 0},
     "  car.jpg: Error - Image decode failed", 1),
    ({"success": False, "results": []}, "  car.jpg: Error - recognition failed", 1),
    ({"results": [{"plate_text": "A", "confidence": "high"}], "processing_sec": 0.2},
     "  car.jpg: Error - Unknown format code 'f' for object of type 'str'", 1),
    ({"results": ["A"], "processing_sec": 0.2},
     "  car.jpg: Error - a plate in the server's answer is not a JSON object", 1),
])
def test_answer_shapes(run, scripted, at, shots, answer, line, status):
    shots("car.jpg")
    scripted.script("POST", "/api/anpr", ok(answer))
    out = run("server", "detect", "car.jpg", *at)
    # a count line printed before a bad plate stays
    assert out.lines[-1] == line and out.status == status


def test_request(run, scripted, at, shots):
    shots("photo.png", b"\x89PNG data")
    scripted.script("POST", "/api/anpr/mmc", NO_PLATES)
    run("server", "detect", "photo.png", "--mmc", "--region", "korea", *at)
    [req] = scripted.requests
    assert (req.method, req.path) == ("POST", "/api/anpr/mmc")
    head, content, fields = image_part(req)
    assert head == ['Content-Disposition: form-data; name="image"; filename="photo.png"',
                    "Content-Type: image/jpeg"]
    assert content == b"\x89PNG data"
    assert fields == [(['Content-Disposition: form-data; name="region"'], b"korea")]


@pytest.mark.parametrize("region", [None, ""])
def test_no_region_field_without_a_region(run, scripted, at, shots, region):
    shots("car.jpg")
    scripted.script("POST", "/api/anpr", NO_PLATES)
    extra = [] if region is None else ["--region", region]
    run("server", "detect", "car.jpg", *extra, *at)
    _, _, fields = image_part(scripted.requests[0])
    assert fields == []


def test_expansion_suffixes_and_total(run, scripted, at, shots):
    for name in ("shots/b.jpg", "shots/a.jpg", "shots/.hidden.jpg", "shots/c.JPEG",
                 "notes.txt", ".jpg", "CAR.JPG", "a.tar.png", "shots/sub/d.jpg"):
        shots(name)
    scripted.script("POST", "/api/anpr", NO_PLATES)
    # a pattern's matches are sent in name order, whatever the folder's own order
    listed = sorted(n for n in os.listdir("shots") if n.endswith(".jpg") and not n.startswith("."))
    out = run("server", "detect", "notes.txt", "shots/*.jpg", "missing.jpg", ".jpg", "CAR.JPG",
              "CAR.JPG", "a.tar.png", "shots/[c]*", "s?ots/sub/*", *at)
    assert out.lines == (
        ["Warning: missing.jpg not found, skipping", "Skipping notes.txt: unsupported format"]
        + [f"  {n}: (no plates)  [0.05s]" for n in listed]
        + ["Skipping .jpg: unsupported format"]
        + ["  CAR.JPG: (no plates)  [0.05s]"] * 2
        + ["  a.tar.png: (no plates)  [0.05s]", "  c.JPEG: (no plates)  [0.05s]",
           "  d.jpg: (no plates)  [0.05s]", "", "Total: 9 images processed"])
    sent = [image_part(r)[0][0].split('filename="')[1][:-1] for r in scripted.requests]
    assert sent == listed + ["CAR.JPG", "CAR.JPG", "a.tar.png", "c.JPEG", "d.jpg"]


def test_pattern_matches_in_name_order(run, scripted, at, shots):
    names = ["img_53.jpg", "img_74.jpg", "img_06.jpg", "img_10.jpg", "img_02.jpg"]
    for name in names:
        shots(f"shots/{name}")
    scripted.script("POST", "/api/anpr", NO_PLATES)
    out = run("server", "detect", "shots/*.jpg", *at)
    assert out.lines[:-2] == [f"  {n}: (no plates)  [0.05s]" for n in sorted(names)]


def test_folders_and_pipes_are_skipped(run, scripted, at, shots):
    shots("samples/car.jpg")
    shots("b.jpg")
    os.mkfifo("pipe.jpg")
    scripted.script("POST", "/api/anpr", NO_PLATES)
    # a reader of the pipe would wait for a writer forever: this one ends its wait
    writer = subprocess.Popen(["sh", "-c", ": > pipe.jpg"])
    try:
        out = run("server", "detect", "samples/", "samples", "pipe.jpg", "b.jpg", *at)
    finally:
        writer.kill()
        writer.wait()
    assert out.status == 0
    assert out.lines == ["Skipping samples/: a folder (send its images: samples/*.jpg)",
                         "Skipping samples: a folder (send its images: samples/*.jpg)",
                         "Skipping pipe.jpg: not a regular file",
                         "  b.jpg: (no plates)  [0.05s]", "", "Total: 4 images processed"]
    assert len(scripted.requests) == 1


def test_a_name_holding_wildcards_is_taken_literally(run, scripted, at, shots):
    shots("shot[1].jpg")
    scripted.script("POST", "/api/anpr", NO_PLATES)
    assert run("server", "detect", "shot[1].jpg", *at).lines == [
        "  shot[1].jpg: (no plates)  [0.05s]"]


def test_nothing_to_send(run, scripted, at, shots):
    out = run("server", "detect", "missing.jpg", "none-*.jpg", *at)
    assert out.status == 1
    assert out.lines == ["Warning: missing.jpg not found, skipping",
                         "Warning: none-*.jpg not found, skipping", "No images provided.",
                         "Usage: ov-anpr server detect <image> [image2 ...] [--region korea] [--mmc]"]
    assert scripted.requests == []


def test_failures_end_only_their_image(run, scripted, at, shots, cli, monkeypatch):
    shots("a.jpg")
    shots("dir.jpg/inner")
    shots("b.jpg")
    shots("c.jpg")
    # 503 while the models load, then a slow answer, then a good one
    scripted.script("POST", "/api/anpr",
                    {"status": 503, "json": {"detail": "Models not loaded"}},
                    {"stall": 2.0, "json": {"results": []}},
                    ok({"results": [{"plate_text": "P1", "confidence": 88}], "processing_sec": 0.3}))
    monkeypatch.setattr(cli, "_server_api", functools.partial(cli._server_api, timeout=0.5))
    out = run("server", "detect", "a.jpg", "dir.jpg", "b.jpg", "c.jpg", *at)
    assert out.status == 1  # three of the four were not recognised
    assert out.lines[0] == "  a.jpg: Error - HTTP 503 Service Unavailable"
    assert out.lines[1] == "Skipping dir.jpg: a folder (send its images: dir.jpg/*.jpg)"
    assert out.lines[2].startswith("  b.jpg: Error - ") and "timed out" in out.lines[2]
    assert "not reachable" not in out.lines[2]
    assert out.lines[3:] == ["  c.jpg: 1 plate(s)  [0.30s]", "    P1 (88%)", "",
                             "Total: 4 images processed"]


def test_no_server(run, shots):
    shots("car.jpg")
    out = run("server", "detect", "car.jpg", "--port", str(closed_port()))
    assert out.status == 1
    [line] = out.lines
    assert line.startswith("  car.jpg: Error - server not reachable (") and line.endswith(")")
    assert "urlopen" not in line  # the reason itself, not the error's whole text


def test_keyboard_interrupt_reaches_main(run, shots, cli, monkeypatch):
    shots("car.jpg")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    monkeypatch.setattr(cli, "_server_api", interrupted)
    out = run("server", "detect", "car.jpg")
    assert (out.status, out.lines) == (1, ["", "Operation cancelled."])


@pytest.mark.parametrize("region", ["xx", "atlantis"])
def test_unknown_region_is_refused_before_sending(run, scripted, at, shots, region):
    shots("car.jpg")
    scripted.script("POST", "/api/anpr", NO_PLATES)
    out = run("server", "detect", "car.jpg", "--region", region, *at)
    assert out.status == 1
    assert out.lines == [
        f"Error: Unsupported region: '{region}'. Use eup, na, kr, cn, jp, univ, a 2-letter country "
        "code (de, us, au) or a country name (germany, korea)",
        "  ov-anpr model-info lists the regions."]
    assert scripted.requests == []
