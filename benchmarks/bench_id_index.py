"""Memory and speed of the identifier index of a memory-mode engine.

    taskset -c 1 .venv/bin/python benchmarks/bench_id_index.py [--db FILE] [--repeats 5]

Each repeat runs in a fresh child process: resident memory (VmRSS) after loading the
engine, after fetching the SMILES of 20 stored identifiers (a file without a saved index
builds the identifier index there; with one, that batch is one pass over the saved index
and the lookup of one identifier after it builds the index), and the time of fetching
1,000 stored and 1,000 absent identifiers, at once and one by one.
Every fetched SMILES is checked against the file read with h5py.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import benchutil  # noqa: E402


def child(db, idfile):
    import qelvarnLib

    data = json.loads(pathlib.Path(idfile).read_text())
    ids, smiles, absent = data["ids"], data["smiles"], data["absent"]
    res = {"rss_start": benchutil.current_rss_mib()}
    eng = qelvarnLib.FPSearchEngineBase(db, "memory")
    store = eng.fp_store
    res["rss_loaded"] = benchutil.current_rss_mib()
    res["hwm_loaded"] = benchutil.peak_rss_mib()
    got = store.get_smiles_for_ids(ids[:20])
    assert list(got) == smiles[:20], "wrong SMILES for the first hits"
    res["rss_after_hits"] = benchutil.current_rss_mib()
    t = time.perf_counter()
    got = store.get_smiles_for_ids(ids)
    res["first_batch_1000_ms"] = 1e3 * (time.perf_counter() - t)
    assert list(got) == smiles, "wrong SMILES in the batch"
    # A lookup of one identifier builds the index when no batch has.
    t = time.perf_counter()
    assert store.get_smiles_for_id(ids[0]) == smiles[0]
    res["build_ms"] = 1e3 * (time.perf_counter() - t)
    res["rss_after_index"] = benchutil.current_rss_mib()
    t = time.perf_counter()
    got = store.get_smiles_for_ids(ids)
    res["batch_1000_ms"] = 1e3 * (time.perf_counter() - t)
    assert list(got) == smiles, "wrong SMILES in the batch"
    t = time.perf_counter()
    got = store.get_smiles_for_ids(absent)
    res["batch_absent_1000_ms"] = 1e3 * (time.perf_counter() - t)
    assert all(s is None or s == "" for s in got), "an absent identifier was found"
    t = time.perf_counter()
    one = [store.get_smiles_for_id(i) for i in ids]
    res["single_1000_ms"] = 1e3 * (time.perf_counter() - t)
    assert one == smiles, "wrong SMILES one by one"
    res["rss_end"] = benchutil.current_rss_mib()
    res["hwm"] = benchutil.peak_rss_mib()
    print(json.dumps(res))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", default=str(HERE / "out" / "search_real.h5"))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.db, args.child)
        return
    import h5py
    import numpy as np

    with h5py.File(args.db, "r") as f:
        table = f["MoleculeDataTable"][...]
    rng = np.random.default_rng(7)
    pick = rng.choice(len(table), 1000, replace=False)
    ids = [table["ID"][i].decode() for i in pick]
    smiles = [table["SMILES"][i].decode() for i in pick]
    absent = [f"absent-{i}" for i in range(1000)]
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as fh:
        json.dump({"ids": ids, "smiles": smiles, "absent": absent}, fh)
    runs = []
    for _ in range(args.repeats):
        out = subprocess.run([sys.executable, __file__, "--db", args.db, "--child", fh.name],
                             check=True, capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    os.unlink(fh.name)
    print(f"{args.db}: {len(table)} molecules, {args.repeats} runs, load {os.getloadavg()}")
    for key in runs[0]:
        vals = [r[key] for r in runs]
        print(f"{key:22s} median {statistics.median(vals):9.2f}  min {min(vals):9.2f}  "
              f"max {max(vals):9.2f}")


if __name__ == "__main__":
    main()
