"""How much of the set an exact top-k must read, query by query (numpy only).

For each benchmark query it finds the exact k-th best score (the floor a walk ends with) and,
at that floor, what reading the query's bits rarest first can save:

- how frequent the query's rarest bits are in the set;
- the share of admissible molecules that share at least one bit of the query's "prefix" (the
  rarest a - cmin + 1 bits, where cmin is the least common count that reaches the floor):
  a candidate list built from the rarest bits has to hold all of them;
- the bits a column scan must read with an exit per molecule (the ideal: no block of molecules
  waits for its slowest member), and the bytes that is, raw and at the columns' entropy (the
  least any compressed column could hold them in).

Usage: topk_floor_bound.py [--set moses] [--k 10] [--queries 100]
Inputs: out/moses_packed.npy (or out/real.npz) and out/bench_search_queries.json, as cached
by bench_search.py.
"""

from __future__ import annotations

import argparse
import math

import numpy as np

import colscan
from colscan import OUT


def load_set(name: str, held_out: list[int]) -> np.ndarray:
    if name == "moses":
        packed = np.load(OUT / "moses_packed.npy")
    else:
        # the queries come from this set: the benchmark's database leaves them out
        with np.load(OUT / "real.npz") as z:
            packed = np.delete(z["packed"], held_out, axis=0)
    return np.unpackbits(packed.view(np.uint8), axis=1, bitorder="big")


def entropy(p: np.ndarray) -> np.ndarray:
    p = np.clip(p, 1e-12, 1 - 1e-12)
    return -(p * np.log2(p) + (1 - p) * np.log2(1 - p))


def main() -> None:
    ap = argparse.ArgumentParser()
    colscan.add_arguments(ap)
    args = ap.parse_args()

    queries = colscan.load_queries()
    bits = load_set(args.set, queries["indices"])
    n = len(bits)
    pc = bits.sum(1, dtype=np.int32)
    freq = bits.sum(0, dtype=np.int64)
    rows = []
    for text in queries["bits"][: args.queries]:
        q = np.frombuffer(text.encode(), dtype=np.uint8) - ord("0")
        on = np.nonzero(q)[0]
        a = len(on)
        order = colscan.rarest_first(on, freq)
        sub = bits[:, order]
        c = sub.sum(1, dtype=np.int32)
        score = c / (a + pc - c)
        floor = float(np.sort(score)[-args.k])
        cmin = np.ceil(floor * (a + pc) / (1 + floor) - 1e-9).astype(np.int32)
        adm = (pc >= math.ceil(floor * a - 1e-9)) & (pc <= math.floor(a / floor + 1e-9))
        prefix = np.clip(a - cmin + 1, 1, a)
        # a molecule passes the filter if its first bit in common lies within the prefix
        first_common = np.where(sub.any(1), sub.argmax(1), a)
        survivors = adm & (first_common < prefix)
        first = colscan.exit_columns(sub[adm], cmin[adm])
        col_h = entropy(freq[order] / n)
        cum_h = np.concatenate([[0.0], np.cumsum(col_h)])
        rows.append(
            dict(
                a=a,
                floor=floor,
                rarest=int(freq[order[0]]),
                survivors=float(survivors.sum() / max(1, adm.sum())),
                raw_mb=float(first.sum() / 8 / 1e6),
                entropy_mb=float(cum_h[first].sum() / 8 / 1e6),
            )
        )

    def pct(key: str) -> str:
        v = np.array([r[key] for r in rows])
        return " / ".join(f"{x:.3g}" for x in np.percentile(v, [10, 50, 90]))

    print(f"{args.set}: {n:,} molecules, top-{args.k}, {len(rows)} queries (p10 / median / p90)")
    for key, label in [
        ("a", "query bits"),
        ("floor", "k-th best score"),
        ("rarest", "molecules holding the query's rarest bit"),
        ("survivors", "share of admissible molecules past a prefix filter"),
        ("raw_mb", "MB a per-molecule-exit column scan reads"),
        ("entropy_mb", "MB at the columns' entropy"),
    ]:
        print(f"  {label:52s} {pct(key)}")


if __name__ == "__main__":
    main()
