"""models/MANIFEST.tsv: every published file (links aside) with its SHA-256, its size, the build
step that made it and the data its networks were trained on; models/NOTICE is written from it.

Every export records the files whose bytes it changed (`record`), so a file keeps the step that
made its bytes: a later step that writes the same bytes again does not take it over."""
from __future__ import annotations

import csv
import hashlib
import os

import realdata as real

NAME = "MANIFEST.tsv"
COLUMNS = ("file", "sha256", "bytes", "step", "sources")
# the data a network can be trained on, as the notice names them
SOURCES = {
    "drawn": "plates and scenes drawn by the kit (synth.py, Debian fonts)",
    "dashcam": "the frames of the training dashcam videos of RobertLucian/license-plate-dataset (the "
               "detectors: the frames and their plate boxes; the readers: the plates cut at the boxes, with "
               "the published readers' readings)",
    "open-images": "the Open Images training photos (the detectors: the photos and their plate boxes; the "
                   "readers: the plates cut at the boxes, with the texts of open_images_texts.tsv or the "
                   "published readers' readings)",
}
# what each build step trains its networks on (a fine-tuned network keeps its parent's sources);
# detector: the wide network's files (the small network's come from "base" only), reader: both
# readers' files, which the transformer readers' encoder takes over
STEPS = {
    "base": {"detector": ("drawn", "dashcam"), "reader": ("drawn",)},
    "round3": {"detector": ("drawn", "dashcam", "open-images"), "reader": ("drawn",)},
    "round4": {"detector": ("drawn", "dashcam", "open-images"), "reader": ("drawn", "dashcam", "open-images")},
    "round5": {"reader": ("drawn", "dashcam", "open-images")},
    "round6": {"reader": ("drawn", "dashcam", "open-images")},
    "round7": {"reader": ("drawn", "dashcam", "open-images")},
    "round8": {"reader": ("drawn", "dashcam", "open-images")},
    "usrear": {"detector": ("drawn", "dashcam", "open-images")},
    "pattern": {"reader": ("drawn", "dashcam", "open-images")},
}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def published_files(models):
    """The model files of models/ (relative paths, sorted), links and the notice and manifest
    left out."""
    out = []
    for root, _, names in os.walk(models):
        for n in names:
            p = os.path.join(root, n)
            rel = os.path.relpath(p, models)
            if not os.path.islink(p) and rel not in (NAME, "NOTICE"):
                out.append(rel)
    return sorted(out)


def kind(rel):
    """"detector", "reader", "transformer" (the transformer readers' networks) or "config" (a
    configuration file, no network) by the file's name."""
    base = os.path.basename(rel)
    if base.endswith(("_config.dat", "_configure.dat")):
        return "config"
    if base.startswith("orvane_anpr_d_"):
        return "detector"
    if base.startswith(("orvane_anpr_r_v14_", "orvane_anpr_r_v15_", "orvane_anpr_r_v16_")):
        return "reader"
    return "transformer"


def load(models):
    """{file: row} of models/MANIFEST.tsv ({} when there is none)."""
    path = os.path.join(models, NAME)
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8", newline="") as f:
        return {r["file"]: r for r in csv.DictReader(f, delimiter="\t")}


def save(models, rows):
    with open(os.path.join(models, NAME), "w", encoding="utf-8", newline="") as f:
        w = csv.DictWriter(f, COLUMNS, delimiter="\t", lineterminator="\n")
        w.writeheader()
        for k in sorted(rows):
            w.writerow({c: rows[k].get(c, "") for c in COLUMNS})


def sources_for(rel, step, rows):
    """The training data of a file made by step: the step's for its kind; a small detector network
    file (v14 pico, micro, small) keeps base's; the transformer readers add their encoder's (the
    v16 reader's) to the drawn crops their decoder trains on."""
    k = kind(rel)
    if k == "config":
        return "-"
    if k == "transformer":
        enc = rows.get("v16/orvane_anpr_r_v16_fp32.dat", {}).get("sources", "drawn")
        return ",".join(s for s in SOURCES if s in set(enc.split(",")) | {"drawn"})
    plan = STEPS.get(step, {})
    if k == "detector" and "_v14_pico_" in rel or k not in plan:
        plan = STEPS["base"]
    return ",".join(plan[k])


def record(models, step):
    """Enters the files whose bytes changed (or are new) as made by step, drops the files that are
    gone, and writes the manifest and the notice."""
    rows = load(models)
    files = published_files(models)
    for rel in files:
        digest = sha256(os.path.join(models, rel))
        if rel in rows and rows[rel]["sha256"] == digest:
            continue
        rows[rel] = {"file": rel, "sha256": digest, "bytes": str(os.path.getsize(os.path.join(models, rel))),
                     "step": step}
    for rel in list(rows):
        if rel not in files:
            del rows[rel]
    for rel, r in rows.items():  # transformers after the reader they are built on
        if kind(rel) != "transformer":
            r["sources"] = r.get("sources") or sources_for(rel, r["step"], rows)
    for rel, r in rows.items():
        if kind(rel) == "transformer":
            r["sources"] = r.get("sources") or sources_for(rel, r["step"], rows)
    save(models, rows)
    with open(os.path.join(models, "NOTICE"), "w", encoding="utf-8") as f:
        f.write(notice_text(rows))
    return rows


GROUPS = {"detector": "Detectors", "reader": "Plate readers", "transformer": "Transformer readers (their encoder is "
                                                                             "the v16 plate reader's network)"}


def notice_text(rows):
    """models/NOTICE: every file's training data (by groups of files with the same), and the
    attributions those data ask for."""
    groups = {}
    for rel, r in sorted(rows.items()):
        groups.setdefault((kind(rel), r["sources"]), []).append(rel)
    used = {s for r in rows.values() for s in r["sources"].split(",")}
    configs = sorted(rel for rel in rows if kind(rel) == "config")
    parts = ["Model set of orvane_anpr (the files in this folder)", "",
             "Made by tools/modelkit of the orvane_anpr repository (bash tools/modelkit/build.sh): small "
             "networks trained on the CPU with PyTorch and exported to ONNX. MANIFEST.tsv lists every file with "
             "its SHA-256, the build step that made it and its training data; every other name is a link to one "
             "of these files. See tools/modelkit/README.md (recipe) and tools/modelkit/REPORT.md (measurements).",
             "", "Training data:"]
    for k in ("detector", "reader", "transformer"):
        for (kk, src), files in sorted(groups.items()):
            if kk != k:
                continue
            parts.append("- %s (%s): %s." % (GROUPS[k], ", ".join(files),
                                                "; ".join(SOURCES[s] for s in src.split(","))))
    if configs:
        parts.append("- Configuration files (no network): %s." % ", ".join(configs))
    parts.append("")
    if "open-images" in used:
        parts += [real.OPEN_IMAGES_NOTICE + ".",
                  "The photos: the Open Images Dataset (Google), each under CC BY 2.0 by its Flickr author "
                  "(the author and page are found from the photo's Open Images id); the plate boxes: Open "
                  "Images \"Vehicle registration plate\" annotations, CC BY 4.0, Google LLC, as re-published "
                  "in the repositories unknowncz/LP_recognition and TechKhid/LicensePlateDetection. The texts "
                  "of the plates cut from them (tools/modelkit/open_images_texts.tsv) were read from the photos "
                  "by labelling sessions of a general-purpose vision-language model, or by the published "
                  "readers.", ""]
    if "dashcam" in used:
        parts += ["Files trained on the dashcam frames of RobertLucian/license-plate-dataset carry this notice:",
                  "", real.MIT_LICENCE]
    return "\n".join(parts)


def main():
    import argparse
    ap = argparse.ArgumentParser(description="enter the files of models/ whose bytes changed as made by a step")
    ap.add_argument("--models", default="../../models")
    ap.add_argument("--step", required=True)
    args = ap.parse_args()
    rows = record(args.models, args.step)
    print("manifest: %d files" % len(rows))


if __name__ == "__main__":
    main()
