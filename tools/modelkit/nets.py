"""The detector and reader networks, and the wrappers that give them the exported contracts."""

from __future__ import annotations

import math

import torch
import torch.nn as nn
import torch.nn.functional as F

DET_STRIDE = 8
DET_TOPK = 100
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)
V14_SCORE_SHIFT = 0.1  # the v14 post-processing adds this before the threshold
DEFAULT_THRESHOLD = 0.25  # the v14/v16 detectors' default score threshold
EARLIER_THRESHOLD = 0.7  # the earlier detector's default score threshold
EARLIER_TOPK = 300  # rows of the earlier corner layout


class CBR(nn.Module):
    def __init__(self, cin, cout, k=3, s=1, groups=1, act=True):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, k, s, k // 2, groups=groups, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.act = act

    def forward(self, x):
        x = self.bn(self.conv(x))
        return F.relu(x) if self.act else x


class DW(nn.Module):
    """Depthwise-separable residual block."""

    def __init__(self, c):
        super().__init__()
        self.dw = CBR(c, c, 3, 1, groups=c)
        self.pw = CBR(c, c, 1, act=False)

    def forward(self, x):
        return F.relu(x + self.pw(self.dw(x)))


# detector channel widths by name: "base" is the small published network
DET_WIDTHS = {"base": (16, 32, 48, 80, 112), "wide": (24, 48, 96, 144, 192)}
# reader widths by name: CNN channels and the attention blocks' width
READER_WIDTHS = {"base": ((32, 48, 64), 112), "wide": ((40, 64, 96), 160)}


class DetNet(nn.Module):
    """Small FPN detector; output [B, 5, H/8, W/8]: heat logit, offset x/y, log w/h (stride units)."""

    def __init__(self, c=DET_WIDTHS["base"]):
        super().__init__()
        self.stem = CBR(3, c[0], 3, 2)
        self.s4 = nn.Sequential(CBR(c[0], c[1], 3, 2), DW(c[1]))
        self.s8 = nn.Sequential(CBR(c[1], c[2], 3, 2), DW(c[2]), DW(c[2]))
        self.s16 = nn.Sequential(CBR(c[2], c[3], 3, 2), DW(c[3]), DW(c[3]))
        self.s32 = nn.Sequential(CBR(c[3], c[4], 3, 2), DW(c[4]), DW(c[4]))
        self.lat16 = CBR(c[4], c[3], 1)
        self.fuse16 = DW(c[3])
        self.lat8 = CBR(c[3], c[2], 1)
        self.fuse8 = DW(c[2])
        self.head = CBR(c[2], c[2], 3)
        self.out = nn.Conv2d(c[2], 5, 1)
        nn.init.constant_(self.out.bias, 0.0)
        with torch.no_grad():
            self.out.bias[0] = -4.0

    def forward(self, x):
        x = self.s4(self.stem(x))
        f8 = self.s8(x)
        f16 = self.s16(f8)
        f32 = self.s32(f16)
        u = F.interpolate(self.lat16(f32), scale_factor=2.0, mode="nearest")
        f16 = self.fuse16(f16 + u)
        u = F.interpolate(self.lat8(f16), scale_factor=2.0, mode="nearest")
        f8 = self.fuse8(f8 + u)
        return self.out(self.head(f8))


class DetExport(nn.Module):
    """[1,3,S,S] image tensor -> (1, K, 5) rows [cx, cy, w, h, score] as fractions of the input."""

    def __init__(self, net, size, version, knee=None, flip=True, reported=DEFAULT_THRESHOLD, coarse=None):
        super().__init__()
        self.net = net
        self.flip = flip  # average with the mirrored image's maps
        self.size = size
        self.version = version
        self.knee = knee  # heat value that is reported as the default threshold `reported`
        self.reported = reported
        # also read the input at half size, for plates at least this high (a fraction of the
        # input): plates filling much of the photo are found there
        self.coarse = coarse
        for name, g in (("", size // DET_STRIDE), ("2", size // (2 * DET_STRIDE))):
            ys, xs = torch.meshgrid(torch.arange(g, dtype=torch.float32),
                                    torch.arange(g, dtype=torch.float32), indexing="ij")
            self.register_buffer("gx" + name, xs.reshape(1, 1, g, g))
            self.register_buffer("gy" + name, ys.reshape(1, 1, g, g))
        self.register_buffer("mean", torch.tensor(IMAGENET_MEAN).reshape(1, 3, 1, 1))
        self.register_buffer("std", torch.tensor(IMAGENET_STD).reshape(1, 3, 1, 1))
        # halving as Pillow's bilinear filter does it: weights 1 3 3 1 over every pair of pixels
        k = torch.tensor([1.0, 3.0, 3.0, 1.0]) / 8.0
        self.register_buffer("halve", (k[:, None] * k[None, :]).expand(3, 1, 4, 4).contiguous())

    def halved(self, x):
        return F.conv2d(F.pad(x, (1, 1, 1, 1), mode="replicate"), self.halve, stride=2, groups=3)

    def cells(self, x, half=False):
        """[1, 5, G, G]: per cell cx, cy, w, h (fractions of the input) and the calibrated
        score of the heat-map peaks (0 elsewhere); with half, of the input halved (G / 2)."""
        if self.version == "v14":  # standardised input back to 0..1
            x = x * self.std + self.mean
        if half:
            x = self.halved(x)
        o = self.net(x)
        heat = torch.sigmoid(o[:, 0:1])
        offx = torch.sigmoid(o[:, 1:2])
        offy = torch.sigmoid(o[:, 2:3])
        size = o[:, 3:5]
        if self.flip:
            m = torch.flip(self.net(torch.flip(x, [3])), [3])
            heat = 0.5 * (heat + torch.sigmoid(m[:, 0:1]))
            offx = 0.5 * (offx + 1.0 - torch.sigmoid(m[:, 1:2]))
            offy = 0.5 * (offy + torch.sigmoid(m[:, 2:3]))
            size = 0.5 * (size + m[:, 3:5])
        peak = F.max_pool2d(heat, 3, 1, 1)
        score = heat * (heat >= peak).to(heat.dtype)
        if self.knee is not None:  # monotone, piecewise linear: knee -> reported, 0 -> 0, 1 -> 1
            k, r = float(self.knee), float(self.reported)
            score = torch.where(score < k, score * (r / k), r + (score - k) * ((1.0 - r) / (1.0 - k)))
        if self.version == "v14":
            score = torch.clamp(score - V14_SCORE_SHIFT, min=0.0)
        k = float(DET_STRIDE * (2 if half else 1)) / float(self.size)
        gx, gy = (self.gx2, self.gy2) if half else (self.gx, self.gy)
        cx = (gx + offx) * k
        cy = (gy + offy) * k
        w = torch.exp(torch.clamp(size[:, 0:1], -4.0, 6.0)) * k
        h = torch.exp(torch.clamp(size[:, 1:2], -4.0, 6.0)) * k
        if half:  # only the large boxes of the halved input
            score = score * (h >= float(self.coarse)).to(score.dtype)
        return torch.cat([cx, cy, w, h, score], 1)

    def forward(self, x):
        c = self.cells(x)
        rows = c.flatten(2).transpose(1, 2)  # [1, G*G, 5]
        scores = c[:, 4].flatten(1)
        if self.coarse is not None:
            c2 = self.cells(x, half=True)
            rows = torch.cat([rows, c2.flatten(2).transpose(1, 2)], 1)
            scores = torch.cat([scores, c2[:, 4].flatten(1)], 1)
        _, idx = torch.topk(scores, DET_TOPK, dim=1)
        return torch.gather(rows, 1, idx.unsqueeze(-1).expand(-1, -1, 5))


class EarlierDetExport(DetExport):
    """The same network with the earlier detector's output layouts, boxes in input pixels:
    "corners" (v10, v11): (1, EARLIER_TOPK, 6) rows [x1, y1, x2, y2, score, class 0], best first;
    "centres" (v13): (1, 5, G*G) attribute rows cx, cy, w, h, score, one column per cell.
    Scores are calibrated so that the knee reads as the earlier default threshold."""

    def __init__(self, net, size, layout, knee=None, flip=True):
        super().__init__(net, size, "earlier", knee, flip=flip, reported=EARLIER_THRESHOLD)
        assert layout in ("corners", "centres"), layout
        self.layout = layout
        self.register_buffer("pixels", torch.tensor([size, size, size, size, 1.0]).reshape(1, 5, 1, 1))

    def forward(self, x):
        c = self.cells(x) * self.pixels
        if self.layout == "centres":
            return c.flatten(2)
        cx, cy, w, h, score = (c[:, i:i + 1] for i in range(5))
        rows = torch.cat([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score, torch.zeros_like(score)], 1)
        rows = rows.flatten(2).transpose(1, 2)  # [1, G*G, 6]
        _, idx = torch.topk(score.flatten(1), EARLIER_TOPK, dim=1)
        return torch.gather(rows, 1, idx.unsqueeze(-1).expand(-1, -1, 6))


class Attn(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.h = heads
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d)
        self.v = nn.Linear(d, d)
        self.o = nn.Linear(d, d)

    def forward(self, q, kv, mask=None):
        """mask: added to the attention scores (the decoder's causal mask), or None."""
        B, Tq, D = q.shape
        Tk = kv.shape[1]
        hd = D // self.h
        qh = self.q(q).reshape(B, Tq, self.h, hd).transpose(1, 2)
        kh = self.k(kv).reshape(B, Tk, self.h, hd).transpose(1, 2)
        vh = self.v(kv).reshape(B, Tk, self.h, hd).transpose(1, 2)
        scores = torch.matmul(qh, kh.transpose(2, 3)) * (1.0 / math.sqrt(hd))
        if mask is not None:
            scores = scores + mask
        a = torch.softmax(scores, dim=-1)
        return self.o(torch.matmul(a, vh).transpose(1, 2).reshape(B, Tq, D))


class Block(nn.Module):
    def __init__(self, d, heads, ffn):
        super().__init__()
        self.n1 = nn.LayerNorm(d)
        self.att = Attn(d, heads)
        self.n2 = nn.LayerNorm(d)
        self.ff = nn.Sequential(nn.Linear(d, ffn), nn.ReLU(), nn.Linear(ffn, d))

    def forward(self, x, mem=None):
        y = self.n1(x)
        x = x + self.att(y, y if mem is None else mem)
        return x + self.ff(self.n2(x))


class ReaderNet(nn.Module):
    """CNN features pooled to two rows (two-line plates read top row first) of W/4 columns,
    two self-attention blocks, per-frame class scores [N, T, C] with T = 2 * W / 4.
    Trained with CTC; class 0 is the blank."""

    def __init__(self, n_classes, in_hw=(64, 160), d=112, c=(32, 48, 64)):
        super().__init__()
        self.cnn = nn.Sequential(
            CBR(3, c[0], 3, 2),
            CBR(c[0], c[1], 3), nn.MaxPool2d(2),
            CBR(c[1], c[2], 3), DW(c[2]), nn.MaxPool2d((2, 1)),
            CBR(c[2], d, 3), DW(d),
            nn.AvgPool2d((in_hw[0] // 16, 1)),
        )
        self.n_tok = 2 * (in_hw[1] // 4)
        self.pos = nn.Parameter(torch.randn(1, self.n_tok, d) * 0.02)
        self.enc1 = Block(d, 4, 2 * d)
        self.enc2 = Block(d, 4, 2 * d)
        self.norm = nn.LayerNorm(d)
        self.cls = nn.Linear(d, n_classes)

    def forward(self, x):
        f = self.cnn(x)  # [N, d, 2, W/4]
        f = f.flatten(2).transpose(1, 2) + self.pos
        f = self.enc2(self.enc1(f))
        return self.cls(self.norm(f))


def narrowed(x, margin, dim=-1):
    """The crops' content shrunk across (dim -1) or down (dim -2) to 1 / (1 + 2 * margin) of its
    size, centred, the edge columns or rows repeated into the margins."""
    H, W = int(x.shape[-2]), int(x.shape[-1])  # fixed by the generation's input size
    n = W if dim == -1 else H
    inner = int(round(n / (1.0 + 2.0 * margin)))
    lo = (n - inner) // 2
    if dim == -1:
        y = F.interpolate(x, size=(H, inner), mode="bilinear", align_corners=False)
        return F.pad(y, (lo, n - inner - lo, 0, 0), mode="replicate")
    y = F.interpolate(x, size=(inner, W), mode="bilinear", align_corners=False)
    return F.pad(y, (0, 0, lo, n - inner - lo), mode="replicate")


def widened(x, margin, dim=-1):
    """The crops' content stretched across (dim -1) or down (dim -2) to 1 + 2 * margin of its
    size, centred, the sides cut off."""
    H, W = int(x.shape[-2]), int(x.shape[-1])
    n = W if dim == -1 else H
    outer = int(round(n * (1.0 + 2.0 * margin)))
    lo = (outer - n) // 2
    if dim == -1:
        y = F.interpolate(x, size=(H, outer), mode="bilinear", align_corners=False)
        return y[..., lo:lo + n]
    y = F.interpolate(x, size=(outer, W), mode="bilinear", align_corners=False)
    return y[..., lo:lo + n, :]


def looked(x, margin, dim=-1):
    """One look at the crops: as given (0), narrowed (a positive margin) or widened (a negative one)."""
    if margin > 0:
        return narrowed(x, margin, dim)
    if margin < 0:
        return widened(x, -margin, dim)
    return x


def sureness(r):
    """[N] the sum of each frame's best log-probability of readings [N, T, C]."""
    return F.log_softmax(r, -1).max(-1).values.sum(-1)


def surest(readings):
    """Of several readings of the same crops, each crop's surer one (the first on a tie)."""
    s = readings[0]
    if len(readings) > 1:
        best = sureness(s)
        for r in readings[1:]:
            b = sureness(r)
            s = torch.where((b > best).reshape(-1, 1, 1), r, s)
            best = torch.maximum(best, b)
    return s


def as_text_frames(s):
    """A frame that repeats the previous frame's best class becomes a sure blank, so that
    step-by-step greedy decoding without merging reads the CTC text."""
    best = torch.argmax(s, dim=-1)
    prev = torch.cat([torch.zeros_like(best[:, :1]), best[:, :-1]], dim=1)
    repeat = (best == prev) & (best != 0)
    blank = torch.full_like(s[:, :1, :], -30.0)
    blank[..., 0] = 30.0
    return torch.where(repeat.unsqueeze(-1), blank.expand_as(s), s)


def texts(r):
    """[N, T] the greedy CTC text of each reading as class ids, left-aligned, 0 after the text
    (classes 1-3 are no characters)."""
    best = r.argmax(-1)
    prev = torch.cat([torch.zeros_like(best[:, :1]), best[:, :-1]], 1)
    valid = (best != prev) & (best > 3)
    T = best.shape[1]
    pos = torch.where(valid, torch.cumsum(valid.to(torch.int64), 1) - 1, torch.full_like(best, T))
    out = torch.zeros(best.shape[0], T + 1, dtype=best.dtype)
    return out.scatter(1, pos, torch.where(valid, best, torch.zeros_like(best)))[:, :T]


class ByPattern(nn.Module):
    """Letters and digits that plates draw alike (O and 0, I and 1) decided by the plate's pattern.

    On frames as `as_text_frames` leaves them (each character on one frame): where a text's run of
    letters (L) and digits (D) is none of `shapes` but taking the other of some doubtful pair
    characters (the other one at a log-probability of `doubt` or more) makes it one, with no more
    changes between letters and digits than before, the cheapest choice is taken (the
    log-probability it gives up, and `per_change` for each change between letters and digits its
    text keeps; the first shape on a tie): those characters' frames swap the two classes' scores.
    Texts with characters of other scripts, or longer than `max_len`, stay."""

    def __init__(self, shapes, pairs, digits, letters, n_classes, max_len=10, doubt=-6.0, per_change=2.0):
        super().__init__()
        self.max_len = max_len
        self.doubt = doubt
        self.per_change = per_change
        tab = torch.zeros(len(shapes), max_len)
        for k, sh in enumerate(shapes):
            assert len(sh) <= max_len, sh
            for j, c in enumerate(sh):
                tab[k, j] = 1.0 if c == "L" else 2.0
        self.register_buffer("shapes", tab)
        self.register_buffer("changes", torch.tensor([sum(a != b for a, b in zip(sh, sh[1:])) for sh in shapes]))
        perm = torch.arange(n_classes)
        for a, b in pairs:
            perm[a], perm[b] = b, a
        self.register_buffer("perm", perm)
        kind = torch.full((n_classes,), 3.0)  # 3: another script
        kind[:4] = 0.0
        kind[letters[0]:letters[1]] = 1.0
        kind[digits[0]:digits[1]] = 2.0
        self.register_buffer("kind", kind)

    def forward(self, s):
        L = self.max_len
        lp = F.log_softmax(s, -1)
        best = lp.argmax(-1)
        prev = torch.cat([torch.zeros_like(best[:, :1]), best[:, :-1]], 1)
        valid = (best != prev) & (best > 3)
        partner = self.perm[best]
        gap = lp.gather(-1, best.unsqueeze(-1))[..., 0] - lp.gather(-1, partner.unsqueeze(-1))[..., 0]
        doubtful = valid & (partner != best) & (lp.gather(-1, partner.unsqueeze(-1))[..., 0] >= self.doubt)
        pos = torch.where(valid, torch.cumsum(valid.to(torch.int64), 1) - 1, torch.full_like(best, L))
        at = (pos.unsqueeze(-1) == torch.arange(L, device=s.device)).to(s.dtype)  # [N, T, L]
        kind = (at * (self.kind[best] * valid.to(s.dtype)).unsqueeze(-1)).sum(1)  # [N, L]
        doubt = (at * doubtful.to(s.dtype).unsqueeze(-1)).sum(1) > 0.5
        cost = (at * gap.unsqueeze(-1)).sum(1)
        same = kind.unsqueeze(1) == self.shapes.unsqueeze(0)  # [N, K, L]
        swap = doubt.unsqueeze(1) & (kind.unsqueeze(1) > 0) & (self.shapes.unsqueeze(0) > 0)
        changes = ((kind[:, 1:] != kind[:, :-1]) & (kind[:, 1:] > 0) & (kind[:, :-1] > 0)).sum(-1)
        fits = (same | swap).all(-1) & (self.changes.unsqueeze(0) <= changes.unsqueeze(1))
        price = self.changes.unsqueeze(0).to(s.dtype) * self.per_change + ((~same).to(s.dtype) * cost.unsqueeze(1)).sum(-1)
        price = torch.where(fits, price, torch.full_like(price, 1e9))
        k = price.argmin(-1)
        keep = same.all(-1).any(-1) | (kind > 2.5).any(-1) | (valid.sum(1) > L) | ~fits.any(-1)
        flip = (self.shapes[k] != kind) & ~keep.unsqueeze(-1)  # [N, L]
        on = (at * flip.to(s.dtype).unsqueeze(1)).sum(-1) > 0.5  # [N, T]
        return torch.where(on.unsqueeze(-1), s.index_select(-1, self.perm), s)


def sure_gaps(s):
    """Of text frames that read some character, those whose best class is the blank become sure
    blanks, so that the reading's confidence (the product of every frame's best probability) is that
    of its characters: how sure the blanks between and around them are says little of the text, and
    the product over every frame put many right readings below one half. A text with no character
    is no plate's reading however sure its blanks are: its first frame keeps its best class at only
    twice the odds of each other class, so its confidence is at most 2 / (classes + 1)."""
    best = s.argmax(-1)
    any_text = (best > 3).to(torch.int64).sum(-1, keepdim=True) > 0
    gap = (best == 0) & any_text
    blank = torch.full_like(s[:, :1, :], -30.0)
    blank[..., 0] = 30.0
    out = torch.where(gap.unsqueeze(-1), blank.expand_as(s), s)
    classes = torch.arange(s.shape[-1], device=s.device).reshape(1, 1, -1)
    unsure = (classes == best[:, :1].unsqueeze(-1)).to(s.dtype) * math.log(2.0)
    first = torch.where(any_text.unsqueeze(-1), out[:, :1, :], unsure)
    return torch.cat([first, out[:, 1:, :]], 1)


class TextEnding(nn.Module):
    """What every published reader file does last with its text frames: the shared glyphs decided by
    the pattern (a ByPattern), then `sure_gaps`."""

    def __init__(self, pattern):
        super().__init__()
        self.pattern = pattern

    def forward(self, s):
        return sure_gaps(self.pattern(s))


class _Standardised(nn.Module):
    """A reader's wrapper: standardised input (mean, std given) is undone inside the graph."""

    def __init__(self, mean=None, std=None, ending=None):
        super().__init__()
        self.ending = ending
        self.norm = mean is not None
        if self.norm:
            self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).reshape(1, 3, 1, 1))
            self.register_buffer("std", torch.tensor(std, dtype=torch.float32).reshape(1, 3, 1, 1))

    def unstandardised(self, x):
        return x * self.std + self.mean if self.norm else x

    def decided(self, frames):
        """The text frames as the file gives them (through `ending`, a TextEnding, when given)."""
        return self.ending(frames) if self.ending is not None else frames


class ReaderExport(_Standardised):
    """Takes the crop tensor as the generation's pre-processing makes it.

    looks: the margins (see `looked`) at which the network reads each crop; partner (another
    reader of the same vocabulary and frames) reads it at partner_looks too. Of the readings,
    the one whose frames are surer (the larger sum of each frame's best log-probability) is kept,
    the first of them on a tie.

    A frame that repeats the previous frame's best class becomes a sure blank, so that
    step-by-step greedy decoding without merging reads the CTC text."""

    def __init__(self, net, mean=None, std=None, looks=(0.0,), partner=None, partner_looks=(0.0,), ending=None):
        super().__init__(mean, std, ending)
        self.net = net
        self.looks = tuple(looks)
        self.partner = partner
        self.partner_looks = tuple(partner_looks)

    @staticmethod
    def _read(net, x, looks):
        """The network's readings of the crops at each look, all looks in one batch."""
        if len(looks) == 1:
            return [net(looked(x, looks[0]))]
        n = x.shape[0]
        out = net(torch.cat([looked(x, m) for m in looks]))
        return [out[i * n:(i + 1) * n] for i in range(len(looks))]

    def forward(self, x):
        x = self.unstandardised(x)
        readings = self._read(self.net, x, self.looks)
        if self.partner is not None:
            readings += self._read(self.partner, x, self.partner_looks)
        return self.decided(as_text_frames(surest(readings)))


# The voting reader: both networks read each crop; where their texts differ and neither is sure,
# both read it again at further looks and the text with the largest summed confidence wins (its
# surest reading is kept). Exported as two graphs joined by an If node
# (export.export_voting_reader), so that the further looks cost nothing when no crop needs them.
VOTE_BELOW = 0.95  # a pair's reading at this confidence or more is kept as it is


class VoteFirst(_Standardised):
    """[N,3,H,W] -> the pair's frames (as ReaderExport with a partner), whether any crop needs
    the vote, which crops need it, and both networks' readings."""

    def __init__(self, net, partner, mean=None, std=None, ending=None):
        super().__init__(mean, std, ending)
        self.net = net
        self.partner = partner

    def forward(self, x):
        x = self.unstandardised(x)
        w, s = self.net(x), self.partner(x)
        unsure = torch.maximum(sureness(w), sureness(s)) < math.log(VOTE_BELOW)
        need = unsure & ~(texts(w) == texts(s)).all(-1)
        return self.decided(as_text_frames(surest([w, s]))), need.any(), need, w, s


class VoteRest(_Standardised):
    """The crops that need the vote read by both networks at each look ((margin, dim) as in
    `looked`); every reading of a crop votes for its text with its confidence; the frames of the
    whole batch."""

    def __init__(self, net, partner, looks, mean=None, std=None, ending=None):
        super().__init__(mean, std, ending)
        self.net = net
        self.partner = partner
        self.looks = tuple(looks)

    def forward(self, x, need, w, s):
        idx = torch.nonzero(need).reshape(-1)
        xs = self.unstandardised(x.index_select(0, idx))
        n = xs.shape[0]
        looks = torch.cat([looked(xs, m, d) for m, d in self.looks])
        rw, rs = self.net(looks), self.partner(looks)
        k = len(self.looks)
        R = torch.stack([w.index_select(0, idx), s.index_select(0, idx)]
                        + [rw[i * n:(i + 1) * n] for i in range(k)] + [rs[i * n:(i + 1) * n] for i in range(k)], 1)
        m, T, C = R.shape[1], R.shape[2], R.shape[3]
        flat = R.reshape(n * m, T, C)
        t = texts(flat).reshape(n, m, T)
        su = sureness(flat).reshape(n, m)
        same = (t.unsqueeze(2) == t.unsqueeze(1)).all(-1)
        votes = (same.to(su.dtype) * torch.exp(su).unsqueeze(1)).sum(-1)
        # the winning text is the one of the first reading with the most votes; its surest reading is
        # picked among the readings of that text (not by the votes' equality: two readings of one
        # text may sum their votes a rounding apart, differently in another runtime)
        win = votes.argmax(-1)
        of_win = torch.gather(same, 1, win.reshape(n, 1, 1).expand(n, 1, m))[:, 0]
        pick = torch.where(of_win, su, torch.full_like(su, -1e9)).argmax(-1)
        chosen = torch.gather(R, 1, pick.reshape(n, 1, 1, 1).expand(n, 1, T, C))[:, 0]
        out = surest([w, s])
        out[idx] = chosen
        return self.decided(as_text_frames(out))


class VoteReader(nn.Module):
    """The voting reader in one module (the exported file's answers, for checks)."""

    def __init__(self, net, partner, looks, mean=None, std=None, ending=None):
        super().__init__()
        self.first = VoteFirst(net, partner, mean, std, ending)
        self.rest = VoteRest(net, partner, looks, mean, std, ending)

    def forward(self, x):
        frames, any_need, need, w, s = self.first(x)
        return self.rest(x, need, w, s) if bool(any_need) else frames


def fuse_bn(module):
    """Folds every CBR's batch norm into its convolution (in place, eval only)."""
    for m in module.modules():
        if isinstance(m, CBR) and isinstance(m.bn, nn.BatchNorm2d):
            bn, conv = m.bn, m.conv
            scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
            fused = nn.Conv2d(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride,
                              conv.padding, groups=conv.groups, bias=True)
            fused.weight.data = conv.weight.data * scale.reshape(-1, 1, 1, 1)
            fused.bias.data = bn.bias.data - bn.running_mean * scale
            m.conv = fused
            m.bn = nn.Identity()
    return module


def det_widths(state):
    """The detector's channel widths read off its weights (a checkpoint or published initialisers)."""
    return tuple(int(state[k].shape[0]) for k in
                 ("stem.conv.weight", "s4.0.conv.weight", "s8.0.conv.weight", "s16.0.conv.weight",
                  "s32.0.conv.weight"))


def reader_widths(state):
    """(CNN channels, attention width) of a reader read off its weights."""
    c = tuple(int(state[k].shape[0]) for k in ("cnn.0.conv.weight", "cnn.1.conv.weight", "cnn.3.conv.weight"))
    return c, int(state["cls.weight"].shape[1])


def det_for(state):
    """A detector shaped for these weights."""
    return DetNet(det_widths(state))


def reader_for(state, n_classes, in_hw):
    """A reader shaped for these weights."""
    c, d = reader_widths(state)
    return ReaderNet(n_classes, in_hw, d=d, c=c)


def average_states(states):
    """The mean of checkpoints of one network (floating-point tensors; the others from the first).
    Passes fine-tuned from one parent land close together, and their mean reads better than each."""
    keys = list(states[0])
    if any(list(s) != keys or any(s[k].shape != states[0][k].shape for k in keys) for s in states[1:]):
        raise ValueError("checkpoints of different networks")
    return type(states[0])((k, (sum(s[k].double() for s in states) / len(states)).to(v.dtype)
                            if v.is_floating_point() else v) for k, v in states[0].items())


def load_checkpoint(net, state):
    """net with a checkpoint's weights. A network fine-tuned from a published file has its batch
    norms folded, so net's are folded first when the checkpoint has none."""
    if not any(".bn." in k for k in state):
        net = fuse_bn(net.eval())
    net.load_state_dict(state)
    return net
