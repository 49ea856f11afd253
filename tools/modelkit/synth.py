"""Seeded synthetic licence plates, plate crops and street-like scenes.

Pillow and NumPy only, so tests can use it without the training stack.
Every function that draws takes a seed (or a numpy Generator) and gives the
same pixels for the same seed, fonts and library versions.

Scripts and plate styles:
  latin  - "eu" (blue band), "uk" (yellow/white), "na" (state banner)
  korean - "kr" (one line, white), "kr2" (two lines, green)
  chinese- "cn" (blue), "cn_ev" (green, eight characters), "cn_y" (yellow)
  japanese - "jp" (two lines: region + class number / kana + serial)
"""

from __future__ import annotations

import io
import itertools
import os
import re
import zlib
from dataclasses import dataclass, field

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

# --------------------------------------------------------------------------
# Character sets and vocabulary

DIGITS = "0123456789"
LATIN = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
KR_USE = "가나다라마거너더러머버서어저고노도로모보소오조구누두루무부수우주하허호배"
KR_REGIONS = ["서울", "부산", "대구", "인천", "광주", "대전", "울산", "경기",
              "강원", "충북", "충남", "전북", "전남", "경북", "경남", "제주"]
CN_PROV = "京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼"
CN_LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ"  # no I, O on mainland plates
JP_REGIONS = ["品川", "練馬", "足立", "多摩", "横浜", "川崎", "湘南", "相模",
              "大宮", "所沢", "千葉", "習志野", "名古屋", "豊橋", "大阪",
              "なにわ", "和泉", "神戸", "姫路", "京都", "札幌", "福岡",
              "北九州", "仙台", "広島"]
JP_KANA = "あいうえかきくけこをさすせそたちつてとなにぬねのはひふほまみむめもやゆよらりるれろわ"

SPECIALS = ["<pad>", "<s>", "<unk>", "</s>"]  # ids 0-2 write nothing, 3 ends


def _unique(chars):
    seen, out = set(), []
    for c in chars:
        if c not in seen:
            seen.add(c)
            out.append(c)
    return out


KR_CHARS = _unique(KR_USE + "".join(KR_REGIONS))
JP_KANJI = _unique(c for r in JP_REGIONS for c in r if c not in JP_KANA)
VOCAB = SPECIALS + _unique(list(DIGITS) + list(LATIN) + KR_CHARS + list(CN_PROV)
                           + JP_KANJI + list(JP_KANA))
CHAR_ID = {c: i for i, c in enumerate(VOCAB) if i >= len(SPECIALS)}

SCRIPT_CHARS = {
    "latin": list(DIGITS) + list(LATIN),
    "korean": list(DIGITS) + KR_CHARS,
    "chinese": list(DIGITS) + list(LATIN) + list(CN_PROV),
    "japanese": list(DIGITS) + JP_KANJI + list(JP_KANA),
}
STYLES = {
    "latin": ["eu", "uk", "na"],
    "korean": ["kr", "kr2"],
    "chinese": ["cn", "cn_ev", "cn_y"],
    "japanese": ["jp"],
}
SCRIPTS = list(STYLES)
# plates drawn after real ones: Brazilian one-line grey, red and Mercosur plates with their city
# or country line, European two-line square plates; only the real-look crops draw them, so the
# sets above keep their pixels
REAL_LOOK_STYLES = {"br": "latin", "eu2": "latin", "brp": "latin", "us": "latin", "eu1": "latin"}
# "brp": the Brazilian plates again, each character in a cell of its own at the plates' fixed
# pitch, narrow and spaced as the real lettering is, mostly in the DIN-like faces, often dim
# and low in contrast, on the dark or grey surround of a car; a set of its own
# the training faces that look like plate lettering (plain sans, bold or narrow)
PLATE_FACES = {"DejaVuSans-Bold.ttf", "LiberationSans-Bold.ttf", "DejaVuSansCondensed-Bold.ttf",
               "FreeSansBold.ttf", "NimbusSans-Bold.otf", "NimbusSansNarrow-Bold.otf",
               "OpenSans-CondBold.ttf", "OpenSans-Semibold.ttf", "B612-Bold.otf", "Mplus1-Bold.otf",
               "DejaVuSans.ttf"}
STYLE_REGION = {"eu": "euplus", "uk": "euplus", "na": "na", "kr": "korea",
                "kr2": "korea", "cn": "china", "cn_ev": "china", "cn_y": "china",
                "jp": "japan", "br": "euplus", "eu2": "euplus", "brp": "euplus", "us": "na", "eu1": "euplus"}
BR_CITIES = ["SP-SAO PAULO", "PR-CURITIBA", "PR-PARANAGUA", "SC-JOINVILLE", "RJ-RIO DE JANEIRO",
             "MG-BELO HORIZONTE", "RS-PORTO ALEGRE", "PR-LONDRINA", "SP-CAMPINAS", "PR-MARINGA",
             "SC-BLUMENAU", "BA-SALVADOR", "GO-GOIANIA", "PR-CASCAVEL"]

# --------------------------------------------------------------------------
# Fonts: (path, face index). "train" fonts are used for the training data,
# "heldout" fonts only for the evaluation set.

_D = "/usr/share/fonts/truetype/dejavu/"
_L = "/usr/share/fonts/truetype/liberation/"
_N = "/usr/share/fonts/opentype/noto/"
FONTS = {
    "latin": {
        "train": [(_D + "DejaVuSans-Bold.ttf", 0), (_D + "DejaVuSansMono-Bold.ttf", 0),
                  (_L + "LiberationSans-Bold.ttf", 0), (_L + "LiberationMono-Bold.ttf", 0),
                  (_D + "DejaVuSansCondensed-Bold.ttf", 0), (_D + "DejaVuSans.ttf", 0)],
        "heldout": [(_L + "LiberationSansNarrow-Bold.ttf", 0),
                    (_D + "DejaVuSansCondensed.ttf", 0), (_L + "LiberationSans-Regular.ttf", 0)],
    },
    "korean": {
        # NotoSansCJK collections: face 3 is KR (JP 0, KR 1, SC 2, TC 3, HK 4 varies
        # by build), resolved by name below.
        "train": [(_N + "NotoSansCJK-Bold.ttc", "Noto Sans CJK KR"),
                  ("/usr/share/fonts/truetype/unfonts-core/UnDotumBold.ttf", 0),
                  ("/usr/share/fonts/truetype/unfonts-core/UnGraphicBold.ttf", 0),
                  (_N + "NotoSansCJK-Regular.ttc", "Noto Sans CJK KR")],
        "heldout": [("/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf", 0),
                    ("/usr/share/fonts/truetype/nanum/NanumBarunGothicBold.ttf", 0)],
    },
    "chinese": {
        "train": [(_N + "NotoSansCJK-Bold.ttc", "Noto Sans CJK SC"),
                  ("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0),
                  (_N + "NotoSansCJK-Regular.ttc", "Noto Sans CJK SC")],
        "heldout": [("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0),
                    (_N + "NotoSerifCJK-Bold.ttc", "Noto Serif CJK SC")],
    },
    "japanese": {
        "train": [(_N + "NotoSansCJK-Bold.ttc", "Noto Sans CJK JP"),
                  ("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf", 0),
                  (_N + "NotoSansCJK-Regular.ttc", "Noto Sans CJK JP")],
        "heldout": [("/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf", 0),
                    (_N + "NotoSerifCJK-Bold.ttc", "Noto Serif CJK JP")],
    },
}
# "train2": the training fonts plus faces of other families (serif, monospaced,
# narrow, rounded, brush), used for the readers' training crops; none of them is
# of a held-out family.
_F = "/usr/share/fonts/truetype/"
_O = "/usr/share/fonts/opentype/"
_EXTRA = {
    "latin": [(_D + "DejaVuSerif-Bold.ttf", 0), (_L + "LiberationSerif-Bold.ttf", 0),
              (_D + "DejaVuSansMono.ttf", 0), (_L + "LiberationMono-Regular.ttf", 0),
              (_F + "freefont/FreeSansBold.ttf", 0), (_F + "freefont/FreeMonoBold.ttf", 0),
              (_O + "urw-base35/NimbusSans-Bold.otf", 0),
              (_O + "urw-base35/NimbusSans-Regular.otf", 0),
              (_O + "urw-base35/NimbusSansNarrow-Bold.otf", 0),
              (_F + "open-sans/OpenSans-CondBold.ttf", 0), (_F + "open-sans/OpenSans-Semibold.ttf", 0),
              (_F + "lato/Lato-Bold.ttf", 0), (_O + "b612/B612-Bold.otf", 0),
              (_O + "b612/B612Mono-Bold.otf", 0), (_O + "mplus/Mplus1-Bold.otf", 0)],
    "korean": [(_F + "unfonts-core/UnBatangBold.ttf", 0),
               (_F + "nanum/NanumMyeongjoBold.ttf", 0),
               (_F + "baekmuk/dotum.ttf", 0), (_F + "baekmuk/gulim.ttf", 0),
               (_F + "baekmuk/batang.ttf", 0), (_F + "baekmuk/hline.ttf", 0),
               (_F + "unfonts-extra/UnJamoSora.ttf", 0), (_F + "unfonts-extra/UnShinmun.ttf", 0)],
    "chinese": [(_F + "arphic-gbsn00lp/gbsn00lp.ttf", 0),
                (_F + "arphic/uming.ttc", "AR PL UMing CN"),
                (_F + "arphic/ukai.ttc", "AR PL UKai CN"), (_F + "arphic-gkai00mp/gkai00mp.ttf", 0),
                (_F + "hanazono/HanaMinA.ttf", 0)],
    "japanese": [(_O + "ipafont-mincho/ipam.ttf", 0),
                 (_F + "arphic/uming.ttc", "AR PL UMing CN"),
                 (_F + "hanazono/HanaMinA.ttf", 0), (_F + "vlgothic/VL-Gothic-Regular.ttf", 0),
                 (_F + "horai-umefont/ume-tgo4.ttf", 0), (_F + "horai-umefont/ume-tmo3.ttf", 0),
                 (_F + "motoya-l-cedar/MTLc3m.ttf", 0), (_O + "mplus/Mplus1-Bold.otf", 0),
                 (_O + "mplus/Mplus2-Bold.otf", 0)],
}
for _s, _f in _EXTRA.items():
    FONTS[_s]["train2"] = FONTS[_s]["train"] + _f
# "lettering": condensed DIN-like faces, the lettering of most real plates; only the real-look
# crops draw them (half of their plates), so the sets above keep their pixels
FONTS["latin"]["lettering"] = [(_F + "opendin/OSP-DIN.ttf", 0), (_O + "bebas-neue/BebasNeue-Bold.otf", 0),
                               (_O + "bebas-neue/BebasNeue-Regular.otf", 0), (_O + "dosis/Dosis-Bold.otf", 0)]

# Latin text on CJK plates (Chinese letters) uses the plate's own font.

_font_cache: dict = {}


def _face_index(path, name):
    if isinstance(name, int):
        return name
    for i in range(12):
        try:
            f = ImageFont.truetype(path, 20, index=i)
        except OSError:
            break
        if f.getname()[0] == name:
            return i
    return None


def available_fonts(script, split="train"):
    """The (path, index) pairs of a script's split that exist on this machine."""
    key = (script, split)
    if key not in _font_cache:
        out = []
        for path, face in FONTS[script][split]:
            if os.path.exists(path):
                idx = _face_index(path, face)
                if idx is not None:
                    out.append((path, idx))
        _font_cache[key] = out
    return _font_cache[key]


def scripts_available(split="train"):
    return [s for s in SCRIPTS if available_fonts(s, split)]


_tt_cache: dict = {}


def _font(spec, size):
    key = (spec, size)
    f = _tt_cache.get(key)
    if f is None:
        f = ImageFont.truetype(spec[0], size, index=spec[1])
        if len(_tt_cache) > 4000:
            _tt_cache.clear()
        _tt_cache[key] = f
    return f


# --------------------------------------------------------------------------
# Plate texts

def _pick(rng, seq):
    return seq[int(rng.integers(len(seq)))]


def _digits(rng, n):
    return "".join(_pick(rng, DIGITS) for _ in range(n))


def _letters(rng, n, alphabet=LATIN):
    return "".join(_pick(rng, alphabet) for _ in range(n))


UK_LETTERS = "".join(c for c in LATIN if c not in "IQ")  # British registrations use neither


def _uk_groups(rng):
    """A British registration: the current format most of the time, else an earlier one still on
    the road (a letter of the year first or last, or none), so that a digit after a letter is
    not always read as a letter."""
    f = int(rng.choice(4, p=[0.6, 0.18, 0.14, 0.08]))
    L = lambda n: _letters(rng, n, UK_LETTERS)
    if f == 0:
        return [[L(2) + _digits(rng, 2), L(3)]]
    if f == 1:
        return [[L(1) + _digits(rng, int(rng.integers(1, 4))), L(3)]]
    if f == 2:
        return [[L(3), _digits(rng, int(rng.integers(1, 4))) + L(1)]]
    return [[L(int(rng.integers(1, 4))), _digits(rng, int(rng.integers(1, 5)))]]


VOWELS = "AEIOU"
CONSONANTS = "".join(c for c in LATIN if c not in VOWELS)
VANITY_DIGITS = "2481357690"  # digits that stand for words first


def _vanity(rng):
    """A personalised United States text: most often word-like (letters in turns of consonants and
    vowels, now and then a digit for a word or a letter), else letters and digits at random."""
    n = int(rng.integers(2, 8))
    if rng.random() < 0.3:
        return "".join(_pick(rng, LATIN * 3 + DIGITS) for _ in range(n))
    vowel = rng.random() < 0.3
    out = []
    for _ in range(n):
        out.append(_pick(rng, VOWELS if vowel else CONSONANTS))
        vowel = not vowel if rng.random() < 0.8 else vowel
    if rng.random() < 0.4:
        out[int(rng.integers(n))] = VANITY_DIGITS[min(9, int(rng.exponential(2.5)))]
    return "".join(out)


def plate_groups(style, rng):
    """Text groups of a plate: list of lines, each a list of groups (strings)."""
    if style == "eu1" and rng.random() < 0.2:
        return _uk_groups(rng)
    if style in ("eu", "eu1"):
        f = int(rng.integers(6))
        if f == 0:
            g = [[_letters(rng, 2), _digits(rng, 3), _letters(rng, 2)]]
        elif f == 1:
            g = [[_letters(rng, int(rng.integers(1, 4))), _letters(rng, int(rng.integers(1, 3))),
                  _digits(rng, int(rng.integers(1, 5)))]]
        elif f == 2:
            g = [[_digits(rng, 2), _letters(rng, 3), _digits(rng, 1)]]
        elif f == 3:
            g = [[_letters(rng, 3), _digits(rng, 3)]]
        elif f == 4:
            g = [[_digits(rng, 1), _letters(rng, 3), _digits(rng, 3)]]
        else:
            g = [[_letters(rng, 2), _digits(rng, 4), _letters(rng, 2)]]
    elif style == "uk":
        g = [[_letters(rng, 2) + _digits(rng, 2), _letters(rng, 3)]]
    elif style == "na":
        f = int(rng.integers(4))
        if f == 0:
            g = [[_letters(rng, 3), _digits(rng, 4)]]
        elif f == 1:
            g = [[_digits(rng, 1) + _letters(rng, 3) + _digits(rng, 3)]]
        elif f == 2:
            g = [[_digits(rng, 3), _letters(rng, 3)]]
        else:
            g = [[_letters(rng, 2) + _digits(rng, 1), _digits(rng, 1) + _letters(rng, 2)]]
    elif style == "kr":
        head = _digits(rng, int(rng.integers(2, 4)))
        g = [[head + _pick(rng, KR_USE), _digits(rng, 4)]]
    elif style == "kr2":
        g = [[_pick(rng, KR_REGIONS), _digits(rng, 2)],
             [_pick(rng, KR_USE), _digits(rng, 4)]]
    elif style == "cn":
        g = [[_pick(rng, CN_PROV) + _pick(rng, CN_LETTERS),
              "".join(_pick(rng, CN_LETTERS + DIGITS * 3) for _ in range(5))]]
    elif style == "cn_ev":
        g = [[_pick(rng, CN_PROV) + _pick(rng, CN_LETTERS),
              _pick(rng, "DF") + _pick(rng, CN_LETTERS + DIGITS) + _digits(rng, 4)]]
    elif style == "cn_y":
        g = [[_pick(rng, CN_PROV) + _pick(rng, CN_LETTERS),
              "".join(_pick(rng, CN_LETTERS + DIGITS * 3) for _ in range(5))]]
    elif style in ("br", "brp"):
        if rng.random() < 0.8:  # grey or red plate: LLL 9999
            g = [[_letters(rng, 3), _digits(rng, 4)]]
        else:  # Mercosur: LLL9L99
            g = [[_letters(rng, 3) + _digits(rng, 1) + _letters(rng, 1) + _digits(rng, 2)]]
    elif style == "eu2":
        top = [_letters(rng, int(rng.integers(1, 4))),
               _letters(rng, 2) + _digits(rng, int(rng.integers(1, 3))),
               _digits(rng, int(rng.integers(2, 5)))][int(rng.choice(3, p=[0.6, 0.2, 0.2]))]
        f = int(rng.integers(4))
        if f == 0:
            bottom = [_digits(rng, int(rng.integers(1, 5))), _letters(rng, int(rng.integers(1, 4)))]
        elif f == 1:
            bottom = [_letters(rng, int(rng.integers(1, 3))), _digits(rng, int(rng.integers(2, 4)))]
        elif f == 2:
            bottom = [_digits(rng, int(rng.integers(3, 6)))]
        else:
            bottom = [_digits(rng, int(rng.integers(1, 3))), _letters(rng, 2), _digits(rng, 2)]
        g = [[top], bottom]
    elif style == "us":
        f = int(rng.choice(7, p=[0.25, 0.2, 0.1, 0.1, 0.1, 0.1, 0.15]))
        if f == 0:
            g = [[_letters(rng, 3), _digits(rng, 4)]]
        elif f == 1:
            g = [[_digits(rng, 1) + _letters(rng, 3) + _digits(rng, 3)]]
        elif f == 2:
            g = [[_digits(rng, 3), _letters(rng, 3)]]
        elif f == 3:
            g = [[_letters(rng, 3), _digits(rng, 3)]]
        elif f == 4:
            g = [[_digits(rng, int(rng.integers(2, 4))), _letters(rng, 1) + _digits(rng, int(rng.integers(2, 4)))]]
        elif f == 5:
            g = [[_letters(rng, 2) + _digits(rng, int(rng.integers(3, 6)))]]
        else:  # a vanity text
            g = [[_vanity(rng)]]
    elif style == "jp":
        n = int(rng.integers(1, 5))
        serial = _digits(rng, n)
        if n == 4:
            serial_shown = serial[:2] + "-" + serial[2:]
            if serial_shown.startswith("0"):
                serial = str(int(rng.integers(1, 10))) + serial[1:]
                serial_shown = serial[:2] + "-" + serial[2:]
        else:
            serial = str(int(rng.integers(1, 10))) + serial[1:]
            serial_shown = "・" * (4 - n) + serial
        g = [[_pick(rng, JP_REGIONS), str(int(rng.integers(1, 10))) + _digits(rng, int(rng.integers(1, 3)))],
             [_pick(rng, JP_KANA), serial_shown]]
    else:
        raise ValueError("unknown plate style: " + style)
    return g


def text_of(groups):
    """Plate text as read: every group, without separators and dots."""
    s = "".join(x for line in groups for x in line)
    return "".join(c for c in s if c in CHAR_ID)


# --------------------------------------------------------------------------
# Plate rendering

@dataclass
class Plate:
    image: Image.Image  # RGBA, transparent outside the rounded plate
    text: str
    style: str
    region: str


NA_BANNERS = ["CALIFORNIA", "TEXAS", "FLORIDA", "NEW YORK", "OHIO", "ONTARIO",
              "QUEBEC", "NEVADA", "OREGON", "ARIZONA", "GEORGIA", "MAINE", "UTAH"]


def _draw_group(img, spec, txt, box, color, rng, stretch=True, weight=0.0):
    """Draw txt fitted into box (x0, y0, x1, y1) with the given font spec.

    weight > 0 thickens the strokes by that fraction of the font size, < 0 thins them."""
    x0, y0, x1, y1 = box
    bw, bh = max(1, int(x1 - x0)), max(1, int(y1 - y0))
    size = max(8, int(bh * 1.25))
    f = _font(spec, size)
    sw = int(round(size * weight)) if weight > 0 else 0
    l, t, r, b = f.getbbox(txt, stroke_width=sw)
    tw, th = max(1, r - l), max(1, b - t)
    layer = Image.new("L", (tw + 4, th + 4), 0)
    ImageDraw.Draw(layer).text((2 - l, 2 - t), txt, font=f, fill=255, stroke_width=sw,
                               stroke_fill=255)
    if weight < 0:
        # thinner by one pixel at drawing size, unless that takes most of the ink
        # (faces that are thin already)
        thin = layer.filter(ImageFilter.MinFilter(3))
        if np.asarray(thin, np.float32).sum() > 0.6 * np.asarray(layer, np.float32).sum():
            layer = thin
    scale_h = bh / (th + 4)
    tw_s = (tw + 4) * scale_h
    if tw_s > bw or stretch:
        new_w = bw if tw_s > bw else int(max(tw_s, bw * float(rng.uniform(0.8, 1.0))))
    else:
        new_w = int(tw_s)
    new_w = max(1, min(bw, new_w))
    layer = layer.resize((new_w, bh), Image.BILINEAR)
    ox = int(x0 + (bw - new_w) / 2)
    _ink(img, layer, color, (ox, int(y0)))


def _ink(img, mask, color, xy):
    """Paints color onto img through the L mask placed at xy."""
    img.paste(Image.new("RGBA", mask.size, color + (255,)), xy, mask)


def _rounded(draw, box, r, fill, outline=None, width=1):
    draw.rounded_rectangle(box, radius=r, fill=fill, outline=outline, width=width)


def _stroke_weight(split, style, spec, groups):
    """Stroke weight of a training plate's characters: bolder or thinner than the font,
    so that the readers learn shapes rather than one weight of each face. Drawn from a
    stream of its own (the plate's text and font), so the other draws stay as they were;
    held-out plates keep their fonts' own weight."""
    if split == "heldout":
        return 0.0
    key = "%s|%s|%s|%s" % (style, spec[0], spec[1], "/".join("".join(g) for g in groups))
    r = np.random.default_rng(zlib.crc32(key.encode("utf-8")))
    u = float(r.random())
    if u < 0.35:
        return float(r.uniform(0.012, 0.045))
    if u < 0.55:
        return -1.0
    return 0.0


BAR_ONE_STYLES = ("eu1", "us")
BAR_ONE_SHARE = 0.3


def render_plate(style, rng, split="train", text_groups=None, font=None, dark=False):
    """Draws one plate of the style; returns a Plate (RGBA image and text).

    font, a (path, index) pair, replaces the split's random choice (same random stream); dark:
    light characters on a black plate (the European real-look styles)."""
    script = REAL_LOOK_STYLES.get(style) or next(s for s, st in STYLES.items() if style in st)
    fonts = available_fonts(script, split)
    if style in REAL_LOOK_STYLES:  # real plates use plain sans faces, often narrow
        fonts = [f for f in fonts if os.path.basename(f[0]) in PLATE_FACES] or fonts
        lettering = available_fonts(script, "lettering")
        if lettering and rng.random() < (0.8 if style == "brp" else 0.5):
            fonts = lettering
    if not fonts:
        raise RuntimeError("no font for script " + script)
    spec = _pick(rng, fonts)
    if font is not None:
        spec = font
    groups = text_groups or plate_groups(style, rng)
    weight = _stroke_weight(split, style, spec, groups)
    jit = lambda c, d=18: tuple(int(np.clip(v + rng.integers(-d, d + 1), 0, 255)) for v in c)

    if style in BAR_ONE_STYLES and "1" in text_of(groups) and rng.random() < BAR_ONE_SHARE:
        # a 1 drawn as the face's I: many plates' 1 is a plain bar, told from I by its place only
        drawn = [[g.replace("1", "I") for g in line] for line in groups]
        p = _render_real_look(style, rng, spec, drawn, weight, split, dark)
        return Plate(p.image, text_of(groups), p.style, p.region)
    if style in REAL_LOOK_STYLES:
        return _render_real_look(style, rng, spec, groups, weight, split, dark)
    two_line = style in ("kr2", "jp")
    if style in ("eu", "uk", "cn", "cn_ev", "cn_y", "kr"):
        W, H = (520, 112) if style != "cn" and style != "cn_y" and style != "cn_ev" else (440, 140)
    elif style == "na":
        W, H = 360, 180
    elif style == "kr2":
        W, H = 340, 170
    else:  # jp
        W, H = 330, 165
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    r = int(H * 0.08)

    if style == "eu":
        bg, fg = jit((238, 238, 232)), jit((20, 20, 22))
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=(10, 10, 10), width=4)
        band = int(W * 0.085)
        d.rounded_rectangle((4, 4, band, H - 5), radius=r // 2, fill=jit((20, 50, 160), 10))
        cx = (4 + band) / 2
        for k in range(12):
            a = 2 * np.pi * k / 12
            x, y = cx + band * 0.28 * np.cos(a), H * 0.3 + band * 0.28 * np.sin(a)
            d.ellipse((x - 2, y - 2, x + 2, y + 2), fill=(240, 210, 40))
        cc = _letters(rng, int(rng.integers(1, 3)))
        _draw_group(img, spec, cc, (6, H * 0.58, band - 2, H * 0.86), (240, 240, 240), rng, False)
        x_start, x_end = band + 12, W - 12
        y0, y1 = H * 0.16, H * 0.84
    elif style == "uk":
        bg = jit((245, 205, 30)) if rng.random() < 0.6 else jit((240, 240, 235))
        fg = jit((15, 15, 15))
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=(20, 20, 20), width=3)
        x_start, x_end = 18, W - 18
        y0, y1 = H * 0.16, H * 0.84
    elif style == "na":
        bg = jit((240, 240, 236))
        fg = _pick(rng, [(20, 30, 120), (120, 20, 20), (20, 20, 20), (20, 80, 30)])
        _rounded(d, (0, 0, W - 1, H - 1), int(H * 0.1), bg, outline=jit((60, 60, 60)), width=3)
        if rng.random() < 0.5:  # a coloured graphic band
            d.rectangle((6, int(H * 0.72), W - 7, int(H * 0.80)), fill=jit((200, 120, 40), 40))
        ban = _pick(rng, NA_BANNERS)
        lat = available_fonts("latin", split) or [spec]
        _draw_group(img, _pick(rng, lat), ban, (W * 0.2, H * 0.05, W * 0.8, H * 0.2),
                    jit((170, 30, 30), 40), rng, False)
        _draw_group(img, _pick(rng, lat), _pick(rng, ["DRIVER", "VACATIONLAND", "THE SUNSHINE STATE",
                                                      "GRAND CANYON STATE", "EMPIRE STATE", "YOURS TO DISCOVER"]),
                    (W * 0.15, H * 0.83, W * 0.85, H * 0.95), jit((40, 40, 90), 30), rng, False)
        x_start, x_end = 16, W - 16
        y0, y1 = H * 0.25, H * 0.72
    elif style == "kr":
        bg, fg = jit((240, 240, 240)), jit((15, 15, 15))
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=(30, 30, 30), width=4)
        if rng.random() < 0.3:  # electric car plates are light blue
            d.rounded_rectangle((4, 4, W - 5, H - 5), radius=r, fill=jit((120, 170, 220), 15))
        x_start, x_end = 26, W - 26
        y0, y1 = H * 0.14, H * 0.86
    elif style == "kr2":
        bg, fg = jit((40, 120, 60), 12), jit((245, 245, 240), 8)
        if rng.random() < 0.35:
            bg, fg = jit((250, 200, 30), 12), jit((20, 20, 20), 8)
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=(240, 240, 240), width=3)
    elif style in ("cn", "cn_y"):
        if style == "cn":
            bg, fg = jit((20, 70, 190), 12), jit((245, 245, 245), 8)
        else:
            bg, fg = jit((240, 190, 20), 12), jit((15, 15, 15), 8)
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=fg, width=5)
        d.rounded_rectangle((9, 9, W - 10, H - 10), radius=r, outline=fg, width=2)
        x_start, x_end = 20, W - 20
        y0, y1 = H * 0.15, H * 0.85
    elif style == "cn_ev":
        bg, fg = jit((210, 240, 215), 10), jit((10, 10, 10), 8)
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=(60, 60, 60), width=3)
        d.rectangle((4, int(H * 0.55), W - 5, H - 5), fill=jit((90, 200, 110), 12))
        x_start, x_end = 18, W - 18
        y0, y1 = H * 0.14, H * 0.86
    else:  # jp
        kind = int(rng.integers(3))
        bg, fg = [(jit((240, 240, 236)), jit((20, 90, 50), 10)),
                  (jit((250, 210, 40), 12), jit((15, 15, 15))),
                  (jit((30, 100, 60), 10), jit((245, 245, 240), 8))][kind]
        _rounded(d, (0, 0, W - 1, H - 1), r, bg, outline=fg, width=3)
        d.ellipse((W * 0.14 - 6, H * 0.14 - 6, W * 0.14 + 6, H * 0.14 + 6), fill=jit((150, 150, 150)))
        d.ellipse((W * 0.86 - 6, H * 0.14 - 6, W * 0.86 + 6, H * 0.14 + 6), fill=jit((150, 150, 150)))

    if not two_line:
        line = groups[0]
        n_chars = sum(len(g) for g in line)
        gap = (x_end - x_start) * float(rng.uniform(0.03, 0.06))
        usable = x_end - x_start - gap * (len(line) - 1)
        x = x_start
        for g in line:
            w = usable * len(g) / n_chars
            if style.startswith("cn") and g is line[0]:
                # province character, then the letter, then a dot separator
                _draw_group(img, spec, g[0], (x, y0, x + w / 2, y1), fg, rng, weight=weight)
                _draw_group(img, spec, g[1], (x + w / 2 + 2, y0, x + w, y1), fg, rng, weight=weight)
                d.ellipse((x + w + gap / 2 - 4, (y0 + y1) / 2 - 4, x + w + gap / 2 + 4,
                           (y0 + y1) / 2 + 4), fill=fg)
            else:
                _draw_group(img, spec, g, (x, y0, x + w, y1), fg, rng, weight=weight)
            x += w + gap
    elif style == "kr2":
        (reg, cls), (k, ser) = groups
        _draw_group(img, spec, reg, (W * 0.18, H * 0.08, W * 0.48, H * 0.40), fg, rng, weight=weight)
        _draw_group(img, spec, cls, (W * 0.52, H * 0.08, W * 0.80, H * 0.40), fg, rng, weight=weight)
        _draw_group(img, spec, k, (W * 0.05, H * 0.44, W * 0.25, H * 0.92), fg, rng, weight=weight)
        _draw_group(img, spec, ser, (W * 0.28, H * 0.44, W * 0.95, H * 0.92), fg, rng, weight=weight)
    else:  # jp
        (reg, cls), (k, ser) = groups
        rw = 0.11 * len(reg)
        _draw_group(img, spec, reg, (W * (0.48 - rw), H * 0.07, W * 0.48, H * 0.36), fg, rng, weight=weight)
        _draw_group(img, spec, cls, (W * 0.52, H * 0.07, W * (0.52 + 0.09 * len(cls)), H * 0.36), fg, rng, weight=weight)
        _draw_group(img, spec, k, (W * 0.04, H * 0.52, W * 0.17, H * 0.80), fg, rng, weight=weight)
        _draw_group(img, spec, ser, (W * 0.20, H * 0.40, W * 0.96, H * 0.94), fg, rng, weight=weight)
    text = text_of(groups)
    return Plate(img, text, style, STYLE_REGION[style])


def _dark_colours(jit):
    """A black plate's background and its white or silver characters."""
    return jit((22, 22, 24), 12), jit((228, 228, 224), 20)


def _render_real_look(style, rng, spec, groups, weight, split, dark=False):
    jit = lambda c, d=18: tuple(int(np.clip(v + rng.integers(-d, d + 1), 0, 255)) for v in c)
    text = text_of(groups)
    lat = available_fonts("latin", split) or [spec]
    if style == "us":
        return _render_us(rng, spec, groups, weight, split, lat)
    if style == "eu1":
        return _render_eu1(rng, spec, groups, weight, split, lat, dark)
    if style in ("br", "brp"):
        W, H = 400, int(rng.integers(120, 140))
        img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        kind = "mercosur" if len(groups[0]) == 1 else ("red" if rng.random() < 0.3 else "grey")
        if kind == "grey":
            bg, fg = jit((150, 150, 146), 30), jit((30, 30, 32), 20)
            if style == "brp" and rng.random() < 0.4:  # dim: the characters barely darker
                fg = tuple(int(b - (b - f) * float(rng.uniform(0.3, 0.6))) for b, f in zip(bg, fg))
        elif kind == "red":
            bg, fg = jit((150, 40, 40), 25), jit((235, 235, 230), 15)
        else:
            bg, fg = jit((236, 236, 232), 12), jit((20, 20, 24), 12)
        _rounded(d, (0, 0, W - 1, H - 1), int(H * 0.06), bg, outline=jit((25, 25, 25)), width=4)
        if kind == "mercosur":
            d.rectangle((4, 4, W - 5, int(H * 0.22)), fill=jit((25, 60, 150), 15))
            _draw_group(img, _pick(rng, lat), "BRASIL", (W * 0.38, H * 0.05, W * 0.62, H * 0.19),
                        (240, 240, 240), rng, False)
            y0, y1 = H * 0.3, H * 0.92
            line = groups[0]
        else:
            _draw_group(img, _pick(rng, lat), _pick(rng, BR_CITIES), (W * 0.25, H * 0.05, W * 0.75, H * 0.2),
                        fg, rng, False)
            y0, y1 = H * 0.27, H * 0.92
            line = groups[0]
        if rng.random() < 0.5:  # the plates' font draws the digit one as a plain bar
            line = [g[:3] + g[3:].replace("1", "I") if kind == "mercosur" else
                    (g.replace("1", "I") if g[0] in DIGITS else g) for g in line]
        x_start, x_end = W * 0.05, W * 0.95
        n_chars = sum(len(g) for g in line)
        if style == "brp":
            return _render_pitched(img, d, rng, spec, line, (x_start, y0, x_end, y1), fg, weight, text, style)
        gap = (x_end - x_start) * float(rng.uniform(0.05, 0.09)) if len(line) > 1 else 0.0
        usable = x_end - x_start - gap * (len(line) - 1)
        x = x_start
        for i, g in enumerate(line):
            w = usable * len(g) / n_chars
            _draw_group(img, spec, g, (x, y0, x + w, y1), fg, rng, weight=weight)
            if i < len(line) - 1:  # a dot or a dash between letters and digits
                _separator(d, rng, x + w + gap / 2, (y0 + y1) / 2, 4, gap * 0.3, 3, fg)
            x += w + gap
        return Plate(img, text, style, STYLE_REGION[style])
    # eu2: a square two-line plate with a blue band, seals and stickers between characters
    W, H = int(rng.integers(260, 340)), 200
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    bg = jit((245, 200, 20), 15) if rng.random() < 0.2 else jit((238, 238, 234), 12)
    fg = jit((20, 20, 22), 12) if rng.random() < 0.9 else jit((160, 30, 30), 20)
    if dark:
        bg, fg = _dark_colours(jit)
    _rounded(d, (0, 0, W - 1, H - 1), 10, bg, outline=jit((20, 20, 20)), width=int(rng.integers(3, 8)))
    band = int(W * float(rng.uniform(0.1, 0.14))) if rng.random() < (0.3 if dark else 0.85) else 0
    if band:
        d.rounded_rectangle((4, 4, band, H - 5), radius=4, fill=jit((20, 50, 160), 12))
        _draw_group(img, _pick(rng, lat), _letters(rng, int(rng.integers(1, 3))),
                    (6, H * 0.62, band - 2, H * 0.85), (240, 240, 240), rng, False)
    x_start, x_end = band + W * 0.05, W * 0.95
    rows = [(H * 0.07, H * 0.47), (H * 0.53, H * 0.93)]
    for row, ((y0, y1), line) in enumerate(zip(rows, groups)):
        n_chars = sum(len(g) for g in line)
        width = (x_end - x_start) * min(1.0, float(rng.uniform(0.55, 1.0)) * max(n_chars, 3) / 5.0)
        seal = rng.random() < 0.35 and len(line) > 1
        gap = width * (0.18 if seal else float(rng.uniform(0.03, 0.08))) if len(line) > 1 else 0.0
        usable = width - gap * (len(line) - 1)
        x = x_start + (x_end - x_start - width) / 2
        # a single top group often has a coat of arms or a seal beside it, or one on each side
        side = 0 if row or len(line) > 1 or rng.random() < 0.5 else int(rng.choice([1, 1, 1, -1, 2]))
        n_left, n_right = int(side in (-1, 2)), int(side in (1, 2))
        if side:  # the group and the emblems' room, centred together
            usable = min(usable, (x_end - x_start) * (0.55 if side == 2 else 0.7))
            left = x_start + (x_end - x_start - usable - (y1 - y0) * 0.8 * (n_left + n_right)) / 2
            x = left + (y1 - y0) * 0.8 * n_left
        for i, g in enumerate(line):
            w = usable * len(g) / n_chars
            _draw_group(img, spec, g, (x, y0, x + w, y1), fg, rng, weight=weight)
            if i < len(line) - 1 and seal:  # seal or sticker between groups
                _emblem(d, rng, x + w + gap / 2, (y0 + y1) / 2, gap * 0.4, jit)
            x += w + gap
        if side:
            r = (y1 - y0) * float(rng.uniform(0.3, 0.52))
            if n_right:
                _emblem(d, rng, x - gap + r * 1.3, (y0 + y1) / 2, r, jit, arms=True)
            if n_left:
                _emblem(d, rng, left + r, (y0 + y1) / 2, r, jit, arms=True)
    return Plate(img, text, style, STYLE_REGION[style])


EU_CODES = ["D", "D", "F", "I", "NL", "B", "PL", "CZ", "A", "E", "P", "S", "SK", "H", "RO", "BG", "L", "DK",
            "FIN", "IRL", "LT", "LV", "EST", "SLO", "HR", "GR", "CY", "M", "N", "CH"]


def _render_eu1(rng, spec, groups, weight, split, lat, dark=False):
    """A one-line European plate as photographed: the blue band with its stars and country code (or
    none), the seal and sticker between the first groups (as on German plates), a second band on
    the right (as on French and Italian plates), dashes between groups, yellow rear plates."""
    jit = lambda c, d=18: tuple(int(np.clip(v + rng.integers(-d, d + 1), 0, 255)) for v in c)
    W, H = int(rng.integers(440, 540)), int(rng.integers(100, 124))
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    bg = jit((245, 200, 20), 15) if rng.random() < 0.12 else jit((238, 238, 234), 12)
    fg = jit((20, 20, 22), 12)
    if dark:
        bg, fg = _dark_colours(jit)
    _rounded(d, (0, 0, W - 1, H - 1), int(H * 0.08), bg, outline=jit((20, 20, 20)), width=int(rng.integers(2, 6)))
    blue = lambda x0, x1: d.rounded_rectangle((x0, 4, x1, H - 5), radius=4, fill=jit((20, 50, 160), 12))
    band = int(W * float(rng.uniform(0.07, 0.1))) if rng.random() < (0.3 if dark else 0.9) else 0
    if band:
        blue(4, band)
        cx, rr = (4 + band) / 2, band * 0.28
        for k in range(12):
            a = 2 * np.pi * k / 12
            x, y = cx + rr * np.cos(a), H * 0.3 + rr * np.sin(a)
            d.ellipse((x - 1.5, y - 1.5, x + 1.5, y + 1.5), fill=(240, 210, 40))
        _draw_group(img, _pick(rng, lat), _pick(rng, EU_CODES), (6, H * 0.55, band - 2, H * 0.88),
                    (240, 240, 240), rng, False)
    right = int(W * float(rng.uniform(0.07, 0.1))) if rng.random() < 0.2 else 0
    if right:  # a region number or a year under an emblem
        blue(W - 5 - right, W - 5)
        _emblem(d, rng, W - 5 - right / 2, H * 0.32, right * 0.3, jit)
        if rng.random() < 0.6:
            _draw_group(img, _pick(rng, lat), _digits(rng, 2), (W - 3 - right, H * 0.55, W - 7, H * 0.88),
                        (240, 240, 240), rng, False)
    x_start, x_end = band + W * 0.03 + 4, W - right - W * 0.03 - 4
    y0, y1 = H * 0.14, H * 0.86
    line = groups[0]
    n_chars = sum(len(g) for g in line)
    seal = len(line) > 1 and rng.random() < 0.4
    dash = not seal and len(line) > 1 and rng.random() < 0.3
    gaps = [(0.13 if seal and i == 0 else float(rng.uniform(0.02, 0.05))) * (x_end - x_start)
            for i in range(len(line) - 1)]
    usable = x_end - x_start - sum(gaps)
    x = x_start
    for i, g in enumerate(line):
        w = usable * len(g) / n_chars
        _draw_group(img, spec, g, (x, y0, x + w, y1), fg, rng, weight=weight)
        if i < len(line) - 1:
            gx, gy = x + w + gaps[i] / 2, (y0 + y1) / 2
            if seal and i == 0:  # the inspection sticker above the state's seal, or one of them
                r = min(gaps[i] * 0.42, (y1 - y0) * 0.22)
                if rng.random() < 0.7:
                    _emblem(d, rng, gx, gy - r * 1.15, r, jit)
                    _emblem(d, rng, gx, gy + r * 1.15, r, jit)
                else:
                    _emblem(d, rng, gx, gy, r * 1.4, jit)
            elif dash:
                d.rectangle((gx - gaps[i] * 0.3, gy - 3, gx + gaps[i] * 0.3, gy + 3), fill=fg)
        x += w + gaps[i] if i < len(line) - 1 else w
    return Plate(img, text_of(groups), "eu1", STYLE_REGION["eu1"])


US_STATES = ["CALIFORNIA", "TEXAS", "FLORIDA", "New York", "OHIO", "Pennsylvania", "ILLINOIS",
             "Georgia", "MICHIGAN", "North Carolina", "NEW JERSEY", "Virginia", "WASHINGTON", "ARIZONA",
             "Massachusetts", "TENNESSEE", "Indiana", "MARYLAND", "Missouri", "WISCONSIN", "Colorado",
             "MINNESOTA", "Louisiana", "ALABAMA", "Kentucky", "OREGON", "Oklahoma", "NEVADA", "Utah",
             "IOWA", "Kansas", "ARKANSAS", "Idaho", "MAINE", "Montana", "ALASKA", "Delaware", "VERMONT"]
US_SLOGANS = ["Sunshine State", "THE EMPIRE STATE", "Land of Lincoln", "PURE MICHIGAN", "Great Lakes",
              "GARDEN STATE", "Live Free or Die", "Grand Canyon State", "dmv.ca.gov", "FIRST IN FLIGHT",
              "Famous Potatoes", "Vacationland", "THE SHOW ME STATE", "America's Dairyland",
              "Peach State", "Volunteer State", "IN GOD WE TRUST", "visitPA.com", "Wild Wonderful",
              "COUNTY", "Heart of Dixie", "Big Sky Country", "The Lone Star State", "Evergreen State"]
MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]


def _us_picture(img, rng, W, H):
    """A picture behind the plate's text: sky and hills, a sunset, waves, a flag's stripes, a
    mountain range, a state outline, in soft colours."""
    d = ImageDraw.Draw(img)
    soft = lambda: tuple(int(v) for v in rng.integers(120, 256, 3))
    kind = int(rng.integers(5))
    if kind == 0:  # sky to ground
        top, bot = np.array(soft(), np.float32), np.array(soft(), np.float32)
        for y in range(6, H - 6):
            t = y / H
            d.line((6, y, W - 7, y), fill=tuple(int(v) for v in top * (1 - t) + bot * t))
    if kind in (0, 1):  # hills or mountains
        base = H * float(rng.uniform(0.55, 0.85))
        pts = [(6, H - 6)] + [(x, base - float(rng.uniform(0, H * 0.35))) for x in np.linspace(6, W - 7, int(rng.integers(3, 9)))] + [(W - 7, H - 6)]
        d.polygon(pts, fill=soft())
    elif kind == 2:  # a sun
        r = H * float(rng.uniform(0.2, 0.45))
        cx, cy = float(rng.uniform(0, W)), float(rng.uniform(0, H))
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=soft())
    elif kind == 3:  # waves or stripes
        c = soft()
        step = int(rng.integers(8, 30))
        for y in range(6, H - 6, step):
            d.line((6, y, W - 7, y + int(rng.integers(-8, 9))), fill=c, width=max(1, step // 3))
    else:  # a state's outline, big and pale, behind the middle
        cx, cy, r = W * float(rng.uniform(0.3, 0.7)), H / 2, H * 0.45
        d.polygon([(cx + r * float(rng.uniform(0.6, 1.4)) * np.cos(a), cy + r * float(rng.uniform(0.6, 1.0)) * np.sin(a))
                   for a in np.linspace(0, 2 * np.pi, 9)[:-1]], fill=soft())


def _render_us(rng, spec, groups, weight, split, lat):
    """A United States plate: the state's name above and a slogan or county below in small
    letters, a picture behind the text some of the time, stickers in the corners, small stacked
    characters or an emblem beside or between the groups; only the registration is read."""
    jit = lambda c, d=18: tuple(int(np.clip(v + rng.integers(-d, d + 1), 0, 255)) for v in c)
    W, H = 360, int(rng.integers(170, 190))
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    dark = rng.random() < 0.12  # a dark plate with light characters
    bg = jit((30, 40, 70), 25) if dark else jit((242, 242, 238), 12)
    fg = jit((240, 240, 230), 10) if dark else _pick(rng, [(20, 30, 120), (120, 20, 20), (20, 20, 20), (20, 80, 30), (60, 20, 80)])
    _rounded(d, (0, 0, W - 1, H - 1), int(H * 0.08), bg, outline=jit((60, 60, 60)), width=3)
    if not dark and rng.random() < 0.55:
        _us_picture(img, rng, W, H)
    for _ in range(int(rng.integers(0, 3))):  # registration stickers in the upper or lower corners
        sx = float(rng.choice([W * 0.04, W * 0.78]))
        sy = float(rng.choice([H * 0.05, H * 0.78]))
        sw, sh = W * float(rng.uniform(0.1, 0.18)), H * float(rng.uniform(0.1, 0.18))
        d.rectangle((sx, sy, sx + sw, sy + sh), fill=tuple(int(v) for v in rng.integers(0, 256, 3)))
        _draw_group(img, _pick(rng, lat), _pick(rng, MONTHS + [_digits(rng, 2)]), (sx + 2, sy + 2, sx + sw - 2, sy + sh - 2),
                    (20, 20, 20), rng, False)
    state = _pick(rng, US_STATES)
    _draw_group(img, _pick(rng, lat), state, (W * float(rng.uniform(0.12, 0.25)), H * 0.04, W * float(rng.uniform(0.75, 0.88)), H * float(rng.uniform(0.17, 0.24))),
                jit(_pick(rng, [(170, 30, 30), (20, 40, 130), (20, 20, 20)]), 40), rng, False)
    if rng.random() < 0.85:
        _draw_group(img, _pick(rng, lat), _pick(rng, US_SLOGANS), (W * 0.18, H * 0.83, W * 0.82, H * 0.95),
                    jit((40, 40, 90), 30), rng, False)
    line = groups[0]
    y0, y1 = H * float(rng.uniform(0.24, 0.3)), H * float(rng.uniform(0.72, 0.8))
    x_start, x_end = W * 0.06, W * 0.94
    # small stacked characters (a class or county code) or an emblem beside the text
    side = int(rng.choice([0, 0, 0, 1, 2]))
    if side:
        sw_ = W * 0.1
        sx0 = x_start if side == 1 else x_end - sw_
        if rng.random() < 0.5:
            small = _letters(rng, 2) if rng.random() < 0.7 else _digits(rng, 2)
            ym = (y0 + y1) / 2
            _draw_group(img, _pick(rng, lat), small[0], (sx0, y0, sx0 + sw_, ym - 2), fg, rng, False)
            _draw_group(img, _pick(rng, lat), small[1], (sx0, ym + 2, sx0 + sw_, y1), fg, rng, False)
        else:
            _emblem(d, rng, sx0 + sw_ / 2, (y0 + y1) / 2, sw_ * 0.45, jit, arms=True)
        if side == 1:
            x_start += sw_ * 1.2
        else:
            x_end -= sw_ * 1.2
    n_chars = sum(len(g) for g in line)
    width = (x_end - x_start) * min(1.0, max(n_chars, 4) / 7.0 * float(rng.uniform(0.85, 1.05)))
    x = x_start + (x_end - x_start - width) / 2
    between = rng.choice(3, p=[0.5, 0.3, 0.2])  # a gap, a dash, or an emblem (a state shape, a heart)
    gap = width * (0.12 if between == 2 else float(rng.uniform(0.03, 0.08))) if len(line) > 1 else 0.0
    usable = width - gap * (len(line) - 1)
    for i, g in enumerate(line):
        w = usable * len(g) / n_chars
        _draw_group(img, spec, g, (x, y0, x + w, y1), fg, rng, weight=weight)
        if i < len(line) - 1:
            cx, cy = x + w + gap / 2, (y0 + y1) / 2
            if between == 1:
                d.rectangle((cx - gap * 0.3, cy - 3, cx + gap * 0.3, cy + 3), fill=fg)
            elif between == 2:
                _emblem(d, rng, cx, cy, gap * 0.42, jit)
        x += w + gap
    return Plate(img, text_of(groups), "us", STYLE_REGION["us"])


def _render_pitched(img, d, rng, spec, line, box, fg, weight, text, style):
    """The main line at a fixed pitch: one cell per character and a narrower one for the dot
    between the groups, each character narrower than its cell (natural width, squeezed when wider)."""
    x0, y0, x1, y1 = box
    n_chars = sum(len(g) for g in line)
    pitch = (x1 - x0) / (n_chars + (len(line) - 1) * float(rng.uniform(0.4, 0.8)))
    fill = float(rng.uniform(0.6, 0.95))
    gap = (x1 - x0 - pitch * n_chars) / (len(line) - 1) if len(line) > 1 else 0.0
    x = x0
    for i, g in enumerate(line):
        for ch in g:
            cx = x + pitch / 2
            cell = (cx - pitch * fill / 2, y0, cx + pitch * fill / 2, y1)
            if ch == "W" and rng.random() < 0.7:
                _draw_plate_w(img, cell, fg, rng)
            elif ch in BOXY and (ch == "O" or rng.random() < 0.6):  # a squeezed font O reads as 0
                _draw_plate_boxy(img, cell, fg, rng, ch)
            else:
                _draw_group(img, spec, ch, cell, fg, rng, stretch=False, weight=weight)
            x += pitch
        if i < len(line) - 1:
            r = max(2.0, pitch * 0.08)
            _separator(d, rng, x + gap / 2, (y0 + y1) / 2, r, gap * 0.3, r * 0.7, fg)
            x += gap
    return Plate(img, text, style, STYLE_REGION[style])


def _separator(d, rng, cx, cy, r, half_w, half_h, color):
    """The dot (six times in ten, radius r) or the dash (half_w by half_h) between the groups of
    a Brazilian plate, centred at (cx, cy)."""
    if rng.random() < 0.6:
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=color)
    else:
        d.rectangle((cx - half_w, cy - half_h, cx + half_w, cy + half_h), fill=color)


def _draw_plate_w(img, box, color, rng):
    """The W of the Brazilian plates' lettering: steep outer strokes and a short middle apex
    that stops well below the top (the fonts' W reaches the top, and reads as an M there)."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    sw = max(2, int(h * float(rng.uniform(0.09, 0.14))))
    apex = float(rng.uniform(0.3, 0.55))
    inset = float(rng.uniform(0.12, 0.25))
    pts = [(0.0, 0.0), (inset, 1.0), (0.5, apex), (1.0 - inset, 1.0), (1.0, 0.0)]
    pad = sw / 2
    layer = Image.new("L", (int(w) + 1, int(h) + 1), 0)
    ImageDraw.Draw(layer).line([(pad + u * (w - 2 * pad), pad + v * (h - 2 * pad)) for u, v in pts],
                               fill=255, width=sw, joint="curve")
    _ink(img, layer, color, (int(x0), int(y0)))


# the plates' heavy, boxy glyphs: tall rounded boxes told apart by small features
BOXY = "80OQD69"


def _draw_plate_boxy(img, box, color, rng, ch):
    """8, 0, O, Q, D, 6 and 9 of the Brazilian plates: a heavy box with straight sides and no
    waist, small counters (two for the 8, one tall one for the 0 and O); the Q's short tail
    across the lower right corner, the D's square left corners, the 6's top bar over a side left
    open down to its closed bowl (the 9 the 6 turned round)."""
    x0, y0, x1, y1 = box
    w, h = int(x1 - x0), int(y1 - y0)
    layer = Image.new("L", (w + 1, h + 1), 0)
    d = ImageDraw.Draw(layer)
    body = h if ch != "Q" else int(h * float(rng.uniform(0.88, 0.94)))
    rad = int(w * float(rng.uniform(0.3, 0.5)))
    sx = w * float(rng.uniform(0.2, 0.3))
    sy = h * float(rng.uniform(0.12, 0.18))
    r = int(w * 0.15)
    d.rounded_rectangle((0, 0, w, body), radius=rad, fill=255)
    if ch == "8":
        mid = h * float(rng.uniform(0.45, 0.5))
        bar = h * float(rng.uniform(0.06, 0.1))
        d.rounded_rectangle((sx + w * 0.04, sy, w - sx - w * 0.04, mid - bar / 2), radius=r, fill=0)
        d.rounded_rectangle((sx, mid + bar / 2, w - sx, h - sy), radius=r, fill=0)
    elif ch == "D":
        d.rectangle((0, 0, w // 2, h), fill=255)
        d.rounded_rectangle((sx, sy, w - sx, h - sy), radius=r, fill=0)
        d.rectangle((sx, sy, w // 2, h - sy), fill=0)
    elif ch in "69":
        mid = h * float(rng.uniform(0.4, 0.48))
        bar = h * float(rng.uniform(0.06, 0.1))
        d.rounded_rectangle((sx, mid + bar / 2, w - sx, h - sy), radius=r, fill=0)
        d.rectangle((sx, sy, w + 1, mid - bar / 2), fill=0)  # the open side under the top bar
        if ch == "9":
            layer = layer.rotate(180)
    else:
        d.rounded_rectangle((sx, sy, w - sx, body - sy), radius=r, fill=0)
        if ch == "Q":
            sw = max(2, int(sx))
            d.line([(w * 0.55, body * 0.72), (w * 0.98, h - sw / 2)], fill=255, width=sw)
    _ink(img, layer, color, (int(x0), int(y0)))


# the tinctures of coats of arms
ARMS_COLOURS = [(205, 30, 40), (240, 240, 240), (30, 70, 170), (245, 200, 30), (30, 130, 60), (25, 25, 25)]


def _emblem(d, rng, cx, cy, r, jit, arms=False):
    """A round seal, a sticker in colours, a striped coat of arms or a shield with a cross centred
    at (cx, cy); beside the letters (arms) also a coat of arms of fields and a figure."""
    kind = int(rng.integers(5 if arms else 4))
    if kind == 4:
        _coat_of_arms(d, rng, cx, cy, r, jit)
    elif kind == 0:
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=jit((120, 120, 120), 100), outline=jit((40, 40, 40), 40))
    elif kind == 1:
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=tuple(int(v) for v in rng.integers(0, 256, 3)),
                  outline=jit((30, 30, 30), 30), width=max(1, int(r * 0.15)))
        q = r * 0.5
        d.ellipse((cx - q, cy - q, cx + q, cy + q), fill=tuple(int(v) for v in rng.integers(0, 256, 3)))
    elif kind == 3:  # a shield, red with a white cross or the other way round
        red, white = jit((205, 30, 40), 30), jit((240, 240, 240), 10)
        field, cross = (red, white) if rng.random() < 0.7 else (white, red)
        w, h = r * 0.8, r
        d.polygon([(cx - w, cy - h), (cx + w, cy - h), (cx + w, cy + h * 0.3), (cx, cy + h),
                   (cx - w, cy + h * 0.3)], fill=field, outline=jit((40, 40, 40), 40))
        t = max(1.0, r * 0.22)
        d.rectangle((cx - t, cy - h * 0.65, cx + t, cy + h * 0.55), fill=cross)
        d.rectangle((cx - w * 0.65, cy - h * 0.2 - t, cx + w * 0.65, cy - h * 0.2 + t), fill=cross)
    else:
        top, mid = jit((200, 30, 40), 30), jit((240, 240, 240), 10)
        w, h = r * 0.8, r
        d.polygon([(cx - w, cy - h), (cx + w, cy - h), (cx + w, cy + h * 0.2), (cx, cy + h),
                   (cx - w, cy + h * 0.2)], fill=top)
        d.rectangle((cx - w, cy - h * 0.3, cx + w, cy + h * 0.15), fill=mid)


def _coat_of_arms(d, rng, cx, cy, r, jit):
    """A shield parted in two tinctures (halves, a band across or a diagonal), often with a
    figure of a third in the middle, as the regions' arms on European plates."""
    w, h = r * float(rng.uniform(0.7, 0.9)), r
    c1, c2, c3 = (jit(ARMS_COLOURS[i], 20) for i in rng.choice(len(ARMS_COLOURS), 3, replace=False))
    d.polygon([(cx - w, cy - h), (cx + w, cy - h), (cx + w, cy + h * 0.3), (cx, cy + h),
               (cx - w, cy + h * 0.3)], fill=c1, outline=jit((40, 40, 40), 40))
    part = int(rng.integers(4))
    if part == 0:  # the right half
        d.polygon([(cx, cy - h), (cx + w, cy - h), (cx + w, cy + h * 0.3), (cx, cy + h)], fill=c2)
    elif part == 1:  # the upper half
        d.rectangle((cx - w, cy - h, cx + w, cy), fill=c2)
    elif part == 2:  # above the diagonal
        d.polygon([(cx - w, cy - h), (cx + w, cy - h), (cx + w, cy + h * 0.3)], fill=c2)
    if rng.random() < 0.7:  # a figure: a blob of a few points about the middle
        n = int(rng.integers(5, 9))
        ang = np.sort(rng.uniform(0, 2 * np.pi, n))
        rad = rng.uniform(0.25, 0.6, n)
        d.polygon([(cx + np.cos(a) * q * w, cy - h * 0.1 + np.sin(a) * q * h) for a, q in zip(ang, rad)], fill=c3)


def infrared(img, rng):
    """The look of an infrared camera: grey or green-tinted, low contrast, blurred and blooming."""
    g = np.asarray(img.convert("L"), np.float32)
    k = float(rng.uniform(0.5, 0.9))
    g = g.mean() + (g - g.mean()) * k + float(rng.uniform(-20, 40))
    glow = np.asarray(Image.fromarray(np.clip(g, 0, 255).astype(np.uint8)).filter(
        ImageFilter.GaussianBlur(float(rng.uniform(2, 6)))), np.float32)
    g = np.maximum(g, glow * float(rng.uniform(0.85, 1.05)))
    tint = np.array([0.55, 1.0, 0.6], np.float32) if rng.random() < 0.5 else \
        np.array([1.0, 1.0, 1.0], np.float32) * float(rng.uniform(0.8, 1.0))
    out = Image.fromarray(np.clip(g[:, :, None] * tint, 0, 255).astype(np.uint8))
    return out.filter(ImageFilter.GaussianBlur(float(rng.uniform(0.3, 1.0))))


# --------------------------------------------------------------------------
# Geometry: perspective paste

def _perspective_coeffs(dst, src):
    """Coefficients for Image.transform(PERSPECTIVE): output dst -> input src."""
    a = []
    b = []
    for (x, y), (u, v) in zip(dst, src):
        a.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        a.append([0, 0, 0, x, y, 1, -v * x, -v * y])
        b += [u, v]
    return np.linalg.solve(np.array(a, float), np.array(b, float)).tolist()


def plate_quad(rng, cx, cy, w, h, tilt=1.0):
    """A perspective-distorted quadrilateral around centre (cx, cy) of size w x h."""
    ang = np.deg2rad(rng.normal(0, 4) * tilt)
    yaw = float(rng.uniform(-0.22, 0.22)) * tilt  # one side shorter than the other
    pitch = float(rng.uniform(-0.12, 0.12)) * tilt
    pts = []
    for sx, sy in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
        px = sx * w / 2 * (1 + pitch * sy * 0.5)
        py = sy * h / 2 * (1 + yaw * sx)
        pts.append((px, py))
    c, s = np.cos(ang), np.sin(ang)
    return [(cx + x * c - y * s, cy + x * s + y * c) for x, y in pts]


def paste_quad(canvas, plate_img, quad):
    """Pastes an RGBA image warped onto quad; returns the integer bbox of the quad."""
    xs = [p[0] for p in quad]
    ys = [p[1] for p in quad]
    x0, y0 = int(np.floor(min(xs))), int(np.floor(min(ys)))
    x1, y1 = int(np.ceil(max(xs))), int(np.ceil(max(ys)))
    w, h = max(1, x1 - x0), max(1, y1 - y0)
    W, H = plate_img.size
    dst = [(x - x0, y - y0) for x, y in quad]
    src = [(0, 0), (W, 0), (W, H), (0, H)]
    co = _perspective_coeffs(dst, src)
    # shrink first when the plate becomes much smaller, so the warp does not alias
    scale = max(w / W, h / H)
    if scale < 0.5:
        f = max(scale * 2, 0.05)
        small = plate_img.resize((max(1, int(W * f)), max(1, int(H * f))), Image.BOX)
        co = _perspective_coeffs(dst, [(0, 0), (small.width, 0), (small.width, small.height),
                                       (0, small.height)])
        plate_img = small
    warped = plate_img.transform((w, h), Image.PERSPECTIVE, co, Image.BILINEAR)
    canvas.paste(warped, (x0, y0), warped)
    return [min(xs), min(ys), max(xs), max(ys)]


# --------------------------------------------------------------------------
# Backgrounds, cars and clutter

def _noise_texture(rng, w, h, scale, amp):
    sw, sh = max(2, w // scale), max(2, h // scale)
    n = rng.normal(0, amp, (sh, sw, 1)).astype(np.float32)
    n = np.repeat(n, 3, axis=2)
    im = Image.fromarray(np.clip(n + 128, 0, 255).astype(np.uint8)).resize((w, h), Image.BICUBIC)
    return np.asarray(im, np.float32) - 128


def background(rng, w, h):
    top = rng.integers(40, 230, 3)
    bot = rng.integers(20, 200, 3)
    t = np.linspace(0, 1, h, dtype=np.float32)[:, None, None]
    arr = top[None, None, :] * (1 - t) + bot[None, None, :] * t
    arr = np.broadcast_to(arr, (h, w, 3)).astype(np.float32)
    arr = arr + _noise_texture(rng, w, h, int(rng.integers(4, 60)), float(rng.uniform(5, 30)))
    img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    d = ImageDraw.Draw(img)
    # buildings, poles, road marks, blobs
    for _ in range(int(rng.integers(5, 25))):
        kind = int(rng.integers(5))
        col = tuple(int(v) for v in rng.integers(0, 256, 3))
        x, y = int(rng.integers(-w // 4, w)), int(rng.integers(-h // 4, h))
        sw, sh = int(rng.integers(w // 40, w // 3)), int(rng.integers(h // 40, h // 2))
        if kind == 0:
            d.rectangle((x, y, x + sw, y + sh), fill=col)
            if rng.random() < 0.5:  # windows
                wc = tuple(int(v) for v in rng.integers(0, 256, 3))
                step = max(6, sw // 6)
                for wx in range(x + 3, x + sw - step // 2, step):
                    for wy in range(y + 3, y + sh - step // 2, step):
                        d.rectangle((wx, wy, wx + step // 2, wy + step // 2), fill=wc)
        elif kind == 1:
            d.ellipse((x, y, x + sw, y + sh), fill=col)
        elif kind == 2:
            d.line((x, y, x + int(rng.integers(-w // 2, w // 2)), y + int(rng.integers(-h // 2, h // 2))),
                   fill=col, width=int(rng.integers(1, 12)))
        elif kind == 3:
            d.polygon([(x + int(rng.integers(0, sw)), y + int(rng.integers(0, sh))) for _ in range(4)], fill=col)
        else:
            d.rectangle((x, y, x + sw // 4 + 2, y + sh), fill=col)
    return img


def _rand_word(rng, n):
    pool = LATIN + LATIN.lower() * 4 + DIGITS
    w = "".join(_pick(rng, pool) for _ in range(n))
    return w.capitalize() if rng.random() < 0.5 else w


def clutter_text(img, rng, split, n):
    """Signs and stickers with text that are not plates."""
    d = ImageDraw.Draw(img)
    W, H = img.size
    lat = available_fonts("latin", split)
    if not lat:
        return
    for _ in range(n):
        fs = int(rng.integers(max(8, H // 60), max(10, H // 12)))
        f = _font(_pick(rng, lat), fs)
        s = " ".join(_rand_word(rng, int(rng.integers(3, 10))) for _ in range(int(rng.integers(2, 5))))
        x, y = int(rng.integers(0, W)), int(rng.integers(0, H))
        l, t, r, b = f.getbbox(s)
        if rng.random() < 0.6:
            pad = fs // 3
            d.rectangle((x - pad, y + t - pad, x + r + pad, y + b + pad),
                        fill=tuple(int(v) for v in rng.integers(0, 256, 3)))
        d.text((x, y), s, font=f, fill=tuple(int(v) for v in rng.integers(0, 256, 3)))


def draw_car(img, rng, cx, base_y, car_w, rear=None):
    """A car-like body seen from the front or back; returns where its plate goes."""
    d = ImageDraw.Draw(img)
    car_h = car_w * float(rng.uniform(0.55, 0.8))
    x0, x1 = cx - car_w / 2, cx + car_w / 2
    y1 = base_y
    y0 = y1 - car_h
    col = tuple(int(v) for v in rng.integers(10, 245, 3))
    dark = tuple(max(0, c - 60) for c in col)
    # wheels
    for wx in (x0 + car_w * 0.08, x1 - car_w * 0.2):
        d.rounded_rectangle((wx, y1 - car_h * 0.12, wx + car_w * 0.12, y1 + car_h * 0.02),
                            radius=int(car_w * 0.02), fill=(15, 15, 15))
    # body and cabin
    d.rounded_rectangle((x0, y0 + car_h * 0.35, x1, y1 - car_h * 0.06), radius=int(car_w * 0.06), fill=col)
    d.polygon([(x0 + car_w * 0.12, y0 + car_h * 0.38), (x0 + car_w * 0.22, y0),
               (x1 - car_w * 0.22, y0), (x1 - car_w * 0.12, y0 + car_h * 0.38)], fill=col)
    glass = tuple(int(v) for v in rng.integers(20, 90, 3))
    d.polygon([(x0 + car_w * 0.16, y0 + car_h * 0.35), (x0 + car_w * 0.24, y0 + car_h * 0.05),
               (x1 - car_w * 0.24, y0 + car_h * 0.05), (x1 - car_w * 0.16, y0 + car_h * 0.35)], fill=glass)
    # lights and grille
    lc = (240, 240, 200) if rng.random() < 0.5 else (200, 30, 30)
    d.ellipse((x0 + car_w * 0.04, y0 + car_h * 0.45, x0 + car_w * 0.2, y0 + car_h * 0.58), fill=lc)
    d.ellipse((x1 - car_w * 0.2, y0 + car_h * 0.45, x1 - car_w * 0.04, y0 + car_h * 0.58), fill=lc)
    if rng.random() < 0.6:
        d.rectangle((cx - car_w * 0.22, y0 + car_h * 0.45, cx + car_w * 0.22, y0 + car_h * 0.58), fill=dark)
    d.line((x0 + 4, y0 + car_h * 0.86, x1 - 4, y0 + car_h * 0.86), fill=dark, width=max(1, int(car_w * 0.01)))
    return cx, y0 + car_h * 0.72


# --------------------------------------------------------------------------
# Photometric degradations

def degrade(img, rng, strength=1.0):
    """Lighting, blur, noise and compression on an RGB image (returns RGB)."""
    w, h = img.size
    # brightness / contrast / colour cast / gamma as one table per channel
    a = float(rng.uniform(0.6, 1.3)) ** strength
    bshift = float(rng.uniform(-40, 40)) * strength
    cast = 1 + rng.uniform(-0.08, 0.08, 3) * strength
    g = float(rng.uniform(0.7, 1.4))
    v = np.arange(256, dtype=np.float64)
    lut = []
    for c in range(3):
        x = np.clip((v * a + bshift) * cast[c], 0, 255)
        lut += np.clip(255.0 * (x / 255.0) ** g + 0.5, 0, 255).astype(np.uint8).tolist()
    img = img.point(lut)
    if rng.random() < 0.5:  # shading gradient
        gx = np.linspace(-1, 1, w, dtype=np.float32)[None, :]
        gy = np.linspace(-1, 1, h, dtype=np.float32)[:, None]
        shade = 1 + (gx * np.float32(rng.uniform(-0.3, 0.3)) + gy * np.float32(rng.uniform(-0.3, 0.3))) * strength
        arr = np.asarray(img, np.float32) * shade[:, :, None]
        img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    r = rng.random()
    if r < 0.35:
        img = img.filter(ImageFilter.GaussianBlur(float(rng.uniform(0.3, 1.6)) * strength))
    elif r < 0.5:  # motion blur
        k = 3 if rng.random() < 0.5 else 5
        kern = np.zeros((k, k), np.float32)
        if rng.random() < 0.5:
            kern[k // 2, :] = 1
        else:
            np.fill_diagonal(kern, 1)
        img = img.filter(ImageFilter.Kernel((k, k), kern.flatten().tolist(), float(kern.sum())))
    arr = np.asarray(img, np.float32)
    if rng.random() < 0.7:
        arr = arr + rng.standard_normal(arr.shape, dtype=np.float32) * np.float32(rng.uniform(1, 12) * strength)
    img = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8))
    if rng.random() < 0.7:
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=int(rng.integers(30, 95)))
        buf.seek(0)
        img = Image.open(buf).convert("RGB")
    return img


# --------------------------------------------------------------------------
# Scenes for the detector

@dataclass
class Scene:
    image: Image.Image  # RGB
    plates: list = field(default_factory=list)  # dicts: text, region, style, box [x1,y1,x2,y2]


SCENE_SIZES = [(1920, 1080), (1280, 720), (640, 480), (1024, 768), (800, 600),
               (720, 1280), (1600, 1200), (960, 540)]


def _overlaps(box, boxes, margin=4):
    for b in boxes:
        if not (box[2] + margin < b[0] or b[2] + margin < box[0] or box[3] + margin < b[1]
                or b[3] + margin < box[1]):
            return True
    return False


def make_scene(seed, split="train", size=None, n_plates=None, scripts=None):
    """A street-like scene with 1-4 plates (0 with a small chance when n_plates is None)."""
    rng = np.random.default_rng(seed)
    W, H = size or SCENE_SIZES[int(rng.integers(len(SCENE_SIZES)))]
    img = background(rng, W, H)
    clutter_text(img, rng, split, int(rng.integers(0, 6)))
    scripts = scripts or scripts_available(split)
    if n_plates is None:
        n_plates = 0 if rng.random() < 0.04 else int(rng.integers(1, 5))
    plates, boxes = [], []
    short = min(W, H)
    tries = 0
    while len(plates) < n_plates and tries < 40:
        tries += 1
        script = _pick(rng, scripts)
        style = _pick(rng, STYLES[script])
        p = render_plate(style, rng, split)
        pw0, ph0 = p.image.size
        # plate width as a fraction of the image's shorter side
        pw = short * float(np.exp(rng.uniform(np.log(0.09), np.log(0.42))))
        ph = pw * ph0 / pw0
        car_w = pw * float(rng.uniform(3.2, 4.5))
        on_car = rng.random() < 0.65 and car_w < W * 0.9
        if on_car:
            cx = float(rng.uniform(car_w * 0.3, W - car_w * 0.3))
            base = float(rng.uniform(H * 0.35, H + car_w * 0.1))
            est = [cx - car_w / 2, base - car_w * 0.8, cx + car_w / 2, base]
            if _overlaps(est, boxes, 0):
                continue
            pcx, pcy = draw_car(img, rng, cx, base, car_w)
        else:
            pcx = float(rng.uniform(pw * 0.4, W - pw * 0.4))
            pcy = float(rng.uniform(ph * 0.4, H - ph * 0.4))
        quad = plate_quad(rng, pcx, pcy, pw, ph)
        xs = [q[0] for q in quad]
        ys = [q[1] for q in quad]
        box = [max(0.0, min(xs)), max(0.0, min(ys)), min(float(W), max(xs)), min(float(H), max(ys))]
        full = [min(xs), min(ys), max(xs), max(ys)]
        vis = (box[2] - box[0]) * (box[3] - box[1]) / max(1e-6, (full[2] - full[0]) * (full[3] - full[1]))
        if vis < 0.85 or _overlaps(box, [b["box"] for b in plates], 6):
            continue
        # a plate is mounted in a slightly darker frame some of the time
        if rng.random() < 0.3:
            ImageDraw.Draw(img).polygon(plate_quad(rng, pcx, pcy, pw * 1.06, ph * 1.12, 0.0),
                                        fill=tuple(int(v) for v in rng.integers(0, 80, 3)))
        paste_quad(img, p.image, quad)
        plates.append({"text": p.text, "region": p.region, "style": p.style,
                       "box": [round(float(v), 1) for v in box]})
        boxes.append(est if on_car else box)
    # occasional sign that is plate-sized but not a plate
    if rng.random() < 0.3:
        clutter_text(img, rng, split, 2)
    img = degrade(img, rng, 0.8)
    return Scene(img, plates)


# --------------------------------------------------------------------------
# Scenes of the plate designs that real photos show most, for the detector

# the designs the readers draw after real plates (Brazilian grey, red and Mercosur, also at
# their pitch; European two-line) and the United States and European one-line plates
WORLD_STYLES = ["br", "br", "brp", "eu2", "na", "na", "eu", "uk"]
_BUSINESS = ["PLUMBING", "ELECTRIC", "ROOFING", "DELIVERY", "LOGISTICS", "TRANSPORT", "BAKERY",
             "HEATING", "SERVICES", "MOVERS", "CATERING", "EXPRESS", "AUTO", "GLASS", "FLOORS"]


def _phone(rng):
    d = lambda n: _digits(rng, n)
    return _pick(rng, ["(%s) %s-%s" % (d(3), d(3), d(4)), "%s-%s-%s" % (d(3), d(3), d(4)),
                       "0800 %s %s" % (d(3), d(3)), "%s %s %s" % (d(2), d(4), d(4)),
                       "TEL %s %s" % (d(3), d(4)), "%s.%s.%s" % (d(3), d(3), d(4))])


def painted_lettering(img, rng, split, box):
    """Lettering painted on a van's or truck's side within box: a business name, a phone number,
    a web address, a fleet number, on the body's colour. Not a plate."""
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box
    body = tuple(int(v) for v in rng.integers(0, 256, 3))
    if rng.random() < 0.8:
        d.rectangle(box, fill=body)
    ink = tuple(int(v) for v in (255 - np.array(body) + rng.integers(-60, 61, 3)).clip(0, 255))
    lat = available_fonts("latin", split) + available_fonts("latin", "lettering")
    lines = [_pick(rng, _BUSINESS), _phone(rng)]
    if rng.random() < 0.5:
        lines.append("www.%s.com" % _rand_word(rng, int(rng.integers(4, 9))).lower())
    if rng.random() < 0.4:
        lines.append(_letters(rng, int(rng.integers(1, 3))) + _digits(rng, int(rng.integers(2, 5))))
    rng.shuffle(lines)
    h = (y1 - y0) / len(lines)
    for i, line in enumerate(lines):
        fs = max(6, int(h * float(rng.uniform(0.45, 0.85))))
        f = _font(_pick(rng, lat), fs)
        l, t, r, b = f.getbbox(line)
        x = x0 + max(0.0, (x1 - x0 - (r - l)) * float(rng.uniform(0, 1)))
        d.text((x - l, y0 + i * h + (h - (b - t)) / 2 - t), line, font=f, fill=ink)


def grille(img, rng, box):
    """A radiator grille in box: bars across, slats up and down, or a mesh."""
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = (int(v) for v in box)
    frame = tuple(int(v) for v in rng.integers(0, 90, 3))
    bar = tuple(int(v) for v in rng.integers(110, 240, 1).repeat(3)) if rng.random() < 0.6 else \
        tuple(int(v) for v in rng.integers(0, 60, 3))
    d.rounded_rectangle((x0, y0, x1, y1), radius=max(1, (y1 - y0) // 6), fill=frame)
    kind = int(rng.integers(3))
    step = max(3, int((y1 - y0) / float(rng.uniform(3, 9))))
    width = max(1, int(step * float(rng.uniform(0.25, 0.6))))
    if kind in (0, 2):
        for y in range(y0 + step // 2, y1 - 1, step):
            d.line((x0 + 2, y, x1 - 2, y), fill=bar, width=width)
    if kind in (1, 2):
        for x in range(x0 + step // 2, x1 - 1, step):
            d.line((x, y0 + 2, x, y1 - 2), fill=bar, width=width)
    if rng.random() < 0.5:  # a badge in the middle
        r = (y1 - y0) * 0.25
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        d.ellipse((cx - r * 1.4, cy - r, cx + r * 1.4, cy + r), fill=(200, 200, 205))


def hard_negatives(img, rng, split, n, avoid):
    """n not-plates drawn where they meet no box of avoid: painted lettering (vans, trucks) and
    grilles. Returns their boxes."""
    W, H = img.size
    out = []
    for _ in range(n):
        for _try in range(12):
            w = W * float(np.exp(rng.uniform(np.log(0.08), np.log(0.6))))
            h = w * float(rng.uniform(0.15, 0.6))
            x, y = float(rng.uniform(0, max(1.0, W - w))), float(rng.uniform(0, max(1.0, H - h)))
            b = [x, y, x + w, y + h]
            if not _overlaps(b, avoid + out, 6):
                break
        else:
            continue
        if rng.random() < 0.65:
            painted_lettering(img, rng, split, b)
        else:
            grille(img, rng, b)
        out.append(b)
    return out


def make_world_scene(seed, split="train"):
    """A scene of the designs in WORLD_STYLES: 1-3 plates whose height at the detector's 640-px
    input reaches from about 12 px to a close-up, one in seven a single plate filling much of the
    photo, on cars under a grille some of the time, with painted lettering and grilles that are
    not plates."""
    rng = np.random.default_rng(seed)
    W, H = SCENE_SIZES[int(rng.integers(len(SCENE_SIZES)))]
    img = background(rng, W, H)
    clutter_text(img, rng, split, int(rng.integers(0, 4)))
    close = rng.random() < 0.15
    negs = [] if close else hard_negatives(img, rng, split, int(rng.integers(0, 4)), [])
    plates, avoid = [], list(negs)
    n_plates = 1 if close else int(rng.integers(1, 4))
    tries = 0
    while len(plates) < n_plates and tries < 30:
        tries += 1
        p = render_plate(_pick(rng, WORLD_STYLES), rng, split)
        pw0, ph0 = p.image.size
        if close:  # a close-up: the plate spans half the photo or more
            pw = min(W * 0.95, H * 0.9 * pw0 / ph0) * float(rng.uniform(0.5, 1.0))
        else:
            pw = min(W, H) * float(np.exp(rng.uniform(np.log(0.045), np.log(0.45))))
        ph = pw * ph0 / pw0
        if close:
            pcx, pcy = float(rng.uniform(pw * 0.5, W - pw * 0.5)), float(rng.uniform(ph * 0.5, H - ph * 0.5))
            ImageDraw.Draw(img).rectangle((0, 0, W, H), fill=tuple(int(v) for v in rng.integers(10, 245, 3)))
        else:
            pcx = float(rng.uniform(pw * 0.6, W - pw * 0.6))
            pcy = float(rng.uniform(max(ph * 0.6, H * 0.2), H - ph * 0.6))
        quad = plate_quad(rng, pcx, pcy, pw, ph, 0.5 if close else 1.0)
        xs, ys = [q[0] for q in quad], [q[1] for q in quad]
        box = [max(0.0, min(xs)), max(0.0, min(ys)), min(float(W), max(xs)), min(float(H), max(ys))]
        if _overlaps(box, avoid, 6) or box[2] - box[0] < 4:
            continue
        if not close and rng.random() < 0.4:  # a grille above the plate, as on a car's front
            gw, gh = pw * float(rng.uniform(1.5, 3.0)), ph * float(rng.uniform(0.8, 2.0))
            g = [pcx - gw / 2, box[1] - gh - ph * 0.3, pcx + gw / 2, box[1] - ph * 0.3]
            if g[1] > 0 and not _overlaps(g, avoid, 2):
                grille(img, rng, g)
                avoid.append(g)
        if rng.random() < 0.3:  # the plate's holder
            ImageDraw.Draw(img).polygon(plate_quad(rng, pcx, pcy, pw * 1.06, ph * 1.12, 0.0),
                                        fill=tuple(int(v) for v in rng.integers(0, 80, 3)))
        paste_quad(img, p.image, quad)
        plates.append({"text": p.text, "region": p.region, "style": p.style,
                       "box": [round(float(v), 1) for v in box]})
        avoid.append(box)
    img = degrade(img, rng, 0.8)
    return Scene(img, plates)


# --------------------------------------------------------------------------
# United States rear views

_DEALERS = ["TOYOTA", "HONDA", "FORD", "CHEVROLET", "NISSAN", "SUBARU", "KIA", "HYUNDAI", "BUICK", "DODGE",
            "MAZDA", "JEEP", "GMC", "LEXUS", "ACURA", "CHRYSLER"]
_MODELS = ["CAMRY", "ACCORD", "F-150", "SILVERADO", "ALTIMA", "OUTBACK", "SORENTO", "ELANTRA", "ENCLAVE",
           "RAM 1500", "CX-5", "CHEROKEE", "SIERRA", "RX 350", "MDX", "PACIFICA", "Limited", "Sport", "LX", "4x4"]


def _dealer_line(rng):
    """The name on a dealer's plate frame."""
    city = _rand_word(rng, int(rng.integers(4, 9))).upper()
    return _pick(rng, ["%s %s" % (city, _pick(rng, _DEALERS)), "%s OF %s" % (_pick(rng, _DEALERS), city),
                       "www.%s%s.com" % (city.lower(), _pick(rng, _DEALERS).lower()), _phone(rng),
                       "%s MOTORS" % city, "I'D RATHER BE %s" % _rand_word(rng, 6).upper()])


def framed_plate(plate_img, rng, split):
    """plate_img in a dealer's frame: a strip above and a wider one below, the lower one (sometimes
    both) with a name, the frame over the plate's edges. Returns (RGBA image, the plate's box in
    it as fractions)."""
    W, H = plate_img.size
    top, bot = H * float(rng.uniform(0.08, 0.16)), H * float(rng.uniform(0.14, 0.3))
    side = H * float(rng.uniform(0.04, 0.09))
    over = float(rng.uniform(0.3, 0.8))  # how much of each strip covers the plate
    FW, FH = int(W + 2 * side * (1 - over)), int(H + (top + bot) * (1 - over))
    img = Image.new("RGBA", (FW, FH), (0, 0, 0, 0))
    px, py = int(side * (1 - over)), int(top * (1 - over))
    img.paste(plate_img, (px, py), plate_img)
    d = ImageDraw.Draw(img)
    col = _pick(rng, [(15, 15, 18), (20, 20, 20), (190, 190, 195), (140, 140, 150), (120, 20, 25), (20, 30, 90)])
    col = tuple(int(np.clip(v + rng.integers(-12, 13), 0, 255)) for v in col)
    ink = (235, 235, 235) if sum(col) < 300 else (25, 25, 30)
    if rng.random() < 0.3:
        ink = (200, 170, 60)  # gold lettering
    d.rectangle((0, 0, FW - 1, int(top)), fill=col)
    d.rectangle((0, FH - int(bot), FW - 1, FH - 1), fill=col)
    d.rectangle((0, 0, int(side), FH - 1), fill=col)
    d.rectangle((FW - 1 - int(side), 0, FW - 1, FH - 1), fill=col)
    lat = available_fonts("latin", split) + available_fonts("latin", "lettering")
    if lat:
        _draw_group(img, _pick(rng, lat), _dealer_line(rng), (FW * 0.12, FH - bot * 0.85, FW * 0.88, FH - bot * 0.15),
                    ink, rng, False)
        if rng.random() < 0.4:
            _draw_group(img, _pick(rng, lat), _dealer_line(rng), (FW * 0.2, top * 0.15, FW * 0.8, top * 0.85),
                        ink, rng, False)
    return img, (px / FW, py / FH, (px + W) / FW, (py + H) / FH)


def _lerp_quad(quad, fx, fy):
    """The point at fractions (fx, fy) of a quad (top-left, top-right, bottom-right, bottom-left)."""
    (ax, ay), (bx, by), (cx, cy), (dx, dy) = quad
    tx, ty = ax + (bx - ax) * fx, ay + (by - ay) * fx
    ux, uy = dx + (cx - dx) * fx, dy + (cy - dy) * fx
    return tx + (ux - tx) * fy, ty + (uy - ty) * fy


def draw_rear(img, rng, split, cx, base_y, car_w, kind):
    """The rear of a sedan, SUV or pickup: body, rear window (the pickup's tailgate instead), tail
    lights at both sides, a bumper, badges and model names; returns (the plate's centre, the
    recess's box or None, the boxes of the lettering drawn)."""
    d = ImageDraw.Draw(img)
    tall = {"sedan": 0.62, "suv": 0.85, "pickup": 0.7}[kind] * float(rng.uniform(0.9, 1.1))
    car_h = car_w * tall
    x0, x1, y1 = cx - car_w / 2, cx + car_w / 2, base_y
    y0 = y1 - car_h
    col = tuple(int(v) for v in rng.integers(10, 245, 3))
    shade = tuple(max(0, c - 45) for c in col)
    for wx in (x0 + car_w * 0.02, x1 - car_w * 0.14):  # tyres below the body
        d.rectangle((wx, y1 - car_h * 0.1, wx + car_w * 0.12, y1 + car_h * 0.03), fill=(15, 15, 15))
    roof = 0.42 if kind != "pickup" else 0.45
    d.polygon([(x0 + car_w * 0.1, y0 + car_h * roof), (x0 + car_w * 0.2, y0), (x1 - car_w * 0.2, y0),
               (x1 - car_w * 0.1, y0 + car_h * roof)], fill=col)
    d.rounded_rectangle((x0, y0 + car_h * (roof - 0.02), x1, y1 - car_h * 0.05), radius=int(car_w * 0.04), fill=col)
    glass = tuple(int(v) for v in rng.integers(15, 80, 3))
    d.polygon([(x0 + car_w * 0.16, y0 + car_h * (roof - 0.03)), (x0 + car_w * 0.23, y0 + car_h * 0.05),
               (x1 - car_w * 0.23, y0 + car_h * 0.05), (x1 - car_w * 0.16, y0 + car_h * (roof - 0.03))], fill=glass)
    words = []
    lat = available_fonts("latin", split) + available_fonts("latin", "lettering")
    # tail lights at both sides, red with amber or white parts
    ly0, ly1 = y0 + car_h * float(rng.uniform(0.42, 0.5)), y0 + car_h * float(rng.uniform(0.6, 0.72))
    lw = car_w * float(rng.uniform(0.09, 0.2))
    red = (int(rng.integers(150, 230)), int(rng.integers(0, 40)), int(rng.integers(0, 40)))
    tall_lights = kind != "sedan" and rng.random() < 0.5
    for sx in (x0 + car_w * 0.01, x1 - car_w * 0.01 - lw):
        box = (sx, ly0 - (car_h * 0.15 if tall_lights else 0), sx + lw, ly1)
        if rng.random() < 0.5:
            d.rounded_rectangle(box, radius=int(lw * 0.15), fill=red)
        else:
            inner = sx + lw * 0.1 if sx > cx else sx + lw * 0.9
            d.polygon([(box[0], box[1]), (box[2], box[1]), (box[2], box[3]), (box[0], box[3]), (inner, (box[1] + box[3]) / 2)],
                      fill=red)
        if rng.random() < 0.6:
            part = (box[0], box[3] - (box[3] - box[1]) * 0.3, box[2], box[3])
            d.rectangle(part, fill=_pick(rng, [(240, 150, 30), (235, 235, 225), (120, 10, 10)]))
    if rng.random() < 0.5:  # a light bar or chrome strip between the lights
        d.rectangle((x0 + lw, ly0 + (ly1 - ly0) * 0.2, x1 - lw, ly0 + (ly1 - ly0) * 0.35),
                    fill=_pick(rng, [red, (200, 200, 205), shade]))
    if kind == "pickup" and lat and rng.random() < 0.6:  # the maker's name across the tailgate
        tb = [cx - car_w * 0.3, y0 + car_h * 0.47, cx + car_w * 0.3, y0 + car_h * 0.58]
        _draw_group(img, _pick(rng, lat), _pick(rng, _DEALERS), tb,
                    _pick(rng, [(200, 200, 205), (20, 20, 20), shade]), rng, False)
        words.append(tb)
    # the bumper
    by0 = y0 + car_h * float(rng.uniform(0.76, 0.84))
    bumper = _pick(rng, [col, shade, (25, 25, 28), (170, 170, 175)])
    d.rounded_rectangle((x0 - car_w * 0.01, by0, x1 + car_w * 0.01, y1 - car_h * 0.02), radius=int(car_w * 0.02),
                        fill=bumper)
    if kind == "pickup" and rng.random() < 0.5:  # a step in the bumper
        d.rectangle((cx - car_w * 0.15, by0 + car_h * 0.03, cx + car_w * 0.15, by0 + car_h * 0.07), fill=(20, 20, 20))
    # badges and the model's name (not plates)
    if lat:
        for _ in range(int(rng.integers(1, 4))):
            fs_h = car_h * float(rng.uniform(0.035, 0.07))
            wx = float(rng.choice([x0 + lw + car_w * 0.02, x1 - lw - car_w * 0.2, cx - car_w * 0.1]))
            wy = float(rng.uniform(ly0, by0 - fs_h))
            wb = [wx, wy, wx + car_w * float(rng.uniform(0.1, 0.2)), wy + fs_h]
            if not _overlaps(wb, words, 2):
                _draw_group(img, _pick(rng, lat), _pick(rng, _MODELS), wb, _pick(rng, [(205, 205, 210), (30, 30, 30)]),
                            rng, False)
                words.append(wb)
    bx = cx - car_w * 0.07
    d.ellipse((bx + car_w * 0.04, ly0 - car_h * 0.06, bx + car_w * 0.1, ly0 - car_h * 0.01), fill=(200, 200, 205))
    # the plate: in a recess of the trunk lid between the lights, or on the bumper
    in_bumper = rng.random() < 0.35
    py = (by0 + y1) / 2 if in_bumper else (ly1 + by0) / 2 + car_h * float(rng.uniform(-0.04, 0.02))
    return (cx + car_w * float(rng.uniform(-0.03, 0.03)), py), not in_bumper, words, [x0, y0, x1, y1]


_STICKERS = ["MY SON IS SERVING", "U.S. ARMY", "U.S. NAVY", "MARINES", "HONOR STUDENT", "PROUD PARENT",
             "COEXIST", "BRING THEM HOME NOW", "I LOVE MY DOG", "STATE UNIVERSITY", "GO TEAM", "BABY ON BOARD",
             "OBX", "26.2", "SURF", "VOTE", "NATIONAL PARK", "KEEP CALM", "SUPPORT OUR TROOPS", "Life is good"]


def bumper_sticker(img, rng, split, box):
    """A bumper sticker in box: a slogan or name on one or two lines, a star or a flag at one side
    some of the time. Not a plate."""
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box
    bg = tuple(int(v) for v in rng.integers(0, 256, 3))
    d.rectangle(box, fill=bg)
    ink = tuple(int(v) for v in (255 - np.array(bg) + rng.integers(-50, 51, 3)).clip(0, 255))
    if rng.random() < 0.4:  # a star or a flag's block at the left
        w = (y1 - y0) * 0.9
        d.rectangle((x0 + 1, y0 + 1, x0 + w, y1 - 1), fill=_pick(rng, [(20, 40, 120), (180, 20, 30), (240, 200, 40)]))
        x0 += w * 1.1
    lat = available_fonts("latin", split) + available_fonts("latin", "lettering")
    if not lat:
        return
    words = (_pick(rng, _STICKERS) if rng.random() < 0.7 else _rand_word(rng, int(rng.integers(4, 10)))).split()
    if len(words) > 2 and rng.random() < 0.5:  # two lines
        k = len(words) // 2
        ym = (y0 + y1) / 2
        _draw_group(img, _pick(rng, lat), " ".join(words[:k]), (x0 + 2, y0 + 1, x1 - 2, ym), ink, rng, False)
        _draw_group(img, _pick(rng, lat), " ".join(words[k:]), (x0 + 2, ym, x1 - 2, y1 - 1), ink, rng, False)
    else:
        _draw_group(img, _pick(rng, lat), " ".join(words), (x0 + 2, y0 + (y1 - y0) * 0.12, x1 - 2, y1 - (y1 - y0) * 0.12),
                    ink, rng, False)


def oval_badge(img, rng, split, box):
    """A maker's oval badge (chrome, dark or coloured) with a short name across it. Not a plate."""
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box
    rim = _pick(rng, [(205, 205, 210), (160, 160, 165), (40, 40, 45)])
    d.ellipse(box, fill=rim)
    inner = _pick(rng, [(20, 60, 30), (20, 30, 90), (30, 30, 30), (215, 215, 220)])
    m = (y1 - y0) * 0.1
    d.ellipse((x0 + m, y0 + m, x1 - m, y1 - m), fill=inner)
    lat = available_fonts("latin", split)
    if lat:
        ink = (230, 230, 230) if sum(inner) < 300 else (30, 30, 30)
        _draw_group(img, _pick(rng, lat), _pick(rng, _DEALERS + ["LAND ROVER", "HELLA"]),
                    (x0 + (x1 - x0) * 0.18, y0 + (y1 - y0) * 0.3, x1 - (x1 - x0) * 0.18, y1 - (y1 - y0) * 0.3), ink,
                    rng, False)


def lamp(img, rng, box):
    """A fog or reversing lamp: a light lens with ribs in a dark housing. Not a plate."""
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box
    d.rounded_rectangle(box, radius=max(1, int((y1 - y0) * 0.2)), fill=(25, 25, 28))
    m = (y1 - y0) * 0.15
    lens = _pick(rng, [(235, 235, 225), (200, 200, 195), (240, 120, 30)])
    d.rounded_rectangle((x0 + m, y0 + m, x1 - m, y1 - m), radius=max(1, int((y1 - y0) * 0.15)), fill=lens)
    step = max(2, int((x1 - x0) / float(rng.uniform(4, 10))))
    for x in range(int(x0 + m + step), int(x1 - m), step):
        d.line((x, y0 + m, x, y1 - m), fill=tuple(max(0, c - 50) for c in lens), width=1)

US_REAR_STYLES = ["us", "us", "us", "na"]


def make_us_rear_scene(seed, split="train"):
    """Daylight rear views of United States cars, SUVs and pickups: 1-2 plates 25-70 px high at the
    detector's 640-px input (a few smaller or larger) in colourful or pictorial state designs, often
    in a dealer's frame with a name, set in a recess beside the tail lights or on the bumper; with
    badges, model names, bumper stickers, painted lettering and grilles that are not plates."""
    rng = np.random.default_rng(seed)
    W, H = [(1280, 720), (1280, 720), (800, 600), (800, 533), (1024, 768), (800, 450)][int(rng.integers(6))]
    img = background(rng, W, H)
    clutter_text(img, rng, split, int(rng.integers(0, 3)))
    negs = hard_negatives(img, rng, split, int(rng.integers(0, 3)), [])
    plates, avoid = [], list(negs)
    n_cars = 1 if rng.random() < 0.6 else 2
    for _ in range(n_cars * 4):
        if len(plates) >= n_cars:
            break
        h640 = float(np.exp(rng.uniform(np.log(22), np.log(75))))
        p = render_plate(_pick(rng, US_REAR_STYLES), rng, split)
        framed = rng.random() < 0.5
        if framed:
            pimg, inner = framed_plate(p.image, rng, split)
        else:
            pimg, inner = p.image, (0.0, 0.0, 1.0, 1.0)
        ph = h640 * H / 640
        pw = ph * p.image.width / p.image.height
        car_w = pw * float(rng.uniform(4.5, 6.5))
        if car_w > W * 0.98:
            continue
        kind = _pick(rng, ["sedan", "sedan", "suv", "pickup"])
        cx = float(rng.uniform(car_w / 2, W - car_w / 2))
        base_y = float(rng.uniform(min(H, H * 0.55 + car_w * 0.6), H + car_w * 0.05))
        car = [cx - car_w / 2, base_y - car_w * 0.9, cx + car_w / 2, base_y]
        if _overlaps(car, avoid, 2) and len(plates):
            continue
        (pcx, pcy), recess, words, body = draw_rear(img, rng, split, cx, base_y, car_w, kind)
        fw, fh = pw / (inner[2] - inner[0]), ph / (inner[3] - inner[1])
        d = ImageDraw.Draw(img)
        if recess:  # a darker recess around the plate, shaded at its top
            rw, rh = fw * float(rng.uniform(1.1, 1.5)), fh * float(rng.uniform(1.15, 1.5))
            rc = tuple(int(v) for v in rng.integers(5, 70, 3))
            d.rounded_rectangle((pcx - rw / 2, pcy - rh / 2, pcx + rw / 2, pcy + rh / 2), radius=int(rh * 0.15), fill=rc)
            d.rectangle((pcx - rw / 2, pcy - rh / 2, pcx + rw / 2, pcy - rh / 2 + rh * 0.12),
                        fill=tuple(max(0, c - 30) for c in rc))
        elif rng.random() < 0.5:  # the plate's holder on the bumper
            d.rectangle((pcx - fw * 0.55, pcy - fh * 0.56, pcx + fw * 0.55, pcy + fh * 0.56), fill=(20, 20, 20))
        # bumper stickers beside the plate, badges and lamps: lettering and boxes that are not plates
        for _ in range(int(rng.integers(0, 4))):
            sw = fw * float(rng.uniform(0.9, 2.4))
            sh = sw / float(rng.uniform(2.8, 5.0))
            sx = pcx + float(rng.choice([-1, 1])) * (fw * 0.6 + sw * 0.5 + fw * float(rng.uniform(0.05, 0.8)))
            sy = pcy + fh * float(rng.uniform(-1.2, 1.0))
            sb = [sx - sw / 2, sy - sh / 2, sx + sw / 2, sy + sh / 2]
            if not _overlaps(sb, words, 1):
                bumper_sticker(img, rng, split, sb)
                words.append(sb)
        for _ in range(int(rng.integers(0, 3))):
            kind = int(rng.integers(2))
            bw = fw * float(rng.uniform(0.4, 0.9))
            bh = bw * (float(rng.uniform(0.4, 0.6)) if kind == 0 else float(rng.uniform(0.3, 0.8)))
            bxc = pcx + float(rng.choice([-1, 1])) * fw * float(rng.uniform(0.9, 2.2))
            byc = pcy + fh * float(rng.uniform(-1.5, 1.2))
            bb = [bxc - bw / 2, byc - bh / 2, bxc + bw / 2, byc + bh / 2]
            if _overlaps(bb, words, 1):
                continue
            if kind == 0:  # an oval maker's badge with its name
                oval_badge(img, rng, split, bb)
            else:  # a fog or reversing lamp
                lamp(img, rng, bb)
            words.append(bb)
        quad = plate_quad(rng, pcx, pcy, fw, fh, 0.6)
        paste_quad(img, pimg, quad)
        pts = [_lerp_quad(quad, fx, fy) for fx in (inner[0], inner[2]) for fy in (inner[1], inner[3])]
        xs, ys = [q[0] for q in pts], [q[1] for q in pts]
        box = [max(0.0, min(xs)), max(0.0, min(ys)), min(float(W), max(xs)), min(float(H), max(ys))]
        if box[2] - box[0] < 4 or box[3] - box[1] < 3:
            continue
        plates.append({"text": p.text, "region": p.region, "style": p.style,
                       "box": [round(float(v), 1) for v in box]})
        avoid.append(body)
    img = degrade(img, rng, 0.6)
    return Scene(img, plates)


# --------------------------------------------------------------------------
# Plate crops for the readers

def make_crop(seed, script=None, split="train", jitter=0.08, style=None, font=None):
    """A crop around one plate as a detector box would cut it.

    Returns (RGB image at its native small size, text, region, style)."""
    rng = np.random.default_rng(seed)
    if style is None:
        script = script or _pick(rng, scripts_available(split))
        style = _pick(rng, STYLES[script])
    p = render_plate(style, rng, split, font=font)
    pw0, ph0 = p.image.size
    pw = float(np.exp(rng.uniform(np.log(64), np.log(360))))
    ph = pw * ph0 / pw0
    mw, mh = int(pw * 0.35 + 16), int(ph * 0.35 + 16)
    cw, ch = int(pw + 2 * mw), int(ph + 2 * mh)
    canvas = background(rng, cw, ch)
    if rng.random() < 0.3:
        clutter_text(canvas, rng, split, 2)
    if rng.random() < 0.3:
        ImageDraw.Draw(canvas).polygon(plate_quad(rng, cw / 2, ch / 2, pw * 1.08, ph * 1.15, 0.0),
                                       fill=tuple(int(v) for v in rng.integers(0, 80, 3)))
    quad = plate_quad(rng, cw / 2, ch / 2, pw, ph)
    box = paste_quad(canvas, p.image, quad)
    bw, bh = box[2] - box[0], box[3] - box[1]
    j = lambda: float(rng.uniform(-jitter, jitter))
    x0 = int(max(0, box[0] + j() * bw))
    x1 = int(min(cw, box[2] + j() * bw))
    y0 = int(max(0, box[1] + j() * bh))
    y1 = int(min(ch, box[3] + j() * bh))
    # degrade a margin around the crop only, then cut the crop
    m = 6
    ox, oy = max(0, x0 - m), max(0, y0 - m)
    region = degrade(canvas.crop((ox, oy, min(cw, x1 + m), min(ch, y1 + m))), rng, 0.9)
    crop = region.crop((x0 - ox, y0 - oy, x1 - ox, y1 - oy))
    return crop, p.text, p.region, p.style


# characters that real plates' faces draw alike, each with the ones it is read for
CONFUSABLE_LETTERS = "OQDBISZG"
CONFUSABLE_DIGITS = "0018552"


def confusable_groups(groups, rng, p=0.5):
    """groups with about p of their letters and digits swapped for ones of the confusable pairs
    (O/0, I/1, 8/B, D/O/Q, S/5, Z/2), letters for letters and digits for digits, so that the
    plate's pattern stays."""
    def swap(c):
        if rng.random() >= p:
            return c
        if c in LATIN:
            return _pick(rng, CONFUSABLE_LETTERS)
        return _pick(rng, CONFUSABLE_DIGITS) if c in DIGITS else c
    return [["".join(swap(c) for c in g) for g in line] for line in groups]


CONFUSABLE_STYLES = ("br", "brp", "eu1", "us", "eu2")


def make_real_look_crop(seed, split="train2", style=None, confusable=False):
    """A crop of a plate drawn after the real ones (Brazilian or European two-line): small, cut
    tight around the plate as a detector box would, with its jitter, often infrared-looking.
    confusable: a real-look style at random, its text rich in the confusable pairs; a European
    plate is then black with light characters a third of the time.

    Returns (RGB image, text, region, style)."""
    rng = np.random.default_rng(seed)
    if confusable:
        style = style or _pick(rng, CONFUSABLE_STYLES)
        dark = style in ("eu1", "eu2") and rng.random() < 0.35
        p = render_plate(style, rng, split, confusable_groups(plate_groups(style, rng), rng), dark=dark)
    else:
        style = style or ("br" if rng.random() < 0.5 else "eu2")
        p = render_plate(style, rng, split)
    pw0, ph0 = p.image.size
    lo, hi = {"br": (60, 220), "brp": (90, 220), "us": (50, 220), "eu1": (90, 260)}.get(style, (36, 110))
    pw = float(np.exp(rng.uniform(np.log(lo), np.log(hi))))
    ph = pw * ph0 / pw0
    mw, mh = int(pw * 0.3 + 8), int(ph * 0.3 + 8)
    cw, ch = int(pw + 2 * mw), int(ph + 2 * mh)
    canvas = background(rng, cw, ch)
    if style == "brp" and rng.random() < 0.6:  # a car's dark or grey body around the plate
        tone = rng.integers(15, 120) + rng.integers(-8, 9, 3)
        canvas = Image.fromarray(np.clip(tone[None, None, :] + rng.normal(0, 6, (ch, cw, 1)), 0, 255)
                                 .astype(np.uint8))
    if rng.random() < 0.4:  # the plate's holder
        ImageDraw.Draw(canvas).polygon(plate_quad(rng, cw / 2, ch / 2, pw * 1.06, ph * 1.1, 0.0),
                                       fill=tuple(int(v) for v in rng.integers(0, 60, 3)))
    quad = plate_quad(rng, cw / 2, ch / 2, pw, ph, float(rng.uniform(0.2, 1.0)))
    box = paste_quad(canvas, p.image, quad)
    bw, bh = box[2] - box[0], box[3] - box[1]
    # tight, as the real crops and the detector's boxes: a little in or out on each side
    j = lambda lo_, hi_: float(rng.uniform(lo_, hi_))
    x0 = int(max(0, box[0] + j(-0.06, 0.03) * bw))
    x1 = int(min(cw, box[2] + j(-0.03, 0.06) * bw))
    y0 = int(max(0, box[1] + j(-0.12, 0.05) * bh))
    y1 = int(min(ch, box[3] + j(-0.05, 0.12) * bh))
    m = 6
    ox, oy = max(0, x0 - m), max(0, y0 - m)
    region = canvas.crop((ox, oy, min(cw, x1 + m), min(ch, y1 + m)))
    ir = rng.random() < (0.3 if style in ("br", "brp") else 0.1)  # infrared cameras: mostly the Brazilian crops
    if ir:
        region = infrared(region, rng)
    region = degrade(region, rng, 0.5 if ir else 0.8)
    crop = region.crop((x0 - ox, y0 - oy, x1 - ox, y1 - oy))
    if rng.random() < 0.5:  # cameras that store the crop enlarged to a fixed height
        crop = crop.resize((max(1, int(crop.width * 80 / crop.height)), 80), Image.BICUBIC)
    if style == "brp" and not ir and rng.random() < 0.4:  # grey, flat and soft, as many real Brazilian crops
        crop = _grey_soft(crop, rng)
    return crop, p.text, p.region, p.style


# --------------------------------------------------------------------------
# Plates whose faces draw letters and digits alike: only the pattern tells them apart

# national registration patterns, group by group: L a letter, N a digit, a range "L1-3" that many;
# (name, groups, letters the country uses, layout: "eu" a one-line European plate, "us" a United
# States one). The held-out set draws the training patterns with registrations that training never
# draws (pattern_split) in the held-out faces; the "unseen" patterns are none of the training ones
# and measure how far the readers guess a pattern they never saw.
_NO_VOWELS = "BCDFGHJKLMNPRSTVWXYZ"
_SIV = "".join(c for c in LATIN if c not in "IOUQ")
PATTERNS = {
    "train": [
        ("fr", "L2 N3 L2", _SIV, "eu"), ("it", "L2 N3 L2", _SIV, "eu"),
        ("de", "L1-3 L1-2 N1-4", LATIN, "eu"), ("de_e", "L1-3 L1-2 N1-3", LATIN, "eu"),
        ("nl", "N2 L3 N1", _NO_VOWELS, "eu"), ("nl2", "L2 N3 L1", _NO_VOWELS, "eu"),
        ("nl3", "N1 L3 N2", _NO_VOWELS, "eu"), ("nl4", "L3 N2 L1", _NO_VOWELS, "eu"),
        ("uk", "L2N2 L3", UK_LETTERS, "eu"), ("uk_s", "L1N1-3 L3", UK_LETTERS, "eu"),
        ("pl", "L2 N5", LATIN, "eu"), ("pl2", "L3 N2L2", LATIN, "eu"), ("pl3", "L2 N4L1", LATIN, "eu"),
        ("ro", "L2 N2 L3", LATIN, "eu"), ("ro_b", "L1 N3 L3", LATIN, "eu"),
        ("be", "N1 L3 N3", LATIN, "eu"), ("pt", "N2 L2 N2", LATIN, "eu"), ("pt2", "L2 N2 L2", LATIN, "eu"),
        ("se", "L3 N2L1", LATIN, "eu"), ("fi", "L3 N3", LATIN, "eu"), ("at", "L1-2 N3-5 L1", LATIN, "eu"),
        ("hr", "L2 N3 L2", LATIN, "eu"), ("bg", "L2 N4 L2", LATIN, "eu"), ("no", "L2 N5", LATIN, "eu"),
        ("br", "L3 N4", LATIN, "eu"), ("mercosur", "L3N1L1N2", LATIN, "eu"),
        ("ca", "N1L3N3", LATIN, "us"), ("tx", "L3 N4", LATIN, "us"), ("fl", "L3 L1N2", LATIN, "us"),
        ("il", "L2 N5", LATIN, "us"), ("pa", "L3 N4", LATIN, "us"), ("oh", "L3 N4", LATIN, "us"),
        ("ga", "L3N4", LATIN, "us"), ("nj", "L1N2 L3", LATIN, "us"), ("wa", "L3N4", LATIN, "us"),
        ("va", "L3 N4", LATIN, "us"), ("mi", "L3 N4", LATIN, "us"), ("az", "L3N4", LATIN, "us"),
        ("nc", "L3 N4", LATIN, "us"), ("ma", "N1L2 N3", LATIN, "us"), ("vanity", "W", LATIN, "us"),
        ("vanity_eu", "W", LATIN, "eu"),
    ],
    "unseen": [
        ("es", "N4 L3", _NO_VOWELS, "eu"), ("cz", "N1L1N1 N4", LATIN, "eu"), ("dk", "L2 N2 N3", LATIN, "eu"),
        ("ie", "N2 L1 N4", LATIN, "eu"), ("ch", "L2 N6", LATIN, "eu"), ("hu", "L4 N3", LATIN, "eu"),
        ("md", "N1L2 N4", LATIN, "us"), ("ny", "L3N4", LATIN, "us"), ("co", "L3 L1N2", LATIN, "us"),
        ("mn", "N3 L3", LATIN, "us"), ("vanity", "W", LATIN, "us"),
    ],
}
# the letter and the digit of each pair of shared glyphs; O/0 and I/1 are drawn alike on most of
# these plates, the others on fewer
SHARED_PAIRS = [("O", "0", 0.8), ("I", "1", 0.7), ("B", "8", 0.35), ("S", "5", 0.35), ("Z", "2", 0.35)]
# the milder training draw: most real faces draw B, S and Z apart from 8, 5 and 2, and real
# registrations hold the pairs' characters less often, so the shape still decides where it can
SHARED_PAIRS_MILD = [("O", "0", 0.6), ("I", "1", 0.5), ("B", "8", 0.1), ("S", "5", 0.1), ("Z", "2", 0.1)]
# characters that pattern plates draw often, where each pair's letter or digit may stand
_SHARED_LETTERS = "OOIIBSZ"
_SHARED_DIGITS = "00118852"


def _pattern_groups(rng, pattern, letters, rich=0.5):
    """A registration of the pattern, rich in the shared pairs' characters (each letter or digit
    one of them a share `rich` of the time, where the country's letters allow it)."""
    lset = [c for c in _SHARED_LETTERS if c in letters]
    pick_l = lambda: _pick(rng, lset) if lset and rng.random() < rich else _pick(rng, letters)
    pick_n = lambda: _pick(rng, _SHARED_DIGITS) if rng.random() < rich else _pick(rng, DIGITS)
    if pattern == "W":  # a personalised word: letters, O and I often among them
        w = list(_vanity(rng))
        for i, c in enumerate(w):
            if c in LATIN and rng.random() < 0.3:
                w[i] = _pick(rng, "OI")
        return [["".join(w)]]
    groups = []
    for g in pattern.split():
        out = ""
        for kind, lo, hi in re.findall(r"([LN])(\d)(?:-(\d))?", g):
            n = int(rng.integers(int(lo), int(hi or lo) + 1))
            out += "".join(pick_l() if kind == "L" else pick_n() for _ in range(n))
        groups.append(out)
    return [groups]


def pattern_shapes(words=range(2, 8)):
    """The letter (L) and digit (D) sequences of the national patterns above (training and unseen),
    spaces left out, and words of letters only of these lengths: the shapes a reader's text may be
    moved to where its letters and digits that plates draw alike are in doubt."""
    out = []
    for split in ("train", "unseen"):
        for _, pattern, _, _ in PATTERNS[split]:
            if pattern == "W":
                continue
            runs = [[(kind, n) for n in range(int(lo), int(hi or lo) + 1)]
                    for kind, lo, hi in re.findall(r"([LN])(\d)(?:-(\d))?", pattern)]
            for combo in itertools.product(*runs):
                out.append("".join(("L" if kind == "L" else "D") * n for kind, n in combo))
    out += ["L" * n for n in words]
    return sorted(set(out), key=lambda s: (len(s), s))


def pattern_split(text):
    """"heldout" for one registration in ten (by a fixed hash of its text), else "train": the
    training crops never draw a held-out registration."""
    return "heldout" if zlib.crc32(text.encode("ascii")) % 10 == 0 else "train"


def _shared_display(groups, rng, pairs=SHARED_PAIRS):
    """The glyphs a plate draws for its text: for each pair the plate draws alike, its letter
    and its digit both as one of them (which one at random), so that only the place tells."""
    table = {}
    for a, b, p in pairs:
        if rng.random() < p:
            g = a if rng.random() < 0.5 else b
            table[a] = table[b] = g
    return [["".join(table.get(c, c) for c in g) for g in line] for line in groups], bool(table)


def _mark(img, d, rng, box, fg, jit, lat, kind=None):
    """A mark that is not part of the registration, in box: a bolt, a sticker, an emblem, a small
    picture (a heart, a state's outline, a star), a dash or dot, or two small stacked characters."""
    x0, y0, x1, y1 = box
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    r = max(2.0, min(x1 - x0, y1 - y0) / 2)
    kind = kind or _pick(rng, ["bolt", "bolt", "sticker", "emblem", "picture", "picture", "dash", "dot", "stacked"])
    if kind == "bolt":  # a screw head: metal, a dark rim, a slot
        rb = r * float(rng.uniform(0.25, 0.45))
        by = cy + float(rng.uniform(-0.6, 0.6)) * (y1 - y0) / 2
        d.ellipse((cx - rb, by - rb, cx + rb, by + rb), fill=jit((150, 150, 150), 60), outline=jit((50, 50, 50), 30))
        if rb > 3:
            d.line((cx - rb * 0.6, by, cx + rb * 0.6, by), fill=jit((60, 60, 60), 30), width=max(1, int(rb * 0.25)))
    elif kind == "sticker":
        sw, sh = r * float(rng.uniform(0.8, 1.6)), r * float(rng.uniform(0.6, 1.2))
        d.rectangle((cx - sw / 2, cy - sh / 2, cx + sw / 2, cy + sh / 2),
                    fill=tuple(int(v) for v in rng.integers(0, 256, 3)))
        if sh > 8 and rng.random() < 0.6:
            _draw_group(img, _pick(rng, lat), _pick(rng, MONTHS + [_digits(rng, 2)]),
                        (cx - sw / 2 + 1, cy - sh / 2 + 1, cx + sw / 2 - 1, cy + sh / 2 - 1), (20, 20, 20), rng, False)
    elif kind == "emblem":
        _emblem(d, rng, cx, cy, r * float(rng.uniform(0.6, 0.95)), jit, arms=rng.random() < 0.3)
    elif kind == "picture":
        c = jit(_pick(rng, [(200, 30, 40), (30, 70, 170), (30, 130, 60), (240, 170, 30), fg]), 30)
        q = r * float(rng.uniform(0.6, 0.95))
        shape = int(rng.integers(3))
        if shape == 0:  # a heart
            d.ellipse((cx - q, cy - q * 0.7, cx, cy + q * 0.1), fill=c)
            d.ellipse((cx, cy - q * 0.7, cx + q, cy + q * 0.1), fill=c)
            d.polygon([(cx - q * 0.95, cy - q * 0.2), (cx + q * 0.95, cy - q * 0.2), (cx, cy + q)], fill=c)
        elif shape == 1:  # a state's outline
            d.polygon([(cx + q * float(rng.uniform(0.5, 1.0)) * np.cos(a), cy + q * float(rng.uniform(0.5, 1.0)) * np.sin(a))
                       for a in np.linspace(0, 2 * np.pi, 8)[:-1]], fill=c)
        else:  # a star
            pts = []
            for k in range(10):
                a = np.pi / 2 + k * np.pi / 5
                rr = q if k % 2 == 0 else q * 0.45
                pts.append((cx + rr * np.cos(a), cy - rr * np.sin(a)))
            d.polygon(pts, fill=c)
    elif kind == "dash":
        d.rectangle((cx - r * 0.5, cy - max(1.5, r * 0.12), cx + r * 0.5, cy + max(1.5, r * 0.12)), fill=fg)
    elif kind == "dot":
        q = max(1.5, r * 0.18)
        d.ellipse((cx - q, cy - q, cx + q, cy + q), fill=fg)
    else:  # two small stacked characters (a class or county code)
        small = _letters(rng, 2) if rng.random() < 0.7 else _digits(rng, 2)
        spec = _pick(rng, lat)
        _draw_group(img, spec, small[0], (x0, y0, x1, cy - 1), fg, rng, False)
        _draw_group(img, spec, small[1], (x0, cy + 1, x1, y1), fg, rng, False)


def render_pattern_plate(rng, groups, drawn, spec, split, layout):
    """A one-line plate with the drawn glyphs of its registration and marks between, before and
    after the groups (never read); returns (RGBA image, x of the first character's left edge and
    of the last one's right edge)."""
    jit = lambda c, d=18: tuple(int(np.clip(v + rng.integers(-d, d + 1), 0, 255)) for v in c)
    lat = available_fonts("latin", split) or [spec]
    weight = _stroke_weight(split, "pg", spec, groups)
    if layout == "us":
        W, H = 360, int(rng.integers(170, 190))
    else:
        W, H = int(rng.integers(440, 540)), int(rng.integers(100, 124))
    img = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    u = rng.random()
    if layout == "us":
        bg = jit((30, 40, 70), 25) if u < 0.1 else jit((242, 242, 238), 12)
        fg = jit((240, 240, 230), 10) if u < 0.1 else _pick(rng, [(20, 30, 120), (120, 20, 20), (20, 20, 20), (20, 80, 30)])
    else:
        bg = _pick(rng, [jit((238, 238, 234), 12), jit((245, 200, 20), 15)]) if u >= 0.15 else jit((22, 22, 24), 12)
        fg = jit((20, 20, 22), 12) if u >= 0.15 else jit((228, 228, 224), 20)
    _rounded(d, (0, 0, W - 1, H - 1), int(H * 0.08), bg, outline=jit((20, 20, 20)), width=int(rng.integers(2, 6)))
    x_start, x_end = W * 0.04, W * 0.96
    if layout == "us":
        if u >= 0.1 and rng.random() < 0.5:
            _us_picture(img, rng, W, H)
        _draw_group(img, _pick(rng, lat), _pick(rng, US_STATES), (W * 0.2, H * 0.04, W * 0.8, H * 0.2),
                    jit(_pick(rng, [(170, 30, 30), (20, 40, 130), (20, 20, 20)]), 40), rng, False)
        if rng.random() < 0.8:
            _draw_group(img, _pick(rng, lat), _pick(rng, US_SLOGANS), (W * 0.18, H * 0.83, W * 0.82, H * 0.95),
                        jit((40, 40, 90), 30), rng, False)
        y0, y1 = H * float(rng.uniform(0.24, 0.3)), H * float(rng.uniform(0.72, 0.8))
    else:
        band = int(W * float(rng.uniform(0.07, 0.1))) if rng.random() < 0.6 else 0
        if band:
            d.rounded_rectangle((4, 4, band, H - 5), radius=4, fill=jit((20, 50, 160), 12))
            _draw_group(img, _pick(rng, lat), _pick(rng, EU_CODES), (6, H * 0.55, band - 2, H * 0.88),
                        (240, 240, 240), rng, False)
            x_start = band + W * 0.03
        y0, y1 = H * 0.14, H * 0.86
    line, shown = groups[0], drawn[0]
    ch_h = y1 - y0
    # marks before and after the registration, some of the time
    lead = rng.random() < 0.35
    trail = rng.random() < 0.35
    mw = ch_h * float(rng.uniform(0.45, 0.8))
    if lead:
        _mark(img, d, rng, (x_start, y0, x_start + mw, y1), fg, jit, lat)
        x_start += mw * 1.15
    if trail:
        _mark(img, d, rng, (x_end - mw, y0, x_end, y1), fg, jit, lat)
        x_end -= mw * 1.15
    n_chars = sum(len(g) for g in line)
    between = [rng.random() < 0.55 for _ in line[1:]]
    gaps = [(ch_h * float(rng.uniform(0.5, 0.8)) if b else ch_h * float(rng.uniform(0.1, 0.3))) for b in between]
    width = min(x_end - x_start, ch_h * 0.62 * n_chars * float(rng.uniform(0.85, 1.1)) + sum(gaps))
    x = x_start + (x_end - x_start - width) / 2
    usable = width - sum(gaps)
    first = x
    for i, g in enumerate(shown):
        w = usable * len(g) / n_chars
        _draw_group(img, spec, g, (x, y0, x + w, y1), fg, rng, weight=weight)
        x += w
        if i < len(gaps):
            if between[i]:
                _mark(img, d, rng, (x + gaps[i] * 0.1, y0, x + gaps[i] * 0.9, y1), fg, jit, lat)
            x += gaps[i]
    last = x
    if rng.random() < 0.25:  # a bolt above or below the middle of the text
        bx = float(rng.uniform(first, last))
        by = float(rng.choice([y0 * 0.5, (y1 + H) / 2]))
        rb = H * 0.035
        d.ellipse((bx - rb, by - rb, bx + rb, by + rb), fill=jit((150, 150, 150), 60), outline=jit((50, 50, 50), 30))
    if rng.random() < 0.3:  # a dealer's frame: a dark or chrome rim, its name on the lower edge
        rim = jit(_pick(rng, [(20, 20, 20), (170, 170, 175), (120, 20, 20)]), 20)
        t_top = int(H * float(rng.uniform(0.03, 0.12)))
        t_bot = int(H * float(rng.uniform(0.08, 0.18)))
        t_side = int(W * float(rng.uniform(0.005, 0.03)))
        d.rectangle((0, 0, W, t_top), fill=rim)
        d.rectangle((0, H - t_bot, W, H), fill=rim)
        d.rectangle((0, 0, t_side, H), fill=rim)
        d.rectangle((W - t_side, 0, W, H), fill=rim)
        if t_bot > 8:
            _draw_group(img, _pick(rng, lat), _pick(rng, _BUSINESS) + " " + _pick(rng, ["MOTORS", "AUTO", "CARS"]),
                        (W * 0.25, H - t_bot + 2, W * 0.75, H - 2), jit((230, 230, 230), 20), rng, False)
    return img, first / W, last / W


def make_pattern_crop(seed, split="train", shared=True, mild=False):
    """A crop of a plate of a national pattern whose face draws the shared pairs alike (O and 0,
    I and 1, and some of the time B and 8, S and 5, Z and 2), with marks between and around the
    groups, cut tight as a detector box does (often right at the first or last character).
    split "train": the training patterns and the readers' training faces; "heldout": the
    held-out faces and registrations of the training patterns that training never draws;
    "unseen": the held-out faces and patterns that training never draws. shared=False draws every
    character as itself, from the same seed and registration (how hard the drawing is apart from
    the pairs; a glyph of another width can change the later draws of the plate). mild: the
    training draw with fewer pairs drawn alike and fewer of their characters (SHARED_PAIRS_MILD).
    Returns (RGB image, text, region, style)."""
    rng = np.random.default_rng(seed)
    name, pattern, letters, layout = _pick(rng, PATTERNS["unseen" if split == "unseen" else "train"])
    want = "heldout" if split == "heldout" else "train"
    while True:
        groups = _pattern_groups(rng, pattern, letters, 0.3 if mild else 0.5)
        if split == "unseen" or pattern_split(text_of(groups)) == want:
            break
    drawn, _ = _shared_display(groups, rng, SHARED_PAIRS_MILD if mild else SHARED_PAIRS)
    if not shared:
        drawn = groups
    if split != "train":
        fonts = available_fonts("latin", "heldout")
        split = "heldout"
    else:
        fonts = [f for f in available_fonts("latin", "train2") if os.path.basename(f[0]) in PLATE_FACES]
        lettering = available_fonts("latin", "lettering")
        if lettering and rng.random() < 0.5:
            fonts = lettering
    spec = _pick(rng, fonts)
    plate, first, last = render_pattern_plate(rng, groups, drawn, spec, split, layout)
    pw0, ph0 = plate.size
    pw = float(np.exp(rng.uniform(np.log(90 if layout == "eu" else 50), np.log(240))))
    ph = pw * ph0 / pw0
    mw, mh = int(pw * 0.3 + 8), int(ph * 0.3 + 8)
    cw, ch = int(pw + 2 * mw), int(ph + 2 * mh)
    canvas = background(rng, cw, ch)
    if rng.random() < 0.4:  # the plate's holder
        ImageDraw.Draw(canvas).polygon(plate_quad(rng, cw / 2, ch / 2, pw * 1.06, ph * 1.1, 0.0),
                                       fill=tuple(int(v) for v in rng.integers(0, 60, 3)))
    quad = plate_quad(rng, cw / 2, ch / 2, pw, ph, float(rng.uniform(0.2, 0.8)))
    box = paste_quad(canvas, plate, quad)
    bw, bh = box[2] - box[0], box[3] - box[1]
    j = lambda lo_, hi_: float(rng.uniform(lo_, hi_))
    # x of a fraction of the plate's width on its top and on its bottom edge
    at = lambda f: (quad[0][0] + f * (quad[1][0] - quad[0][0]), quad[3][0] + f * (quad[2][0] - quad[3][0]))
    if rng.random() < 0.4:  # cut at the characters: a tight box or the photo's edge
        x0 = min(at(max(0.0, first - j(0.005, 0.025))))
        x1 = max(at(min(1.0, last + j(0.005, 0.025))))
        if rng.random() < 0.5:  # one side only
            x0, x1 = (x0, box[2] + j(-0.02, 0.05) * bw) if rng.random() < 0.5 else (box[0] + j(-0.05, 0.02) * bw, x1)
    else:
        x0, x1 = box[0] + j(-0.06, 0.03) * bw, box[2] + j(-0.03, 0.06) * bw
    x0, x1 = int(max(0, x0)), int(min(cw, x1))
    y0 = int(max(0, box[1] + j(-0.12, 0.05) * bh))
    y1 = int(min(ch, box[3] + j(-0.05, 0.12) * bh))
    m = 6
    ox, oy = max(0, x0 - m), max(0, y0 - m)
    region = canvas.crop((ox, oy, min(cw, x1 + m), min(ch, y1 + m)))
    if rng.random() < 0.1:
        region = infrared(region, rng)
    region = degrade(region, rng, 0.8)
    crop = region.crop((x0 - ox, y0 - oy, x1 - ox, y1 - oy))
    if rng.random() < 0.4:
        crop = crop.resize((max(1, int(crop.width * 80 / crop.height)), 80), Image.BICUBIC)
    region_name = "na" if layout == "us" else "euplus"
    return crop, text_of(groups), region_name, "pg"


def _grey_soft(img, rng):
    """Mostly grey, low in contrast and blurred by a few per cent of the crop's height."""
    a = np.asarray(img.convert("RGB"), np.float32)
    g = a.mean(2, keepdims=True)
    a = g + (a - g) * float(rng.uniform(0.0, 0.3))
    a = a.mean() + (a - a.mean()) * float(rng.uniform(0.45, 0.75))
    out = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    return out.filter(ImageFilter.GaussianBlur(img.height * float(rng.uniform(0.012, 0.035))))


def crop_from_scene(scene_img, box):
    """The crop that the recognition pipeline cuts for a box (integer truncation)."""
    x1, y1, x2, y2 = (int(v) for v in box)
    return scene_img.crop((x1, y1, x2, y2))


def to_bgr_array(img):
    """RGB Pillow image to the BGR uint8 array that the system's callers hand over."""
    return np.ascontiguousarray(np.asarray(img.convert("RGB"))[:, :, ::-1])


if __name__ == "__main__":  # quick look: python synth.py OUT_DIR
    import json
    import sys
    out = sys.argv[1] if len(sys.argv) > 1 else "work/preview"
    os.makedirs(out, exist_ok=True)
    for i in range(4):
        s = make_scene(1000 + i)
        d = ImageDraw.Draw(s.image)
        for p in s.plates:
            d.rectangle(p["box"], outline=(255, 0, 0), width=2)
        s.image.save(os.path.join(out, "scene%d.jpg" % i), quality=85)
        print(json.dumps(s.plates, ensure_ascii=False))
    tiles = []
    for i in range(24):
        c, t, r, st = make_crop(2000 + i, split="train" if i < 16 else "heldout")
        tiles.append(c.resize((160, 64), Image.BILINEAR))
        print(i, t, r, st)
    sheet = Image.new("RGB", (160 * 4, 64 * 6))
    for i, t in enumerate(tiles):
        sheet.paste(t, ((i % 4) * 160, (i // 4) * 64))
    sheet.save(os.path.join(out, "crops.png"))
