"""A sharded database on a 2-worker local Dask cluster against one process with one file.

    python3 benchmarks/bench_sharded.py [--set moses|real] [--shards 4] [--queries 1000]

Builds (from the cached fingerprints, no RDKit) one database file and a sharded database of
the same molecules, then times batches of queries at t0.7 and top-10 (threshold 0, limit 10)
on each, checks that both give the same hits, and measures the per-batch overhead (a batch of
one query that almost nothing matches), the bytes that come back from the workers and the
workers' memory. Results go to out/bench_sharded.json.

Builds are timed on both cores (one file: one process; shards: two processes at a time).
Searches: one file in a process pinned to one core and in one on both cores, one shard alone
on one core (the per-shard figure), and the sharded database with each Dask worker pinned
to a core of its own. The configurations take turns in every repeat, so that the load of
other work on the machine spreads over all of them.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import pickle
import shutil
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"
sys.path.insert(0, str(ROOT))

import dataset  # noqa: E402
import moses  # noqa: E402


def load(which):
    if which == "moses":
        packed = moses.load_packed()
        ids = moses.identifiers(len(packed))
        smiles = moses.SMILES.read_text().split("\n")[:len(packed)]
        return ids, smiles, packed
    ids, smiles, packed = dataset.load_real()
    return ids, smiles, packed


def build_file(path, ids, smiles, packed):
    import qelvarnLib
    st = qelvarnLib.FingerprintStore(str(path), mode="w")
    for batch in dataset.batches(ids, smiles, packed):
        st.append_fingerprints(batch)
    st.perform_clustering_write()
    n = st.num_mols
    st.close()
    return n


def _build_shard(args):
    path, ids, smiles, packed = args
    t = time.perf_counter()
    n = build_file(path, ids, smiles, packed)
    return n, time.perf_counter() - t


def build_sharded(directory, ids, smiles, packed, shards, processes=2):
    from qelvarn import sharded
    import qelvarnLib
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    which = np.array([sharded.shard_of(i, shards) for i in ids])
    jobs = []
    for k in range(shards):
        rows = np.flatnonzero(which == k)
        jobs.append((directory / sharded.shard_name(k), [ids[i] for i in rows],
                     [smiles[i] for i in rows], np.ascontiguousarray(packed[rows])))
    with concurrent.futures.ProcessPoolExecutor(processes) as pool:
        done = list(pool.map(_build_shard, jobs))
    st = qelvarnLib.FingerprintStore(str(jobs[0][0]), mode="r")
    manifest = sharded.Manifest(st.fp_params_json, st.mol_id_max_chars,
                                [{"file": sharded.shard_name(k), "molecules": n}
                                 for k, (n, _) in enumerate(done)])
    st.close()
    t = time.perf_counter()
    sharded._build_id_directory(str(directory), manifest)
    directory_s = time.perf_counter() - t
    sharded._write_manifest(str(directory), manifest)
    return [round(s, 1) for _, s in done], round(directory_s, 1)


def id_directory(many, ids, repeats):
    """What the identifier directory costs: building it from the shards, its size, and a
    writer's look-ups (1,000 identifiers at once, as a write routes a chunk; and one by one)."""
    from qelvarn import sharded
    manifest = sharded.read_manifest(str(many))
    path = many / sharded.ID_DIRECTORY
    builds = []
    for _ in range(min(repeats, 3)):
        t = time.perf_counter()
        sharded._build_id_directory(str(many), manifest)
        builds.append(time.perf_counter() - t)
    size = path.stat().st_size
    rng = np.random.default_rng(11)
    batch_ms, single_us = [], []
    with sharded.IdDirectory(str(path)) as directory:
        for _ in range(repeats):
            wanted = [ids[i] for i in rng.choice(len(ids), 1000, replace=False)]
            t = time.perf_counter()
            found = directory.lookup(wanted)
            batch_ms.append(1000 * (time.perf_counter() - t))
            assert len(found) == 1000
            t = time.perf_counter()
            for mol_id in wanted:
                directory.shard(mol_id)
            single_us.append(1e6 * (time.perf_counter() - t) / 1000)
    spread = lambda v, r: {"median": round(statistics.median(v), r), "min": round(min(v), r),
                           "max": round(max(v), r)}
    return {"id_directory_build_s": spread(builds, 1), "id_directory_bytes": size,
            "id_directory_bytes_per_id": round(size / len(ids), 1),
            "id_lookup_1000_at_once_ms": spread(batch_ms, 2),
            "id_lookup_one_us": spread(single_us, 1)}


def timed(fn, repeats):
    out, times = None, []
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return out, times


def summary(times, n):
    return {"seconds": [round(t, 3) for t in times],
            "median_s": round(statistics.median(times), 3),
            "queries_per_s": round(n / statistics.median(times), 1)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", choices=("moses", "real"), default="moses")
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--reuse", action="store_true", help="keep files built by an earlier run")
    ap.add_argument("--id-directory", action="store_true",
                    help="measure only the identifier directory: its build, size and look-ups")
    args = ap.parse_args()
    OUT.mkdir(exist_ok=True)
    result = {"set": args.set, "shards": args.shards, "queries": args.queries,
              "cpus": os.cpu_count()}
    ids, smiles, packed = load(args.set)
    result["molecules"] = len(ids)
    one = OUT / f"sharded_one_{args.set}.h5"
    many = OUT / f"sharded_{args.set}_{args.shards}"

    if not (args.reuse and one.exists()):
        t = time.perf_counter()
        build_file(one, ids, smiles, packed)
        result["build_one_file_s"] = round(time.perf_counter() - t, 1)
    if not (args.reuse and many.exists()):
        t = time.perf_counter()
        per_shard, directory_s = build_sharded(many, ids, smiles, packed, args.shards)
        result["build_sharded_s"] = round(time.perf_counter() - t, 1)
        result["build_per_shard_s"] = per_shard
        result["build_id_directory_s"] = directory_s
    print(json.dumps(result), flush=True)
    if args.id_directory:
        result.update(id_directory(many, ids, args.repeats))
        print(json.dumps(result, indent=1), flush=True)
        (OUT / f"bench_sharded_{args.set}_id_directory.json").write_text(
            json.dumps(result, indent=1))
        return

    rng = np.random.default_rng(7)
    rows = rng.choice(len(ids), args.queries, replace=False)
    queries = dataset.bit_strings(packed[rows])
    del packed, smiles

    import qelvarn
    import psutil
    from dask.distributed import Client, LocalCluster
    searches = {"t0.7": (0.7, None), "top10": (0.0, 10)}
    all_cores = set(range(os.cpu_count()))
    # One search thread per worker, as the engine's own cluster runs them.
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address="127.0.0.1:0", host="127.0.0.1",
                           env={"OMP_NUM_THREADS": "1"})
    client = Client(cluster)
    times = {}
    agree = {name: True for name in searches}
    try:
        workers = sorted(client.scheduler_info()["workers"])
        for cpu, w in enumerate(workers):
            client.run(_pin_threads, {cpu % os.cpu_count()}, workers=[w])
        # Each single-file configuration runs in a process of its own, pinned before its
        # engine (and its OpenMP threads) start: a thread's affinity is not its process's.
        servers = {"one": _server(one, {0}), "one_2cores": _server(one, all_cores),
                   "shard0_1core": _server(many / "shard-0000.h5", {0})}
        engine = qelvarn.ShardedSearchEngine(str(many), client=client)
        t = time.perf_counter()
        engine.warm_up()
        result["open_shards_s"] = round(time.perf_counter() - t, 1)
        rss = client.run(lambda: psutil.Process().memory_info().rss)
        result["worker_rss_mb"] = {w: round(v / 2**20) for w, v in rss.items()}
        shards_of = {}
        for path, w in engine._placement.items():
            shards_of.setdefault(w, []).append(os.path.basename(path))
        result["shards_per_worker"] = shards_of
        result["shard_0_molecules"] = servers["shard0_1core"].submit(_serve_count).result()

        def served(label):
            def run(t, k, q):
                seconds, hits = servers[label].submit(_serve_search, q, t, k).result()
                return seconds, hits
            return run

        def sharded_run(t, k, q):
            started = time.perf_counter()
            hits = engine.batch_search(q, t, k)
            return time.perf_counter() - started, hits

        configs = {"one": served("one"), "one_2cores": served("one_2cores"),
                   "sharded": sharded_run, "shard0_1core": served("shard0_1core")}
        answers = {}
        # The configurations take turns within every repeat, so that the load others put
        # on the machine falls on all of them alike.
        for rep in range(args.repeats):
            for name, (t, k) in searches.items():
                for label, run in configs.items():
                    seconds, got = run(t, k, queries)
                    times.setdefault(f"{label}_{name}", []).append(seconds)
                    if label in ("one", "sharded"):
                        if name in answers and label == "sharded":
                            agree[name] &= got == answers[name]
                        elif label == "one":
                            answers[name] = got
                print(rep, name, {k: round(v[-1], 2) for k, v in times.items()
                                  if k.endswith(name)}, flush=True)
            for label, run in configs.items():
                if label == "shard0_1core":
                    continue
                batch = []
                for _ in range(7):
                    batch.append(run(1.0, None, queries[:1])[0])
                times.setdefault(f"{label}_batch_of_1", []).extend(batch)
        for key, values in times.items():
            if key.endswith("batch_of_1"):
                result[f"{key}_ms"] = {"median": round(1000 * statistics.median(values), 2),
                                       "min": round(1000 * min(values), 2),
                                       "max": round(1000 * max(values), 2)}
            else:
                result[key] = summary(values, len(queries))
        for name, (t, k) in searches.items():
            result[f"{name}_same_hits"] = agree[name]
            hits = sum(len(h) for h in answers[name])
            result[f"{name}_hits_per_query"] = round(hits / len(queries), 1)
            # What a worker sends back for one shard: its hits for the batch, pickled.
            one_shard = servers["shard0_1core"].submit(_serve_search, queries, t, k).result()[1]
            result[f"{name}_result_bytes_per_query_per_shard"] = round(
                len(pickle.dumps(one_shard)) / len(queries))
        result["query_bytes_per_query"] = 1024 // 8
        result["load_average_after"] = os.getloadavg()
        engine.close()
        for server in servers.values():
            server.shutdown()
    finally:
        client.close()
        cluster.close()
    print(json.dumps(result, indent=1), flush=True)
    (OUT / f"bench_sharded_{args.set}.json").write_text(json.dumps(result, indent=1))



_SERVED = None


def _pin_threads(cores):
    """Pins every thread of this process (a worker's task thread already runs)."""
    for tid in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(tid), cores)
    return sorted(os.sched_getaffinity(0))


def _serve_init(path, cores):
    global _SERVED
    os.sched_setaffinity(0, cores)
    import qelvarn
    _SERVED = qelvarn.SearchEngine(str(path))


def _serve_search(queries, threshold, limit):
    started = time.perf_counter()
    hits = _SERVED.batch_search(queries, threshold, limit)
    return time.perf_counter() - started, hits


def _serve_count():
    return _SERVED.num_mols


def _server(path, cores):
    import multiprocessing
    os.environ["OMP_NUM_THREADS"] = str(len(cores))
    pool = concurrent.futures.ProcessPoolExecutor(
        1, mp_context=multiprocessing.get_context("spawn"), initializer=_serve_init,
        initargs=(path, cores))
    pool.submit(_serve_count).result()
    return pool


if __name__ == "__main__":
    main()
