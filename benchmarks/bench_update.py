"""Update 10,000 molecules of the million-fingerprint database; time and peak memory.

Half of them move to another popcount (they take the fingerprint of another
molecule with a different popcount), half are rewritten in place (one set bit
moved, so the popcount stays). The update then re-clusters every touched bin.

    python3 benchmarks/bench_update.py

Needs benchmarks/out/million_unclustered.h5 (from bench_append.py); a clustered
copy is made once and kept as benchmarks/out/million_clustered.h5. Two runs:
"saved index" (the file holds a valid MolIdIndexTable, as after any earlier
lookup in mode "a") and "no saved index" (the update builds the index first,
reading all one million identifiers).
"""
import argparse
import json
import shutil
import sys
import time

import h5py
import numpy as np

import benchutil
import dataset

OUT = benchutil.OUT
UNCLUSTERED = OUT / "million_unclustered.h5"
CLUSTERED = OUT / "million_clustered.h5"
N_UPDATES = 10_000


def make_batch():
    ids, smiles, packed = dataset.million()
    rng = np.random.default_rng(11)
    chosen = rng.choice(len(ids), N_UPDATES, replace=False)
    bits = np.unpackbits(packed[chosen], axis=1)
    pcs = bits.sum(axis=1)
    half = N_UPDATES // 2
    donors = rng.choice(len(ids), 4 * half, replace=False)
    donor_bits = np.unpackbits(packed[donors], axis=1)
    donor_pcs = donor_bits.sum(axis=1)
    batch, used = [], 0
    for k in range(N_UPDATES):
        row = bits[k].copy()
        if k < half:
            while donor_pcs[used] == pcs[k]:
                used += 1
            row = donor_bits[used]
            used += 1
        else:
            on, off = np.flatnonzero(row), np.flatnonzero(row == 0)
            row[rng.choice(on)] = 0
            row[rng.choice(off)] = 1
        batch.append((ids[chosen[k]], (row + ord("0")).astype(np.uint8).tobytes().decode(), "updated"))
    return batch


def child(args):
    import qelvarnLib

    with open(args.batch) as fh:
        batch = [tuple(x) for x in json.load(fh)]
    rss_before = benchutil.current_rss_mib()
    t0 = time.perf_counter()
    st = qelvarnLib.FingerprintStore(args.db, mode="a")
    st.update_fingerprints(batch)
    st.close()
    seconds = time.perf_counter() - t0
    benchutil.write_result(args.result, {
        "seconds": seconds, "peak_rss_mib": benchutil.peak_rss_mib(),
        "rss_before_mib": rss_before, "updates": len(batch)})


def main():
    if not CLUSTERED.exists():
        if not UNCLUSTERED.exists():
            sys.exit("run benchmarks/bench_append.py first")
        import qelvarnLib
        shutil.copy(UNCLUSTERED, CLUSTERED)
        st = qelvarnLib.FingerprintStore(str(CLUSTERED), mode="a")
        st.perform_clustering_write()
        st.close()
    with h5py.File(CLUSTERED, "r") as f:
        has_index = "MolIdIndexTable" in f
    if not has_index:
        import qelvarnLib
        st = qelvarnLib.FingerprintStore(str(CLUSTERED), mode="a")
        st.build_mol_id_index_table()
        st.close()
    batch_path = OUT / "update_batch.json"
    batch_path.write_text(json.dumps(make_batch()))
    work = OUT / "million_update_work.h5"
    rows, results = [], {}
    for name, keep_index in (("saved index", True), ("no saved index", False)):
        shutil.copy(CLUSTERED, work)
        if not keep_index:
            with h5py.File(work, "a") as f:
                del f["MolIdIndexTable"]
        result, lines = benchutil.run_child(
            __file__, ["--child", "--db", str(work), "--batch", str(batch_path)], pinned=True,
            log_path=OUT / f"bench_update_{name.replace(' ', '_')}.log")
        result["bins_reclustered"] = sum(1 for _, t in lines if t.startswith("PopCount:"))
        results[name] = result
        rows.append([name, N_UPDATES, f"{result['seconds']:.2f}", result["bins_reclustered"],
                     f"{result['peak_rss_mib']:.0f}", f"{result['rss_before_mib']:.0f}"])
        work.unlink()
    results["context"] = benchutil.context()
    benchutil.write_result(OUT / "bench_update.json", results)
    print(benchutil.table(["run", "updates", "seconds", "bins re-clustered", "peak RSS MiB",
                           "RSS before MiB"], rows))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--child", action="store_true")
    p.add_argument("--db")
    p.add_argument("--batch")
    p.add_argument("--result")
    a = p.parse_args()
    child(a) if a.child else main()
