"""Cloud vehicle-attribute client: JPEG fitting and one exchange, side by side
with a plain NumPy/Pillow/urllib path doing the same steps.

    .venv/bin/python benchmarks/bench_mmc.py [--rounds N]

Prints milliseconds per call (median; the two paths take turns), Python-heap
peaks (tracemalloc), the ratio plain / native and failed calls; checks that
both paths give the same bytes and the same answers.
"""
import argparse
import io
import json
import math
import os
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np
from PIL import Image

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.support.mmc_service import MmcService, answer_for, ok  # noqa: E402
from benchkit import heap_peak_bytes, interleaved  # noqa: E402

BUDGET, START, LOW, SIDE = 204800, 70, 35, 640


# --- the plain path -----------------------------------------------------------


def plain_encode(img, q):
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=q)
    return buf.getvalue()


def plain_fit(frame):
    img = Image.fromarray(frame[..., ::-1]).convert("RGB")
    w, h = img.size
    if max(w, h) > SIDE:
        s = SIDE / max(w, h)
        img = img.resize((int(w * s), int(h * s)), Image.Resampling.LANCZOS)
    out = plain_encode(img, START)
    if len(out) <= BUDGET:
        return out
    best, lo, hi = plain_encode(img, LOW), LOW, START
    while lo <= hi:
        mid = (lo + hi) // 2
        b = plain_encode(img, mid)
        if len(b) <= BUDGET:
            best, lo = b, mid + 1
        else:
            hi = mid - 1
    if len(best) <= BUDGET:
        return best
    f = math.sqrt(BUDGET / max(len(best), 1)) * 0.9
    w, h = img.size
    img = img.resize((max(1, int(w * f)), max(1, int(h * f))), Image.Resampling.LANCZOS)
    out = plain_encode(img, START)
    return out if len(out) <= BUDGET else plain_encode(img, LOW)


def plain_post(url, user, sig, jpeg, plates, timeout):
    b = f"----B{int(time.time() * 1000)}"
    head = (
        f"--{b}\r\nContent-Disposition: form-data; name=\"user\"\r\nContent-Type: application/json\r\n\r\n"
        f"{json.dumps({'user_id': user, 'signature': sig})}\r\n"
        f"--{b}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"\r\n"
        f"Content-Type: image/jpeg\r\n\r\n"
    ).encode()
    tail = (
        f"\r\n--{b}\r\nContent-Disposition: form-data; name=\"anpr_results\"\r\n"
        f"Content-Type: application/json\r\n\r\n{json.dumps({'results': plates})}\r\n--{b}--\r\n"
    ).encode()
    req = urllib.request.Request(url, data=head + jpeg + tail, method="POST")
    req.add_header("Content-Type", f"multipart/form-data; boundary={b}")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read().decode("utf-8"))


# --- measuring ----------------------------------------------------------------


FAILED = [0]


def timed_pair(native, plain, rounds):
    """Median milliseconds of the two, called in turns after a warm-up call."""
    t = interleaved({"native": native, "plain": plain}, rounds)
    FAILED[0] += t["native"].failures + t["plain"].failures
    return t["native"].median * 1000, t["plain"].median * 1000


def heap_peak(fn):
    return heap_peak_bytes(fn) / 2**20


def row(name, native_ms, plain_ms, native_mb=None, plain_mb=None):
    line = f"{name:<34} native {native_ms:8.2f} ms   plain {plain_ms:8.2f} ms   ratio {plain_ms / native_ms:5.2f}x"
    if native_mb is not None:
        line += f"   heap peak native {native_mb:6.1f} MiB / plain {plain_mb:6.1f} MiB"
    print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    from orvane_anpr.orvane_anpr_mmc import ov_anpr_mmc

    rng = np.random.default_rng(0)
    smooth = np.zeros((1080, 1920, 3), np.uint8)
    smooth[..., 0] = np.linspace(0, 255, 1920, dtype=np.uint8)[None, :]
    smooth[..., 1] = np.linspace(0, 255, 1080, dtype=np.uint8)[:, None]
    smooth[200:400, 300:900] = (30, 60, 220)
    noisy = rng.integers(0, 255, (640, 640, 3), dtype=np.uint8)  # over budget at 70
    view = np.zeros((1080, 3840, 3), np.uint8)[:, ::2]  # a strided BGR view

    with MmcService() as svc:
        os.environ["ORVANE_MMC_ENDPOINT"] = svc.endpoint
        client = ov_anpr_mmc("bench-user", "bench-signature")
        plates = [{"ocr": "AB123CD", "ltrb": [0.1, 0.2, 0.3, 0.4]}] * 3
        svc.anpr = [ok(answer_for(plates))]

        print(f"JPEG fitting of BGR frames, median of {args.rounds}")
        for name, frame in [("1920x1080 smooth (one encoding)", smooth),
                            ("640x640 noise (quality search)", noisy),
                            ("1920x1080 strided view", view)]:
            if client._to_jpeg_bytes(frame) != plain_fit(frame):
                sys.exit(f"{name}: the JPEG bytes differ")
            n, p = timed_pair(lambda: client._to_jpeg_bytes(frame), lambda: plain_fit(frame),
                              args.rounds)
            row(name, n, p, heap_peak(lambda: client._to_jpeg_bytes(frame)),
                heap_peak(lambda: plain_fit(frame)))

        print(f"\nOne exchange against the local stand-in (in-process Python server), median of {args.rounds}")
        jpeg = client._to_jpeg_bytes(smooth)
        answer = plain_post(svc.endpoint, "bench-user", "bench-signature", jpeg, plates, 10)
        if not answer["results"] or \
                client._post_mmc_anpr(jpeg, plates, 10)["results"] != answer["results"]:
            sys.exit("post: the answers differ")
        n, p = timed_pair(
            lambda: client._post_mmc_anpr(jpeg, plates, 10),
            lambda: plain_post(svc.endpoint, "bench-user", "bench-signature", jpeg, plates, 10),
            args.rounds)
        row("post (fitted bytes)", n, p)
        n, p = timed_pair(lambda: client.enrich(smooth, plates),
                          lambda: plain_post(svc.endpoint, "u", "s", plain_fit(smooth), plates, 10),
                          args.rounds)
        row("enrich (fit + post)", n, p)
        n, p = timed_pair(lambda: client.status(), lambda: json.loads(urllib.request.urlopen(
            svc.base + "/v1/mmc/usage?user_id=bench-user&signature=bench-signature", timeout=10).read()),
            args.rounds)
        row("status", n, p)
        print(f"\nfailed calls: {FAILED[0]}")


if __name__ == "__main__":
    main()
