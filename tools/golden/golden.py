#!/usr/bin/python3
"""Golden outputs of the forward pass, computed independently of the engine.

Implements the transformer from its description with numpy in single
precision, rounding to fp16 exactly where the engine does: every dense output,
every layer-norm output, every embedding or residual sum, the attention
probabilities and outputs, and GELU through its fp16 table. Dot products keep
eight single-precision lanes that see their blocks in order and are then
added lane by lane; fused multiply-adds are emulated exactly. The single-
precision exponential and the double-precision hyperbolic tangent are the C
library's own, as in the engine.

The weights are the model writer's seeded ones (same generator), optionally
with some tensors zeroed. Each scenario is a list of calls on a fresh model;
key/value caches carry over between calls per slot, at most 220 positions.

Run by hand when the fixtures change:
    tools/golden/golden.py dive/cpu_model/testdata
"""

import ctypes
import ctypes.util
import json
import math
import pathlib
import sys

import numpy as np

F16 = np.float16
F32 = np.float32
F64 = np.float64
NEWLINE = 198
MAX_POSITIONS = 220

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


# ---------------------------------------------------------------- weights

MASK = (1 << 64) - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15


def name_hash(name):
    h = 0xCBF29CE484222325
    for c in name.encode():
        h = ((h ^ c) * 0x100000001B3) & MASK
    return h


def value_tables():
    u = np.arange(65536, dtype=F32)
    v = (u / F32(65536.0) - F32(0.5)) * F32(0.1)
    return v.astype(F16), (F32(1.0) + v).astype(F16)


SMALL, GAIN = value_tables()


def fill(name, count, seed):
    """The writer's seeded values: splitmix64 over seed ^ FNV-1a(name), four
    16-bit table indices per draw."""
    draws = (count + 3) // 4
    state = np.uint64((seed ^ name_hash(name)) & MASK)
    with np.errstate(over="ignore"):
        z = state + np.uint64(GOLDEN_GAMMA) * np.arange(1, draws + 1, dtype=np.uint64)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    idx = np.stack([(z >> np.uint64(16 * q)) & np.uint64(0xFFFF) for q in range(4)], axis=1)
    idx = idx.reshape(-1)[:count].astype(np.int64)
    table = GAIN if name.endswith("/g") else SMALL
    return table[idx]


def tensor_dims(arch):
    d, v, p, l = arch["width"], arch["vocab"], arch["positions"], arch["language_rows"]
    dims = {"wte": (v, d), "wpe": (p, d), "wne": (p, d), "ln_f/g": (d,), "ln_f/b": (d,),
            "ln_f/language_scale_shift/scale": (l, d), "ln_f/language_scale_shift/shift": (l, d)}
    for i in range(arch["layers"]):
        h = f"h{i}/"
        for ln in ("ln_1", "ln_2"):
            dims[h + ln + "/g"] = (d,)
            dims[h + ln + "/b"] = (d,)
            dims[h + ln + "/language_scale_shift/scale"] = (l, d)
            dims[h + ln + "/language_scale_shift/shift"] = (l, d)
        dims[h + "attn/c_attn/w"] = (1, 3 * d, d)
        dims[h + "attn/c_attn/b"] = (3 * d,)
        dims[h + "attn/c_proj/w"] = (1, d, d)
        dims[h + "attn/c_proj/b"] = (d,)
        dims[h + "mlp/c_fc/w"] = (1, 4 * d, d)
        dims[h + "mlp/c_fc/b"] = (4 * d,)
        dims[h + "mlp/c_proj/w"] = (1, d, 4 * d)
        dims[h + "mlp/c_proj/b"] = (d,)
    return dims


def weights(arch):
    out = {}
    for short, dims in tensor_dims(arch).items():
        name = "vars/model/" + short
        count = int(np.prod(dims))
        if any(z in name for z in arch.get("zero", [])):
            values = np.zeros(count, dtype=F16)
        else:
            values = fill(name, count, arch["seed"])
        out[short] = values.reshape(dims)
    return out


# ------------------------------------------------------------- arithmetic

def fma32(a, b, c):
    """Single-precision fused multiply-add, correctly rounded: the product is
    exact in double precision, the error of the double sum is recovered
    (two-sum) and decides the rare exact ties of the final rounding."""
    a, b, c = np.broadcast_arrays(F32(a) if np.isscalar(a) else a, b, c)
    p = a.astype(F64) * b.astype(F64)
    c64 = c.astype(F64)
    s = p + c64
    bb = s - p
    e = (p - (s - bb)) + (c64 - bb)
    r = s.astype(F32)
    diff = s - r.astype(F64)
    toward = np.where(diff > 0, F32(np.inf), F32(-np.inf)).astype(F32)
    nb = np.nextafter(r, toward)
    tie = (diff != 0) & (2 * diff == nb.astype(F64) - r.astype(F64))
    fix = tie & (np.sign(e) == np.sign(diff)) & (e != 0)
    return np.where(fix, nb, r).astype(F32)


def lane_sum(lanes):
    """0 + lane 0 + ... + lane 7, one single-precision addition at a time."""
    s = np.zeros(lanes.shape[:-1], dtype=F32)
    for j in range(8):
        s = (s + lanes[..., j]).astype(F32)
    return s


def dots(w, x):
    """Rows of x (.., n_in) against rows of w (n_out, n_in), both fp16:
    eight lanes, blocks of eight in order. Products of two fp16 values are
    exact in single precision, so each multiply-add is one rounding."""
    w32 = w.astype(F32)
    x32 = x.astype(F32)
    n_in = w.shape[1]
    acc = np.zeros((x.shape[0], w.shape[0], 8), dtype=F32)
    for t in range(0, n_in, 8):
        acc = (acc + x32[:, None, t:t + 8] * w32[None, :, t:t + 8]).astype(F32)
    return lane_sum(acc)


def dense(x, w, b):
    s = dots(w, x)
    if b is not None:
        s = (s + b.astype(F32)[None, :]).astype(F32)
    return s.astype(F16)


def add16(a, b):
    return (a.astype(F32) + b.astype(F32)).astype(F16)


def layer_norm(x, g, b, scale, shift):
    """x: (rows, n) fp16; scale, shift: (rows, n) fp16, each row's language."""
    rows, n = x.shape
    xb = x.astype(F32).reshape(rows, n // 8, 8)
    lanes = np.zeros((rows, 8), dtype=F32)
    for t in range(n // 8):
        lanes = (lanes + xb[:, t]).astype(F32)
    mean = (lane_sum(lanes) / F32(n)).astype(F32)
    d = (xb - mean[:, None, None]).astype(F32)
    sq = np.zeros((rows, 8), dtype=F32)
    for t in range(n // 8):
        sq = fma32(d[:, t], d[:, t], sq)
    var = (lane_sum(sq) / F32(n)).astype(F32)
    sd = np.sqrt(var.astype(F64) + 0.00001)
    inv = (F32(1.0) / sd.astype(F32)).astype(F32)
    t = (d.reshape(rows, n) * inv[:, None]).astype(F32)
    gain = (g.astype(F32)[None, :] + scale.astype(F32)).astype(F32)
    bias = (b.astype(F32)[None, :] + shift.astype(F32)).astype(F32)
    return fma32(t, gain, bias).astype(F16)


def gelu_table():
    v = np.arange(65536, dtype=np.uint16).view(F16).astype(F32)
    with np.errstate(all="ignore"):
        c = (v * (v * v).astype(F32)).astype(F32)
        c = fma32(F32(0.044715), c, v)
        c = (c * F32(0.7978846)).astype(F32)
        t = np.array([math.tanh(x) if math.isfinite(x) else math.copysign(1.0, x) if not
                      math.isnan(x) else math.nan for x in c.astype(F64)], dtype=F64)
        u = (1.0 + t).astype(F32)
        r = ((0.5 * v.astype(F64)) * u.astype(F64)).astype(F32)
    return r.astype(F16)


GELU = gelu_table()


def gelu(x):
    return GELU[x.view(np.uint16).astype(np.int64)]


# ---------------------------------------------------------------- model

class Head:
    def __init__(self):
        self.k = []
        self.v = []


class Model:
    def __init__(self, arch):
        self.arch = arch
        self.w = weights(arch)
        self.d = arch["width"]
        self.n_head = arch["heads"]
        self.hd = self.d // self.n_head
        self.scale = F32(1.0) / np.sqrt(F32(self.hd))
        self.slots = [[[Head() for _ in range(self.n_head)] for _ in range(arch["layers"])]
                      for _ in range(3)]

    def ln(self, prefix, x, langs):
        w = self.w
        sc = w[prefix + "/language_scale_shift/scale"][langs]
        sh = w[prefix + "/language_scale_shift/shift"][langs]
        return layer_norm(x, w[prefix + "/g"], w[prefix + "/b"], sc, sh)

    def attend(self, head, q):
        n = len(head.k)
        if n == 0:
            return np.zeros(self.hd, dtype=F16)
        k = np.stack(head.k)
        scores = dots(k, q[None, :])[0]
        m = np.max(scores)
        e = np.zeros(n, dtype=F32)
        total = F32(0.0)
        for j in range(n):
            arg = F32(F32(scores[j] - m) * self.scale)
            e[j] = F32(_libm.expf(float(arg)))
            total = F32(total + e[j])
        r = F32(F32(1.0) / total)
        probs = (e * r).astype(F32).astype(F16).astype(F32)
        v = np.stack(head.v).astype(F32)
        acc = np.zeros(self.hd, dtype=F32)
        for i in range(n):
            acc = (acc + v[i] * probs[i]).astype(F32)
        return acc.astype(F16)

    def call(self, inputs, mode):
        """Evaluates a batch; input k uses slot k. Returns the fp16 score rows:
        every row ("all") or each input's last row ("next")."""
        w, d = self.w, self.d
        k_in = len(inputs)
        t = len(inputs[0]["tokens"])
        assert all(len(i["tokens"]) == t for i in inputs)
        assert (k_in == 1 and t <= 16) or (k_in <= 3 and t == 1)
        langs = np.repeat([i["language_id"] for i in inputs], t)
        rows = []
        for inp in inputs:
            nl = inp["past_tokens"].count(NEWLINE)
            past = len(inp["past_tokens"])
            for i, tok in enumerate(inp["tokens"]):
                row = np.zeros(d, dtype=F16)
                row = add16(row, w["wte"][tok])
                row = add16(row, w["wne"][nl])
                row = add16(row, w["wpe"][past + i])
                rows.append(row)
                if tok == NEWLINE:
                    nl += 1
        x = np.stack(rows)
        for layer in range(self.arch["layers"]):
            h = f"h{layer}/"
            a = self.ln(h + "ln_1", x, langs)
            qkv = dense(a, w[h + "attn/c_attn/w"][0], w[h + "attn/c_attn/b"])
            att = np.zeros_like(x)
            for s in range(k_in):
                for r in range(t):
                    row = qkv[s * t + r]
                    for hh in range(self.n_head):
                        head = self.slots[s][layer][hh]
                        lo, hi = hh * self.hd, (hh + 1) * self.hd
                        if len(head.k) < MAX_POSITIONS:
                            head.k.append(row[d + lo:d + hi].copy())
                            head.v.append(row[2 * d + lo:2 * d + hi].copy())
                        att[s * t + r, lo:hi] = self.attend(head, row[lo:hi])
            p = add16(dense(att, w[h + "attn/c_proj/w"][0], w[h + "attn/c_proj/b"]), x)
            m = self.ln(h + "ln_2", p, langs)
            f = gelu(dense(m, w[h + "mlp/c_fc/w"][0], w[h + "mlp/c_fc/b"]))
            x = add16(dense(f, w[h + "mlp/c_proj/w"][0], w[h + "mlp/c_proj/b"]), p)
        if mode == "next":
            pick = [s * t + t - 1 for s in range(k_in)]
            x, langs = x[pick], langs[pick]
        y = self.ln("ln_f", x, langs)
        return dense(y, w["wte"], np.zeros(w["wte"].shape[0], dtype=F16))


# -------------------------------------------------------------- fixtures

def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & MASK
    return h


def row_record(row, form):
    bits = row.view(np.uint16)
    if form == "hex":
        return bits.astype("<u2").tobytes().hex()
    order = np.argsort(-row.astype(F32), kind="stable")[:10]
    return {"fnv1a64": f"{fnv1a64(bits.astype('<u2').tobytes()):016x}",
            "top": [[int(i), int(bits[i])] for i in order]}


def run(spec):
    model = Model(spec["model"])
    calls = []
    for call in spec["calls"]:
        out = model.call(call["inputs"], call["mode"])
        calls.append(dict(call, expected=[row_record(r, spec["form"]) for r in out]))
    return {"model": spec["model"], "form": spec["form"], "calls": calls}


def inp(tokens, language_id, past):
    return {"tokens": tokens, "language_id": language_id, "past_tokens": past}


def scenarios():
    plain = {"layers": 2, "heads": 2, "width": 32, "vocab": 224, "positions": 1024,
             "language_rows": 30, "seed": 11, "zero": ["language_scale_shift", "/wne"]}
    first = [5, 198, 17, 198, 42]
    yield "plain", {"model": plain, "form": "hex", "calls": [
        {"mode": "all", "inputs": [inp(first, 0, [])]},
        {"mode": "next", "inputs": [inp([7], 0, first)]},
        {"mode": "next", "inputs": [inp([198], 0, first + [7]), inp([9], 4, []),
                                    inp([100], 2, [])]},
    ]}

    languages = {"layers": 2, "heads": 4, "width": 64, "vocab": 203, "positions": 1024,
                 "language_rows": 30, "seed": 23, "zero": []}
    sixteen = [11, 198, 198, 40, 7, 198, 202, 0, 3, 198, 99, 12, 13, 198, 5, 6]
    yield "languages", {"model": languages, "form": "hex", "calls": [
        {"mode": "all", "inputs": [inp(sixteen, 5, [])]},
        {"mode": "all", "inputs": [inp([198], 29, sixteen), inp([8], 0, []),
                                   inp([20], 5, [198, 198])]},
        {"mode": "next", "inputs": [inp([31], 29, sixteen + [198]), inp([198], 0, [8]),
                                    inp([21], 1, [198, 198, 20])]},
        {"mode": "next", "inputs": [inp([198, 4, 198, 77], 5, sixteen + [198, 31])]},
    ]}

    deep = {"layers": 3, "heads": 3, "width": 96, "vocab": 201, "positions": 1024,
            "language_rows": 30, "seed": 5, "zero": []}
    calls, past = [], []
    for c in range(14):
        tokens = [(c * 16 + i * 7) % 201 if (c + i) % 5 else 198 for i in range(16)]
        calls.append({"mode": "next", "inputs": [inp(tokens, c % 30, list(past))]})
        past += tokens
    calls.append({"mode": "all", "inputs": [inp([3], 2, list(past)), inp([198], 3, []),
                                            inp([4], 4, [1])]})
    yield "capacity", {"model": deep, "form": "hex", "calls": calls}

    xsmall = {"layers": 6, "heads": 12, "width": 768, "vocab": 50257, "positions": 1024,
              "language_rows": 30, "seed": 1, "zero": []}
    yield "xsmall", {"model": xsmall, "form": "digest", "calls": [
        {"mode": "next", "inputs": [inp([464, 198, 220, 50256], 3, [])]},
        {"mode": "next", "inputs": [inp([198], 3, [464, 198, 220, 50256]), inp([17], 0, []),
                                    inp([50256], 29, [198] * 7)]},
    ]}


def main():
    out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "dive/cpu_model/testdata")
    wanted = set(sys.argv[2:])
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, spec in scenarios():
        if wanted and name not in wanted:
            continue
        result = run(spec)
        path = out_dir / f"golden_{name}.json"
        path.write_text(json.dumps(result, indent=1) + "\n")
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
