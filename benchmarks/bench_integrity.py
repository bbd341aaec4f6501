"""What the checks on open, the checksums and the identifier checks cost.

    python3 benchmarks/bench_integrity.py --before /path/to/older/build

Compares two builds of the module: the installed one ("after") and an older
build directory holding qelvarnLib*.so ("before"), each on files it wrote
itself (the older one writes no checksums). Every figure is taken in a fresh
process pinned to one core, `--repeats` times (median, min and max):

- open: engine construction on the 245,149 real molecules, per mode;
- search: 100 real queries at 0.7, one `_search` each, per mode;
- append: 100,000 new molecules into the million, in mode "a", in a fresh
  process (the identifier check has to learn the stored identifiers first).

Results: out/bench_integrity.json.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import benchutil
import dataset

OUT = benchutil.OUT
MODES = ("memory", "memory-stepped", "disk")

CHILD = r"""
import json, os, sys, time
sys.path.insert(0, os.environ["BENCH_DIR"])
lib = os.environ.get("BENCH_LIB")
if lib:
    sys.path.insert(0, lib)
import qelvarnLib as q
import dataset
task, path = sys.argv[1], sys.argv[2]
out = {"module": q.__file__}
if task == "build":
    which, clustered = sys.argv[3], sys.argv[4] == "1"
    ids, smiles, packed = dataset.load_real() if which == "real" else dataset.million()
    st = q.FingerprintStore(path, mode="w")
    for batch in dataset.batches(ids, smiles, packed):
        st.append_fingerprints(batch)
    if clustered:
        st.perform_clustering_write()
    st.close()
elif task == "open":
    mode = sys.argv[3]
    t = time.perf_counter()
    e = q.FPSearchEngineBase(path, mode)
    out["seconds"] = time.perf_counter() - t
    e.close()
elif task == "search":
    mode = sys.argv[3]
    queries = json.load(open(sys.argv[4]))
    e = q.FPSearchEngineBase(path, mode)
    t = time.perf_counter()
    hits = sum(len(e._search(b, 0.7, -1)) for b in queries)
    out["seconds"] = time.perf_counter() - t
    out["hits"] = hits
    e.close()
elif task == "append":
    ids, smiles, packed = dataset.load_real()
    batch = next(dataset.batches(["N_" + i for i in ids[:100000]], smiles[:100000], packed[:100000]))
    t = time.perf_counter()
    st = q.FingerprintStore(path, mode="a")
    st.append_fingerprints(batch)
    st.close()
    out["seconds"] = time.perf_counter() - t
print(json.dumps(out))
"""


def run(lib, *args):
    env = dict(os.environ, BENCH_DIR=str(benchutil.ROOT))
    env.pop("BENCH_LIB", None)
    if lib:
        env["BENCH_LIB"] = lib
    p = subprocess.run(["taskset", "-c", benchutil.PINNED_CORE, sys.executable, "-c", CHILD,
                        *map(str, args)], capture_output=True, text=True, env=env)
    if p.returncode != 0:
        raise RuntimeError(p.stderr[-3000:])
    return json.loads(p.stdout.strip().splitlines()[-1])


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True, help="build directory of the older module")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--skip-append", action="store_true")
    args = ap.parse_args()
    OUT.mkdir(exist_ok=True)
    dataset.million()
    ids, _, packed = dataset.load_real()
    import random
    rng = random.Random(7)
    qfile = OUT / "bench_integrity_queries.json"
    picks = rng.sample(range(len(ids)), 100)
    json.dump(dataset.bit_strings(packed[picks]), open(qfile, "w"))

    builds = {"before": args.before, "after": None}
    results = {"load_average": os.getloadavg()}
    for name, lib in builds.items():
        real = OUT / f"integrity_real_{name}.h5"
        if not real.exists():
            run(lib, "build", real, "real", "1")
        for mode in MODES:
            results[f"{name} open {mode}"] = spread(
                [run(lib, "open", real, mode)["seconds"] for _ in range(args.repeats)])
            searches = [run(lib, "search", real, mode, qfile) for _ in range(args.repeats)]
            results[f"{name} search {mode}"] = spread([s["seconds"] for s in searches])
            results[f"{name} search {mode}"]["hits"] = searches[0]["hits"]
        if args.skip_append:
            continue
        million = OUT / f"integrity_million_{name}.h5"
        if not million.exists():
            run(lib, "build", million, "million", "0")
        times = []
        for _ in range(args.repeats):
            copy = OUT / "integrity_append_copy.h5"
            shutil.copyfile(million, copy)
            subprocess.run(["sync"])
            times.append(run(lib, "append", copy)["seconds"])
            copy.unlink()
        results[f"{name} append 100k into 1M"] = spread(times)
        print(json.dumps(results, indent=1), flush=True)
    if not args.skip_append:
        # Files written before keep no saved identifier index: the first append
        # of a session reads the identifiers from the table.
        times = []
        for _ in range(args.repeats):
            copy = OUT / "integrity_append_copy.h5"
            shutil.copyfile(OUT / "integrity_million_before.h5", copy)
            subprocess.run(["sync"])
            times.append(run(None, "append", copy)["seconds"])
            copy.unlink()
        results["after append 100k into 1M written before"] = spread(times)
    with open(OUT / "bench_integrity.json", "w") as fh:
        json.dump(results, fh, indent=1)
    for k, v in results.items():
        if isinstance(v, dict):
            print(f"{k:40s} median {v['median']:.3f} s  [{v['min']:.3f}, {v['max']:.3f}]"
                  + (f"  hits {v['hits']}" if "hits" in v else ""))


if __name__ == "__main__":
    main()
