#!/usr/bin/env python3
"""Writes the three built-in model records (xsmall.json, small.json,
medium.json) beside this script from tensor_order.txt, the file order of the
24-block model's tensors. The smaller models keep that order with the tensors
of their missing blocks left out."""
import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
VOCAB, POSITIONS, LANGUAGE_ROWS = 50257, 1024, 30

SIZES = [
    # file, model_hash, n_layers, n_head, width
    ("xsmall.json", "89ce67cd", 6, 12, 768),
    ("small.json", "ce94127b", 12, 12, 768),
    ("medium.json", "b8373e4b", 24, 16, 1024),
]


def dims_of(name, d):
    globals_ = {
        "wte": [VOCAB, d], "wpe": [POSITIONS, d], "wne": [POSITIONS, d],
        "ln_f/g": [d], "ln_f/b": [d],
        "ln_f/language_scale_shift/scale": [LANGUAGE_ROWS, d],
        "ln_f/language_scale_shift/shift": [LANGUAGE_ROWS, d],
    }
    if name in globals_:
        return globals_[name]
    suffix = name.split("/", 1)[1]
    block = {
        "ln_1/g": [d], "ln_1/b": [d], "ln_2/g": [d], "ln_2/b": [d],
        "ln_1/language_scale_shift/scale": [LANGUAGE_ROWS, d],
        "ln_1/language_scale_shift/shift": [LANGUAGE_ROWS, d],
        "ln_2/language_scale_shift/scale": [LANGUAGE_ROWS, d],
        "ln_2/language_scale_shift/shift": [LANGUAGE_ROWS, d],
        "attn/c_attn/w": [1, 3 * d, d], "attn/c_attn/b": [3 * d],
        "attn/c_proj/w": [1, d, d], "attn/c_proj/b": [d],
        "mlp/c_fc/w": [1, 4 * d, d], "mlp/c_fc/b": [4 * d],
        "mlp/c_proj/w": [1, d, 4 * d], "mlp/c_proj/b": [d],
    }
    return block[suffix]


def main():
    with open(os.path.join(HERE, "tensor_order.txt")) as f:
        order = [line.strip() for line in f if line.strip()]
    for file, model_hash, n_layers, n_head, d in SIZES:
        params = []
        total = 0
        for name in order:
            m = re.match(r"h(\d+)/", name)
            if m and int(m.group(1)) >= n_layers:
                continue
            dims = dims_of(name, d)
            count = 1
            for x in dims:
                count *= x
            total += count
            params.append({"name": "vars/model/" + name, "dims": dims})
        record = {
            "arch": {"n_layers": n_layers, "n_head": n_head},
            "model_hash": model_hash,
            "model_length": 2 * total,
            "params": params,
        }
        with open(os.path.join(HERE, file), "w") as f:
            f.write(json.dumps(record, indent=2) + "\n")


if __name__ == "__main__":
    main()
