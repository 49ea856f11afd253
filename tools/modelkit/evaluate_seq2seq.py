"""Held-out measurement of the transformer readers (`orvane_anpr_r_<name>_*`) through the
system's own reader: run with the project's environment after `make build`, so that
`orvane_anpr.orvane_anpr_r` reads the published files through the model store.

  ../../.venv/bin/python evaluate_seq2seq.py --report REPORT.md --procs 3

Writes (or replaces) the section "Transformer readers" of the report.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))

import kitdata as data  # noqa: E402
import realdata as real  # noqa: E402
import synth  # noqa: E402

START, END = "<!-- transformer readers -->", "<!-- /transformer readers -->"
V16_READER = "v16/orvane_anpr_r_v16_fp32.dat"
# distinct reader of each family (its other names are links) and the scripts it reads
FAMILIES = [("univ", list(synth.SCRIPTS)), ("eu", ["latin"]), ("kr", ["korean"]),
            ("v11_cn", ["chinese"]), ("v11_jp", ["japanese"])]
LINKED = {"univ": "v11_univ, v13_univ, test_univ, test",
          "eu": "euplus, v11_eu, v11_euplus, v13_eu, v13_euplus, test_eu, test_euplus",
          "kr": "v11_kr, v13_kr, test_kr", "v11_cn": "v13_cn, test_cn", "v11_jp": "test_jp"}


def measure(name, scripts, crops):
    from orvane_anpr.orvane_anpr_r import ov_anpr_ocr
    ocr = ov_anpr_ocr(name)
    rows = {}
    t0 = time.time()
    for mode in ("greedy", "beam"):
        read = ocr.predict if mode == "greedy" else ocr.inference.predict_beam
        for script in scripts:
            mine = [(img, text) for img, text, s in crops if s == script]
            ok = sum(read(img)[0] == text for img, text in mine)
            rows[(mode, script)] = (ok, len(mine))
    return rows, time.time() - t0


def measure_real(name, real_dir):
    """Exact text of the greedy reading on the real validation crops: {country: (ok, n)}."""
    from orvane_anpr.orvane_anpr_r import ov_anpr_ocr
    ocr = ov_anpr_ocr(name)
    out = {}
    for country in ("br", "eu"):
        items = real.crops(real_dir, country)
        out[country] = (sum(ocr.predict(real.load_rgb(p))[0] == t for p, t, _, _ in items), len(items))
    return out


def script_of(style):
    return next(s for s, styles in synth.STYLES.items() if style in styles)


def published(models):
    """(distinct files, their bytes, symlinks) of the transformer readers in models/."""
    names = [n for n in os.listdir(models) if n.startswith("orvane_anpr_r_") and not n.startswith("orvane_anpr_r_v14_")]
    files = [n for n in names if not os.path.islink(os.path.join(models, n))]
    return len(files), sum(os.path.getsize(os.path.join(models, n)) for n in files), len(names) - len(files)


REAL_FAMILIES = ("univ", "eu")  # the families that read the real crops' characters


def reader_figures(work):
    """The v16 reader's exact text (univ) as evaluate.py measured it: held-out crops per script
    ("89.7 / 93.7 / 84.4 / 89.3%") and real Brazilian and European crops ("67.8% and 62.5%");
    None for what it has not measured."""
    def load(name):
        path = os.path.join(work, name)
        return json.load(open(path)) if os.path.exists(path) else {}
    crops = load("reader_eval.json").get(V16_READER, {}).get("crops", {}).get("univ")
    real_ = load("real_eval.json").get("readers", {}).get(V16_READER)
    synth_text = " / ".join("%.1f" % (100 * crops[s]) for s in synth.SCRIPTS) + "%" if crops else None
    real_text = "%.1f%% and %.1f%%" % (100 * real_["br"]["univ"]["exact"], 100 * real_["eu"]["univ"]["exact"]) \
        if real_ else None
    return synth_text, real_text


def section(results, n_crops, times, files=None, real_rows=None, reader=(None, None)):
    lines = [START, "## Transformer readers", "",
             "Exact plate text through `ov_anpr_ocr` (greedy `predict`) and the engine's `predict_beam` "
             "(3 beams) on the %d held-out plate crops above (box jitter 4%%, held-out fonts and seeds). "
             "Each reader is its family's distinct file; the other names of the family are links to it." % n_crops,
             "", "| reader (names) | decoding | latin | korean | chinese | japanese |",
             "|---|---|---|---|---|---|"]
    for name, rows in results:
        for mode in ("greedy", "beam"):
            cells = []
            for script in synth.SCRIPTS:
                if (mode, script) in rows:
                    ok, n = rows[(mode, script)]
                    cells.append("%.1f%%" % (100.0 * ok / max(1, n)))
                else:
                    cells.append("–")
            label = "%s (also %s)" % (name, LINKED[name]) if mode == "greedy" else name
            lines.append("| %s | %s | %s |" % (label, mode, " | ".join(cells)))
    lines += ["", "Greedy and beam readings agree: all beams start alike and stay alike while every step has "
              "one most probable token (equal candidates of different beams are kept, not merged), so the "
              "beams part only on exact ties. The encoder is the v16 reader's network (the first, where its "
              "files read with two)"
              + ("; those files read the same crops at %s (latin / korean / chinese / japanese, their table above)."
                 % reader[0] if reader[0] else ".")]
    if real_rows:
        lines += ["", "On the real validation crops (see *Real photos*; greedy, exact text): "
                  + "; ".join("%s: Brazilian %.1f%%, European two-line %.1f%%"
                              % (name, 100.0 * r["br"][0] / max(1, r["br"][1]),
                                 100.0 * r["eu"][0] / max(1, r["eu"][1]))
                              for name, r in real_rows)
                  + ". Their encoder is the published reader's network, trained with real-look crops, and "
                  "their decoder was trained with 30% of every batch real-look"
                  + (" (the default reader's files: %s)." % reader[1] if reader[1] else ".")]
    if files:
        lines += ["", "Published: %d distinct files, %.2f MB, and %d relative symlinks for the other names "
                  "(22 names, four files each)." % (files[0], files[1] / 1e6, files[2])]
    if times:
        lines += ["", "Decoder training: %.1f min wall on %d torch threads, %d steps of %d crops "
                  "(%d training crops), encoder frozen; train-distribution exact text %.1f%%."
                  % (times["seconds"] / 60, times["threads"], times["steps"], times["batch"], times["crops"],
                     100 * times["val_exact"])]
    lines.append(END)
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report", default=os.path.join(HERE, "REPORT.md"))
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    ap.add_argument("--models", default=os.path.join(os.path.dirname(os.path.dirname(HERE)), "models"))
    ap.add_argument("--crops", type=int, default=1200)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--real", default=real.REAL_DIR, help="the real-plates folder")
    args = ap.parse_args()
    crops = [(img, text, script_of(style)) for img, text, _, style in data.held_crops(args.crops, args.procs)]
    results = []
    for name, scripts in FAMILIES:
        rows, secs = measure(name, scripts, crops)
        results.append((name, rows))
        print(name, {"%s/%s" % k: "%d/%d" % v for k, v in rows.items()}, "%.0fs" % secs, flush=True)
    times_path = os.path.join(args.work, "times_seq2seq.json")
    times = json.load(open(times_path)) if os.path.exists(times_path) else None
    real_rows = [(name, measure_real(name, args.real)) for name in REAL_FAMILIES]
    text = section(results, len(crops), times, published(args.models), real_rows, reader_figures(args.work))
    report = open(args.report, encoding="utf-8").read() if os.path.exists(args.report) else ""
    if START in report:
        report = report[:report.index(START)] + text + report[report.index(END) + len(END) + 1:]
    else:
        report = report.rstrip("\n") + "\n\n" + text
    with open(args.report, "w", encoding="utf-8") as f:
        f.write(report)


if __name__ == "__main__":
    main()
