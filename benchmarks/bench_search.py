"""Search speed, load time and memory against the tools users would pick instead.

    python3 benchmarks/bench_search.py                       # real and moses, 100 queries
    python3 benchmarks/bench_search.py --size real --kind top10 --only ours-memory
    python3 benchmarks/bench_search.py --only fpsim2-memory-w1 --only usearch   # rerun some

Databases: the shared real set without the 100 held-out query molecules ("real", 245,049
molecules), the MOSES molecules of moses.py ("moses", 1,936,962), and on request the million
of dataset.py ("million", the whole real set plus bit-flip variants). The same 100 queries go
to every tool and database: real molecules of the shared set, drawn with a fixed seed, that
share their fingerprint with no other molecule of the real set and with none of MOSES (so no
query is in any database but the million), and whose SMILES give the stored bits with the
installed RDKit. Tools:
  - qelvarnLib, FPSearchEngineBase in mode "memory", "memory-stepped" and "disk";
  - FPSim2, in memory (FPSim2Engine(file), similarity / top_k) and on disk
    (in_memory_fps=False, on_disk_similarity / on_disk_top_k), with n_workers 1 and 2;
  - usearch, Index(ndim=1024, metric="tanimoto", dtype="b1") with default settings (an
    approximate graph index; top-k only, scored by recall against the exact answer);
  - RDKit, DataStructs.BulkTanimotoSimilarity over a list of ExplicitBitVects, then filtering
    by threshold and sorting with numpy.
Each tool configuration runs in a fresh process of its own, pinned to one core with
taskset -c 1 unless it is meant to use two (FPSim2 with 2 workers, our batch on 2 cores, ours
with 2 threads per query).
Per configuration: load time (engine construction), VmRSS before and after loading, VmHWM at
the end, and milliseconds per query for top-1, top-10, top-100 (no threshold), thresholds 0.5,
0.7 and 0.8 (no limit), optionally 0.7 with limit 10, and a batch of all queries at 0.7 (ours:
one _batch_search call; FPSim2: a pool of 2 threads; time per query = total / queries). Every
query runs --repeats times: its fastest run gives the median and p90 over the queries, and the
median of each pass over all queries gives the spread. The hits of every tool are checked
against exact scores computed here with numpy.

Database files (rebuilt when missing, made from other data, or older than the installed
module) and results go to benchmarks/out/: search_<size>.h5 (ours), fpsim2_<size>.h5
(FPSim2's format, written straight from the same fingerprints), usearch_<size>.usearch,
bench_search_queries.json, bench_search.json.
"""
import argparse
import hashlib
import json
import math
import os
import pathlib
import sys
import time

import benchutil
import dataset
import moses

OUT = benchutil.OUT
RESULTS = OUT / "bench_search.json"
QUERIES = OUT / "bench_search_queries.json"
FILES = OUT / "bench_search_files.json"
SIZES = ("real", "moses", "million")
DEFAULT_SIZES = ("real", "moses")
SIZE_LABELS = {"real": "245k real set less the queries", "moses": "MOSES",
               "million": "million (real set and bit-flip variants)"}
HOLDOUT = 100
QUERY_SEED = 41
QUERY_RULE = "held out; fingerprint in no database but the million"
BITS = 1024
WORDS = BITS // 64
# FPSim2 builds Morgan fingerprints with these parameters; they are the ones the data set's
# fingerprints were made with (radius 2, 1024 bits, no chirality).
FPSIM2_PARAMS = {"radius": 2, "fpSize": BITS}

# Measurements: key -> (threshold, limit); limit -1 means none.
SINGLE = {
    "top1": (0.0, 1),
    "top10": (0.0, 10),
    "top100": (0.0, 100),
    "t0.5": (0.5, -1),
    "t0.7": (0.7, -1),
    "t0.8": (0.8, -1),
    "t0.7_k10": (0.7, 10),
}
BATCH = {"batch_t0.7": (0.7, -1)}
KINDS = [*SINGLE, *BATCH]
DEFAULT_KINDS = ["top1", "top10", "top100", "t0.5", "t0.7", "t0.8", "batch_t0.7"]
TOPK = ("top1", "top10", "top100")
LABELS = {
    "top1": "top-1",
    "top10": "top-10",
    "top100": "top-100",
    "t0.5": "0.5",
    "t0.7": "0.7",
    "t0.8": "0.8",
    "t0.7_k10": "0.7 k10",
    "batch_t0.7": "batch 0.7",
}

# name -> (tool, mode, pinned, measurements, description)
CONFIGS = {
    "ours-memory": ("ours", "memory", True, KINDS, 'ours "memory"'),
    "ours-memory-stepped": ("ours", "memory-stepped", True, KINDS, 'ours "memory-stepped"'),
    "ours-disk": ("ours", "disk", True, KINDS, 'ours "disk"'),
    "ours-memory-2cores": ("ours", "memory", False, [*BATCH], 'ours "memory", 2 cores'),
    # One query walked by two threads (set_search_threads(2)), on both cores: for latency,
    # so its tables show wall time whatever --clock says (the CPU time is in the JSON).
    "ours-memory-threads": ("ours", "memory", False, [*SINGLE],
                            'ours "memory", 2 threads per query'),
    "fpsim2-memory-w1": ("fpsim2", "memory-1", True, KINDS, "FPSim2 in memory, 1 worker"),
    "fpsim2-memory-w2": ("fpsim2", "memory-2", False, KINDS, "FPSim2 in memory, 2 workers"),
    "fpsim2-disk-w1": ("fpsim2", "disk-1", True, [*SINGLE], "FPSim2 on disk, 1 worker"),
    "fpsim2-disk-w2": ("fpsim2", "disk-2", False, [*SINGLE], "FPSim2 on disk, 2 workers"),
    "usearch": ("usearch", "graph", True, list(TOPK), "usearch graph index (approximate)"),
    # A bulk scan costs the same whatever is asked of its scores, so two searches suffice.
    "rdkit": ("rdkit", "bulk", True, ["top10", "t0.7"], "RDKit BulkTanimotoSimilarity"),
}
DEFAULT_CONFIGS = ["ours-memory", "ours-memory-stepped", "ours-disk", "ours-memory-2cores",
                   "fpsim2-memory-w1", "usearch", "rdkit"]
OURS = ("ours-memory", "ours-memory-stepped", "ours-disk")
# Threads per query of our configurations that set them; the others keep the setting's
# default (automatic, which is one thread on the one core of a pinned run).
SEARCH_THREADS = {"ours-memory-threads": 2}
FPSIM2 = "fpsim2-memory-w1"
USEARCH = "usearch"
SLOW = ("rdkit", "fpsim2-disk-w1", "fpsim2-disk-w2")

# A hit that one tool has and another lacks is put down to float rounding when its exact
# score lies this close to the threshold (or to the k-th best score of a limited search).
BOUNDARY = 1e-6


def our_path(size):
    return OUT / f"search_{size}.h5"


def fpsim2_path(size):
    return OUT / f"fpsim2_{size}.h5"


def usearch_path(size):
    return OUT / f"usearch_{size}.usearch"


def heldout():
    """Indices into the real set of the held-out query molecules (made by prepare)."""
    return json.loads(QUERIES.read_text())["indices"]


def database(size, smiles=True):
    """(ids, smiles or None, packed) of a database, in the row order every file uses."""
    import numpy as np

    if size == "moses":
        if smiles:
            return moses.load()
        packed = moses.load_packed()
        return moses.identifiers(len(packed)), None, packed
    if size == "million":
        ids, smi, packed = dataset.million()
        return ids, (smi if smiles else None), packed
    ids, smi, packed = dataset.load_real()
    keep = np.ones(len(ids), dtype=bool)
    keep[heldout()] = False
    rows = np.flatnonzero(keep)
    return ([ids[i] for i in rows], [smi[i] for i in rows] if smiles else None,
            np.ascontiguousarray(packed[rows]))


def data_digest(size, ids, packed):
    """What a database file was made from: identifiers and fingerprints."""
    h = hashlib.sha256(size.encode())
    h.update("\n".join(ids).encode())
    h.update(memoryview(packed).cast("B"))
    return h.hexdigest()[:16]


def fresh(path, digest, newer_than=0.0):
    made = json.loads(FILES.read_text()) if FILES.exists() else {}
    return (path.exists() and made.get(path.name) == digest
            and path.stat().st_mtime >= newer_than)


def mark_made(path, digest):
    made = json.loads(FILES.read_text()) if FILES.exists() else {}
    made[path.name] = digest
    FILES.write_text(json.dumps(made, indent=1))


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


def array_bytes(path):
    """Bytes of the fingerprint arrays in our file, by dataset name (h5py), and the sum of
    those a memory-mode engine holds: every bin's cluster rows and member rows."""
    import h5py

    sizes = {}

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            key = name.rsplit("/", 1)[-1]
            if "popCountBin" in name:
                sizes[key] = sizes.get(key, 0) + obj.size * obj.dtype.itemsize

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return sizes, sizes.get("clusterFP", 0) + sizes.get("fpArrayInCluster", 0)


def build_usearch(size, packed, log):
    """usearch's graph index with its default settings, built on both cores and saved."""
    import numpy as np
    from usearch.index import Index

    t = time.perf_counter()
    index = Index(ndim=BITS, metric="tanimoto", dtype="b1")
    step = 100_000
    for s in range(0, len(packed), step):
        index.add(np.arange(s, min(s + step, len(packed)), dtype=np.uint64),
                  np.ascontiguousarray(packed[s:s + step]), threads=2)
        # The graph of MOSES takes long to build; the prepare log shows how far it got.
        print(f"usearch {size}: {len(index):,} of {len(packed):,} added after "
              f"{time.perf_counter() - t:.0f} s", flush=True)
    tmp = usearch_path(size).with_suffix(".tmp")
    index.save(str(tmp))
    os.replace(tmp, usearch_path(size))
    log[f"built {usearch_path(size).name}"] = round(time.perf_counter() - t, 1)
    log[f"{usearch_path(size).name}"] = str(index)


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


def choose_queries(log):
    """HOLDOUT real molecules (fixed seed) that are in no database but the million.

    A candidate is kept when its fingerprint is shared with no other molecule of the real set
    and with no MOSES molecule, and when the installed RDKit turns its SMILES into exactly the
    stored bits (so the tools that take SMILES would see the same query)."""
    import numpy as np
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    gen = rdFingerprintGenerator.GetMorganGenerator(**FPSIM2_PARAMS)
    ids, smiles, packed = dataset.load_real()
    rows = np.ascontiguousarray(packed).view(np.dtype((np.void, packed.shape[1]))).ravel()
    _, inverse, counts = np.unique(rows, return_inverse=True, return_counts=True)
    shared_in_real = counts[inverse] > 1
    other = moses.load_packed(mmap=True)
    other_words = np.ascontiguousarray(other).view("<u8")
    other_pc = np.bitwise_count(other_words).sum(axis=1)
    words = np.ascontiguousarray(packed).view("<u8")
    order = np.random.default_rng(QUERY_SEED).permutation(len(ids))
    chosen = []
    skipped = {"fingerprint shared in the real set": 0, "fingerprint in MOSES": 0,
               "other bits from SMILES with this RDKit": 0}
    for i in order:
        i = int(i)
        if shared_in_real[i]:
            skipped["fingerprint shared in the real set"] += 1
            continue
        same_pc = np.flatnonzero(other_pc == np.bitwise_count(words[i]).sum())
        if np.any(np.all(other_words[same_pc] == words[i], axis=1)):
            skipped["fingerprint in MOSES"] += 1
            continue
        mol = Chem.MolFromSmiles(smiles[i])
        if mol is None or not np.array_equal(
                np.packbits(gen.GetFingerprintAsNumPy(mol).astype(np.uint8)), packed[i]):
            skipped["other bits from SMILES with this RDKit"] += 1
            continue
        chosen.append(i)
        if len(chosen) == HOLDOUT:
            break
    log["queries"] = (f"{len(chosen)} real molecules held out of the real set, seed "
                      f"{QUERY_SEED}; skipped on the way: "
                      + ", ".join(f"{v} ({k})" for k, v in skipped.items()))
    bits = dataset.bit_strings(packed[chosen])
    pcs = [int(np.bitwise_count(words[i]).sum()) for i in chosen]
    return {"seed": QUERY_SEED, "rule": QUERY_RULE,
            "indices": chosen, "ids": [ids[i] for i in chosen],
            "smiles": [smiles[i] for i in chosen], "bits": bits, "popcounts": pcs}


def prepare(args):
    import qelvarnLib

    # A file older than the module is rebuilt, in case the module writes it
    # differently; --keep-files trusts it when only the search code changed.
    module_time = 0.0 if args.keep_files else pathlib.Path(qelvarnLib.__file__).stat().st_mtime
    log = {}
    queries = json.loads(QUERIES.read_text()) if QUERIES.exists() else None
    # The held-out molecules leave the real set, so every file depends on them: they are
    # drawn once and only --rebuild draws them again.
    if queries is None or queries.get("rule") != QUERY_RULE or args.rebuild:
        queries = choose_queries(log)
        QUERIES.write_text(json.dumps(queries))
    tools = {CONFIGS[c][0] for c in args.configs}
    for size in args.sizes:
        ids, smiles, packed = database(size)
        digest = data_digest(size, ids, packed)
        path = our_path(size)
        if "ours" in tools and (args.rebuild or not fresh(path, digest, module_time)):
            build_ours(size, ids, smiles, packed, log)
            mark_made(path, digest)
        if path.exists():
            sizes, total = array_bytes(path)
            log[f"{path.name} array bytes"] = total
            log[f"{path.name} datasets in bins, bytes"] = sizes
        if "fpsim2" in tools and (args.rebuild or not fresh(fpsim2_path(size), digest)):
            if size == "real" and "fpsim2 writer check" not in log:
                check_fpsim2_writer(smiles, packed, log)
            t = time.perf_counter()
            write_fpsim2(fpsim2_path(size), list(range(len(ids))), packed)
            log[f"built {fpsim2_path(size).name}"] = round(time.perf_counter() - t, 1)
            verify_fpsim2_file(size, packed, log)
            mark_made(fpsim2_path(size), digest)
        if "usearch" in tools and (args.rebuild or not fresh(usearch_path(size), digest)):
            build_usearch(size, packed, log)
            mark_made(usearch_path(size), digest)
        log[f"{size} rows"] = len(ids)
        del ids, smiles, packed
    benchutil.write_result(args.result, {"log": log})


# ---------------------------------------------------------------------------------------------
# The measured process: one tool configuration on one database

def timed(fn, items, repeats):
    """(wall, cpu) seconds of every run, [pass][item], and the result of the first pass.

    The CPU time is the process's (all threads, user and system), which on a machine shared
    with other work stays close to what the wall time would be on an idle one, for a search
    that runs on one thread."""
    passes = []
    first = [None] * len(items)
    for r in range(repeats):
        times = []
        for i, item in enumerate(items):
            c = time.process_time()
            t = time.perf_counter()
            res = fn(item)
            times.append((time.perf_counter() - t, time.process_time() - c))
            if r == 0:
                first[i] = res
        passes.append(times)
    return passes, first


def timed_batch(fn, items, repeats):
    passes, first = [], None
    for r in range(repeats):
        c = time.process_time()
        t = time.perf_counter()
        res = fn(items)
        passes.append((time.perf_counter() - t, time.process_time() - c))
        if r == 0:
            first = res
    return passes, first


def child(args):
    tool, mode, _, measures, _ = CONFIGS[args.config]
    measures = [k for k in measures if k in args.kinds]
    queries = json.loads(QUERIES.read_text())
    n = args.queries
    bits = queries["bits"][:n]
    res = {"config": args.config, "size": args.size, "queries": n, "repeats": args.repeats,
           "cpus": sorted(os.sched_getaffinity(0)), "measures": {}}

    if tool == "ours":
        import qelvarnLib

        if args.config in SEARCH_THREADS:
            qelvarnLib.set_search_threads(SEARCH_THREADS[args.config])
        res["search_threads"] = qelvarnLib.get_search_threads() \
            if hasattr(qelvarnLib, "get_search_threads") else 1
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
        res["query_from_smiles_ms"] = 1e3 * sorted(min(w for w, _ in x)
                                                   for x in zip(*per_smiles))[n // 2]
        res["query_from_bits_ms"] = 1e3 * sorted(min(w for w, _ in x)
                                                 for x in zip(*per_bits))[n // 2]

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

    elif tool == "usearch":
        import numpy as np
        from usearch.index import Index

        res["rss_before_load_mib"] = benchutil.current_rss_mib()
        t = time.perf_counter()
        index = Index(ndim=BITS, metric="tanimoto", dtype="b1")
        index.load(str(usearch_path(args.size)))
        res["load_seconds"] = time.perf_counter() - t
        res["index"] = str(index)
        qs = [np.packbits(np.frombuffer(b.encode(), dtype=np.uint8) - ord("0")) for b in bits]

        def single(threshold, limit):
            assert threshold == 0 and limit > 0, "usearch answers nearest-neighbour queries only"
            return lambda q: index.search(q, limit, threads=1)

        batch = None

        def hits(r, limit=-1):
            # usearch reports the Tanimoto distance, 1 - score.
            return [[int(k), 1.0 - float(d)] for k, d in zip(r.keys, r.distances)]

    else:
        import numpy as np
        from rdkit import DataStructs

        res["rss_before_load_mib"] = benchutil.current_rss_mib()
        t = time.perf_counter()
        _, _, packed = database(args.size, smiles=False)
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
    warm = next(SINGLE[k] for k in (*measures, "t0.7") if k in SINGLE)
    for q in qs[:5]:
        single(*warm)(q)
    if batch is not None and any(k in BATCH for k in measures):
        batch(0.7, -1)(qs[:5])  # starts the thread team or pool

    for key in measures:
        if key in SINGLE:
            threshold, limit = SINGLE[key]
            passes, out = timed(single(threshold, limit), qs, args.repeats)
            wall = [[1e3 * w for w, _ in p] for p in passes]
            cpu = [[1e3 * c for _, c in p] for p in passes]
            res["measures"][key] = {"ms": [min(x) for x in zip(*wall)], "pass_ms": wall,
                                    "cpu_ms": [min(x) for x in zip(*cpu)], "cpu_pass_ms": cpu,
                                    "hits": [hits(r, limit) for r in out]}
        elif batch is not None:
            threshold, limit = BATCH[key]
            passes, out = timed_batch(batch(threshold, limit), qs, args.repeats)
            wall = [1e3 * w / n for w, _ in passes]
            cpu = [1e3 * c / n for _, c in passes]
            res["measures"][key] = {"ms": [min(wall)], "pass_ms": [[x] for x in wall],
                                    "cpu_ms": [min(cpu)], "cpu_pass_ms": [[x] for x in cpu],
                                    "total_ms": n * min(wall),
                                    "hits": [hits(r, limit) for r in out]}
    res["hwm_end_mib"] = benchutil.peak_rss_mib()
    res["rss_end_mib"] = benchutil.current_rss_mib()
    benchutil.write_result(args.result, res)


# ---------------------------------------------------------------------------------------------
# Checking the hits against exact scores

class Oracle:
    """Exact Tanimoto scores of the queries against a database, and hit-list checks.

    The score of a molecule is c / u (common bits over the union) rounded once to single
    precision; it is a hit when that score is at least the threshold rounded to single
    precision. The exact order is by score, best first, then by identifier (byte order).
    """

    def __init__(self, size, queries):
        import numpy as np

        ids, _, packed = database(size, smiles=False)
        self.ids = ids
        self.index = {s: i for i, s in enumerate(ids)}
        # Rank of every row in identifier byte order (the identifiers are ASCII, so Python's
        # string order is byte order).
        self.rank = np.empty(len(ids), dtype=np.int64)
        self.rank[np.array(sorted(range(len(ids)), key=ids.__getitem__))] = \
            np.arange(len(ids))
        self.words = np.ascontiguousarray(packed).view("<u8")
        self.pc = np.bitwise_count(self.words).sum(axis=1).astype(np.int64)
        real_words = np.ascontiguousarray(dataset.load_real()[2]).view("<u8")
        self.queries = [real_words[i] for i in queries["indices"]]
        self._qi, self._counts = None, None

    def counts(self, qi):
        import numpy as np

        if self._qi != qi:
            q = self.queries[qi]
            c = np.bitwise_count(self.words & q).sum(axis=1).astype(np.int64)
            u = self.pc + int(np.bitwise_count(q).sum()) - c
            # Both operands are exact in double, and a quotient of integers this small is
            # never close enough to a midpoint of single precision for double rounding to
            # differ from rounding c / u straight to single precision.
            exact = np.where(u > 0, c / np.maximum(u, 1), 0.0)
            self._qi, self._counts = qi, (c, u, exact, exact.astype(np.float32))
        return self._counts

    def expect(self, qi, threshold, limit):
        """What a search must return (a dict; see check)."""
        import numpy as np

        c, u, exact, score = self.counts(qi)
        t1000 = round(threshold * 1000)
        passing = np.flatnonzero(score >= np.float32(threshold))
        at_threshold = int(np.sum(c[passing] * 1000 == t1000 * u[passing])) if threshold > 0 else 0
        kth = None
        if limit > 0 and len(passing) > limit:
            kth = np.partition(score[passing], len(passing) - limit)[len(passing) - limit]
            head = passing[score[passing] >= kth]
        else:
            head = passing
        head = head[np.lexsort((self.rank[head], -score[head]))]
        if limit > 0:
            head = head[:limit]
        return {"exact": exact, "score": score, "passing": passing, "kth": kth,
                "ordered": head, "at_threshold": at_threshold}

    def check(self, expected, got, threshold, limit):
        """(status, exact_scores, exact_list, detail) for one hit list, best first.

        status: 'same' (the right hits; a limited list may cut the molecules tied at the
        k-th best score differently), 'boundary' (differences only at molecules whose exact
        score lies within BOUNDARY of the threshold or the k-th score) or 'differs'.
        exact_scores: every score is the correctly rounded single-precision c / u.
        exact_list: the very list, in the order score then identifier.
        """
        import numpy as np

        exact, score, passing, kth, ordered = (expected[k] for k in (
            "exact", "score", "passing", "kth", "ordered"))
        idx = np.array([self.index[i] if isinstance(i, str) else int(i) for i, _ in got],
                       dtype=np.int64)
        scores = np.array([s for _, s in got], dtype=np.float64)
        detail = {}
        if len(set(idx.tolist())) != len(idx):
            return "differs", False, False, {"duplicates": len(idx) - len(set(idx.tolist()))}
        exact_scores = bool(np.array_equal(scores.astype(np.float32), score[idx]))
        exact_list = exact_scores and np.array_equal(idx, ordered)
        if len(idx):
            err = float(np.max(np.abs(scores - exact[idx])))
            detail["max_score_error"] = err
            if err > 1e-5:
                return "differs", exact_scores, False, {**detail, "bad scores": err}
            if np.any(np.diff(scores) > 0):
                return "differs", exact_scores, False, {**detail, "not sorted": True}
        gset = set(idx.tolist())
        if kth is None:
            want = set(passing.tolist())
            missing, extra = want - gset, gset - want
            if not missing and not extra:
                return "same", exact_scores, exact_list, detail
            odd = [i for i in missing | extra if abs(exact[i] - threshold) > BOUNDARY]
            detail.update(missing=len(missing), extra=len(extra),
                          scores=sorted({round(float(exact[i]), 7) for i in missing | extra})[:5])
            return ("differs" if odd else "boundary"), exact_scores, exact_list, detail
        top = score[ordered]
        got_scores = np.sort(score[idx])[::-1]
        if len(idx) == limit and np.array_equal(got_scores, top) \
                and set(passing[score[passing] > kth].tolist()) <= gset:
            detail["tied_at_kth"] = int(np.sum(score[passing] == kth))
            return "same", exact_scores, exact_list, detail
        detail.update(returned=len(idx), kth_exact=float(kth),
                      got_scores=[round(x, 6) for x in got_scores[:limit + 2].tolist()],
                      want_scores=[round(x, 6) for x in top.tolist()])
        near = len(idx) == limit and bool(np.all(
            np.abs(np.sort(exact[idx]) - np.sort(exact[ordered])) <= BOUNDARY))
        return ("boundary" if near else "differs"), exact_scores, exact_list, detail

    def recall(self, expected, got, limit):
        """Share of an approximate top-k list that belongs to an exact top-k answer (ties at
        the k-th score count as right)."""
        score, ordered = expected["score"], expected["ordered"]
        if not len(ordered):
            return 1.0
        kth = score[ordered[-1]]
        idx = set(int(i) for i, _ in got)
        return sum(1 for i in idx if score[i] >= kth) / len(ordered)


def agreement(size, runs, queries):
    """Per configuration and measurement: how many hit lists match the exact answer."""
    oracle = Oracle(size, queries)
    table = {f"{name}/{key}": {"same": 0, "boundary": 0, "differs": 0, "exact_scores": 0,
                               "exact_list": 0, "lists": 0, "hits": 0, "recall": [],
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
                                at[k] = at.get(k, 0) + expected[threshold, limit]["at_threshold"]
                got = m["hits"][qi]
                tally = table[f"{name}/{key}"]
                tally["lists"] += 1
                tally["hits"] += len(got)
                if CONFIGS[name][0] == "usearch":
                    tally["recall"].append(oracle.recall(expected[threshold, limit], got, limit))
                    continue
                status, exact_scores, exact_list, detail = oracle.check(
                    expected[threshold, limit], got, threshold, limit)
                tally[status] += 1
                tally["exact_scores"] += exact_scores
                tally["exact_list"] += exact_list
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


def clock_keys(run, clock):
    """Which per-query figures a table uses: CPU time only for runs pinned to one core (a
    run on two cores would add the CPU time of its threads), wall time otherwise."""
    if clock == "cpu" and len(run["cpus"]) == 1:
        return "cpu_ms", "cpu_pass_ms"
    return "ms", "pass_ms"


def summarise(size, runs, clock):
    summary = {}
    for name, run in runs.items():
        ms, pass_ms = clock_keys(run, clock)
        row = {"load_seconds": run["load_seconds"], "rss_after_load_mib": run["rss_after_load_mib"],
               "hwm_end_mib": run["hwm_end_mib"], "rss_before_load_mib": run["rss_before_load_mib"],
               "cpus": run["cpus"], "loadavg_1min_after": run.get("loadavg_1min_after")}
        for key, m in run["measures"].items():
            med, p90 = stats(m.get(ms, m["ms"]))
            per_pass = [stats(p) for p in m.get(pass_ms, [m["ms"]])]
            row[key] = {"median_ms": med, "p90_ms": p90,
                        "median_spread_ms": [min(x[0] for x in per_pass),
                                             max(x[0] for x in per_pass)],
                        "p90_spread_ms": [min(x[1] for x in per_pass),
                                          max(x[1] for x in per_pass)]}
        if "query_from_smiles_ms" in run:
            row["query_from_smiles_ms"] = run["query_from_smiles_ms"]
            row["query_from_bits_ms"] = run["query_from_bits_ms"]
        summary[name] = row
    return summary


def worst_queries(runs, ids, clock):
    """Per our mode and single-query measurement: the query on which ours compares worst with
    FPSim2 in memory (1 worker), time against time on the same query."""
    out = {}
    peer = runs.get(FPSIM2)
    if peer is None:
        return out
    for name in OURS:
        if name not in runs:
            continue
        for key, m in runs[name]["measures"].items():
            if key not in SINGLE or key not in peer["measures"]:
                continue
            ours = m.get(clock_keys(runs[name], clock)[0], m["ms"])
            p = peer["measures"][key]
            theirs = p.get(clock_keys(peer, clock)[0], p["ms"])
            ratios = [a / b for a, b in zip(ours, theirs)]
            w = max(range(len(ratios)), key=ratios.__getitem__)
            out[f"{name}/{key}"] = {"worst_ratio": ratios[w], "query": ids[w],
                                    "ours_ms": ours[w], "fpsim2_ms": theirs[w],
                                    "slower_than_fpsim2": sum(r > 1 for r in ratios),
                                    "slowest_ours_ms": max(ours)}
    return out


def targets(summary, worst):
    """(target, measured, wanted, met) rows for the goals of the fast exact search."""
    rows = []

    def med(name, key):
        r = summary.get(name, {}).get(key)
        return r["median_ms"] if r else None

    def add(what, value, wanted, ok, fmt="{:.1f}x"):
        if value is not None:
            rows.append([what, fmt.format(value), wanted, "met" if ok(value) else "MISSED"])

    for mode in OURS:
        for key in TOPK:
            a, b = med(FPSIM2, key), med(mode, key)
            if a and b:
                add(f"{LABELS[key]}, {CONFIGS[mode][4]}, vs FPSim2 top_k", a / b, ">= 10x",
                    lambda v: v >= 10)
            r = summary.get(mode, {}).get(key)
            if r:
                add(f"{LABELS[key]}, {CONFIGS[mode][4]}, p90 / median",
                    r["p90_ms"] / r["median_ms"], "<= 3x", lambda v: v <= 3)
    for key in TOPK:
        a, b = med("ours-disk", key), med("ours-memory", key)
        if a and b:
            add(f"{LABELS[key]}, disk / memory", a / b, "<= 3x", lambda v: v <= 3)
    a, b = med(USEARCH, "top10"), med("ours-memory", "top10")
    if a and b:
        add("top-10, usearch graph index / ours memory", a / b, "> 1x", lambda v: v > 1,
            "{:.2f}x")
    for key, want in (("t0.5", 20), ("t0.7", 25), ("t0.8", 25)):
        for mode in OURS:
            a, b = med(FPSIM2, key), med(mode, key)
            if a and b:
                add(f"{LABELS[key]}, {CONFIGS[mode][4]}, vs FPSim2", a / b, f">= {want}x",
                    lambda v, w=want: v >= w)
    for label, w in worst.items():
        name, key = label.split("/")
        add(f"worst query, {LABELS[key]}, {CONFIGS[name][4]} / FPSim2", w["worst_ratio"],
            "<= 1x", lambda v: v <= 1, "{:.2f}x")
    mem = summary.get("ours-memory")
    if mem and mem.get("array_bytes"):
        limit = mem["rss_before_load_mib"] + 1.3 * mem["array_bytes"] / 2**20
        add("memory mode RSS after load / (1.3 x arrays + interpreter)",
            mem["rss_after_load_mib"] / limit, "<= 1x", lambda v: v <= 1, "{:.2f}x")
    return rows


def print_tables(size, summary, agree, worst, n, clock):
    present = [k for k in KINDS if any(k in row for row in summary.values())]
    what = ("CPU milliseconds per query (wall time for runs on two cores)" if clock == "cpu"
            else "milliseconds per query (wall time)")
    print(f"\n=== {size} ({SIZE_LABELS[size]}): {what}, median / p90 over {n} "
          f"queries, each query's fastest run (batch: total / {n}) ===")
    rows = []
    for name, row in summary.items():
        cells = [CONFIGS[name][4], str(len(row["cpus"]))]
        for k in present:
            cells.append(f"{fmt_ms(row[k]['median_ms'])} / {fmt_ms(row[k]['p90_ms'])}"
                         if k in row and k not in BATCH else
                         fmt_ms(row[k]["median_ms"]) if k in row else "-")
        cells += [f"{row['load_seconds']:.2f}", f"{row['rss_before_load_mib']:,.0f}",
                  f"{row['rss_after_load_mib']:,.0f}", f"{row['hwm_end_mib']:,.0f}"]
        rows.append(cells)
    print(benchutil.table(["tool", "cores", *[LABELS[k] for k in present], "load s",
                           "RSS before MiB", "RSS after load MiB", "VmHWM MiB"], rows,
                          align=["<", ">"] + [">"] * (len(present) + 4)))
    print("(RSS before: the process with its imports, before the database is loaded; VmHWM: "
          "peak of the whole run)")
    mem = summary.get("ours-memory")
    if mem and mem.get("array_bytes"):
        print(f"(fingerprint arrays a memory-mode engine holds: "
              f"{mem['array_bytes'] / 2**20:,.0f} MiB)")

    print(f"\n{size}: spread of the median (p90) over the passes, each pass all queries once")
    rows = []
    for name, row in summary.items():
        cells = [CONFIGS[name][4]]
        for k in present:
            if k not in row:
                cells.append("-")
                continue
            lo, hi = row[k]["median_spread_ms"]
            plo, phi = row[k]["p90_spread_ms"]
            cells.append(f"{fmt_ms(lo)}-{fmt_ms(hi)}" + ("" if k in BATCH else
                                                         f" ({fmt_ms(plo)}-{fmt_ms(phi)})"))
        rows.append(cells)
    print(benchutil.table(["tool", *[LABELS[k] for k in present]], rows,
                          align=["<"] + [">"] * len(present)))

    for peer in (FPSIM2, USEARCH):
        if peer not in summary:
            continue
        print(f"\n{size}: median of {CONFIGS[peer][4]} / median of ours (higher = we are "
              "faster; batch against our batch on 2 cores when the peer ran on 2)")
        rows = []
        for name in [*OURS, "ours-memory-threads", "ours-memory-2cores"]:
            if name not in summary:
                continue
            row = summary[name]
            cells = [CONFIGS[name][4]]
            for k in present:
                p = summary[peer].get(k)
                cells.append(f"{p['median_ms'] / row[k]['median_ms']:.1f}x"
                             if p and k in row else "-")
            rows.append(cells)
        print(benchutil.table(["ours", *[LABELS[k] for k in present]], rows,
                              align=["<"] + [">"] * len(present)))

    if worst:
        print(f"\n{size}: the query on which ours compares worst with FPSim2 in memory "
              "(same query, each its fastest run)")
        rows = []
        for label, w in worst.items():
            name, key = label.split("/")
            rows.append([CONFIGS[name][4], LABELS[key], f"{w['worst_ratio']:.2f}x", w["query"],
                         fmt_ms(w["ours_ms"]), fmt_ms(w["fpsim2_ms"]),
                         w["slower_than_fpsim2"], fmt_ms(w["slowest_ours_ms"])])
        print(benchutil.table(["ours", "search", "ours / FPSim2", "query", "ours ms",
                               "FPSim2 ms", "queries slower", "slowest ours ms"], rows,
                              align=["<", "<", ">", "<", ">", ">", ">", ">"]))

    rows = targets(summary, worst)
    if rows:
        print(f"\n{size}: targets")
        print(benchutil.table(["target", "measured", "wanted", ""], rows,
                              align=["<", ">", ">", "<"]))

    fp = [(n_, r) for n_, r in summary.items() if "query_from_smiles_ms" in r]
    if fp:
        r = fp[0][1]
        print(f"(FPSim2 gets its queries as ExplicitBitVects: {r['query_from_bits_ms']:.3f} ms "
              f"each to load; from SMILES it would be {r['query_from_smiles_ms']:.3f} ms.)")

    print(f"\n{size}: hit lists against exact scores, per query (same / boundary only / "
          "differ; exact scores: every score the rounded c / u; exact list: also the order "
          "by score, then identifier)")
    rows = []
    recall_rows = []
    at = agree.get("at_threshold", {})
    for label, t in agree.items():
        if label == "at_threshold":
            continue
        name, key = label.split("/")
        if t.get("recall"):
            r = t["recall"]
            recall_rows.append([CONFIGS[name][4], LABELS[key], f"{sum(r) / len(r):.4f}",
                                f"{min(r):.2f}", sum(x == 1 for x in r), len(r)])
            continue
        rows.append([CONFIGS[name][4], LABELS[key], t["same"], t["boundary"], t["differs"],
                     t["exact_scores"], t["exact_list"] if name.startswith("ours") else "-",
                     f"{t['hits']:,}", f"{t['max_score_error']:.1e}"])
    print(benchutil.table(["tool", "search", "same", "boundary", "differ", "exact scores",
                           "exact list", "hits", "max score error"], rows))
    if recall_rows:
        print(f"\n{size}: recall of the approximate index against the exact top-k")
        print(benchutil.table(["tool", "search", "mean recall", "lowest", "queries at 1",
                               "queries"], recall_rows))
    exact_hits = ", ".join(f"{LABELS[k]}: {v}" for k, v in at.items() if v)
    if exact_hits:
        print(f"Molecules whose exact score equals the threshold, over all queries ({exact_hits}): "
              "a tool that rounds them below it shows them as boundary differences.")
    for label, t in agree.items():
        if label == "at_threshold":
            continue
        for ex in t["examples"]:
            print(f"  {label}: {json.dumps(ex)}")


def entry_key(size, args):
    """Where a data set's results go in the JSON: a run with fewer queries keeps its own
    entry, so that a quick look does not replace the full figures."""
    return size if args.queries == HOLDOUT else f"{size}_{args.queries}q"


def main(args):
    OUT.mkdir(exist_ok=True)
    print(f"preparing databases and queries ({', '.join(args.sizes)}) ...", flush=True)
    prep_args = ["--prepare", *(["--rebuild"] if args.rebuild else []),
                 *(["--keep-files"] if args.keep_files else []),
                 *[a for s in args.sizes for a in ("--size", s)],
                 *[a for c in args.configs for a in ("--only", c)]]
    prep, _ = benchutil.run_child(__file__, prep_args, pinned=False,
                                  log_path=OUT / "bench_search_prepare.log")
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
    for size in args.sizes:
        runs = {}
        for name in args.configs:
            pinned = CONFIGS[name][2]
            if not any(k in args.kinds for k in CONFIGS[name][3]):
                continue
            print(f"[{size}] {name} ({'taskset -c ' + benchutil.PINNED_CORE if pinned else 'both cores'})"
                  " ...", flush=True)
            repeats = args.slow_repeats if name in SLOW else args.repeats
            run, _ = benchutil.run_child(
                __file__, ["--child", "--config", name, "--size", size, "--queries",
                           str(args.queries), "--repeats", str(repeats),
                           *[a for k in args.kinds for a in ("--kind", k)]],
                pinned=pinned, log_path=OUT / f"bench_search_{size}_{name}.log")
            load = run["loadavg_1min_after"]
            print(f"    load {run['load_seconds']:.2f} s, RSS {run['rss_after_load_mib']:,.0f} MiB,"
                  f" took {run['process_seconds']:.0f} s, load average {load:.2f}", flush=True)
            runs[name] = run
        print(f"[{size}] checking hits against exact scores ...", flush=True)
        agree = agreement(size, runs, queries)
        entry = saved["sizes"].get(entry_key(size, args), {"runs": {}, "agreement": {}})
        if entry.get("queries") != queries["ids"][:args.queries]:
            entry = {"runs": {}, "agreement": {}}
        entry["queries"] = queries["ids"][:args.queries]
        for name, run in runs.items():
            old = entry["runs"].get(name, {}).get("measures", {})
            for m in run["measures"].values():
                del m["hits"]
            # A rerun of some measurements keeps the others of the same configuration.
            run["measures"] = {**old, **run["measures"]}
            entry["runs"][name] = run
        entry["agreement"].setdefault("at_threshold", {}).update(agree.pop("at_threshold"))
        entry["agreement"].update(agree)
        arrays = prep["log"].get(f"{our_path(size).name} array bytes")
        if arrays is not None:
            entry["array_bytes"] = arrays
        entry["summary"], entry["worst"] = {}, {}
        for clock in ("wall", "cpu"):
            summary = summarise(size, {n: entry["runs"][n] for n in CONFIGS
                                       if n in entry["runs"]}, clock)
            if "ours-memory" in summary and entry.get("array_bytes"):
                summary["ours-memory"]["array_bytes"] = entry["array_bytes"]
            entry["summary"][clock] = summary
            entry["worst"][clock] = worst_queries(entry["runs"], entry["queries"], clock)
        entry["git_head"] = saved["context"]["git_head"]
        saved["sizes"][entry_key(size, args)] = entry
        RESULTS.write_text(json.dumps(saved, indent=1))
    for size in args.sizes:
        entry = saved["sizes"][entry_key(size, args)]
        print_tables(size, entry["summary"][args.clock], entry["agreement"],
                     entry["worst"][args.clock], args.queries, args.clock)
    print(f"\nresults in {RESULTS}")


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", choices=[*SIZES, "both"], action="append",
                   help="database: real, moses, million, or both (real and moses; the default)")
    p.add_argument("--kind", action="append", choices=KINDS, dest="kinds",
                   help="measure only these searches (default: all but 0.7 k10)")
    p.add_argument("--queries", type=int, default=HOLDOUT,
                   help=f"number of queries (default and most {HOLDOUT})")
    p.add_argument("--repeats", type=int, default=3,
                   help="runs per query; the fastest counts (default 3)")
    p.add_argument("--slow-repeats", type=int, default=1,
                   help="the same for RDKit and FPSim2 on disk, whose queries take 25 ms to "
                        "a second (default 1)")
    p.add_argument("--only", action="append", choices=list(CONFIGS), dest="configs",
                   help="run only these configurations (default: " + ", ".join(DEFAULT_CONFIGS)
                        + "; results merge into the saved JSON)")
    p.add_argument("--clock", choices=("cpu", "wall"), default="cpu",
                   help="time the tables show: the process's CPU time per query (default; "
                        "runs on two cores always show wall time) or wall time; the JSON "
                        "keeps both")
    p.add_argument("--rebuild", action="store_true", help="rebuild database files and queries")
    p.add_argument("--keep-files", action="store_true",
                   help="keep our database files made from the same data even when the module "
                        "is newer (for changes of the search code only; the MOSES file takes "
                        "long to build)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--config", help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    a = p.parse_args()
    chosen = a.size or ["both"]
    a.sizes = [s for s in SIZES if s in chosen or ("both" in chosen and s in DEFAULT_SIZES)]
    a.kinds = a.kinds or DEFAULT_KINDS
    a.configs = a.configs or DEFAULT_CONFIGS
    if a.queries > HOLDOUT:
        p.error(f"at most {HOLDOUT} queries are held out")
    if a.child:
        a.size = a.sizes[0]
        child(a)
    elif a.prepare:
        prepare(a)
    else:
        main(a)
