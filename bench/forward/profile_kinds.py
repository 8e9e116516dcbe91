#!/usr/bin/env python3
"""Shares of a profiled one-token step by kind of work.

Reads `perf script -F pid,tid,ip,sym,dso --inline` output of a
`bench_forward --profile` run on standard input. Each sample is classified by
its call stack: on the calling thread every piece of the pool runs under the
layer that handed it out, so the stack tells a dense product of the blocks
from the output layer's; on a helper thread only the piece's own function is
known.
"""

import argparse
import collections
import re
import sys

POOL_KIND = "pool overhead (claiming, waiting, spinning)"
KINDS = [
    "dense layers (blocks)",
    "output layer (token-table product)",
    "dense layers, caller unknown (a helper thread)",
    "attention: scores",
    "attention: softmax",
    "attention: value product",
    "attention: cache append",
    "attention: other",
    "layer norms",
    "output: scores to single precision",
    "score selection (the search's, after the step)",
    "embeddings",
    "residual adds",
    "GELU",
    "copies: dense inputs widened",
    POOL_KIND,
    "other",
]
HARNESS = "benchmark harness (outside the step)"

POOL = re.compile(
    r"pool::|tbb|Region::|helper_loop|help_once|run_one_aside|try_claim|run_serially"
    r"|sched_yield|futex|_mm_pause|this_thread::yield|__GI___clone|start_thread|syscall"
)


class Frame:
    __slots__ = ("sym", "kernel", "inlined")

    def __init__(self, sym, dso):
        self.sym = sym
        self.kernel = dso.startswith("[kernel")
        self.inlined = dso == "inlined"


def samples(lines):
    """Yields ("pid/tid", frames leaf first) per sample."""
    tid, frames = None, []
    for raw in lines:
        line = raw.rstrip("\n")
        if not line.strip():
            if tid is not None:
                yield tid, frames
            tid, frames = None, []
            continue
        # Frames are indented with a tab, a sample's header line is not.
        if not line.startswith("\t"):
            if tid is not None:
                yield tid, frames
            tid, frames = line.split()[0], []
            continue
        m = re.match(r"\s*[0-9a-f]+ (.*) \(([^()]*)\)$", line)
        if m:
            frames.append(Frame(m.group(1), m.group(2)))
        else:
            frames.append(Frame(line.strip(), "?"))
    if tid is not None:
        yield tid, frames


def first(frames, pattern):
    """Index of the innermost frame whose name matches, or -1."""
    for i, f in enumerate(frames):
        if re.search(pattern, f.sym):
            return i
    return -1


def caller_of(frames, i):
    """The next frame outward of frames[i] that is no std:: wrapper."""
    for f in frames[i + 1 :]:
        if re.match(r"(std::|__invoke|_M_invoke|operator\(\))", f.sym):
            continue
        return f.sym
    return ""


ENGINE = re.compile(r"matmul::|cpu_model::|user_thread::|_M_invoke|expf")


def is_pool_work(user):
    """Whether the innermost frame that tells is the pool's: a kernel's or a
    layer's frame comes first when the pool runs a piece, the pool's own
    (with the clock it lingers by, an atomic it claims with) when it does not."""
    for f in user:
        if POOL.search(f.sym):
            return True
        if ENGINE.search(f.sym):
            return False
    return False


ROOT = re.compile(r"^(_start|main|__libc_start\w*|start_thread|clone3?|__clone3?)\b")


def is_cut_short(frames):
    """Whether the unwinder stopped before the thread's first frame."""
    return bool(frames) and not ROOT.search(frames[-1].sym)


def classify(frames):
    user = [f for f in frames if not f.kernel]
    names = " | ".join(f.sym for f in user)
    leaf = user[0].sym if user else (frames[0].sym if frames else "?")
    # A stack the unwinder lost track of (a large stack frame can outgrow the
    # copy of the stack that a sample keeps) is taken as the step's: the
    # harness is a small share.
    cut_short = is_cut_short(frames)
    in_step = "step_and_select" in names or cut_short
    on_helper = not in_step and re.search(r"helper_loop|tbb::detail", names)
    if not in_step and not on_helper:
        return HARNESS, leaf
    if "one_token_batch" in names:
        return HARNESS, leaf
    pool_leaf = not user or is_pool_work(user)
    if re.search(r"candidates|user_thread::", names):
        return "score selection (the search's, after the step)", leaf
    if re.search(r"attend|multi_head_attention", names):
        if re.search(r"(^|::| )append\b|extend_from_slice", names):
            return "attention: cache append", leaf
        if re.search(r"matvec_f16_f32|F32Row", names):
            return "attention: scores", leaf
        if re.search(r"matmul_f16\b|transposed_product|wide_transposed|transposed_outputs", names):
            return "attention: value product", leaf
        if re.search(r"softmax_f16|__expf|(^|::| )attend\b", names):
            return "attention: softmax", leaf
        if pool_leaf:
            return POOL_KIND, leaf
        return "attention: other", leaf
    # The attention's scores are the only single-precision product: a stack
    # cut short inside it still says what it is.
    if re.search(r"matvec_f16_f32|F32Row", names):
        return "attention: scores", leaf
    if "dense_forward" in names:
        if "gelu" in names:
            return "GELU", leaf
        if "f16_to_f32" in names:
            return "copies: dense inputs widened", leaf
        if pool_leaf:
            return POOL_KIND, leaf
        d = first(user, r"^cpu_model::dense_forward")
        if d >= 0:
            caller = caller_of(user, d)
            if "run_blocks" in caller:
                return "dense layers (blocks)", leaf
            if re.search(r"evaluate_next_token_logits|evaluate_model", caller):
                return "output layer (token-table product)", leaf
        return "dense layers, caller unknown (a helper thread)", leaf
    if re.search(r"layer_norm|normalise_into", names):
        return "layer norms", leaf
    if "f16_to_f32" in names:
        return "output: scores to single precision", leaf
    if re.search(r"add_row|__count|std::count|memset", names) and "run_blocks" in names:
        return "embeddings", leaf
    if "add_f16_inplace" in names:
        return "residual adds", leaf
    if pool_leaf:
        return POOL_KIND, leaf
    return "other", leaf


def pool_part(frames, leaf):
    """What the pool was doing: a helper between pieces (the task that runs
    it is oneTBB's, with the helper's loop inlined), the caller waiting for
    pieces that others run, or else the pool's innermost frame."""
    names = " | ".join(f.sym for f in frames if not f.kernel)
    if "helper_loop" in names or "enqueue_task" in names and "run_one_aside" not in names:
        part = "helpers between pieces (helper_loop)"
    elif re.search(r"\bwait\b", names):
        part = "the caller waiting for running pieces (Region::wait)"
    else:
        part = next((f.sym for f in frames if not f.kernel and POOL.search(f.sym)), leaf)
    if "sched_yield" in names:
        part += ", yielding the core"
    return part


def function_of(frames):
    """The innermost function that has its own code (not inlined), for the
    flat table."""
    for f in frames:
        if not f.inlined:
            return f.sym
    return frames[0].sym if frames else "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--step-ms", type=float, default=0, help="median step time, for ms per step")
    ap.add_argument("--flat", type=int, default=12, help="rows of the flat table by function")
    args = ap.parse_args()

    kinds = collections.Counter()
    # The calling thread's own samples: with more threads, the shares of all
    # threads are shares of processor time (a helper that lingers costs
    # processor time but no wall time), the calling thread's are its wall
    # time.
    calling = collections.Counter()
    other = collections.Counter()
    pool_parts = collections.Counter()
    pool_parts_calling = collections.Counter()
    flat = collections.Counter()
    threads = collections.Counter()
    harness = 0
    cut_short = 0
    for tid, frames in samples(sys.stdin):
        kind, leaf = classify(frames)
        cut_short += is_cut_short(frames)
        if kind == HARNESS:
            harness += 1
            continue
        kinds[kind] += 1
        threads[tid] += 1
        pid, _, thread = tid.partition("/")
        if thread == pid:
            calling[kind] += 1
        flat[function_of(frames)] += 1
        if kind == "other":
            other[leaf] += 1
        if kind == POOL_KIND:
            pool_parts[pool_part(frames, leaf)] += 1
            if thread == pid:
                pool_parts_calling[pool_part(frames, leaf)] += 1

    total = sum(kinds.values())
    if total == 0:
        print("no samples in the step")
        return 1
    print(f"samples in the step: {total} on {len(threads)} threads; "
          f"outside the step (cutting caches, the batch): {harness}; "
          f"stacks cut short: {cut_short}")
    many = len(threads) > 1
    on_caller = sum(calling.values())
    ms = args.step_ms > 0
    header = f"{'kind of work':58} {'share':>7}"
    if many:
        header = f"{'kind of work':58} {'all thr':>7} {'calling':>7}"
    print(header + (f" {'ms/step':>8}" if ms else ""))
    for kind in KINDS:
        n = kinds.get(kind, 0)
        if n == 0:
            continue
        row = f"{kind:58} {100.0 * n / total:6.1f}%"
        # Milliseconds of the median step: by the calling thread's share
        # when there are helpers, as the step's wall time is its time.
        share = n / total
        if many:
            share = calling.get(kind, 0) / on_caller if on_caller else 0
            row += f" {100.0 * share:6.1f}%"
        if ms:
            row += f" {args.step_ms * share:8.3f}"
        print(row)
    if pool_parts:
        print("  pool overhead by what the pool was doing:")
        for sym, n in pool_parts.most_common(5):
            row = f"    {sym[:70]:70} {100.0 * n / total:5.1f}%"
            if many:
                share = pool_parts_calling.get(sym, 0) / on_caller if on_caller else 0
                row += f"  {100.0 * share:5.1f}%"
            print(row)
    if other:
        print("  'other' by innermost function:")
        for sym, n in other.most_common(6):
            print(f"    {sym[:70]:70} {100.0 * n / total:5.1f}%")
    if args.flat > 0:
        print(f"by function (innermost with its own code), top {args.flat}:")
        for sym, n in flat.most_common(args.flat):
            print(f"    {sym[:90]:90} {100.0 * n / total:5.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
