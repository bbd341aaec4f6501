"""Benchmark data: the shared real set, and a million fingerprints made from it.

A million = the 245,149 real molecules plus variants of them: variant k of a
molecule (k = 1, 2, ...) is its fingerprint with two set bits cleared and two
unset bits set at random (fixed seed), so the popcount is kept and each
variant is an analogue of its parent (Tanimoto (p-2)/(p+2) with it).
Variants get the identifier "V<k>_<parent id>" and the parent's SMILES.
"""
import gzip
import os
import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"


def _real_path():
    # The shared data lives beside the checkout (../shared) or, for a worktree nested one
    # level deeper, beside its parent; QELVARN_DATA overrides both.
    if "QELVARN_DATA" in os.environ:
        return pathlib.Path(os.environ["QELVARN_DATA"])
    for up in ROOT.parents[1:3]:
        path = up / "shared" / "data" / "molecules-dev.tsv.gz"
        if path.exists():
            return path
    return ROOT.parents[1] / "shared" / "data" / "molecules-dev.tsv.gz"


REAL = _real_path()


def load_real():
    """(ids, smiles, packed) of the real set; packed is (n, 128) uint8, bit 0 first."""
    cache = OUT / "real.npz"
    if cache.exists():
        z = np.load(cache, allow_pickle=True)
        return list(z["ids"]), list(z["smiles"]), z["packed"]
    ids, smiles, hexes = [], [], []
    with gzip.open(REAL, "rt") as fh:
        next(fh)
        for line in fh:
            i, s, h = line.rstrip("\n").split("\t")
            ids.append(i)
            smiles.append(s)
            hexes.append(h)
    # Hex digit k holds bits 4k..4k+3 with bit 4k on top: bytes.fromhex keeps
    # that order, and np.unpackbits (big-endian bit order) gives bit 0 first.
    packed = np.frombuffer(bytes.fromhex("".join(hexes)), dtype=np.uint8).reshape(len(ids), 128)
    OUT.mkdir(exist_ok=True)
    np.savez(cache, ids=np.array(ids, dtype=object), smiles=np.array(smiles, dtype=object),
             packed=packed)
    return ids, smiles, packed


def million(n=1_000_000, seed=2026):
    cache = OUT / f"million_{n}_{seed}.npz"
    if cache.exists():
        z = np.load(cache, allow_pickle=True)
        return list(z["ids"]), list(z["smiles"]), z["packed"]
    ids, smiles, packed = load_real()
    rng = np.random.default_rng(seed)
    out_ids, out_smiles, parts = list(ids), list(smiles), [packed]
    k = 1
    while len(out_ids) < n:
        take = min(len(ids), n - len(out_ids))
        bits = np.unpackbits(packed[:take], axis=1)
        for row in bits:
            on = np.flatnonzero(row)
            off = np.flatnonzero(row == 0)
            if len(on) > 2:
                row[rng.choice(on, 2, replace=False)] = 0
                row[rng.choice(off, 2, replace=False)] = 1
        parts.append(np.packbits(bits, axis=1))
        out_ids += [f"V{k}_{i}" for i in ids[:take]]
        out_smiles += smiles[:take]
        k += 1
    packed_all = np.concatenate(parts)
    OUT.mkdir(exist_ok=True)
    np.savez(cache, ids=np.array(out_ids, dtype=object), smiles=np.array(out_smiles, dtype=object),
             packed=packed_all)
    return out_ids, out_smiles, packed_all


def bit_strings(packed):
    """0/1 strings of packed rows."""
    chars = np.unpackbits(packed, axis=1) + np.uint8(ord("0"))
    width = chars.shape[1]
    raw = chars.tobytes().decode("ascii")
    return [raw[i * width:(i + 1) * width] for i in range(len(packed))]


def batches(ids, smiles, packed, size=100_000):
    """Lists of (id, bit string, SMILES) tuples for append_fingerprints."""
    for start in range(0, len(ids), size):
        stop = min(start + size, len(ids))
        yield list(zip(ids[start:stop], bit_strings(packed[start:stop]), smiles[start:stop]))
