"""The read command: speed and memory beside a plain Pillow/NumPy road.

1. Drawing: `draw_results` (the package: C++ around Pillow's drawing) beside the
   same steps written with Pillow and NumPy, on a 1920x1080 image with four
   plates: time per call and peak traced memory; the pixels must be equal.
2. Reading a folder: `cmd_read` as shipped beside the script a user would write
   with the library: detector and reader built once, then the pipeline's
   file entry point and the confidence filter for every image. Both build
   their models once per run; the plates must be the same. Skipped with a
   note when the models cannot be loaded.

The sides take turns; figures are medians, failed calls are counted.

Usage: .venv/bin/python benchmarks/bench_cli_read.py [--images N] [--repeat N] [--read-repeat N]
                                                     [--dir PATH]
"""
import argparse
import contextlib
import io
import json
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
from benchkit import heap_peak_bytes, interleaved  # noqa: E402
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
    """The library road: both models built once, then every image."""
    import orvane_anpr
    from orvane_anpr.zone_synonyms import to_internal_region
    det = orvane_anpr.ov_anpr_detector_v16(args.detector_model, backend=args.backend)
    ocr = orvane_anpr.ov_anpr_ocr_v16(args.ocr_model, to_internal_region(args.region),
                                      backend=args.backend)
    found = []
    for path in paths:
        result = orvane_anpr.orvane_anpr_from_image_file(det, ocr, str(path))
        for p in result.get("results", []):
            if p["ocr_conf"] / 100 >= args.confidence:
                found.append((str(path), p["ocr"], p["ltrb"]))
    return found


# ---- measuring ------------------------------------------------------------------

def bench_draw(repeat):
    rng = np.random.default_rng(0)
    image = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    results = [{"bbox": [200 + 400 * i, 500, 420 + 400 * i, 560], "ocr_text": f"AB{i}123",
                "ocr_conf": 0.9} for i in range(4)]
    if not np.array_equal(cli.draw_results(image, results), plain_draw(image, results)):
        sys.exit("draw_results: the pixels differ from the plain road")
    t = interleaved({"package": lambda: cli.draw_results(image, results),
                     "plain": lambda: plain_draw(image, results)}, repeat)
    m_pkg = heap_peak_bytes(lambda: cli.draw_results(image, results))
    m_plain = heap_peak_bytes(lambda: plain_draw(image, results))
    t_pkg, t_plain = t["package"].median, t["plain"].median
    print(f"draw_results, 1920x1080, 4 plates (identical pixels), median of {repeat}")
    print(f"  package   {t_pkg * 1000:8.2f} ms   peak {m_pkg / 2**20:6.1f} MiB")
    print(f"  plain     {t_plain * 1000:8.2f} ms   peak {m_plain / 2**20:6.1f} MiB")
    print(f"  ratio     {t_plain / t_pkg:8.2f}x faster, {m_plain / max(m_pkg, 1):.2f}x less memory;"
          f" failed calls {t['package'].failures + t['plain'].failures}")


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


def bench_read(count, folder, repeat):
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
        args.json = str(work / "plates.json")
        sink = io.StringIO()

        def package():
            with contextlib.redirect_stdout(sink):
                cli.cmd_read(args)

        package()
        saved = [(r["filename"], r["ocr_text"], r["bbox"])
                 for r in json.loads((work / "plates.json").read_text())]
        plain = plain_read(paths, args)
        if saved != plain:
            sys.exit(f"read: the plates differ\n  package {saved}\n  plain   {plain}")
        t = interleaved({"package": package, "plain": lambda: plain_read(paths, args)}, repeat)
        t_pkg, t_plain = t["package"].median, t["plain"].median
        m_pkg = heap_peak_bytes(package)
        m_plain = heap_peak_bytes(lambda: plain_read(paths, args))
        print(f"read, {count} images, v16 640p_fp32 / fp32, CPU, {len(plain)} plates on both "
              f"roads, median of {repeat} runs (models built once per run on both)")
        print(f"  package   {t_pkg:8.2f} s  ({t_pkg / count * 1000:7.1f} ms/image)"
              f"   peak {m_pkg / 2**20:6.1f} MiB")
        print(f"  plain     {t_plain:8.2f} s  ({t_plain / count * 1000:7.1f} ms/image)"
              f"   peak {m_plain / 2**20:6.1f} MiB")
        print(f"  ratio     {t_plain / t_pkg:8.2f}x faster;"
              f" failed runs {t['package'].failures + t['plain'].failures}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--read-repeat", type=int, default=5)
    ap.add_argument("--dir", default=str(ROOT / "samples") if (ROOT / "samples").is_dir() else None)
    opts = ap.parse_args()
    os.environ.setdefault("ORVANE_ANPR_SKIP_UPDATE", "1")
    bench_draw(opts.repeat)
    print()
    bench_read(opts.images, opts.dir, opts.read_repeat)


if __name__ == "__main__":
    main()
