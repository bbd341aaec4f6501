"""Similarity matrices and Butina clustering on the real set, beside FPSim2 and RDKit.

    python3 benchmarks/bench_matrix.py prepare                  # database files (not timed)
    python3 benchmarks/bench_matrix.py matrix --tool ours --threshold 0.7 --repeat 3
    python3 benchmarks/bench_matrix.py matrix --tool fpsim2 --threshold 0.7
    python3 benchmarks/bench_matrix.py compare --threshold 0.7  # same pairs?
    python3 benchmarks/bench_matrix.py butina --tool ours --size 245149 --threshold 0.6
    python3 benchmarks/bench_matrix.py butina --tool rdkit --size 10000 --threshold 0.6
    python3 benchmarks/bench_matrix.py butina --set moses --threshold 0.6   # 1,936,962
    BENCH_PYTHON_LOOP=1 python3 benchmarks/bench_matrix.py butina ...   # + the Python loop
    python3 benchmarks/bench_matrix.py metrics                  # Tversky/Dice vs RDKit Bulk*

Every measurement runs in a fresh process pinned with taskset to both cores (the matrix
tools get the same two workers) and reports wall and CPU seconds and its peak resident
memory; results are appended to out/bench_matrix.jsonl. The pairs each matrix tool finds
are kept (out/pairs_<tool>_<t>.npy, as sorted keys i * n + j, i < j, i and j positions in
the real set) so that "compare" can check that both found exactly the same pairs.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import benchutil
import dataset

OUT = dataset.OUT
OURS = OUT / "matrix_real.h5"
FPSIM2 = OUT / "fpsim2_matrix_real.h5"
RESULTS = OUT / "bench_matrix.jsonl"
# The MOSES database of bench_search.py (benchmarks/moses.py makes its fingerprints).
MOSES_DB = OUT / "search_moses.h5"


def prepare():
    import numpy as np
    import qelvarnLib

    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    import bench_search

    ids, smiles, packed = dataset.load_real()
    if len(set(ids)) != len(ids):
        raise SystemExit("the real set repeats an identifier")
    if not OURS.exists():
        st = qelvarnLib.FingerprintStore(str(OURS) + ".tmp", mode="w")
        for batch in dataset.batches(ids, smiles, packed):
            st.append_fingerprints(batch)
        st.perform_clustering_write()
        st.close()
        os.replace(str(OURS) + ".tmp", OURS)
    if not FPSIM2.exists():
        bench_search.write_fpsim2(FPSIM2, np.arange(len(ids)), packed)


def _pair_keys(rows, cols, n):
    import numpy as np
    lo = np.minimum(rows, cols).astype(np.int64)
    hi = np.maximum(rows, cols).astype(np.int64)
    keep = lo < hi
    keys = np.unique(lo[keep] * n + hi[keep])
    return keys


def child_matrix(tool, threshold, keep_pairs):
    import numpy as np
    ids, _, _ = dataset.load_real()
    n = len(ids)
    t0, c0 = time.perf_counter(), benchutil.cpu_seconds()
    if tool == "ours":
        from qelvarn import SearchEngine
        with SearchEngine(str(OURS)) as e:
            opened = time.perf_counter()
            result = e.similarity_matrix(threshold, distances=True)
        wall = time.perf_counter() - opened
        m = result.matrix
        where = {mol_id: k for k, mol_id in enumerate(ids)}
        index = np.array([where[x] for x in result.ids], dtype=np.int64)
        coo = m.tocoo()
        rows, cols = index[coo.row], index[coo.col]
    else:
        from FPSim2 import FPSim2Engine
        fpe = FPSim2Engine(str(FPSIM2))
        opened = time.perf_counter()
        m = fpe.symmetric_distance_matrix(threshold, n_workers=2)
        wall = time.perf_counter() - opened
        fp_ids = fpe.fps[:, 0].astype(np.int64)
        coo = m.tocoo()
        rows, cols = fp_ids[coo.row], fp_ids[coo.col]
    cpu = benchutil.cpu_seconds() - c0
    out = {"bench": "matrix", "tool": tool, "threshold": threshold, "n": n,
           "seconds": round(wall, 3), "cpu_seconds": round(cpu, 2),
           "open_seconds": round(opened - t0, 2), "stored_entries": int(m.nnz),
           "peak_rss_mib": round(benchutil.peak_rss_mib(), 1)}
    if keep_pairs:
        keys = _pair_keys(rows, cols, n)
        out["pairs"] = int(len(keys))
        np.save(OUT / f"pairs_{tool}_{threshold}.npy", keys)
    return out


def _python_butina(neighbours):
    """The clusters of qelvarn.butina computed by a plain Python loop over numpy rows."""
    import numpy as np
    m = neighbours.tocsr()
    m.sort_indices()
    n = m.shape[0]
    indptr, indices = m.indptr, m.indices
    order = np.lexsort((-np.arange(n), -np.diff(indptr)))
    labels = np.full(n, -1, dtype=np.int64)
    clusters = []
    for i in order:
        if labels[i] >= 0:
            continue
        row = indices[indptr[i]:indptr[i + 1]]
        free = row[labels[row] < 0]
        labels[i] = labels[free] = len(clusters)
        clusters.append(np.concatenate([[i], free]).astype(np.int64))
    return clusters


def _timed_butina():
    """qelvarn.butina wrapped so that the clustering loop's own time is known apart from
    the matrix before it."""
    import numpy as np
    import qelvarn.matrix
    spent = {}
    inner = qelvarn.matrix.butina

    def timed(neighbours):
        s, c = time.perf_counter(), benchutil.cpu_seconds()
        spent["pairs"] = int(neighbours.nnz // 2)
        result = inner(neighbours)
        spent["butina_seconds"] = round(time.perf_counter() - s, 3)
        spent["butina_cpu_seconds"] = round(benchutil.cpu_seconds() - c, 3)
        if os.environ.get("BENCH_PYTHON_LOOP"):
            # The loop as it was in Python, on the same matrix, for its time and as a check.
            s = time.perf_counter()
            reference = _python_butina(neighbours)
            spent["python_loop_seconds"] = round(time.perf_counter() - s, 3)
            spent["same_as_python_loop"] = (
                len(reference) == len(result.clusters)
                and all(np.array_equal(x, y) for x, y in zip(reference, result.clusters)))
        return result

    qelvarn.matrix.butina = timed
    return spent


def child_butina(tool, size, threshold, which="real"):
    import numpy as np
    if which == "moses":
        import qelvarn
        spent = _timed_butina()
        t0, c0 = time.perf_counter(), benchutil.cpu_seconds()
        order, clusters = qelvarn.butina_clusters(str(MOSES_DB), threshold)
        wall = time.perf_counter() - t0
        n = len(order)
        sizes = np.diff(np.array([0] + [len(c) for c in clusters.clusters]).cumsum())
        return {"bench": "butina", "set": "moses", "tool": tool, "size": n,
                "threshold": threshold, "seconds": round(wall, 2),
                "cpu_seconds": round(benchutil.cpu_seconds() - c0, 2), **spent,
                "clusters": len(clusters.clusters),
                "singletons": int((sizes == 1).sum()), "largest": int(sizes.max()),
                "peak_rss_mib": round(benchutil.peak_rss_mib(), 1),
                # RDKit's ClusterData takes the n(n-1)/2 distances as one list.
                "rdkit_distances": n * (n - 1) // 2,
                "rdkit_matrix_gib_as_doubles": round(n * (n - 1) // 2 * 8 / 2**30, 1)}
    ids, _, packed = dataset.load_real()
    spent = {}
    t0, c0 = time.perf_counter(), benchutil.cpu_seconds()
    if tool == "ours":
        import qelvarn
        spent = _timed_butina()
        t0, c0 = time.perf_counter(), benchutil.cpu_seconds()
        path = OURS
        if size < len(ids):
            path = OUT / f"matrix_real_{size}.h5"
            if not path.exists():
                raise SystemExit(f"run 'butina --tool rdkit --size {size}' first")
        order, clusters = qelvarn.butina_clusters(str(path), threshold)
        labels = clusters.labels
        centroid = clusters.centroid
        found = [(order[int(c[0])], tuple(order[int(i)] for i in c)) for c in clusters.clusters]
    else:
        from rdkit import DataStructs
        from rdkit.ML.Cluster import Butina
        bits = dataset.bit_strings(packed[:size])
        fps = [DataStructs.CreateFromBitString(b) for b in bits]
        # RDKit's lower-triangle distance list, held as one numpy array (a list of
        # Python floats would take three times the memory).
        dists = np.empty(size * (size - 1) // 2)
        at = 0
        for i in range(1, size):
            dists[at:at + i] = 1 - np.array(DataStructs.BulkTanimotoSimilarity(fps[i], fps[:i]))
            at += i
        raw = Butina.ClusterData(dists, size, 1 - threshold, isDistData=True)
        found = [(ids[c[0]], tuple(ids[i] for i in c)) for c in raw]
        labels = np.zeros(size)
        centroid = np.zeros(size)
    wall = time.perf_counter() - t0
    out = {"bench": "butina", "tool": tool, "size": size, "threshold": threshold,
           "seconds": round(wall, 2), "cpu_seconds": round(benchutil.cpu_seconds() - c0, 2),
           **spent, "clusters": len(found), "peak_rss_mib": round(benchutil.peak_rss_mib(), 1)}
    (OUT / f"butina_{tool}_{size}_{threshold}.json").write_text(json.dumps(found))
    del labels, centroid
    return out


def small_database(size):
    """Our database of the first `size` molecules, in the set's order."""
    import qelvarnLib
    ids, smiles, packed = dataset.load_real()
    path = OUT / f"matrix_real_{size}.h5"
    if not path.exists():
        st = qelvarnLib.FingerprintStore(str(path) + ".tmp", mode="w")
        for batch in dataset.batches(ids[:size], smiles[:size], packed[:size]):
            st.append_fingerprints(batch)
        st.perform_clustering_write()
        st.close()
        os.replace(str(path) + ".tmp", path)


def child_metrics(repeat):
    """Tversky and Dice searches of 100 real queries: ours (memory, one core) and RDKit's
    Bulk* over the whole set, with the hits compared.

    The first pass takes turns, query by query, with RDKit (as a user comparing both would
    run them); the `repeat` passes after it run ours alone. Per query, the fastest of its
    repeats shows whether a slow tail is the query's own (slow in every repeat) or
    preemption (slow once): the p90 of the per-query minimum is the tail that stays.
    """
    import numpy as np
    from rdkit import DataStructs
    from qelvarn import SearchEngine
    ids, _, packed = dataset.load_real()
    rng = np.random.default_rng(13)
    picks = rng.choice(len(ids), 100, replace=False)
    bits = dataset.bit_strings(packed[picks])
    all_bits = dataset.bit_strings(packed)
    fps = [DataStructs.CreateFromBitString(b) for b in all_bits]
    out = []
    with SearchEngine(str(OURS)) as e:
        for metric, a, b, t in [("dice", 1.0, 1.0, 0.7), ("tversky", 0.7, 0.3, 0.7),
                                ("tversky", 1.0, 0.0, 0.9)]:
            kw = dict(metric=metric) if metric == "dice" else dict(metric=metric, alpha=a, beta=b)
            interleaved, theirs, mismatch, hit_counts = [], [], 0, []
            for k, x in enumerate(bits):
                s = time.perf_counter()
                hits = e.search(x, t, **kw)
                interleaved.append(time.perf_counter() - s)
                s = time.perf_counter()
                q = fps[int(picks[k])]
                sims = (DataStructs.BulkDiceSimilarity(q, fps) if metric == "dice" else
                        DataStructs.BulkTverskySimilarity(q, fps, a, b))
                want = {ids[j] for j, v in enumerate(sims) if v >= t}
                theirs.append(time.perf_counter() - s)
                mismatch += {h[0] for h in hits} != want
                hit_counts.append(len(hits))
            alone = np.zeros((repeat, len(bits)))
            for r in range(repeat):
                for k, x in enumerate(bits):
                    s = time.perf_counter()
                    e.search(x, t, **kw)
                    alone[r, k] = time.perf_counter() - s
            row = {"bench": "metrics", "metric": metric, "alpha": a, "beta": b,
                   "threshold": t, "queries": len(bits),
                   "ours_interleaved_ms": _spread(interleaved), "rdkit_ms": _spread(theirs),
                   "queries_with_other_hits": mismatch}
            if repeat:
                fastest = alone.min(axis=0)
                slowest = np.argsort(-fastest)[:5]
                row.update({
                    "repeats_alone": repeat, "ours_alone_ms": _spread(alone.ravel()),
                    "ours_per_query_min_ms": _spread(fastest),
                    "slowest_queries": [
                        {"query": int(k), "popcount": bits[k].count("1"),
                         "hits": hit_counts[k],
                         "ms": [round(float(v) * 1000, 2) for v in alone[:, k]]}
                        for k in slowest]})
            out.append(row)
    return out


def _spread(seconds):
    import numpy as np
    ms = np.array(seconds) * 1000
    return {"median": round(float(np.median(ms)), 3),
            "p10": round(float(np.percentile(ms, 10)), 3),
            "p90": round(float(np.percentile(ms, 90)), 3)}


def run_pinned(args, cores="0,1"):
    """A child of this script pinned to `cores`; returns its JSON result."""
    cmd = ["taskset", "-c", cores, sys.executable, __file__, *args]
    proc = subprocess.run(cmd, capture_output=True, text=True,
                          env={**os.environ, "TQDM_DISABLE": "1"})
    if proc.returncode != 0:
        raise SystemExit(proc.stderr[-2000:])
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    with open(RESULTS, "a") as fh:
        for r in result if isinstance(result, list) else [result]:
            r["load_average"] = os.getloadavg()[0]
            fh.write(json.dumps(r) + "\n")
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["prepare", "matrix", "compare", "butina", "metrics",
                                    "child-matrix", "child-butina", "child-metrics"])
    p.add_argument("--tool", default="ours")
    p.add_argument("--threshold", type=float, default=0.7)
    p.add_argument("--size", type=int, default=245149)
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--set", default="real", choices=["real", "moses"],
                   help="butina: the shared real set or MOSES (ours only)")
    a = p.parse_args()
    if a.what == "prepare":
        prepare()
    elif a.what == "matrix":
        times = []
        for r in range(a.repeat):
            res = run_pinned(["child-matrix", "--tool", a.tool, "--threshold", str(a.threshold),
                              "--repeat", "1" if r == 0 else "0"])
            times.append(res["seconds"])
            print(json.dumps(res), flush=True)
        if len(times) > 1:
            print(f"{a.tool} t{a.threshold}: median {statistics.median(times):.2f} s, "
                  f"min {min(times):.2f}, max {max(times):.2f} over {len(times)}")
    elif a.what == "child-matrix":
        print(json.dumps(child_matrix(a.tool, a.threshold, a.repeat == 1)))
    elif a.what == "compare":
        import numpy as np
        x = np.load(OUT / f"pairs_ours_{a.threshold}.npy")
        y = np.load(OUT / f"pairs_fpsim2_{a.threshold}.npy")
        only_x, only_y = np.setdiff1d(x, y), np.setdiff1d(y, x)
        print(f"t{a.threshold}: ours {len(x)} pairs, FPSim2 {len(y)}; only ours {len(only_x)}, "
              f"only FPSim2 {len(only_y)}; identical: {len(only_x) == len(only_y) == 0}")
    elif a.what == "butina":
        if a.set == "moses":
            if a.tool != "ours":
                raise SystemExit("RDKit's Butina needs every distance of MOSES in memory")
            for _ in range(a.repeat):
                print(json.dumps(run_pinned(["child-butina", "--set", "moses",
                                             "--threshold", str(a.threshold)])), flush=True)
            return
        if a.size < 245149:
            small_database(a.size)
        for _ in range(a.repeat):
            print(json.dumps(run_pinned(["child-butina", "--tool", a.tool, "--size",
                                         str(a.size), "--threshold", str(a.threshold)])),
                  flush=True)
        other = OUT / f"butina_{'rdkit' if a.tool == 'ours' else 'ours'}_{a.size}_{a.threshold}.json"
        mine = OUT / f"butina_{a.tool}_{a.size}_{a.threshold}.json"
        if other.exists():
            same = json.loads(other.read_text()) == json.loads(mine.read_text())
            print(f"clusters identical to the other tool's: {same}")
    elif a.what == "child-butina":
        print(json.dumps(child_butina(a.tool, a.size, a.threshold, a.set)))
    elif a.what == "metrics":
        for r in run_pinned(["child-metrics", "--repeat", str(a.repeat)], cores=benchutil.PINNED_CORE):
            print(json.dumps(r))
    elif a.what == "child-metrics":
        print(json.dumps(child_metrics(a.repeat)))


if __name__ == "__main__":
    main()
