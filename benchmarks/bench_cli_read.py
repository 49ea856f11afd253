"""The read command: speed and memory beside a plain Pillow/NumPy road.

1. Drawing: `draw_results` (the package: C++ around Pillow's drawing) beside the
   same steps written with Pillow and NumPy, on a 1920x1080 image with four
   plates: time per call and peak traced memory.
2. Reading a folder: `cmd_read` as shipped (detector and reader built once per
   run) beside the plain road that builds both for every image and calls the
   pipeline entry point, on the same images with the project's models. Skipped
   with a note when the models cannot be loaded.

Usage: .venv/bin/python benchmarks/bench_cli_read.py [--images N] [--repeat N] [--dir PATH]
"""
import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import numpy as np
from PIL import Image, ImageFont

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from orvane_anpr import orvane_anpr_cli as cli  # noqa: E402
from benchkit import heap_peak_bytes, median_seconds  # noqa: E402
from tests.cli.cli_helpers import draw_reference  # noqa: E402


# ---- plain road -----------------------------------------------------------------

def plain_font(size=16):
    for path in ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                 "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"):
        try:
            return ImageFont.truetype(path, size)
        except OSError:
            pass
    return ImageFont.load_default()


def plain_draw(image, results):
    return draw_reference(image, results, plain_font(16))


def plain_read(paths, args):
    """The per-image road: both models built for every image."""
    import orvane_anpr
    from orvane_anpr.zone_synonyms import to_internal_region
    found = 0
    for path in paths:
        region = to_internal_region(args.region)
        det = orvane_anpr.ov_anpr_detector_v16(args.detector_model, backend=args.backend)
        ocr = orvane_anpr.ov_anpr_ocr_v16(args.ocr_model, region, backend=args.backend)
        result = orvane_anpr.orvane_anpr_from_image_file(det, ocr, str(path))
        found += sum(1 for p in result.get("results", []) if p.get("ocr_conf", 0) / 100 >= 0.5)
    return found


# ---- measuring ------------------------------------------------------------------

def bench_draw(repeat):
    rng = np.random.default_rng(0)
    image = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    results = [{"bbox": [200 + 400 * i, 500, 420 + 400 * i, 560], "ocr_text": f"AB{i}123",
                "ocr_conf": 0.9} for i in range(4)]
    assert np.array_equal(cli.draw_results(image, results), plain_draw(image, results))
    t_pkg = median_seconds(lambda: cli.draw_results(image, results), repeat)
    t_plain = median_seconds(lambda: plain_draw(image, results), repeat)
    m_pkg = heap_peak_bytes(lambda: cli.draw_results(image, results))
    m_plain = heap_peak_bytes(lambda: plain_draw(image, results))
    print("draw_results, 1920x1080, 4 plates (identical pixels)")
    print(f"  package   {t_pkg * 1000:8.2f} ms   peak {m_pkg / 2**20:6.1f} MiB")
    print(f"  plain     {t_plain * 1000:8.2f} ms   peak {m_plain / 2**20:6.1f} MiB")
    print(f"  ratio     {t_plain / t_pkg:8.2f}x faster, {m_plain / max(m_pkg, 1):.2f}x less memory")


def sample_images(folder, count, work):
    if folder:
        found = sorted(p for p in Path(folder).iterdir()
                       if p.suffix.lower() in cli.ALLOWED_IMAGE_EXTENSIONS)
        if found:
            return [shutil.copy(found[i % len(found)], work / f"img{i:03d}{found[i % len(found)].suffix}")
                    for i in range(count)]
    try:
        sys.path.insert(0, str(ROOT / "tools" / "modelkit"))
        from synth import make_scene
        out = []
        for i in range(count):
            scene = make_scene(seed=1000 + i, split="heldout")
            img = scene.image if hasattr(scene, "image") else scene[0]
            path = work / f"img{i:03d}.jpg"
            img.convert("RGB").save(path, quality=92)
            out.append(path)
        return out
    except Exception as exc:  # noqa: BLE001 - any failure means no scenes
        print(f"  (no synthetic scenes: {exc}; using flat images)")
        out = []
        for i in range(count):
            path = work / f"img{i:03d}.jpg"
            Image.new("RGB", (1280, 720), (90, 90, 90)).save(path)
            out.append(path)
        return out


def bench_read(count, folder):
    args = SimpleNamespace(command="read", detector_model="640p_fp32", ocr_model="fp32",
                           region="univ", detector_version="v16", ocr_version="v16",
                           backend="cpu", confidence=0.5, output=None, json=None)
    import orvane_anpr
    try:
        orvane_anpr.ov_anpr_detector_v16("640p_fp32", backend="cpu")
        orvane_anpr.ov_anpr_ocr_v16("fp32", "univ", backend="cpu")
    except Exception as exc:  # noqa: BLE001
        print(f"read: skipped, the models cannot be loaded ({exc})")
        return
    work = Path(tempfile.mkdtemp(prefix="bench_cli_read_"))
    try:
        paths = sample_images(folder, count, work)
        args.input = [str(p) for p in paths]
        sink = io.StringIO()

        def package():
            with contextlib.redirect_stdout(sink):
                cli.cmd_read(args)

        t_pkg = median_seconds(package, 1)
        t_plain = median_seconds(lambda: plain_read(paths, args), 1)
        m_pkg = heap_peak_bytes(package)
        m_plain = heap_peak_bytes(lambda: plain_read(paths, args))
        print(f"read, {count} images, v16 640p_fp32 / fp32, CPU")
        print(f"  package   {t_pkg:8.2f} s  ({t_pkg / count * 1000:7.1f} ms/image)"
              f"   peak {m_pkg / 2**20:6.1f} MiB")
        print(f"  plain     {t_plain:8.2f} s  ({t_plain / count * 1000:7.1f} ms/image)"
              f"   peak {m_plain / 2**20:6.1f} MiB   (models built per image)")
        print(f"  ratio     {t_plain / t_pkg:8.2f}x faster")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--dir", default=str(ROOT / "samples") if (ROOT / "samples").is_dir() else None)
    opts = ap.parse_args()
    os.environ.setdefault("ORVANE_ANPR_SKIP_UPDATE", "1")
    bench_draw(opts.repeat)
    print()
    bench_read(opts.images, opts.dir)


if __name__ == "__main__":
    main()
