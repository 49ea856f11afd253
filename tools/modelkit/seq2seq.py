"""The earlier transformer OCR's models (`orvane_anpr_r_<name>_*`): an image encoder and an
autoregressive character decoder, their YAML configurations, and their training and export.

  python seq2seq.py train --crops 40000 --minutes 45 --threads 3
  python seq2seq.py export --models ../../models

The encoder is the published v16 reader's network (CNN and two attention blocks), its
weights read back from `models/v16/orvane_anpr_r_v16_fp32.dat`, and frozen. Its hidden
states per frame (80 frames, two rows of 40 columns) are the reader's features, its class
probabilities, a one-hot slot of the frame's place among the frames that write a character
(the CTC reading order) and a one-hot of how many frames write one. The decoder (two
transformer blocks with causal self-attention and cross-attention) is trained with
teacher forcing to write the plate text, then the separator.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import time
import warnings

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import kitdata as data
import nets
import synth

SPECIALS = ["<PAD>", "<BOS>", "<SEP>"]  # the tokenizer's defaults: pad, begin, separator = end
CHARS = synth.VOCAB[len(synth.SPECIALS):]
DEC_VOCAB = SPECIALS + CHARS
PAD, BOS, SEP = 0, 1, 2
SLOTS = 24  # longest text the slot features describe
MAX_SEQ_LENGTH = 16  # begin + at most 11 characters + end fits with room
NUM_BEAMS = 3
MAX_POS = 64  # decoder positions; the engine refuses max_seq_length above 64

# Pre-processing as the engine's picture pre-processor runs it: stretch to 160 x 64 with
# Pillow's bilinear filter, then ((x - 0.5) / 0.5) * (1 / 255): normalisation comes first,
# so the values are (2x - 1) / 255; the encoder graph maps them back to x / 255.
PREPROCESSOR = {
    "crop_size": {"height": data.READER_HW[0], "width": data.READER_HW[1]},
    "do_center_crop": False,
    "do_normalize": True,
    "do_rescale": True,
    "do_resize": True,
    "image_mean": [0.5, 0.5, 0.5],
    "image_std": [0.5, 0.5, 0.5],
    "resample": 2,  # PIL.Image.BILINEAR
    "rescale_factor": 1.0 / 255.0,
    "size": {"height": data.READER_HW[0], "width": data.READER_HW[1]},
}

# Region families: the characters of the decoder's vocabulary and the names they serve.
FAMILIES = {
    "univ": (CHARS, ["univ", "v11_univ", "v13_univ", "test_univ", "test"]),
    "eu": (synth.SCRIPT_CHARS["latin"],
           ["eu", "v11_eu", "v13_eu", "test_eu", "euplus", "v11_euplus", "v13_euplus", "test_euplus"]),
    "kr": (synth.SCRIPT_CHARS["korean"], ["kr", "v11_kr", "v13_kr", "test_kr"]),
    "cn": (synth.SCRIPT_CHARS["chinese"], ["v11_cn", "v13_cn", "test_cn"]),
    "jp": (synth.SCRIPT_CHARS["japanese"], ["v11_jp", "test_jp"]),
}
FAMILY_SCRIPTS = {"univ": list(synth.SCRIPTS), "eu": ["latin"], "kr": ["korean"],
                  "cn": ["chinese"], "jp": ["japanese"]}
FILES = ["configure", "decoder_model", "encoder_model", "preprocessor_config"]


def family_vocab(family):
    chars = set(FAMILIES[family][0])
    return SPECIALS + [c for c in CHARS if c in chars]


# ---------------------------------------------------------------------------------------
# networks

def published_reader(models):
    """The published v16 reader's network (batch norms folded), frozen."""
    import export
    net = export.reader_from_published(models)
    for p in net.parameters():
        p.requires_grad_(False)
    return net


def hidden_size(d, n_classes=len(synth.VOCAB)):
    """Width of the hidden states of an encoder over a reader of attention width d."""
    return d + n_classes + SLOTS + SLOTS + 1


class Encoder(nn.Module):
    """[N, 3, 64, 160] pre-processed crop -> [N, 80, hidden_size(d)] hidden states."""

    def __init__(self, reader, from_preprocessor=True):
        super().__init__()
        self.r = reader
        self.from_preprocessor = from_preprocessor
        self.width = hidden_size(int(reader.pos.shape[-1]))

    def forward(self, x):
        if self.from_preprocessor:  # (2x - 1) / 255 -> x / 255
            x = x * 0.5 + (0.5 / 255.0)
        r = self.r
        f = r.cnn(x).flatten(2).transpose(1, 2) + r.pos
        f = r.norm(r.enc2(r.enc1(f)))
        s = r.cls(f)
        p = torch.softmax(s, -1)
        best = torch.argmax(s, -1)
        prev = torch.cat([torch.zeros_like(best[:, :1]), best[:, :-1]], 1)
        emit = (best != 0) & (best != prev)
        idx = torch.cumsum(emit.to(torch.int64), 1)
        slots = torch.arange(SLOTS, dtype=torch.int64)
        slot = ((idx - 1).unsqueeze(-1) == slots) & emit.unsqueeze(-1)
        counts = torch.arange(SLOTS + 1, dtype=torch.int64)
        total = (idx[:, -1:].unsqueeze(-1) == counts).expand(-1, f.shape[1], -1)
        return torch.cat([f, p, slot.to(f.dtype), total.to(f.dtype)], -1)


class DecBlock(nn.Module):
    def __init__(self, d, heads, ffn):
        super().__init__()
        self.n1 = nn.LayerNorm(d)
        self.self_att = nets.Attn(d, heads)
        self.n2 = nn.LayerNorm(d)
        self.cross = nets.Attn(d, heads)
        self.n3 = nn.LayerNorm(d)
        self.ff = nn.Sequential(nn.Linear(d, ffn), nn.ReLU(), nn.Linear(ffn, d))

    def forward(self, x, mem, mask):
        y = self.n1(x)
        x = x + self.self_att(y, y, mask)
        x = x + self.cross(self.n2(x), mem)
        return x + self.ff(self.n3(x))


class Decoder(nn.Module):
    """(input_ids [N, m] int64, encoder_hidden_states [N, 80, H]) -> logits [N, m, V]."""

    def __init__(self, d_mem, n_vocab=len(DEC_VOCAB), d=96, heads=4, layers=2):
        super().__init__()
        self.emb = nn.Embedding(n_vocab, d)
        self.pos = nn.Parameter(torch.randn(1, MAX_POS, d) * 0.02)
        self.mem = nn.Sequential(nn.Linear(d_mem, d), nn.LayerNorm(d))
        self.blocks = nn.ModuleList([DecBlock(d, heads, 2 * d) for _ in range(layers)])
        self.norm = nn.LayerNorm(d)
        self.out = nn.Linear(d, n_vocab)

    def forward(self, input_ids, encoder_hidden_states):
        m = input_ids.shape[1]
        x = self.emb(input_ids) + self.pos[:, :m]
        mem = self.mem(encoder_hidden_states)
        i = torch.arange(m)
        mask = (i.unsqueeze(0) > i.unsqueeze(1)).to(x.dtype) * -1e9
        for b in self.blocks:
            x = b(x, mem, mask)
        return self.out(self.norm(x))

    def restricted(self, keep):
        """A copy whose vocabulary is the DEC_VOCAB entries at `keep`, in that order."""
        d = Decoder(self.mem[0].in_features, len(keep), self.emb.embedding_dim,
                    self.blocks[0].self_att.h, len(self.blocks))
        state = {k: v.clone() for k, v in self.state_dict().items()}
        idx = torch.tensor(keep, dtype=torch.long)
        state["emb.weight"] = state["emb.weight"][idx]
        state["out.weight"] = state["out.weight"][idx]
        state["out.bias"] = state["out.bias"][idx]
        d.load_state_dict(state)
        return d.eval()


# ---------------------------------------------------------------------------------------
# training

def _lr(frac, base, warm=0.03):
    if frac < warm:
        return base * max(frac, 1e-3) / warm
    p = min(1.0, (frac - warm) / (1 - warm))
    return base * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * p)))


def teacher_batch(yb, lb, width):
    """Decoder inputs (begin + text) and targets (text + separator; -100 elsewhere)."""
    n = len(lb)
    inp = np.full((n, width), PAD, np.int64)
    tgt = np.full((n, width), -100, np.int64)
    inp[:, 0] = BOS
    for i in range(n):
        ids = [int(k) - len(synth.SPECIALS) + len(SPECIALS) for k in yb[i, :lb[i]]]
        inp[i, 1:1 + len(ids)] = ids
        tgt[i, :len(ids)] = ids
        tgt[i, len(ids)] = SEP
    return torch.from_numpy(inp), torch.from_numpy(tgt)


def train(args):
    import train as kit_train
    torch.set_num_threads(args.threads)
    x, y, l = data.reader_set(args.crops, args.procs, args.work)
    print("crops", x.shape, flush=True)
    if args.real_look:  # crops drawn after real plates: a share of every batch
        xr, yr, lr_ = data.reader_set(args.real_look, args.procs, args.work, data.SEED_REAL_LOOK)
        print("real-look crops", xr.shape, flush=True)
    n_val = 1000
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    gen = torch.Generator().manual_seed(args.seed)
    enc = Encoder(published_reader(args.models), from_preprocessor=False).eval()
    dec = Decoder(enc.width)
    print("decoder params", sum(p.numel() for p in dec.parameters()), flush=True)
    opt = torch.optim.AdamW(dec.parameters(), lr=args.lr, weight_decay=0.01)
    width = data.MAX_LEN + 1
    budget = args.minutes * 60.0
    t0 = time.time()
    step = 0
    out_path = os.path.join(args.work, "seq2seq_decoder.pt")
    dec.train()
    while True:
        frac = (time.time() - t0) / budget
        if frac >= 1.0 or (args.steps and step >= args.steps):
            break
        k = int(round(args.batch * args.real_share)) if args.real_look else 0
        idx = np.sort(rng.integers(n_val, len(x), args.batch - k))
        xb, yb, lb = x[idx], y[idx], l[idx]
        if k:
            ir = np.sort(rng.integers(0, len(xr), k))
            xb, yb, lb = np.concatenate([xb, xr[ir]]), np.concatenate([yb, yr[ir]]), np.concatenate([lb, lr_[ir]])
        xt = torch.from_numpy(xb).permute(0, 3, 1, 2).float() / 255.0
        xt = kit_train.augment(xt, gen)
        with torch.no_grad():
            hid = enc(xt)
        inp, tgt = teacher_batch(yb, lb, width)
        for g in opt.param_groups:
            g["lr"] = _lr(frac, args.lr)
        logits = dec(inp, hid)
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), ignore_index=-100)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(dec.parameters(), 5.0)
        opt.step()
        if step % 50 == 0:
            print("s2s step %d loss %.4f lr %.2e %.0fs" % (step, loss.item(), opt.param_groups[0]["lr"],
                                                         time.time() - t0), flush=True)
        if step and step % 500 == 0:
            torch.save(dec.state_dict(), out_path)
        step += 1
    secs = time.time() - t0
    torch.save(dec.state_dict(), out_path)
    dec.eval()
    ok = 0
    with torch.no_grad():
        for s in range(0, n_val, 250):
            xt = torch.from_numpy(np.array(x[s:s + 250])).permute(0, 3, 1, 2).float() / 255.0
            hid = enc(xt)
            seq = torch.full((len(xt), 1), BOS, dtype=torch.long)
            for _ in range(MAX_SEQ_LENGTH):
                nxt = dec(seq, hid)[:, -1].argmax(-1, keepdim=True)
                seq = torch.cat([seq, nxt], 1)
            for i, row in enumerate(seq[:, 1:].tolist()):
                ids = row[:row.index(SEP)] if SEP in row else row
                want = [int(k) - 1 for k in y[s + i, :l[s + i]]]
                ok += int(ids == want)
    print("seq2seq train-distribution exact %.4f after %d steps, %.1f min" % (ok / n_val, step, secs / 60),
          flush=True)
    with open(os.path.join(args.work, "times_seq2seq.json"), "w") as f:
        json.dump({"seconds": round(secs, 1), "threads": args.threads, "steps": step,
                   "batch": args.batch, "crops": args.crops, "val_exact": ok / n_val}, f)


# ---------------------------------------------------------------------------------------
# export

def yaml_text(value, indent=0):
    """YAML block text for dicts of scalars, lists and dicts; every string double-quoted
    (JSON string syntax is YAML's double-quoted scalar), so "0", "on", "no" stay text."""
    pad = " " * indent
    lines = []
    for key, v in value.items():
        if isinstance(v, dict):
            lines.append("%s%s:" % (pad, key))
            lines.append(yaml_text(v, indent + 2))
        elif isinstance(v, list):
            lines.append("%s%s:" % (pad, key))
            lines.extend("%s  - %s" % (pad, _scalar(e)) for e in v)
        else:
            lines.append("%s%s: %s" % (pad, key, _scalar(v)))
    return "\n".join(lines)


def _scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    return json.dumps(v, ensure_ascii=False)


def ocr_config(family):
    return {"VoCab": family_vocab(family), "max_seq_length": MAX_SEQ_LENGTH, "num_beams": NUM_BEAMS}


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def remote(name, kind):
    return "orvane_anpr_r_%s_%s.dat" % (name, kind)


def _export(module, args, path, names, outputs, dynamic):
    module.eval()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(module, args, path, dynamo=False, opset_version=17, input_names=names,
                          output_names=outputs, dynamic_axes=dynamic, do_constant_folding=True)
    import onnx
    m = onnx.load(path)
    m.producer_name = "orvane_anpr modelkit"
    m.doc_string = ""
    onnx.save(m, path)


def export(args):
    import onnxruntime as ort
    torch.set_num_threads(args.threads)
    models = args.models
    enc = Encoder(published_reader(models)).eval()
    dec = Decoder(enc.width)
    dec.load_state_dict(torch.load(os.path.join(args.work, "seq2seq_decoder.pt")))
    dec.eval()
    univ_encoder = remote("univ", "encoder_model")
    pre = remote("univ", "preprocessor_config")
    ex = torch.zeros(1, 3, *data.READER_HW)
    _export(enc, (ex,), os.path.join(models, univ_encoder), ["pixel_values"], ["last_hidden_state"],
            {"pixel_values": {0: "batch"}, "last_hidden_state": {0: "batch"}})
    _write(os.path.join(models, pre), yaml_text(PREPROCESSOR) + "\n")
    hid = enc(torch.rand(1, 3, *data.READER_HW) / 255.0)
    ids = torch.tensor([[BOS, 4, 5]], dtype=torch.long)
    for family, (_, names) in FAMILIES.items():
        vocab = family_vocab(family)
        keep = [DEC_VOCAB.index(t) for t in vocab]
        sub = dec.restricted(keep)
        first = names[0]
        dpath = os.path.join(models, remote(first, "decoder_model"))
        _export(sub, (ids, hid), dpath, ["input_ids", "encoder_hidden_states"], ["logits"],
                {"input_ids": {0: "batch", 1: "sequence"}, "encoder_hidden_states": {0: "batch"},
                 "logits": {0: "batch", 1: "sequence"}})
        _write(os.path.join(models, remote(first, "configure")), yaml_text(ocr_config(family)) + "\n")
        for name in names:
            for kind in FILES:
                target = {"encoder_model": univ_encoder, "preprocessor_config": pre}.get(
                    kind, remote(first, kind))
                if remote(name, kind) != target:
                    _link(models, remote(name, kind), target)
        # the exported decoder answers like the torch one over a growing prefix
        sess = ort.InferenceSession(dpath, providers=["CPUExecutionProvider"])
        for m in (1, 3, 7):
            pref = torch.tensor([[BOS] + [3 + (i % (len(vocab) - 3)) for i in range(m - 1)]])
            with torch.no_grad():
                ref = sub(pref, hid).numpy()
            got = sess.run(None, {"input_ids": pref.numpy(), "encoder_hidden_states": hid.detach().numpy()})[0]
            assert got.shape == ref.shape, (got.shape, ref.shape)
            print("decoder %s m=%d max diff %.6f" % (family, m, float(np.abs(got - ref).max())))


def _link(models, name, target):
    path = os.path.join(models, name)
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(os.path.relpath(os.path.join(models, target), os.path.dirname(path)), path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["train", "export"])
    ap.add_argument("--crops", type=int, default=40000)
    ap.add_argument("--minutes", type=float, default=45.0, help="training time budget (wall clock)")
    ap.add_argument("--steps", type=int, default=0, help="stop after this many steps (0: time budget only)")
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--real-look", type=int, default=0,
                    help="also this many crops drawn after real plates (Brazilian, European two-line)")
    ap.add_argument("--real-share", type=float, default=0.3, help="share of each batch from --real-look")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--procs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--work", default="work")
    ap.add_argument("--models", default="../../models")
    args = ap.parse_args()
    if args.what == "train":
        train(args)
    else:
        export(args)


if __name__ == "__main__":
    main()
