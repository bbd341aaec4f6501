"""A sharded database on a 2-worker local Dask cluster against one process with one file.

    python3 benchmarks/bench_sharded.py [--set moses|real] [--shards 4] [--queries 1000]

Builds (from the cached fingerprints, no RDKit) one database file and a sharded database of
the same molecules, then times batches of queries at t0.7 and top-10 (threshold 0, limit 10)
on each, checks that both give the same hits, and measures the per-batch overhead (a batch of
one query that almost nothing matches), the bytes that come back from the workers and the
workers' memory. Results go to out/bench_sharded.json.

Builds are timed on both cores (one file: one process; shards: two processes at a time);
searches run with the single engine pinned to one core and each Dask worker pinned to one
core, so that both sides use the same hardware per search thread.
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
    sharded._write_manifest(str(directory), manifest)
    return [round(s, 1) for _, s in done]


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
    ap.add_argument("--skip-two-cores", action="store_true")
    ap.add_argument("--reuse", action="store_true", help="keep files built by an earlier run")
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
        per_shard = build_sharded(many, ids, smiles, packed, args.shards)
        result["build_sharded_s"] = round(time.perf_counter() - t, 1)
        result["build_per_shard_s"] = per_shard
    print(json.dumps(result), flush=True)

    rng = np.random.default_rng(7)
    rows = rng.choice(len(ids), args.queries, replace=False)
    queries = dataset.bit_strings(packed[rows])
    del packed, smiles

    import qelvarn
    from dask.distributed import Client, LocalCluster
    searches = {"t0.7": (0.7, None), "top10": (0.0, 10)}
    one_results = {}
    # One core first (as each worker has), then both (the engine's own threads).
    for cores, label in (({1}, "one"), (set(range(os.cpu_count())), "one_2cores")):
        os.sched_setaffinity(0, cores)
        with qelvarn.SearchEngine(str(one)) as engine:
            for name, (t, k) in searches.items():
                one_results[name], times = timed(lambda: engine.batch_search(queries, t, k),
                                                 args.repeats)
                result[f"{label}_{name}"] = summary(times, len(queries))
            _, times = timed(lambda: engine.batch_search(queries[:1], 1.0), 20)
            result[f"{label}_batch_of_1_ms"] = round(1000 * statistics.median(times), 2)
        if args.skip_two_cores:
            break
    os.sched_setaffinity(0, set(range(os.cpu_count())))
    print(json.dumps(result), flush=True)

    # One search thread per worker, as the engine's own cluster runs them.
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address="127.0.0.1:0", host="127.0.0.1",
                           env={"OMP_NUM_THREADS": "1"})
    client = Client(cluster)
    try:
        workers = sorted(client.scheduler_info()["workers"])
        for cpu, w in enumerate(workers):
            client.run(os.sched_setaffinity, 0, {cpu % os.cpu_count()}, workers=[w])
        with qelvarn.ShardedSearchEngine(str(many), client=client) as engine:
            t = time.perf_counter()
            engine.warm_up()
            result["open_shards_s"] = round(time.perf_counter() - t, 1)
            import psutil
            rss = client.run(lambda: psutil.Process().memory_info().rss)
            result["worker_rss_mb"] = {w: round(v / 2**20) for w, v in rss.items()}
            shards_of = {}
            for path, w in engine._placement.items():
                shards_of.setdefault(w, []).append(os.path.basename(path))
            result["shards_per_worker"] = shards_of
            for name, (t, k) in searches.items():
                got, times = timed(lambda: engine.batch_search(queries, t, k), args.repeats)
                result[f"sharded_{name}"] = summary(times, len(queries))
                result[f"{name}_same_hits"] = got == one_results[name]
                hits = sum(len(h) for h in got)
                # What the workers send back: every shard's hits for the batch, pickled.
                from qelvarn.sharded import _search_shard
                per = [len(pickle.dumps(_search_shard_local(p, queries, t, k)))
                       for p in engine.paths[:1]]
                result[f"{name}_hits_per_query"] = round(hits / len(queries), 1)
                result[f"{name}_result_bytes_per_query_per_shard"] = round(per[0] / len(queries))
            _, times = timed(lambda: engine.batch_search(queries[:1], 1.0), 20)
            result["sharded_batch_of_1_ms"] = round(1000 * statistics.median(times), 2)
            result["sharded_batch_of_1_ms_spread"] = [round(1000 * min(times), 2),
                                                      round(1000 * max(times), 2)]
            result["query_bytes_per_query"] = 1024 // 8
    finally:
        client.close()
        cluster.close()
    print(json.dumps(result, indent=1), flush=True)
    (OUT / f"bench_sharded_{args.set}.json").write_text(json.dumps(result, indent=1))


def _search_shard_local(path, queries, threshold, limit):
    """One shard's answer as a worker sends it (run here only to weigh it)."""
    import qelvarn
    with qelvarn.SearchEngine(path) as e:
        return e.batch_search(queries, threshold, limit)


if __name__ == "__main__":
    main()
