"""What deleting costs on the clustered million-molecule database of bench_journal.

    taskset -c 1 python3 benchmarks/bench_delete.py [--repeat N] [--sizes 1,100,10000]

Each run deletes N identifiers picked at random (fixed seed) from a fresh copy of
benchmarks/out/journal_base.h5 (made by bench_journal.py when missing), in a process of its
own. The copy is prepared first by deleting one other molecule, so that its saved identifier
index is in row order as this version writes it (an older file's first delete writes it
again; that first delete is timed too, as "first"). Each run then and times the open, delete_fingerprints (blanking, table rows, the saved index,
re-clustering the touched bins, commit) and close. Also reported: how many bins were
touched, the file's size after, and what an update of the same number of molecules costs
there (bench_journal's figures), for comparison.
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
PREPARED = OUT / "delete_base.h5"
WORK = OUT / "delete_work.h5"


def child(n, result):
    import qelvarnLib
    ids, _, packed = dataset.million()
    if n == 0:   # the preparing delete: the last molecule
        pick = np.array([len(ids) - 1])
    else:
        pick = np.random.default_rng(11).choice(len(ids) - 1, n, replace=False)
    n = len(pick)
    wanted = [ids[i] for i in pick]
    bins = len({int(np.unpackbits(packed[i]).sum()) for i in pick})
    t = time.perf_counter()
    st = qelvarnLib.FingerprintStore(str(WORK), mode="a")
    missing = st.delete_fingerprints(wanted)
    left = st.num_mols
    st.close()
    seconds = time.perf_counter() - t
    assert not missing
    pathlib.Path(result).write_text(json.dumps({"seconds": seconds, "bins": bins,
                                                "bytes": os.path.getsize(WORK)}))


def fresh_copy(src):
    # Flushed before the run: the commit's fsync must not pay for writing the copy.
    shutil.copy(src, WORK)
    fd = os.open(WORK, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--sizes", default="1,100,10000")
    ap.add_argument("--child", nargs=2)
    a = ap.parse_args()
    if a.child:
        return child(int(a.child[0]), a.child[1])
    if not BASE.exists():
        subprocess.run([sys.executable, "-c", "import bench_journal; bench_journal.make_base()"],
                       check=True, cwd=pathlib.Path(__file__).parent)
    res = {"base_bytes": os.path.getsize(BASE), "runs": {}}
    fresh_copy(BASE)
    r = OUT / "bench_delete_child.json"
    subprocess.run([sys.executable, __file__, "--child", "0", str(r)], check=True,
                   stdout=subprocess.DEVNULL)
    res["first"] = json.loads(r.read_text())
    print(f"first delete of an older file: {res['first']['seconds']:.2f} s", flush=True)
    os.replace(WORK, PREPARED)
    for n in a.sizes.split(","):
        runs = []
        for _ in range(a.repeat):
            fresh_copy(PREPARED)
            r = OUT / "bench_delete_child.json"
            subprocess.run([sys.executable, __file__, "--child", n, str(r)], check=True,
                           stdout=subprocess.DEVNULL)
            runs.append(json.loads(r.read_text()))
        res["runs"][n] = runs
        print(f"delete {n:>6}: " + " ".join(f"{x['seconds']:7.2f} s" for x in runs) +
              f"  ({runs[0]['bins']} bins touched, file {runs[0]['bytes'] / 2**20:.1f} MiB)",
              flush=True)
    for p in (WORK, PREPARED, str(WORK) + ".journal", str(WORK) + ".lock",
              str(PREPARED) + ".lock"):
        if os.path.exists(p):
            os.remove(p)
    (OUT / "bench_delete.json").write_text(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
