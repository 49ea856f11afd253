"""Trains the detector or the reader on the synthetic sets (CPU).

  python train.py detector --scenes 2500 --steps 1400
  python train.py reader --crops 60000 --steps 2600
"""

from __future__ import annotations

import argparse
import json
import math
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

import kitdata as data
import nets
import synth


def _lr(step, total, base, warm=150):
    if step < warm:
        return base * (step + 1) / warm
    p = (step - warm) / max(1, total - warm)
    return base * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * p)))


def det_targets(boxes, counts, grid):
    """Heat map, regression targets and their mask for a batch of patch boxes."""
    B = boxes.shape[0]
    s = nets.DET_STRIDE
    heat = np.zeros((B, grid, grid), np.float32)
    reg = np.zeros((B, 4, grid, grid), np.float32)
    mask = np.zeros((B, grid, grid), np.float32)
    ys, xs = np.mgrid[0:grid, 0:grid].astype(np.float32)
    for i in range(B):
        for j in range(int(counts[i])):
            x1, y1, x2, y2 = boxes[i, j]
            w, h = max(1.0, x2 - x1) / s, max(1.0, y2 - y1) / s
            cx, cy = (x1 + x2) / 2 / s, (y1 + y2) / 2 / s
            gx, gy = int(cx), int(cy)
            if not (0 <= gx < grid and 0 <= gy < grid):
                continue
            sx, sy = max(0.45, w / 6), max(0.45, h / 6)
            g = np.exp(-((xs - gx) ** 2 / (2 * sx * sx) + (ys - gy) ** 2 / (2 * sy * sy)))
            heat[i] = np.maximum(heat[i], g)
            heat[i, gy, gx] = 1.0
            reg[i, :, gy, gx] = (cx - gx, cy - gy, math.log(w), math.log(h))
            mask[i, gy, gx] = 1.0
    return torch.from_numpy(heat), torch.from_numpy(reg), torch.from_numpy(mask)


def det_loss(out, heat, reg, mask, neg_weight=1.0):
    p = torch.sigmoid(out[:, 0]).clamp(1e-4, 1 - 1e-4)
    pos = (heat >= 1.0).float()
    npos = pos.sum().clamp(min=1.0)
    lpos = -(pos * (1 - p) ** 2 * torch.log(p)).sum()
    lneg = -neg_weight * ((1 - pos) * (1 - heat) ** 4 * p ** 2 * torch.log(1 - p)).sum()
    focal = (lpos + lneg) / npos
    off = torch.sigmoid(out[:, 1:3])
    l_off = (torch.abs(off - reg[:, 0:2]).sum(1) * mask).sum() / npos
    l_size = (torch.abs(out[:, 3:5] - reg[:, 2:4]).sum(1) * mask).sum() / npos
    return focal + l_off + l_size, (focal.item(), l_off.item(), l_size.item())


def train_detector(args):
    x, b, n = data.detector_set(args.scenes, args.procs, args.work)
    print("detector patches", x.shape, flush=True)
    if args.real:  # half of every batch from the training videos' frames
        xr, br, nr = data.real_detector_set(args.real, args.procs, args.work)
        print("real patches", xr.shape, flush=True)
    mixed = []  # further sources, each a share of every batch: (patches, boxes, counts, share)
    if args.world:  # scenes of the real photos' plate designs, small and close, with hard negatives
        mixed.append(data.world_set(args.world, args.procs, args.work) + (args.world_share,))
        print("world patches", mixed[-1][0].shape, flush=True)
    if args.us_rear:  # rear views of United States cars
        mixed.append(data.us_rear_set(args.us_rear, args.procs, args.work) + (args.us_rear_share,))
        print("United States rear patches", mixed[-1][0].shape, flush=True)
    if args.open_images:  # changed copies of the Open Images training photos
        mixed.append(data.open_images_set(args.open_images, args.procs, args.work) + (args.open_images_share,))
        print("Open Images patches", mixed[-1][0].shape, flush=True)
    if args.hard:  # a quarter of every batch from windows around the resumed network's false alarms
        import mining
        xh, bh, nh = mining.hard_set(args.resume, args.hard, args.models, args.work, args.threads)
        print("hard patches", xh.shape, flush=True)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    net = nets.DetNet(nets.DET_WIDTHS[args.width])
    if args.init_published:  # fine-tuning of the published network (batch norms folded)
        import export
        net = export.detector_from_published(args.init_published)
        rng = np.random.default_rng(args.seed + 2000)
    elif args.resume:  # a second, gentler phase from the first phase's weights
        state = torch.load(args.resume)
        net = nets.load_checkpoint(nets.det_for(state), state)
        rng = np.random.default_rng(args.seed + 1000)
    net = net.to(memory_format=torch.channels_last)
    print("params", sum(p.numel() for p in net.parameters()), flush=True)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    grid = data.PATCH // nets.DET_STRIDE
    t0 = time.time()
    net.train()
    for step in range(args.steps):
        if mixed:  # the further sources' shares, the dashcam frames' (--real-share), the scenes' the rest
            parts = [(xs, bs, ns, int(round(args.batch * sh))) for xs, bs, ns, sh in mixed]
            if args.real:
                parts.append((xr, br, nr, int(round(args.batch * args.real_share))))
            if args.hard:
                parts.append((xh, bh, nh, args.batch // 4))
            if sum(p[3] for p in parts) > args.batch:
                raise SystemExit("the shares of the batch add up to more than --batch %d" % args.batch)
            parts.insert(0, (x, b, n, args.batch - sum(p[3] for p in parts)))
            picks = [(xs, bs, ns, rng.integers(0, len(xs), k)) for xs, bs, ns, k in parts if k > 0]
            xb = np.concatenate([xs[i] for xs, _, _, i in picks]).astype(np.float32) / 255.0
            bb = np.concatenate([bs[i] for _, bs, _, i in picks])
            nb = np.concatenate([ns[i] for _, _, ns, i in picks])
        elif args.real:
            half = args.batch // 2
            ia, ib = rng.integers(0, len(x), args.batch - half), rng.integers(0, len(xr), half)
            xb = np.concatenate([x[ia], xr[ib]]).astype(np.float32) / 255.0
            bb = np.concatenate([b[ia], br[ib]])
            nb = np.concatenate([n[ia], nr[ib]])
            if args.hard:
                q = args.batch // 4
                ih = rng.integers(0, len(xh), q)
                xb[-q:] = xh[ih].astype(np.float32) / 255.0
                bb[-q:], nb[-q:] = bh[ih], nh[ih]
        else:
            idx = rng.integers(0, len(x), args.batch)
            xb = x[idx].astype(np.float32) / 255.0
            bb = b[idx].copy()
            nb = n[idx]
        flip = rng.random(args.batch) < 0.5
        xb[flip] = xb[flip, :, ::-1]
        bb[flip, :, 0], bb[flip, :, 2] = data.PATCH - bb[flip, :, 2], data.PATCH - bb[flip, :, 0]
        heat, reg, mask = det_targets(bb, nb, grid)
        xt = torch.from_numpy(xb).permute(0, 3, 1, 2).contiguous(memory_format=torch.channels_last)
        for g in opt.param_groups:
            g["lr"] = _lr(step, args.steps, args.lr, args.warmup)
        out = net(xt)
        loss, parts = det_loss(out, heat, reg, mask, args.neg_weight)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        if step % 50 == 0 or step == args.steps - 1:
            print("det step %d loss %.3f (heat %.3f off %.3f size %.3f) %.0fs"
                  % (step, loss.item(), *parts, time.time() - t0), flush=True)
        if args.save_every and step and step % args.save_every == 0:
            os.makedirs(args.work, exist_ok=True)
            torch.save(net.state_dict(), os.path.join(args.work, args.out or "detector.pt"))
    os.makedirs(args.work, exist_ok=True)
    torch.save(net.state_dict(), os.path.join(args.work, args.out or "detector.pt"))
    return time.time() - t0


def ctc_greedy(scores):
    """Best path with repeats merged and blanks dropped, as lists of class ids."""
    best = scores.argmax(-1)
    out = []
    for row in best.tolist():
        ids, prev = [], 0
        for k in row:
            if k != prev and k != 0:
                ids.append(k)
            prev = k
        out.append(ids)
    return out


# ranges of the augmentation's random scales across and up and down (above 1 shrinks the content)
AUG_XSCALE, AUG_YSCALE = (0.95, 1.2), (0.95, 1.15)


def augment(xt, gen, xscale=AUG_XSCALE, yscale=AUG_YSCALE):
    """Random geometry (scale, shear, rotation, shift) and colour (channel order, brightness,
    contrast, grey, noise) for a batch of crops in 0..1; about one crop in five keeps its geometry.
    A scale above 1 shrinks the crop's content, below 1 enlarges it."""
    B = xt.shape[0]
    u = lambda lo, hi, n=B: lo + (hi - lo) * torch.rand(n, generator=gen)
    sx, sy = u(*xscale), u(*yscale)
    sh, rot = u(-0.15, 0.15), u(-0.05, 0.05)
    tx, ty = u(-0.03, 0.03), u(-0.06, 0.06)
    c, s = torch.cos(rot), torch.sin(rot)
    theta = torch.stack([torch.stack([sx * c, sx * (sh - s), tx], 1),
                         torch.stack([sy * s, sy * c, ty], 1)], 1)
    theta[torch.rand(B, generator=gen) < 0.2] = torch.tensor([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    grid = F.affine_grid(theta, list(xt.shape), align_corners=False)
    xt = F.grid_sample(xt, grid, mode="bilinear", padding_mode="border", align_corners=False)
    some = lambda p: torch.nonzero(torch.rand(B, generator=gen) < p).flatten()
    perm = some(0.3)
    xt[perm] = xt[perm][:, torch.randperm(3, generator=gen)]
    grey = some(0.1)
    xt[grey] = xt[grey].mean(1, keepdim=True).expand(-1, 3, -1, -1)
    # contrast about each crop's mean, then brightness: x * k + (mean * (1 - k) + b)
    k = u(0.65, 1.3).view(B, 1, 1, 1)
    shift = xt.mean((1, 2, 3), keepdim=True) * (1 - k) + u(-0.15, 0.15).view(B, 1, 1, 1)
    xt.mul_(k).add_(shift)
    noisy = some(0.3)
    n = len(noisy)
    xt[noisy] += u(0.0, 0.05, n).view(n, 1, 1, 1) * torch.randn((n,) + xt.shape[1:], generator=gen)
    return xt.clamp_(0.0, 1.0)


def mix_in(batch, extra, count, rng, end=None):
    """batch (crops, texts, lengths) with round(count) crops drawn at random from extra in place
    of the ones just before end (default: the batch's end)."""
    k = int(round(count))
    pick = np.sort(rng.integers(0, len(extra[0]), k))
    end = len(batch[0]) if end is None else end
    return tuple(np.concatenate([b[:end - k], e[pick], b[end:]]) for b, e in zip(batch, extra))


def native_bf16():
    """True where the CPU has bfloat16 kernels (AMX or AVX-512 BF16); elsewhere PyTorch
    emulates them, about ten times slower than float32."""
    return any(getattr(torch.cpu, f, lambda: False)()
               for f in ("_is_amx_tile_supported", "_is_avx512_bf16_supported"))


def train_reader(args):
    if args.bf16 and not native_bf16():
        print("no bfloat16 kernels on this CPU: training in float32", flush=True)
        args.bf16 = False
    x, y, l = data.reader_set(args.crops, args.procs, args.work)
    print("reader crops", x.shape, flush=True)
    n_val = 1000
    n1 = len(x) - n_val
    if args.crops2:  # further crops, drawn from as often as the first set's
        x2, y2, l2 = data.reader_set(args.crops2, args.procs, args.work, data.SEED_CROPS2)
        print("reader crops2", x2.shape, flush=True)
    if args.real_look:  # crops drawn after real plates: a share of every batch
        xr, yr, lr_ = data.reader_set(args.real_look, args.procs, args.work, data.SEED_REAL_LOOK)
        print("reader real-look crops", xr.shape, flush=True)
    if args.real_look_br:  # Brazilian crops at the plates' fixed pitch: a further share
        xp, yp, lp_ = data.reader_set(args.real_look_br, args.procs, args.work, data.SEED_REAL_LOOK_BR)
        print("reader Brazilian pitched crops", xp.shape, flush=True)
    # United States and one-line European plates drawn after real ones: further shares
    # and plates rich in the confusable pairs
    extra = [(data.reader_set(n, args.procs, args.work, seed), share) for n, seed, share in
             ((args.real_look_us, data.SEED_REAL_LOOK_US, args.real_share_us),
              (args.real_look_eu1, data.SEED_REAL_LOOK_EU1, args.real_share_eu1),
              (args.real_look_cf, data.SEED_REAL_LOOK_CF, args.real_share_cf),
              (args.pattern, data.SEED_PATTERN, args.pattern_share),
              (args.pattern_mild, data.SEED_PATTERN_MILD, args.pattern_share)) if n]
    if args.pseudo:  # real plates read by the published readers
        import pseudo
        extra.append((pseudo.pseudo_set(args.models, args.work), args.pseudo_share))
    if args.read:  # real plates read by eye, or else by the published readers
        import pseudo
        extra.append((pseudo.read_set(args.models, args.work), args.read_share))
    for (xe, _, _), _ in extra:
        print("reader further real-look crops", xe.shape, flush=True)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    gen = torch.Generator().manual_seed(args.seed)
    c, d = nets.READER_WIDTHS[args.width]
    net = nets.ReaderNet(len(synth.VOCAB), data.READER_HW, d=d, c=c)
    if args.init_published:  # fine-tuning of the published network (batch norms folded)
        import export
        net = export.reader_from_published(args.init_published, export.PUBLISHED_SMALL_READER
                                           if args.width == "base" else export.PUBLISHED_READER)
        rng = np.random.default_rng(args.seed + 2000)
    elif args.resume:
        state = torch.load(args.resume)
        net = nets.load_checkpoint(nets.reader_for(state, len(synth.VOCAB), data.READER_HW), state)
    out_path = os.path.join(args.work, args.out or "reader%s.pt" % args.tag)
    print("params", sum(p.numel() for p in net.parameters()), flush=True)
    if args.bf16:  # bfloat16 matrix kernels (AMX where the CPU has it), float32 weights
        net = net.to(memory_format=torch.channels_last)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=0.01)
    t0 = time.time()
    net.train()
    for step in range(args.steps):
        idx = np.sort(rng.integers(0, n1 + (len(x2) if args.crops2 else 0), args.batch))
        first = idx[idx < n1] + n_val
        xb, yb, lb = x[first], y[first], l[first]
        if args.crops2:
            rest = idx[idx >= n1] - n1
            xb = np.concatenate([xb, x2[rest]])
            yb = np.concatenate([yb, y2[rest]])
            lb = np.concatenate([lb, l2[rest]])
        if args.real_look:
            xb, yb, lb = mix_in((xb, yb, lb), (xr, yr, lr_), args.batch * args.real_share, rng)
        if args.real_look_br:  # in place of synthetic crops, before the real-look ones
            end = len(xb) - (int(round(args.batch * args.real_share)) if args.real_look else 0)
            xb, yb, lb = mix_in((xb, yb, lb), (xp, yp, lp_), args.batch * args.real_share_br, rng, end)
        end = len(xb) - sum(int(round(args.batch * sh)) for sh, on in
                            ((args.real_share, args.real_look), (args.real_share_br, args.real_look_br)) if on)
        for crops, share in extra:  # in place of synthetic crops, before the other shares
            xb, yb, lb = mix_in((xb, yb, lb), crops, args.batch * share, rng, end)
            end -= int(round(args.batch * share))
        xt = torch.from_numpy(xb).permute(0, 3, 1, 2).float() / 255.0
        if args.aug:
            xt = augment(xt, gen, args.aug_xscale, args.aug_yscale)
        if args.bf16:
            xt = xt.contiguous(memory_format=torch.channels_last)
        lens = torch.from_numpy(lb)
        targets = torch.cat([torch.from_numpy(yb[i, :lb[i]]) for i in range(len(lb))])
        for g in opt.param_groups:
            g["lr"] = _lr(step, args.steps, args.lr, args.warmup)
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=args.bf16):
            out = net(xt)
        lp = F.log_softmax(out.float(), -1).transpose(0, 1)
        frames = torch.full((len(lb),), lp.shape[0], dtype=torch.long)
        loss = F.ctc_loss(lp, targets, frames, lens, blank=0, zero_infinity=True)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        if step % 50 == 0 or step == args.steps - 1:
            print("ocr step %d loss %.4f %.0fs" % (step, loss.item(), time.time() - t0), flush=True)
        if args.save_every and step and step % args.save_every == 0:
            torch.save(net.state_dict(), out_path)
    net.eval()
    with torch.no_grad():
        xt = torch.from_numpy(x[:n_val]).permute(0, 3, 1, 2).float() / 255.0
        pred = ctc_greedy(net(xt))
    ok = sum(int(pred[i] == y[i, :l[i]].tolist()) for i in range(n_val))
    print("reader train-distribution exact %.4f" % (ok / n_val), flush=True)
    torch.save(net.state_dict(), out_path)
    return time.time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["detector", "reader", "data", "average"])
    ap.add_argument("--scenes", type=int, default=2500)
    ap.add_argument("--crops", type=int, default=60000)
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--work", default="work")
    ap.add_argument("--resume", default="")
    ap.add_argument("--neg-weight", type=float, default=1.0)
    ap.add_argument("--warmup", type=int, default=150)
    ap.add_argument("--tag", default="")
    ap.add_argument("--out", default="", help="checkpoint file name in --work (default detector.pt / reader<tag>.pt)")
    ap.add_argument("--inputs", nargs="+", default=[], help="average: checkpoint file names in --work")
    ap.add_argument("--width", choices=sorted(nets.DET_WIDTHS), default="base",
                    help="network widths of a new network (nets.DET_WIDTHS / READER_WIDTHS)")
    ap.add_argument("--bf16", action="store_true", help="bfloat16 kernels where the CPU has them")
    ap.add_argument("--crops2", type=int, default=0)
    ap.add_argument("--save-every", type=int, default=0)
    ap.add_argument("--aug", action="store_true", help="random geometry and colour per crop")
    ap.add_argument("--aug-xscale", type=float, nargs=2, default=AUG_XSCALE, metavar=("LO", "HI"),
                    help="range of the random horizontal scale (above 1 shrinks the content)")
    ap.add_argument("--aug-yscale", type=float, nargs=2, default=AUG_YSCALE, metavar=("LO", "HI"),
                    help="range of the random vertical scale")
    ap.add_argument("--real", type=int, default=0,
                    help="detector: half of each batch from this many changed copies of each training video frame")
    ap.add_argument("--world", type=int, default=0,
                    help="detector: a share of each batch (--world-share) from this many scenes of the real "
                         "photos' plate designs (Brazilian, Mercosur, European two-line, United States)")
    ap.add_argument("--world-share", type=float, default=0.2)
    ap.add_argument("--open-images", type=int, default=0,
                    help="detector: a share of each batch (--open-images-share) from this many changed copies "
                         "of each Open Images training photo")
    ap.add_argument("--open-images-share", type=float, default=0.35)
    ap.add_argument("--us-rear", type=int, default=0,
                    help="detector: a share of each batch (--us-rear-share) from this many rear views of United "
                         "States cars, SUVs and pickups (synth.make_us_rear_scene)")
    ap.add_argument("--us-rear-share", type=float, default=0.15)
    ap.add_argument("--hard", type=int, default=0,
                    help="detector (with --real and --resume): a quarter of each batch from windows around the "
                         "resumed network's false alarms on this many changed copies of each training frame")
    ap.add_argument("--models", default="../../models", help="published models (the reader that tells plates apart)")
    ap.add_argument("--init-published", default="",
                    help="start from the published v16 network (640p detector, fp32 reader) in this models folder; "
                         "average: also average with the published reader of --width")
    ap.add_argument("--real-look", type=int, default=0,
                    help="reader: also this many crops drawn after real plates (Brazilian, European two-line)")
    ap.add_argument("--real-share", type=float, default=0.4,
                    help="reader: share of each batch from --real-look; detector with --world or "
                         "--open-images: share from --real (else a half)")
    ap.add_argument("--real-look-br", type=int, default=0,
                    help="reader: also this many Brazilian crops at the plates' fixed pitch")
    ap.add_argument("--real-look-us", type=int, default=0,
                    help="reader: also this many United States crops (state name, slogan, pictures, stickers, "
                         "stacked characters and emblems beside the registration, vanity texts)")
    ap.add_argument("--real-share-us", type=float, default=0.12,
                    help="reader: share of each batch from --real-look-us (taken from the synthetic share)")
    ap.add_argument("--real-look-eu1", type=int, default=0,
                    help="reader: also this many one-line European crops (country band, seals and stickers "
                         "between the groups, a right band, dashes)")
    ap.add_argument("--real-share-eu1", type=float, default=0.1,
                    help="reader: share of each batch from --real-look-eu1 (taken from the synthetic share)")
    ap.add_argument("--real-look-cf", type=int, default=0,
                    help="reader: also this many real-look crops (Brazilian, European, United States) whose texts "
                         "are rich in the confusable pairs (O/0, I/1, 8/B, D/O/Q, S/5, Z/2)")
    ap.add_argument("--real-share-cf", type=float, default=0.1,
                    help="reader: share of each batch from --real-look-cf (taken from the synthetic share)")
    ap.add_argument("--pattern", type=int, default=0,
                    help="reader: also this many plates of national patterns whose faces draw O and 0, I and 1 "
                         "(some of the time B and 8, S and 5, Z and 2) alike, with marks between and around the "
                         "groups and boxes cut at the characters (synth.make_pattern_crop)")
    ap.add_argument("--pattern-mild", type=int, default=0,
                    help="reader: as --pattern, but fewer pairs drawn alike and fewer of their characters "
                         "(its share is --pattern-share)")
    ap.add_argument("--pattern-share", type=float, default=0.15,
                    help="reader: share of each batch from --pattern (taken from the synthetic share)")
    ap.add_argument("--pseudo", action="store_true",
                    help="reader: also the boxed plates of the Open Images training photos and the training "
                         "videos, read by the published readers of --models (pseudo.py); data: make them")
    ap.add_argument("--pseudo-share", type=float, default=0.1,
                    help="reader: share of each batch from --pseudo (taken from the synthetic share)")
    ap.add_argument("--read", action="store_true",
                    help="reader: also train on the Open Images training plates read by eye "
                         "(open_images_texts.tsv), the plates nobody looked at read as --pseudo does (pseudo.py); "
                         "data: make them")
    ap.add_argument("--read-share", type=float, default=0.15,
                    help="reader: share of each batch from --read (taken from the synthetic share)")
    ap.add_argument("--real-share-br", type=float, default=0.1,
                    help="reader: share of each batch from --real-look-br (taken from the synthetic share)")
    args = ap.parse_args()
    if args.hard and not (args.real and args.resume):
        ap.error("--hard needs --real and --resume (the network whose false alarms are searched)")
    torch.set_num_threads(args.threads)
    t = time.time()
    if args.what == "data":
        if args.scenes:
            data.detector_set(args.scenes, args.procs, args.work)
        if args.real:
            data.real_detector_set(args.real, args.procs, args.work)
        if args.world:
            data.world_set(args.world, args.procs, args.work)
        if args.open_images:
            data.open_images_set(args.open_images, args.procs, args.work)
        if args.us_rear:
            data.us_rear_set(args.us_rear, args.procs, args.work)
        if args.crops:
            data.reader_set(args.crops, args.procs, args.work)
        if args.crops2:
            data.reader_set(args.crops2, args.procs, args.work, data.SEED_CROPS2)
        if args.real_look:
            data.reader_set(args.real_look, args.procs, args.work, data.SEED_REAL_LOOK)
        if args.real_look_br:
            data.reader_set(args.real_look_br, args.procs, args.work, data.SEED_REAL_LOOK_BR)
        if args.real_look_us:
            data.reader_set(args.real_look_us, args.procs, args.work, data.SEED_REAL_LOOK_US)
        if args.real_look_eu1:
            data.reader_set(args.real_look_eu1, args.procs, args.work, data.SEED_REAL_LOOK_EU1)
        if args.real_look_cf:
            data.reader_set(args.real_look_cf, args.procs, args.work, data.SEED_REAL_LOOK_CF)
        if args.pattern:
            data.reader_set(args.pattern, args.procs, args.work, data.SEED_PATTERN)
        if args.pattern_mild:
            data.reader_set(args.pattern_mild, args.procs, args.work, data.SEED_PATTERN_MILD)
        if args.pseudo:
            import pseudo
            pseudo.pseudo_set(args.models, args.work)
        if args.read:
            import pseudo
            pseudo.read_set(args.models, args.work)
        secs = time.time() - t
    elif args.what == "average":
        states = [torch.load(os.path.join(args.work, n)) for n in args.inputs]
        if args.init_published:  # and the published reader of --width, the one they started from
            import export
            states.append(export.reader_from_published(args.init_published, export.PUBLISHED_SMALL_READER
                                                       if args.width == "base" else export.PUBLISHED_READER)
                          .state_dict())
        if len(states) < 2 or not args.out:
            ap.error("average needs two or more networks (--inputs, --init-published) and --out")
        torch.save(nets.average_states(states), os.path.join(args.work, args.out))
        print("averaged", " + ".join(args.inputs + (["published"] if args.init_published else [])), "->", args.out,
              flush=True)
        return
    elif args.what == "detector":
        secs = train_detector(args)
    else:
        secs = train_reader(args)
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "times_%s%s.json" % (args.what, args.tag)), "w") as f:
        json.dump({"seconds": round(time.time() - t, 1), "threads": args.threads,
                   "procs": args.procs, "steps": args.steps, "crops2": args.crops2}, f)


if __name__ == "__main__":
    main()
