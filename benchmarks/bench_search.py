"""Search speed, load time and memory against the tools users would pick instead.

    python3 benchmarks/bench_search.py                       # both sizes, 100 queries
    python3 benchmarks/bench_search.py --size real --queries 50
    python3 benchmarks/bench_search.py --only fpsim2-memory-w1 --only rdkit   # rerun some

Two databases: the 245,149 real molecules alone ("real") and the million of dataset.py
("million", the real ones plus bit-flip variants). The same queries, real molecules drawn with
a fixed seed, go to every tool:
  - qelvarnLib, FPSearchEngineBase in mode "memory", "memory-stepped" and "disk";
  - FPSim2, in memory (FPSim2Engine(file)) and on disk (in_memory_fps=False,
    on_disk_similarity / on_disk_top_k), with n_workers 1 and 2;
  - RDKit, DataStructs.BulkTanimotoSimilarity over a list of ExplicitBitVects, then filtering
    by threshold and sorting with numpy.
Each tool configuration runs in a fresh process of its own, pinned to one core with
taskset -c 1 unless it is meant to use two (FPSim2 with 2 workers, our batch on 2 cores).
Per configuration: load time (engine construction), VmRSS after loading, VmHWM at the end,
and milliseconds per query (median and p90 over the queries; each query is run --repeats
times and its fastest run counts) for threshold 0.7, threshold 0.8, top-10 (threshold 0,
limit 10), threshold 0.7 with limit 10, and a batch of all queries at 0.7 (ours: one
_batch_search call; FPSim2: a pool of 2 threads over the queries; time per query =
total / number of queries). The hits of every tool are checked against exact integer
Tanimoto scores computed here with numpy.

Database files (rebuilt when missing or older than the installed module) and results go to
benchmarks/out/: search_<size>.h5 (ours), fpsim2_<size>.h5 (FPSim2's format, written
straight from the same fingerprints), bench_search_queries.json, bench_search.json.
"""
import argparse
import json
import math
import os
import pathlib
import sys
import time

import benchutil
import dataset

OUT = benchutil.OUT
RESULTS = OUT / "bench_search.json"
QUERIES = OUT / "bench_search_queries.json"
SIZES = ("real", "million")
QUERY_SEED = 41
BITS = 1024
WORDS = BITS // 64
# FPSim2 builds Morgan fingerprints with these parameters; they are the ones the data set's
# fingerprints were made with (radius 2, 1024 bits, no chirality).
FPSIM2_PARAMS = {"radius": 2, "fpSize": BITS}

# Measurements: key -> (threshold, limit); limit -1 means none.
SINGLE = {
    "t0.7": (0.7, -1),
    "t0.8": (0.8, -1),
    "top10": (0.0, 10),
    "t0.7_k10": (0.7, 10),
}
BATCH = {"batch_t0.7": (0.7, -1)}
LABELS = {
    "t0.7": "0.7",
    "t0.8": "0.8",
    "top10": "top-10",
    "t0.7_k10": "0.7 k10",
    "batch_t0.7": "batch 0.7",
}

# name -> (tool, mode, pinned, measurements, description)
CONFIGS = {
    "ours-memory": ("ours", "memory", True, [*SINGLE, *BATCH], 'qelvarnLib "memory"'),
    "ours-memory-stepped": ("ours", "memory-stepped", True, [*SINGLE, *BATCH],
                            'qelvarnLib "memory-stepped"'),
    "ours-disk": ("ours", "disk", True, [*SINGLE, *BATCH], 'qelvarnLib "disk"'),
    "ours-memory-2cores": ("ours", "memory", False, [*BATCH], 'qelvarnLib "memory", 2 cores'),
    "fpsim2-memory-w1": ("fpsim2", "memory-1", True, [*SINGLE, *BATCH],
                         "FPSim2 in memory, 1 worker"),
    "fpsim2-memory-w2": ("fpsim2", "memory-2", False, [*SINGLE, *BATCH],
                         "FPSim2 in memory, 2 workers"),
    "fpsim2-disk-w1": ("fpsim2", "disk-1", True, [*SINGLE], "FPSim2 on disk, 1 worker"),
    "fpsim2-disk-w2": ("fpsim2", "disk-2", False, [*SINGLE], "FPSim2 on disk, 2 workers"),
    "rdkit": ("rdkit", "bulk", True, [*SINGLE], "RDKit BulkTanimotoSimilarity"),
}
REFERENCE = "ours-memory"
SLOW = ("rdkit", "fpsim2-disk-w1", "fpsim2-disk-w2")

# (what, peer config, our config, measurement, at least this many times faster)
TARGETS = [
    ("0.7 vs FPSim2 in memory", "fpsim2-memory-w1", "ours-memory", "t0.7", 10),
    ("0.8 vs FPSim2 in memory", "fpsim2-memory-w1", "ours-memory", "t0.8", 10),
    ("0.7 vs RDKit", "rdkit", "ours-memory", "t0.7", 100),
    ("0.8 vs RDKit", "rdkit", "ours-memory", "t0.8", 100),
    ("0.7 limit 10 vs FPSim2 top_k", "fpsim2-memory-w1", "ours-memory", "t0.7_k10", 10),
    ("top-10 vs FPSim2 top_k", "fpsim2-memory-w1", "ours-memory", "top10", 3),
    ("batch, 2 cores, vs FPSim2 pool of 2", "fpsim2-memory-w2", "ours-memory-2cores",
     "batch_t0.7", 5),
    ("batch, 1 core, vs FPSim2 pool of 2", "fpsim2-memory-w1", "ours-memory", "batch_t0.7", 5),
    ("disk 0.7 vs FPSim2 on disk", "fpsim2-disk-w1", "ours-disk", "t0.7", 10),
]

# A hit that one tool has and another lacks is put down to float rounding when its exact
# score lies this close to the threshold (or to the k-th best score of a limited search).
BOUNDARY = 1e-6


def our_path(size):
    return OUT / f"search_{size}.h5"


def fpsim2_path(size):
    return OUT / f"fpsim2_{size}.h5"


def load_size(size):
    return dataset.load_real() if size == "real" else dataset.million()


def dataset_cache(size):
    """The npz that dataset.py keeps for a size (made by load_size)."""
    return OUT / "real.npz" if size == "real" else sorted(OUT.glob("million_1000000_*.npz"))[0]


# ---------------------------------------------------------------------------------------------
# Preparation: database files and queries (a process of its own, not measured)

def build_ours(size, ids, smiles, packed, log):
    import qelvarnLib

    path = our_path(size)
    tmp = path.with_suffix(".tmp.h5")
    t = time.perf_counter()
    st = qelvarnLib.FingerprintStore(str(tmp), mode="w")
    for batch in dataset.batches(ids, smiles, packed):
        st.append_fingerprints(batch)
    sys.stdout.flush()
    st.perform_clustering_write()
    st.close()
    os.replace(tmp, path)
    log[f"built {path.name}"] = round(time.perf_counter() - t, 1)


def fpsim2_rows(table_dtype, fp_ids, packed):
    """Rows of FPSim2's fps table: fp_id, f1..f16, popcnt.

    FPSim2 packs bit 64w+j of the fingerprint into word w at bit 63-j (the first character
    of RDKit's bit string is the most significant bit), which is exactly our packed bytes
    read as big-endian 64-bit words.
    """
    import numpy as np

    words = np.ascontiguousarray(packed).view(">u8").astype(np.uint64)
    rows = np.empty(len(packed), dtype=table_dtype)
    rows["fp_id"] = fp_ids
    for w in range(WORDS):
        rows[f"f{w + 1}"] = words[:, w]
    rows["popcnt"] = np.bitwise_count(words).sum(axis=1)
    return rows


def write_fpsim2(path, fp_ids, packed):
    """An FPSim2 database file made straight from fingerprints, the way its own builder lays it
    out: table "fps" (blosc2, level 9), a "config" list of fp type, parameters, RDKit and
    FPSim2 versions, then sorting by popcount, which adds the popcount bins to the config."""
    from importlib.metadata import version

    import rdkit
    import tables as tb
    from FPSim2.io.backends.pytables import create_schema, sort_db_file

    path = pathlib.Path(path)
    if path.exists():
        path.unlink()
    filters = tb.Filters(complib="blosc2", complevel=9, fletcher32=False)
    with tb.open_file(str(path), mode="w") as f:
        table = f.create_table(f.root, "fps", create_schema(BITS), "Table storing fps",
                               filters=filters)
        config = f.create_vlarray(f.root, "config", atom=tb.ObjectAtom())
        for item in ("Morgan", dict(FPSIM2_PARAMS), rdkit.__version__, version("FPSim2")):
            config.append(item)
        step = 100_000
        for s in range(0, len(packed), step):
            table.append(fpsim2_rows(table.dtype, fp_ids[s:s + step], packed[s:s + step]))
        table.cols.popcnt.create_index(kind="full")
    sort_db_file(str(path))


def check_fpsim2_writer(smiles, packed, log):
    """Our FPSim2 writer against FPSim2's own builder on a few thousand real molecules: same
    table layout, same config, and the same rows where the RDKit installed here reproduces
    the data set's fingerprint."""
    import numpy as np
    import tables as tb
    from FPSim2.io import create_db_file

    n = 3000
    own, mine = OUT / "fpsim2_check_own.h5", OUT / "fpsim2_check_ours.h5"
    create_db_file([(s, i) for i, s in enumerate(smiles[:n])], str(own), "smiles", "Morgan",
                   dict(FPSIM2_PARAMS))
    write_fpsim2(mine, np.arange(n), packed[:n])
    with tb.open_file(str(own)) as a, tb.open_file(str(mine)) as b:
        if a.root.fps.dtype != b.root.fps.dtype:
            raise SystemExit(f"FPSim2 table layout differs: {a.root.fps.dtype} vs {b.root.fps.dtype}")
        ca, cb = list(a.root.config), list(b.root.config)
        if ca[:2] != cb[:2] or len(ca) != len(cb) or ca[4] != cb[4]:
            raise SystemExit(f"FPSim2 config differs: {ca[:2]} vs {cb[:2]}")
        ra = {int(r["fp_id"]): r for r in a.root.fps[:]}
        rb = {int(r["fp_id"]): r for r in b.root.fps[:]}
        same = sum(1 for i, r in ra.items() if i in rb and r.tobytes() == rb[i].tobytes())
        log["fpsim2 writer check"] = (
            f"{same} of {len(ra)} rows identical to FPSim2's own builder (of {n} SMILES; "
            f"same config {ca[:2]} and popcount bins)")
    own.unlink()
    mine.unlink()


def verify_fpsim2_file(size, packed, log):
    """The written file loads in FPSim2 and holds every fingerprint under its index."""
    import numpy as np
    from FPSim2 import FPSim2Engine

    eng = FPSim2Engine(str(fpsim2_path(size)))
    fps = eng.fps
    want = np.ascontiguousarray(packed).view(">u8").astype(np.uint64)
    ids = fps[:, 0].astype(np.int64)
    ok = (len(fps) == len(packed) and np.array_equal(np.sort(ids), np.arange(len(packed)))
          and np.array_equal(fps[:, 1:1 + WORDS], want[ids])
          and np.array_equal(fps[:, -1], np.bitwise_count(want[ids]).sum(axis=1))
          and np.all(np.diff(fps[:, -1].astype(np.int64)) >= 0))
    bins_ok = all(np.all(fps[a:b, -1] == p) for p, (a, b) in eng.popcnt_bins)
    if not (ok and bins_ok):
        raise SystemExit(f"{fpsim2_path(size)} does not hold the fingerprints as expected")
    log[f"{fpsim2_path(size).name} verified"] = f"{len(fps):,} rows, {len(eng.popcnt_bins)} bins"


def choose_queries(n, log):
    """n real molecules (fixed seed) whose SMILES give FPSim2 the very bits we hold."""
    import numpy as np
    from FPSim2 import FPSim2Engine
    from rdkit import DataStructs

    ids, smiles, packed = dataset.load_real()
    words = np.ascontiguousarray(packed).view(">u8").astype(np.uint64)
    eng = FPSim2Engine(str(fpsim2_path("real")), in_memory_fps=False)
    bits = dataset.bit_strings(packed)
    order = np.random.default_rng(QUERY_SEED).permutation(len(ids))
    chosen, rejected = [], 0
    for i in order:
        i = int(i)
        want = np.concatenate([[0], words[i], [np.bitwise_count(words[i]).sum()]])
        try:
            from_smiles = eng.load_query(smiles[i])
        except Exception:
            from_smiles = None
        from_bits = eng.load_query(DataStructs.CreateFromBitString(bits[i]))
        if from_smiles is None or not np.array_equal(from_smiles, want) \
                or not np.array_equal(from_bits, want):
            rejected += 1
            continue
        chosen.append(i)
        if len(chosen) == n:
            break
    log["queries"] = (f"{len(chosen)} real molecules, seed {QUERY_SEED}; {rejected} drawn and "
                      "skipped because the installed RDKit gives other bits for their SMILES")
    pcs = [int(np.bitwise_count(words[i]).sum()) for i in chosen]
    return {"seed": QUERY_SEED, "indices": chosen, "ids": [ids[i] for i in chosen],
            "smiles": [smiles[i] for i in chosen], "bits": [bits[i] for i in chosen],
            "popcounts": pcs}


def prepare(args):
    import qelvarnLib

    module_time = pathlib.Path(qelvarnLib.__file__).stat().st_mtime
    log = {}
    for size in args.sizes:
        ids, smiles, packed = load_size(size)
        path = our_path(size)
        if args.rebuild or not path.exists() or path.stat().st_mtime < module_time:
            build_ours(size, ids, smiles, packed, log)
        if args.rebuild or not fpsim2_path(size).exists():
            if size == "real" and "fpsim2 writer check" not in log:
                check_fpsim2_writer(smiles, packed, log)
            t = time.perf_counter()
            write_fpsim2(fpsim2_path(size), list(range(len(ids))), packed)
            log[f"built {fpsim2_path(size).name}"] = round(time.perf_counter() - t, 1)
            verify_fpsim2_file(size, packed, log)
        del ids, smiles, packed
    queries = json.loads(QUERIES.read_text()) if QUERIES.exists() else None
    # The draw is deterministic, so a shorter run uses the first queries of a longer one.
    if queries is None or len(queries["indices"]) < args.queries or args.rebuild:
        if not fpsim2_path("real").exists():
            ids, smiles, packed = load_size("real")
            write_fpsim2(fpsim2_path("real"), list(range(len(ids))), packed)
        queries = choose_queries(args.queries, log)
        QUERIES.write_text(json.dumps(queries))
    benchutil.write_result(args.result, {"log": log})


# ---------------------------------------------------------------------------------------------
# The measured process: one tool configuration on one database

def timed(fn, items, repeats):
    """Fastest of `repeats` runs per item (seconds) and the result of the first run."""
    best = [math.inf] * len(items)
    first = [None] * len(items)
    for r in range(repeats):
        for i, item in enumerate(items):
            t = time.perf_counter()
            res = fn(item)
            dt = time.perf_counter() - t
            best[i] = min(best[i], dt)
            if r == 0:
                first[i] = res
    return best, first


def timed_batch(fn, items, repeats):
    best, first = math.inf, None
    for r in range(repeats):
        t = time.perf_counter()
        res = fn(items)
        best = min(best, time.perf_counter() - t)
        if r == 0:
            first = res
    return best, first


def child(args):
    tool, mode, _, measures, _ = CONFIGS[args.config]
    queries = json.loads(QUERIES.read_text())
    n = args.queries
    bits = queries["bits"][:n]
    res = {"config": args.config, "size": args.size, "queries": n, "repeats": args.repeats,
           "cpus": sorted(os.sched_getaffinity(0)), "measures": {}}

    if tool == "ours":
        import qelvarnLib

        res["rss_before_load_mib"] = benchutil.current_rss_mib()
        t = time.perf_counter()
        eng = qelvarnLib.FPSearchEngineBase(str(our_path(args.size)), mode)
        res["load_seconds"] = time.perf_counter() - t
        qs = bits

        def single(threshold, limit):
            return lambda q: eng._search(q, threshold, limit)

        def batch(threshold, limit):
            return lambda qs_: eng._batch_search(qs_, threshold, limit)

        def hits(r, limit=-1):
            r = r if limit < 0 else r[:limit]
            return [[i, float(s)] for i, s in r]

    elif tool == "fpsim2":
        import concurrent.futures as cf

        from FPSim2 import FPSim2Engine
        from rdkit import DataStructs

        res["rss_before_load_mib"] = benchutil.current_rss_mib()
        where, workers = mode.split("-")
        workers = int(workers)
        t = time.perf_counter()
        eng = FPSim2Engine(str(fpsim2_path(args.size)), in_memory_fps=(where == "memory"))
        res["load_seconds"] = time.perf_counter() - t
        # Queries as bit vectors: the API form with the least work per call; the bits equal
        # those of the SMILES (checked when the queries were chosen).
        qs = [DataStructs.CreateFromBitString(b) for b in bits]
        smiles = queries["smiles"][:n]
        per_smiles, _ = timed(eng.load_query, smiles, args.repeats)
        per_bits, _ = timed(eng.load_query, qs, args.repeats)
        res["query_from_smiles_ms"] = 1e3 * sorted(per_smiles)[n // 2]
        res["query_from_bits_ms"] = 1e3 * sorted(per_bits)[n // 2]

        def single(threshold, limit):
            if where == "memory":
                if limit > 0:
                    return lambda q: eng.top_k(q, limit, threshold, n_workers=workers)
                return lambda q: eng.similarity(q, threshold, n_workers=workers)
            if limit > 0:
                return lambda q: eng.on_disk_top_k(q, limit, threshold, n_workers=workers)
            return lambda q: eng.on_disk_similarity(q, threshold, n_workers=workers)

        pool = cf.ThreadPoolExecutor(max_workers=2)

        def batch(threshold, limit):
            # Each query runs with one worker; the pool of two threads runs two at a time.
            one = (lambda q: eng.top_k(q, limit, threshold)) if limit > 0 else \
                (lambda q: eng.similarity(q, threshold))
            return lambda qs_: list(pool.map(one, qs_))

        def hits(r, limit=-1):
            r = r if limit < 0 else r[:limit]
            return [[int(i), float(s)] for i, s in zip(r["mol_id"], r["coeff"])]

    else:
        import numpy as np
        from rdkit import DataStructs

        res["rss_before_load_mib"] = benchutil.current_rss_mib()
        t = time.perf_counter()
        with np.load(dataset_cache(args.size)) as z:
            packed = z["packed"]
        fps = []
        for s in range(0, len(packed), 50_000):
            fps += [DataStructs.CreateFromBitString(b)
                    for b in dataset.bit_strings(packed[s:s + 50_000])]
        del packed
        res["load_seconds"] = time.perf_counter() - t
        qs = [DataStructs.CreateFromBitString(b) for b in bits]

        def single(threshold, limit):
            def run(q):
                scores = np.asarray(DataStructs.BulkTanimotoSimilarity(q, fps))
                idx = np.flatnonzero(scores >= threshold)
                order = np.argsort(-scores[idx], kind="stable")
                if limit > 0:
                    order = order[:limit]
                return idx[order], scores[idx[order]]
            return run

        batch = None

        def hits(r, limit=-1):
            return [[int(i), float(s)] for i, s in zip(*r)]

    res["rss_after_load_mib"] = benchutil.current_rss_mib()
    res["hwm_after_load_mib"] = benchutil.peak_rss_mib()

    # A few queries first, so that lazily loaded code and first-touch pages stay out of the
    # figures.
    for q in qs[:5]:
        single(0.7, -1)(q)
    if batch is not None and any(k in BATCH for k in measures):
        batch(0.7, -1)(qs[:5])  # starts the thread team or pool

    for key in measures:
        if key in SINGLE:
            threshold, limit = SINGLE[key]
            times, out = timed(single(threshold, limit), qs, args.repeats)
            res["measures"][key] = {"ms": [1e3 * x for x in times],
                                    "hits": [hits(r, limit) for r in out]}
        else:
            threshold, limit = BATCH[key]
            total, out = timed_batch(batch(threshold, limit), qs, args.repeats)
            res["measures"][key] = {"ms": [1e3 * total / n], "total_ms": 1e3 * total,
                                    "hits": [hits(r, limit) for r in out]}
    res["hwm_end_mib"] = benchutil.peak_rss_mib()
    res["rss_end_mib"] = benchutil.current_rss_mib()
    benchutil.write_result(args.result, res)


# ---------------------------------------------------------------------------------------------
# Checking the hits against exact scores

class Oracle:
    """Exact Tanimoto counts of the queries against a database, and hit-list checks."""

    def __init__(self, size, queries):
        import numpy as np

        ids, _, packed = load_size(size)
        self.index = {s: i for i, s in enumerate(ids)}
        self.words = np.ascontiguousarray(packed).view("<u8")
        self.pc = np.bitwise_count(self.words).sum(axis=1).astype(np.int64)
        real_words = np.ascontiguousarray(dataset.load_real()[2]).view("<u8")
        self.queries = [real_words[i] for i in queries["indices"]]

    def expect(self, qi, threshold, limit):
        """What a search must return: exact scores (c / u as doubles, which keep distinct
        fractions of this size apart and equal ones equal), the passing indices, and for a
        limited search the k-th best score."""
        import numpy as np

        q = self.queries[qi]
        c = np.bitwise_count(self.words & q).sum(axis=1).astype(np.int64)
        u = self.pc + int(np.bitwise_count(q).sum()) - c
        exact = np.where(u > 0, c / np.maximum(u, 1), 0.0)
        t1000 = round(threshold * 1000)
        passing = np.flatnonzero(c * 1000 >= t1000 * u)
        self.at_threshold = int(np.sum(c[passing] * 1000 == t1000 * u[passing])) \
            if threshold > 0 else 0
        top = None
        if limit > 0 and len(passing) > limit:
            s = exact[passing]
            top = np.sort(s[np.argpartition(-s, limit - 1)[:limit]])[::-1]
        return exact, passing, top

    def check(self, expected, got, threshold, limit):
        """(status, detail) for one hit list: 'same', 'boundary' or 'differs'.

        got: [[id or index, score], ...] best first. A limited list may pick any of the
        molecules tied at the k-th best score; that counts as the same.
        """
        import numpy as np

        exact, passing, top = expected
        idx = [self.index[i] if isinstance(i, str) else int(i) for i, _ in got]
        scores = np.array([s for _, s in got], dtype=np.float64)
        detail = {}
        if len(set(idx)) != len(idx):
            return "differs", {"duplicates": len(idx) - len(set(idx))}
        if idx:
            err = float(np.max(np.abs(scores - exact[idx])))
            detail["max_score_error"] = err
            if err > 1e-5:
                return "differs", {**detail, "bad scores": err}
            if np.any(np.diff(scores) > 0):
                return "differs", {**detail, "not sorted": True}
        gset = set(idx)
        if top is None:
            want = set(passing.tolist())
            missing, extra = want - gset, gset - want
            if not missing and not extra:
                return "same", detail
            odd = [i for i in missing | extra if abs(exact[i] - threshold) > BOUNDARY]
            detail.update(missing=len(missing), extra=len(extra),
                          scores=sorted({round(float(exact[i]), 7) for i in missing | extra})[:5])
            return ("differs" if odd else "boundary"), detail
        kth = top[-1]
        got_exact = np.sort(exact[idx])[::-1] if idx else np.zeros(0)
        if len(idx) == limit and np.array_equal(got_exact, top):
            s = exact[passing]
            if set(passing[s > kth].tolist()) <= gset:
                detail["tied_at_kth"] = int(np.sum(s == kth))
                return "same", detail
        detail.update(returned=len(idx), kth_exact=float(kth),
                      got_scores=[round(x, 6) for x in got_exact[:limit + 2].tolist()],
                      want_scores=[round(x, 6) for x in top.tolist()])
        near = len(idx) == limit and all(abs(a - b) <= BOUNDARY for a, b in zip(got_exact, top))
        return ("boundary" if near else "differs"), detail


def agreement(size, runs, queries):
    """Per configuration and measurement: how many hit lists match the exact answer."""
    oracle = Oracle(size, queries)
    table = {f"{name}/{key}": {"same": 0, "boundary": 0, "differs": 0, "hits": 0,
                               "examples": [], "max_score_error": 0.0}
             for name, run in runs.items() for key in run["measures"]}
    searches = {**SINGLE, **BATCH}
    # Molecules whose exact score equals the threshold, where rounding is most likely to differ.
    table["at_threshold"] = {}
    n = max((len(m["hits"]) for run in runs.values() for m in run["measures"].values()),
            default=0)
    for qi in range(n):
        expected = {}
        for name, run in runs.items():
            for key, m in run["measures"].items():
                threshold, limit = searches[key]
                if (threshold, limit) not in expected:
                    expected[threshold, limit] = oracle.expect(qi, threshold, limit)
                    if limit < 0:
                        for k in searches:  # every unlimited search at this threshold
                            if searches[k] == (threshold, limit):
                                at = table["at_threshold"]
                                at[k] = at.get(k, 0) + oracle.at_threshold
                got = m["hits"][qi]
                status, detail = oracle.check(expected[threshold, limit], got, threshold, limit)
                tally = table[f"{name}/{key}"]
                tally[status] += 1
                tally["hits"] += len(got)
                tally["max_score_error"] = max(tally["max_score_error"],
                                               detail.get("max_score_error", 0.0))
                if status != "same" and len(tally["examples"]) < 3:
                    tally["examples"].append({"query": queries["ids"][qi], "status": status,
                                              **detail})
    return table


# ---------------------------------------------------------------------------------------------
# Driver

def stats(ms):
    s = sorted(ms)
    med = s[len(s) // 2] if len(s) % 2 else 0.5 * (s[len(s) // 2 - 1] + s[len(s) // 2])
    p90 = s[min(len(s) - 1, math.ceil(0.9 * len(s)) - 1)]
    return med, p90


def fmt_ms(x):
    if x is None:
        return "-"
    return f"{x:.3f}" if x < 1 else f"{x:.2f}" if x < 100 else f"{x:.0f}"


def summarise(size, runs):
    summary = {}
    for name, run in runs.items():
        row = {"load_seconds": run["load_seconds"], "rss_after_load_mib": run["rss_after_load_mib"],
               "hwm_end_mib": run["hwm_end_mib"], "rss_before_load_mib": run["rss_before_load_mib"],
               "cpus": run["cpus"]}
        for key, m in run["measures"].items():
            med, p90 = stats(m["ms"])
            row[key] = {"median_ms": med, "p90_ms": p90}
        if "query_from_smiles_ms" in run:
            row["query_from_smiles_ms"] = run["query_from_smiles_ms"]
            row["query_from_bits_ms"] = run["query_from_bits_ms"]
        summary[name] = row
    return summary


def print_tables(size, summary, agree, n):
    keys = [*SINGLE, *BATCH]
    print(f"\n=== {size}: milliseconds per query, median / p90 over {n} queries "
          f"(batch: total / {n}) ===")
    rows = []
    for name, row in summary.items():
        cells = [CONFIGS[name][4], str(len(row["cpus"]))]
        for k in keys:
            cells.append(f"{fmt_ms(row[k]['median_ms'])} / {fmt_ms(row[k]['p90_ms'])}"
                         if k in row and k not in BATCH else
                         fmt_ms(row[k]["median_ms"]) if k in row else "-")
        cells += [f"{row['load_seconds']:.2f}", f"{row['rss_before_load_mib']:,.0f}",
                  f"{row['rss_after_load_mib']:,.0f}", f"{row['hwm_end_mib']:,.0f}"]
        rows.append(cells)
    print(benchutil.table(["tool", "cores", *[LABELS[k] for k in keys], "load s",
                           "RSS before MiB", "RSS after load MiB", "VmHWM MiB"], rows,
                          align=["<", ">"] + [">"] * (len(keys) + 4)))
    print("(RSS before: the process with its imports, before the database is loaded; VmHWM: "
          "peak of the whole run)")

    ref = summary.get(REFERENCE)
    if ref:
        print(f"\n{size}: median of each tool / median of {CONFIGS[REFERENCE][4]} "
              "(higher = we are faster; batch on 2 cores against our batch on 2 cores)")
        rows = []
        for name, row in summary.items():
            if name == REFERENCE:
                continue
            cells = [CONFIGS[name][4]]
            for k in keys:
                base = ref
                if k in BATCH and len(row["cpus"]) > 1 and "ours-memory-2cores" in summary:
                    base = summary["ours-memory-2cores"]
                cells.append(f"{row[k]['median_ms'] / base[k]['median_ms']:.1f}x"
                             if k in row and k in base else "-")
            cells.append(f"{row['load_seconds'] / ref['load_seconds']:.1f}x")
            cells.append(f"{row['rss_after_load_mib'] / ref['rss_after_load_mib']:.2f}x")
            rows.append(cells)
        print(benchutil.table(["tool", *[LABELS[k] for k in keys], "load", "RSS"], rows,
                              align=["<"] + [">"] * (len(keys) + 2)))

    print(f"\n{size}: targets (ratio of medians, peer / ours)")
    rows = []
    for what, peer, ours, key, want in TARGETS:
        if peer in summary and ours in summary and key in summary[peer] \
                and key in summary[ours]:
            r = summary[peer][key]["median_ms"] / summary[ours][key]["median_ms"]
            rows.append([what, f"{r:.1f}x", f">= {want}x", "met" if r >= want else "MISSED"])
    print(benchutil.table(["target", "ratio", "wanted", ""], rows, align=["<", ">", ">", "<"]))

    fp = [(n_, r) for n_, r in summary.items() if "query_from_smiles_ms" in r]
    if fp:
        r = fp[0][1]
        print(f"(FPSim2 gets its queries as ExplicitBitVects: {r['query_from_bits_ms']:.3f} ms "
              f"each to load; from SMILES it would be {r['query_from_smiles_ms']:.3f} ms.)")

    print(f"\n{size}: hits against exact scores (lists per query: same / boundary only / differ)")
    rows = []
    at = agree.get("at_threshold", {})
    for label, t in agree.items():
        if label == "at_threshold":
            continue
        name, key = label.split("/")
        rows.append([CONFIGS[name][4], LABELS[key], t["same"], t["boundary"], t["differs"],
                     f"{t['hits']:,}", f"{t['max_score_error']:.1e}"])
    print(benchutil.table(["tool", "search", "same", "boundary", "differ", "hits",
                           "max score error"], rows))
    exact_hits = ", ".join(f"{LABELS[k]}: {v}" for k, v in at.items() if v)
    if exact_hits:
        print(f"Molecules whose exact score equals the threshold, over all queries ({exact_hits}): "
              "a tool that rounds them below it shows them as boundary differences.")
    for label, t in agree.items():
        if label == "at_threshold":
            continue
        for ex in t["examples"]:
            print(f"  {label}: {json.dumps(ex)}")


def main(args):
    OUT.mkdir(exist_ok=True)
    print(f"preparing databases and queries ({', '.join(args.sizes)}) ...", flush=True)
    prep, _ = benchutil.run_child(__file__, ["--prepare", "--queries", str(args.queries),
                                             *(["--rebuild"] if args.rebuild else []),
                                             *[a for s in args.sizes for a in ("--size", s)]],
                                  pinned=False, log_path=OUT / "bench_search_prepare.log")
    for k, v in prep["log"].items():
        print(f"  {k}: {v}")
    queries = {k: v[:args.queries] if isinstance(v, list) else v
               for k, v in json.loads(QUERIES.read_text()).items()}
    print(f"  {len(queries['indices'])} queries, popcount median "
          f"{sorted(queries['popcounts'])[len(queries['popcounts']) // 2]}, "
          f"range {min(queries['popcounts'])}-{max(queries['popcounts'])}")

    saved = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    saved.setdefault("sizes", {})
    saved["context"] = benchutil.context()
    saved["queries"] = {k: queries[k] for k in ("seed", "ids", "popcounts")}
    names = args.only or list(CONFIGS)
    for size in args.sizes:
        runs = {}
        for name in names:
            pinned = CONFIGS[name][2]
            print(f"[{size}] {name} ({'taskset -c ' + benchutil.PINNED_CORE if pinned else 'both cores'})"
                  " ...", flush=True)
            repeats = args.slow_repeats if name in SLOW else args.repeats
            run, _ = benchutil.run_child(
                __file__, ["--child", "--config", name, "--size", size, "--queries",
                           str(args.queries), "--repeats", str(repeats)],
                pinned=pinned, log_path=OUT / f"bench_search_{size}_{name}.log")
            load = run["loadavg_1min_after"]
            print(f"    load {run['load_seconds']:.2f} s, RSS {run['rss_after_load_mib']:,.0f} MiB,"
                  f" took {run['process_seconds']:.0f} s, load average {load:.2f}", flush=True)
            runs[name] = run
        print(f"[{size}] checking hits against exact scores ...", flush=True)
        agree = agreement(size, runs, queries)
        entry = saved["sizes"].get(size, {"runs": {}, "agreement": {}})
        if entry.get("queries") != queries["ids"][:args.queries]:
            entry = {"runs": {}, "agreement": {}}
        entry["queries"] = queries["ids"][:args.queries]
        for name, run in runs.items():
            for m in run["measures"].values():
                del m["hits"]
            entry["runs"][name] = run
        entry["agreement"].setdefault("at_threshold", {}).update(agree.pop("at_threshold"))
        entry["agreement"].update(agree)
        entry["summary"] = summarise(size, {n: entry["runs"][n] for n in CONFIGS
                                            if n in entry["runs"]})
        saved["sizes"][size] = entry
        RESULTS.write_text(json.dumps(saved, indent=1))
    for size in args.sizes:
        entry = saved["sizes"][size]
        print_tables(size, entry["summary"], entry["agreement"], args.queries)
    print(f"\nresults in {RESULTS}")


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", choices=[*SIZES, "both"], action="append",
                   help="database: real, million or both (default both)")
    p.add_argument("--queries", type=int, default=100, help="number of queries (default 100)")
    p.add_argument("--repeats", type=int, default=3,
                   help="runs per query; the fastest counts (default 3)")
    p.add_argument("--slow-repeats", type=int, default=1,
                   help="the same for RDKit and FPSim2 on disk, whose queries take 25 ms to "
                        "a second (default 1)")
    p.add_argument("--only", action="append", choices=list(CONFIGS),
                   help="run only these configurations (results merge into the saved JSON)")
    p.add_argument("--rebuild", action="store_true", help="rebuild database files and queries")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--config", help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    a = p.parse_args()
    chosen = a.size or ["both"]
    a.sizes = [s for s in SIZES if s in chosen or "both" in chosen]
    if a.child:
        a.size = a.sizes[0]
        child(a)
    elif a.prepare:
        prepare(a)
    else:
        main(a)
