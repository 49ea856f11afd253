"""Sheets for reading the Open Images plates by eye, and the merge of two independent readings.

    python reading_sheets.py make --out work/sheets     # the plates written "-" so far, 12 a sheet
    python reading_sheets.py merge work/sheets A.tsv B.tsv

`make` draws every plate of `open_images_texts.tsv` still written "-" enlarged, with its box marked
in red and some of the photo around it, on numbered sheets (`sheet_NNN.png`, cells numbered 1-12)
and lists them in `index.tsv`. Each reader writes `sheet<TAB>cell<TAB>text` lines ("-" where not
every character is sure). `merge` records both readings of every plate in
`open_images_readings.tsv` and writes the text into `open_images_texts.tsv` where both readers wrote
the same one.
"""
import argparse
import csv
import os
import sys

from PIL import Image, ImageDraw, ImageFont

import realdata

HERE = os.path.dirname(os.path.abspath(__file__))
READINGS = os.path.join(HERE, "open_images_readings.tsv")
COLS, ROWS = 2, 6
CELL_W, CELL_H = 600, 210
LABEL_H = 26


def _font(size):
    for p in ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",):
        if os.path.exists(p):
            return ImageFont.truetype(p, size)
    return ImageFont.load_default()


def _cell(img, box):
    """The plate with some of the photo around it, enlarged, its box marked."""
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    cx1, cy1 = max(0.0, x1 - 0.35 * w), max(0.0, y1 - 0.6 * h)
    cx2, cy2 = min(img.width, x2 + 0.35 * w), min(img.height, y2 + 0.6 * h)
    crop = img.crop((int(cx1), int(cy1), int(round(cx2)), int(round(cy2))))
    room_w, room_h = CELL_W - 8, CELL_H - LABEL_H - 8
    s = min(room_w / crop.width, room_h / crop.height, 8.0)
    big = crop.resize((max(1, round(crop.width * s)), max(1, round(crop.height * s))), Image.LANCZOS)
    d = ImageDraw.Draw(big)
    bx1, by1 = (x1 - int(cx1)) * s, (y1 - int(cy1)) * s
    bx2, by2 = (x2 - int(cx1)) * s, (y2 - int(cy1)) * s
    d.rectangle((bx1 - 3, by1 - 3, bx2 + 3, by2 + 3), outline=(255, 0, 0), width=2)
    return big


def make(out):
    os.makedirs(out, exist_ok=True)
    rows = []
    for split in ("train", "calib", "val"):
        for path, box, text in realdata.open_images_texts(split):
            if not text:
                rows.append((split, path, box))
    per = COLS * ROWS
    font = _font(20)
    with open(os.path.join(out, "index.tsv"), "w", newline="") as f:
        wr = csv.writer(f, delimiter="\t", lineterminator="\n")
        wr.writerow(["sheet", "cell", "open_images_id", "x1", "y1", "x2", "y2", "split"])
        for k in range(0, len(rows), per):
            sheet = k // per + 1
            page = Image.new("RGB", (COLS * CELL_W, ROWS * CELL_H), (255, 255, 255))
            d = ImageDraw.Draw(page)
            for i, (split, path, box) in enumerate(rows[k:k + per]):
                cx, cy = (i % COLS) * CELL_W, (i // COLS) * CELL_H
                with Image.open(path) as im:
                    big = _cell(im.convert("RGB"), box)
                d.text((cx + 6, cy + 3), str(i + 1), fill=(0, 0, 160), font=font)
                page.paste(big, (cx + 4, cy + LABEL_H))
                d.rectangle((cx, cy, cx + CELL_W - 1, cy + CELL_H - 1), outline=(180, 180, 180))
                iid = os.path.splitext(os.path.basename(path))[0]
                wr.writerow([sheet, i + 1, iid] + ["%.1f" % v for v in box] + [split])
            page.save(os.path.join(out, "sheet_%03d.png" % sheet))
    print("%d plates on %d sheets" % (len(rows), (len(rows) + per - 1) // per))


def _readings(path):
    got = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3 or not parts[0].strip().isdigit():
                continue
            text = "".join(parts[2].split()).upper().replace("-", "") or "-"
            got[(int(parts[0]), int(parts[1]))] = text
    return got


def merge(sheets, a_path, b_path):
    a, b = _readings(a_path), _readings(b_path)
    with open(os.path.join(sheets, "index.tsv")) as f:
        index = list(csv.DictReader(f, delimiter="\t"))
    agreed = {}
    new = not os.path.exists(READINGS)
    with open(READINGS, "a", newline="") as f:
        wr = csv.writer(f, delimiter="\t", lineterminator="\n")
        if new:
            wr.writerow(["open_images_id", "x1", "y1", "x2", "y2", "split", "reading", "reader_a", "reader_b"])
        for r in index:
            key = (int(r["sheet"]), int(r["cell"]))
            ra, rb = a.get(key, "-"), b.get(key, "-")
            wr.writerow([r["open_images_id"], r["x1"], r["y1"], r["x2"], r["y2"], r["split"], "second", ra, rb])
            if ra == rb and ra != "-":
                agreed[(r["open_images_id"], r["x1"], r["y1"], r["x2"], r["y2"])] = ra
    texts = realdata.OPEN_IMAGES_TEXTS
    with open(texts) as f:
        lines = f.read().splitlines()
    out = [lines[0]]
    for line in lines[1:]:
        p = line.split("\t")
        key = tuple(p[:5])
        if p[5] == "-" and key in agreed:
            p[5] = agreed[key]
        out.append("\t".join(p))
    with open(texts, "w") as f:
        f.write("\n".join(out) + "\n")
    both = sum(1 for r in index if a.get((int(r["sheet"]), int(r["cell"])), "-") != "-"
               and b.get((int(r["sheet"]), int(r["cell"])), "-") != "-")
    print("read by both: %d, agreed: %d of %d" % (both, len(agreed), len(index)))


def main(argv=None):
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("--out", default=os.path.join(HERE, "work", "sheets"))
    g = sub.add_parser("merge")
    g.add_argument("sheets")
    g.add_argument("a")
    g.add_argument("b")
    args = ap.parse_args(argv)
    if args.cmd == "make":
        make(args.out)
    else:
        merge(args.sheets, args.a, args.b)


if __name__ == "__main__":
    sys.exit(main())
