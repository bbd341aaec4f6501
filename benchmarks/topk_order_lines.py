"""Lines a block-exit column scan reads at each query's exact k-th best score, under several
orders of the members inside their bins (numpy and h5py only).

The memory walk reads a bin in blocks of 512 members, one 64-byte line per query column and
block, the query's rarest columns first, and leaves a block once no member of it can still reach
the floor (checked every 8 columns, as the kernel does). A block so reads as many columns as its
longest-lived member, and the order of the members decides which members share a block. For each
query this finds the exact k-th best score, each admissible member's exit column at that score,
and sums per order:

- lines read with blocks of 512 (a line per column of a block, partial blocks counted whole);
- the per-member ideal: the columns each member needs, / 512 (no block waits for a member).

Orders (each within a bin; identifiers go with their members, so results cannot change):
file (today's: the file's cluster order), random, clusters ordered by a key of their leader
(members kept together, in file order), and members ordered by a key with clusters ignored.
Keys are lexicographic over the fingerprint's bits, bits ordered by how often the set sets
them (rare first or common first), a greedy nearest-leader chain, how rare a member's bits are
(members-rarity), or a member's exits summed over --train members of the set taken as queries
(members-propensity: how long it lives for a typical query).

Usage: topk_order_lines.py [--set moses|real] [--k 10] [--queries 100] [--orders a,b,...]
       [--train 100]
Inputs: out/search_<set>.h5 (the benchmark's database, read as stored) and
out/bench_search_queries.json.
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import h5py
import numpy as np

OUT = Path(__file__).resolve().parent / "out"
BLOCK = 512


def read_bins(path: Path):
    """Each bin's members in file order: (popcount, fingerprint words, cluster starts)."""
    bins = []
    with h5py.File(path, "r") as f:
        stride = int(f.attrs["CFPSize"])
        fp_off = int(f.attrs["molIdOffset"])
        fp_words = int(f.attrs["fpSize"])
        for name, g in f["popCountBins"].items():
            if "clusters" not in g:
                continue
            members = g["clusters"]["fpArrayInCluster"][()].reshape(-1, stride)
            rows = g["clusters"]["clusterFP"][()].reshape(-1, stride)
            ends = rows[:, 0].astype(np.int64) // stride
            starts = np.concatenate([[0], ends[:-1]])
            fps = np.ascontiguousarray(members[:, fp_off : fp_off + fp_words])
            bins.append((int(name.split("_")[-1]), fps, starts))
    bins.sort(key=lambda b: b[0])
    return bins


def query_words(text: str, fp_words: int) -> np.ndarray:
    # a text's first character of each 64 is the word's most significant bit
    out = np.zeros(fp_words, dtype=np.uint64)
    for w in range(fp_words):
        out[w] = np.uint64(int(text[w * 64 : (w + 1) * 64], 2))
    return out


def bit_matrix(fps: np.ndarray) -> np.ndarray:
    """Bit b of word w as column w * 64 + b."""
    return np.unpackbits(fps.view(np.uint8), axis=1, bitorder="little")


def lex_order(bits: np.ndarray, col_order: np.ndarray) -> np.ndarray:
    """Rows sorted lexicographically over the columns in col_order (a set bit first)."""
    packed = np.packbits(bits[:, col_order], axis=1, bitorder="big")
    pad = (-packed.shape[1]) % 8
    packed = np.pad(packed, ((0, 0), (0, pad)))
    keys = np.ascontiguousarray(packed).view(">u8").astype(np.uint64)
    # lexsort's last key is the primary one; set bits first: descending
    return np.lexsort([~keys[:, i] for i in range(keys.shape[1] - 1, -1, -1)])


def chain_order(fps: np.ndarray) -> np.ndarray:
    """Greedy nearest-neighbour chain over rows: start at row 0, go to the most similar row
    not yet taken (Tanimoto), and so on."""
    n = len(fps)
    if n <= 2:
        return np.arange(n)
    bits = bit_matrix(fps).astype(np.float32)
    pc = bits.sum(1)
    taken = np.zeros(n, dtype=bool)
    order = np.empty(n, dtype=np.int64)
    cur = 0
    for i in range(n):
        order[i] = cur
        taken[cur] = True
        if i == n - 1:
            break
        c = bits @ bits[cur]
        sim = c / np.maximum(pc + pc[cur] - c, 1)
        sim[taken] = -1
        cur = int(np.argmax(sim))
    return order


def make_orders(bins, names, freq, rng, per_member):
    """Per order name, one permutation of each bin's members (positions within the bin).
    per_member[name] holds a score per member (in bin order) for orders sorted by one."""
    rare_first = np.argsort(freq, kind="stable")
    common_first = rare_first[::-1].copy()
    orders = {name: [] for name in names}
    at = 0
    for p, fps, starts in bins:
        n = len(fps)
        at += n
        sizes = np.diff(np.concatenate([starts, [n]]))
        need_bits = any(x.startswith(("clusters-", "members-")) for x in names)
        bits = bit_matrix(fps) if need_bits else None
        for name in names:
            if name == "file":
                perm = np.arange(n)
            elif name == "random":
                perm = rng.permutation(n)
            elif name.startswith("clusters-"):
                key = name.split("-", 1)[1]
                leaders = bits[starts]
                if key == "chain":
                    corder = chain_order(fps[starts]) if len(starts) <= 6000 else np.arange(len(starts))
                else:
                    corder = lex_order(leaders, rare_first if key == "rare" else common_first)
                perm = np.concatenate([np.arange(starts[c], starts[c] + sizes[c]) for c in corder])
            elif name in per_member:
                perm = np.argsort(per_member[name][at - n : at], kind="stable")
            elif name.startswith("members-"):
                key = name.split("-", 1)[1]
                perm = lex_order(bits, rare_first if key == "rare" else common_first)
            else:
                raise SystemExit(f"unknown order {name}")
            orders[name].append(perm)
    return orders


def min_common(floor: np.float32, a: int, p: np.ndarray) -> np.ndarray:
    """Least common count c with float32(c) / float32(a + p - c) >= floor (exact, as the walk)."""
    most = np.minimum(p, a)
    c = np.ceil(np.float64(floor) * (a + p) / (1 + np.float64(floor))).astype(np.int64)
    c = np.clip(c - 2, 0, None)
    for _ in range(6):
        s = c.astype(np.float32) / np.maximum(a + p - c, 1).astype(np.float32)
        c = np.where((s < floor) & (c <= most), c + 1, c)
    return c


def exits(db, qw: np.ndarray, k: int):
    """Each member's exit column for query words qw at the query's exact k-th best score:
    (query bits, that score, which bins are read, exits of all members (0 where not read),
    exits of the members read)."""
    allfps, pc, pops, counts, freq = db
    n = len(allfps)
    qbits = np.unpackbits(qw.view(np.uint8), bitorder="little")
    on = np.nonzero(qbits)[0]
    a = len(on)
    cols = on[np.argsort(freq[on], kind="stable")]
    sub = np.empty((n, a), dtype=np.uint8)
    for j, c in enumerate(cols):
        sub[:, j] = (allfps[:, c // 64] >> np.uint64(c % 64)) & np.uint64(1)
    common = sub.sum(1, dtype=np.int32)
    score = common.astype(np.float32) / np.maximum(a + pc - common, 1).astype(np.float32)
    floor = np.sort(score)[-k]
    cmin_bin = min_common(floor, a, pops)
    bound = np.minimum(pops, a).astype(np.float32) / np.maximum(pops, a).astype(np.float32)
    usable = (bound >= floor) & (cmin_bin <= np.minimum(pops, a))
    adm = np.repeat(usable, counts)
    cmin = np.repeat(cmin_bin, counts)[adm]
    seen = np.cumsum(sub[adm], axis=1, dtype=np.int16)
    j = np.arange(1, a + 1, dtype=np.int16)
    dead = (seen + (a - j)[None, :]) < cmin[:, None]
    first_adm = np.where(dead.any(1), dead.argmax(1) + 1, a).astype(np.int32)
    first = np.zeros(n, dtype=np.int32)
    first[adm] = first_adm
    return a, floor, usable, first, first_adm


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", default="moses", choices=["moses", "real"])
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--orders", default="file,random,clusters-rare,clusters-common,members-rare,members-common")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--train", type=int, default=100, help="queries that make members-propensity")
    args = ap.parse_args()
    names = args.orders.split(",")

    t0 = time.time()
    bins = read_bins(OUT / f"search_{args.set}.h5")
    fp_words = bins[0][1].shape[1]
    pops = np.array([p for p, _, _ in bins])
    counts = np.array([len(f) for _, f, _ in bins])
    offsets = np.concatenate([[0], np.cumsum(counts)])
    allfps = np.concatenate([f for _, f, _ in bins])
    n = len(allfps)
    freq = np.zeros(fp_words * 64, dtype=np.int64)
    for w in range(fp_words):
        col = allfps[:, w]
        for b in range(64):
            freq[w * 64 + b] = int(np.count_nonzero((col >> np.uint64(b)) & np.uint64(1)))
    pc = np.repeat(pops, counts)
    db = (allfps, pc, pops, counts, freq)
    per_member = {}
    if "members-rarity" in names:
        # how rare a member's bits are: -log2 of each bit's share, summed
        weight = -np.log2(np.maximum(freq, 1) / n)
        per_member["members-rarity"] = sum(
            ((allfps[:, w] >> np.uint64(b)) & np.uint64(1)).astype(np.float64) * weight[w * 64 + b]
            for w in range(fp_words) for b in range(64))
    if "members-propensity" in names:
        # each member's exits summed over --train members of the set taken as queries (none of
        # the benchmark's queries): members that live long for many queries share blocks
        rng = np.random.default_rng(args.seed + 1)
        total = np.zeros(n, dtype=np.float64)
        for r in rng.choice(n, size=args.train, replace=False):
            _, _, _, first, _ = exits(db, allfps[r].copy(), args.k)
            total += first
        per_member["members-propensity"] = total
    t1 = time.time()
    orders = make_orders(bins, names, freq, np.random.default_rng(args.seed), per_member)
    t2 = time.time()
    # global positions of each order, and where its blocks start
    glob = {}
    for name in names:
        pos = np.concatenate([offsets[i] + perm for i, perm in enumerate(orders[name])])
        block_starts = np.concatenate(
            [offsets[i] + np.arange(0, counts[i], BLOCK) for i in range(len(bins))]
        )
        glob[name] = (pos, block_starts)
    print(
        f"{args.set}: {n:,} members in {len(bins)} bins; read {t1 - t0:.1f} s, orders {t2 - t1:.1f} s",
        flush=True,
    )

    queries = json.load(open(OUT / "bench_search_queries.json"))
    rows = []
    for qi, text in enumerate(queries["bits"][: args.queries]):
        qw = query_words(text, fp_words)
        a, floor, usable, first, first_adm = exits(db, qw, args.k)
        row = dict(a=a, floor=float(floor), ideal=float(first_adm.sum()) / BLOCK)
        tail = a // 8 * 8

        def block_lines(m, every=8):
            # the kernel checks after each `every` columns and reads a last part shorter than
            # that whole
            t = a // every * every
            up = (m + every - 1) // every * every
            return np.where(m == 0, 0, np.where(up <= t, up, a))

        # the per-member ideal with the kernel's checks every 8 columns, and the best any order
        # could do for this query alone: each bin's members sorted by their exit
        row["ideal8"] = float(block_lines(first_adm).sum()) / BLOCK
        best = 0.0
        for i in range(len(bins)):
            if usable[i]:
                f = np.sort(first[offsets[i] : offsets[i + 1]])
                best += float(block_lines(np.maximum.reduceat(f, np.arange(0, len(f), BLOCK))).sum())
        row["oracle"] = best
        row["ideal4"] = float(block_lines(first_adm, 4).sum()) / BLOCK
        pos, bstarts = glob[names[0]]
        row["first4"] = float(block_lines(np.maximum.reduceat(first[pos], bstarts), 4).sum())
        for name in names:
            pos, bstarts = glob[name]
            row[name] = float(block_lines(np.maximum.reduceat(first[pos], bstarts)).sum())
        rows.append(row)
        if qi % 10 == 9:
            print(f"  {qi + 1} queries, {time.time() - t2:.0f} s", flush=True)

    def stats(vals):
        v = np.asarray(vals)
        return f"{np.median(v):10.0f} {np.percentile(v, 90):10.0f}"

    halves = [("all", rows), ("first half", rows[: len(rows) // 2]), ("second half", rows[len(rows) // 2 :])]
    print(f"\n{args.set}: top-{args.k}, {len(rows)} queries; 64-byte lines read per query")
    for label, part in halves:
        print(f"\n{label} ({len(part)} queries)   median        p90   median ratio to file   vs ideal")
        print(f"  {'per-member ideal':22s} {stats([r['ideal'] for r in part])}")
        print(f"  {'ideal, checks every 8':22s} {stats([r['ideal8'] for r in part])}")
        print(f"  {'sorted for the query':22s} {stats([r['oracle'] for r in part])}")
        print(f"  {'ideal, checks every 4':22s} {stats([r['ideal4'] for r in part])}")
        print(f"  {names[0] + ', checks every 4':22s} {stats([r['first4'] for r in part])}")
        for name in names:
            ratio = np.median([r[name] / r["file"] for r in part])
            over = np.median([r[name] / r["ideal"] for r in part])
            print(f"  {name:22s} {stats([r[name] for r in part])}   {ratio:8.3f}   {over:8.2f}")
    json.dump(rows, open(OUT / f"order_lines_{args.set}_k{args.k}.json", "w"))


if __name__ == "__main__":
    main()
