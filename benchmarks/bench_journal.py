"""What a transaction costs: the write operations on a clustered million-molecule database.

    taskset -c 1 python3 benchmarks/bench_journal.py [--repeat N] [--label NAME]

Operations, each on a fresh copy of benchmarks/out/journal_base.h5 (one million
molecules, clustered, index saved; made once), in a process of its own:
  - append: 100,000 new molecules (append_fingerprints), then perform_clustering_write;
  - appendonly: the same append_fingerprints without the clustering;
  - update100 / update10000: update_fingerprints of 100 / 10,000 stored molecules
    (half move to another popcount, half keep it);
  - recluster: redo_clustering_write at threshold 0.25 (every bin).
Reports seconds per run, and the process's CPU seconds (steadier on a shared machine; the
journal's syncs wait without CPU), the copy not timed, to
benchmarks/out/bench_journal_<label>.json.

To compare builds, install another build elsewhere (pip install --target DIR) and run with
PYTHONPATH=DIR and its own --label: each label gets its own base, made by that build, since
builds differ in what they write (chunks, checksums).
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np

import benchutil
import dataset

OUT = benchutil.OUT
BASE = OUT / "journal_base.h5"
WORK = OUT / "journal_work.h5"


def _paths(label):
    global BASE, WORK
    BASE = OUT / f"journal_base_{label}.h5"
    WORK = OUT / f"journal_work_{label}.h5"


def bitstrings(packed):
    return dataset.bit_strings(packed)


def make_base(label="current"):
    _paths(label)
    import qelvarnLib
    ids, smiles, packed = dataset.million()
    tmp = str(BASE) + ".tmp"
    st = qelvarnLib.FingerprintStore(tmp, 15, "w", 1024, "", "", 0.15, "memory", False)
    for batch in dataset.batches(ids, smiles, packed, size=100_000):
        st.append_fingerprints(batch)
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()
    os.replace(tmp, BASE)


def batch_for(op):
    ids, smiles, packed = dataset.million()
    rng = np.random.default_rng(7)
    if op in ("append", "appendonly"):
        pick = rng.choice(len(ids), 100_000, replace=False)
        return [(f"A{k}", b, smiles[i]) for k, (i, b) in
                enumerate(zip(pick, bitstrings(packed[pick])))]
    n = 100 if op == "update100" else 10_000
    pick = rng.choice(len(ids), n, replace=False)
    donors = rng.choice(len(ids), n, replace=False)
    out = []
    for k, (i, d) in enumerate(zip(pick, donors)):
        src = packed[d] if k % 2 == 0 else packed[i]
        out.append((ids[i], bitstrings(src[None, :])[0], "updated"))
    return out


def child(op, result, label):
    _paths(label)
    import qelvarnLib
    batch = None if op == "recluster" else batch_for(op)
    t = time.perf_counter()
    c = time.process_time()
    st = qelvarnLib.FingerprintStore(str(WORK), mode="a")
    if op in ("append", "appendonly"):
        st.append_fingerprints(batch)
        if op == "append":
            st.perform_clustering_write()
    elif op == "recluster":
        st.redo_clustering_write(0.25)
    else:
        st.update_fingerprints(batch)
    st.close()
    pathlib.Path(result).write_text(json.dumps({"seconds": time.perf_counter() - t,
                                                "cpu": time.process_time() - c}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--label", default="current")
    ap.add_argument("--ops", default="append,appendonly,update100,update10000,recluster")
    ap.add_argument("--child", nargs=2)
    a = ap.parse_args()
    if a.child:
        return child(*a.child, a.label)
    _paths(a.label)
    OUT.mkdir(exist_ok=True)
    if not BASE.exists():
        subprocess.run([sys.executable, "-c",
                        f"import bench_journal; bench_journal.make_base({a.label!r})"],
                       check=True, cwd=pathlib.Path(__file__).parent, stdout=subprocess.DEVNULL)
    res = {}
    for op in a.ops.split(","):
        runs, cpus = [], []
        for _ in range(a.repeat):
            shutil.copy(BASE, WORK)
            r = OUT / "bench_journal_child.json"
            subprocess.run([sys.executable, __file__, "--child", op, str(r), "--label", a.label],
                           check=True, stdout=subprocess.DEVNULL)
            got = json.loads(r.read_text())
            runs.append(got["seconds"])
            cpus.append(got["cpu"])
        res[op] = runs
        res[op + "_cpu"] = cpus
        print(f"{op:12s} " + " ".join(f"{s:7.2f}" for s in runs) + "   cpu " +
              " ".join(f"{s:6.2f}" for s in cpus), flush=True)
    for p in (WORK, str(WORK) + ".journal"):
        if os.path.exists(p):
            os.remove(p)
    (OUT / f"bench_journal_{a.label}.json").write_text(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
