"""The column-scan model of an exact top-k that topk_floor_bound.py and topk_order_lines.py
measure (numpy only).

A scan reads a query's set bits as columns, rarest first, and can leave a molecule once the
bits it has in common with the query so far, plus the columns still to read, fall short of
the least common count that reaches the k-th best score.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np

OUT = Path(__file__).resolve().parent / "out"
QUERIES = OUT / "bench_search_queries.json"


def add_arguments(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--set", default="moses", choices=["moses", "real"])
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--queries", type=int, default=100)


def load_queries() -> dict:
    """bench_search.py's held-out queries: "bits" (one '0'/'1' text each) and "indices"."""
    with open(QUERIES) as fh:
        return json.load(fh)


def rarest_first(on: np.ndarray, freq: np.ndarray) -> np.ndarray:
    """The query's set columns on, ordered by how few molecules set them (ties by column)."""
    return on[np.argsort(freq[on], kind="stable")]


def exit_columns(sub: np.ndarray, cmin: np.ndarray) -> np.ndarray:
    """Columns the scan reads of each row of sub (the query's columns in scan order) before the
    row can no longer reach cmin common bits: the first j with (bits set in the first j
    columns) + (columns left) < cmin, or all of them where there is none."""
    a = sub.shape[1]
    seen = np.cumsum(sub, axis=1, dtype=np.int16)
    j = np.arange(1, a + 1, dtype=np.int16)
    dead = (seen + (a - j)[None, :]) < cmin[:, None]
    return np.where(dead.any(1), dead.argmax(1) + 1, a).astype(np.int32)
