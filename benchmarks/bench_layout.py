"""Search speed on one database written in different file layouts.

The database is copied and its word datasets rewritten with h5py in each layout, so the
contents are identical and only chunking and filters differ:
  old        every word dataset in chunks of 1000 stored arrays, uncompressed (the layout
             of files written before chunks followed the data)
  checksum   members uncompressed with a checksum per 1000-array chunk, the other word
             datasets as written now (the layout of the previous release)
  plain      members uncompressed with a checksum per 32-array chunk, the other word
             datasets as written now (the layout of files written before members were
             compressed again)
  current    the file DB.h5 as qelvarn writes it now (give one it wrote)

--baseline DIR searches the "plain" layout with the build installed in DIR (pip install
--target DIR) instead of the installed one: the build before members were compressed on its
own layout, against this build on "current", on the same molecules.

Each layout is searched in a fresh process pinned to one core (CPU milliseconds per query), modes "memory", "disk" and
"disk-nocache" (disk with no cache of decoded member chunks, QELVARN_DISK_CACHE_MB=0: every
query decodes what it reads), single queries at threshold 0.7 and top-10 (threshold 0,
limit 10); the layouts take turns, repeated --rounds times. Reported: median milliseconds
per query over all rounds and queries, the spread of the round medians, the engine's
opening time, and the file size (the relaid files keep the space of the datasets they
replaced, so only the current file's size means anything). The hits of every layout must
be identical.

  python benchmarks/bench_layout.py DB.h5 [--queries 200] [--rounds 3] [--name layout]
      [--layouts old checksum plain current] [--modes memory disk disk-nocache] [--baseline DIR]

Caches and results go to out/<name>_old.h5, <name>_checksum.h5, <name>_current.h5,
<name>_queries.json and <name>.json (--name keeps the caches of two databases apart).
"""
import argparse
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import time

OUT = pathlib.Path(__file__).resolve().parent / "out"
WORD_SETS = ("cfpData", "clusterFP", "fpArrayInCluster")

CHILD = r"""
import json, sys, time
import qelvarnLib
path, mode, queries = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
t0 = time.perf_counter()
engine = qelvarnLib.FPSearchEngineBase(path, mode)
opened = time.perf_counter() - t0
out = {"open_s": opened}
for name, threshold, limit in (("t0.7", 0.7, -1), ("top10", 0.0, 10)):
    times, hits = [], []
    for q in queries:
        t = time.process_time()
        r = engine._search(q, threshold, limit)
        times.append((time.process_time() - t) * 1000)
        hits.append(r)
    out[name] = {"ms": times, "hits": hits}
engine.close()
json.dump(out, sys.stdout)
"""


def relayout(src, dst, old=False, per_chunk=1000):
    import h5py
    shutil.copy(src, dst)
    with h5py.File(dst, "r+") as f:
        cfp = int(f.attrs["CFPSize"])
        targets = []
        f.visititems(lambda name, obj: targets.append(name)
                     if isinstance(obj, h5py.Dataset) and name.split("/")[-1] in WORD_SETS
                     else None)
        for name in targets:
            leaf = name.split("/")[-1]
            if not old and leaf != "fpArrayInCluster":
                continue
            data = f[name][()]
            del f[name]
            if old:
                kw = dict(chunks=(cfp * 1000,))
            else:
                kw = dict(chunks=(cfp * min(per_chunk, max(1, len(data) // cfp)),),
                          fletcher32=True)
            f.create_dataset(name, data=data, maxshape=(None,), **kw)


def queries_from(db, n):
    import h5py
    import numpy as np
    with h5py.File(db, "r") as f:
        id_words, fp_words = int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"])
        cfp = int(f.attrs["CFPSize"])
        bins = sorted(f["popCountBins"].keys())
        rng = random.Random(7)
        out = []
        for _ in range(n):
            data = f[f"popCountBins/{rng.choice(bins)}/cfpData"]
            k = rng.randrange(len(data) // cfp)
            words = np.asarray(data[k * cfp + id_words:k * cfp + id_words + fp_words], dtype=">u8")
            out.append("".join(np.unpackbits(words.view(np.uint8)).astype(str)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("db")
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--name", default="layout")
    ap.add_argument("--modes", nargs="+", default=["memory", "disk", "disk-nocache"])
    ap.add_argument("--layouts", nargs="+", default=["old", "checksum", "plain", "current"])
    ap.add_argument("--baseline", help="directory of the build that searches the plain layout")
    args = ap.parse_args()
    OUT.mkdir(exist_ok=True)
    layouts = {kind: OUT / f"{args.name}_{kind}.h5" for kind in args.layouts}
    for kind, path in layouts.items():
        if kind == "current":
            shutil.copy(args.db, path)
        else:
            relayout(args.db, path, old=kind == "old", per_chunk=32 if kind == "plain" else 1000)
    qfile = OUT / f"{args.name}_queries.json"
    qfile.write_text(json.dumps(queries_from(args.db, args.queries)))
    results = {}
    for r in range(args.rounds):
        for mode in args.modes:
            for name, path in layouts.items():
                env = dict(os.environ)
                if name == "plain" and args.baseline:
                    env["PYTHONPATH"] = args.baseline
                if mode == "disk-nocache":
                    env["QELVARN_DISK_CACHE_MB"] = "0"
                proc = subprocess.run(["taskset", "-c", "1", sys.executable, "-c", CHILD,
                                       str(path), mode.replace("-nocache", ""), str(qfile)],
                                      capture_output=True, text=True, check=True, env=env)
                results.setdefault((name, mode), []).append(json.loads(proc.stdout))
    reference = {}
    print(f"{'layout':10} {'mode':12} {'file MB':>8} {'open s':>7} {'t0.7 ms':>8} "
          f"{'(spread)':>15} {'top10 ms':>9} {'(spread)':>15}")
    summary = []
    for (name, mode), runs in results.items():
        row = {"layout": name, "mode": mode,
               "file_mb": os.path.getsize(layouts[name]) / 1e6,
               "open_s": statistics.median(run["open_s"] for run in runs)}
        line = f"{name:10} {mode:12} {row['file_mb']:8.1f} {row['open_s']:7.2f}"
        for kind in ("t0.7", "top10"):
            for run in runs:
                ref = reference.setdefault((mode, kind), run[kind]["hits"])
                assert run[kind]["hits"] == ref, f"{name} {mode} {kind}: hits differ"
            all_ms = [ms for run in runs for ms in run[kind]["ms"]]
            per_round = [statistics.median(run[kind]["ms"]) for run in runs]
            row[kind] = {"median_ms": statistics.median(all_ms), "round_medians": per_round}
            line += (f" {statistics.median(all_ms):8.3f} "
                     f"{'(' + f'{min(per_round):.3f}-{max(per_round):.3f}' + ')':>15}")
        summary.append(row)
        print(line)
    print(f"load average at the end: {os.getloadavg()}")
    (OUT / f"{args.name}.json").write_text(json.dumps(summary, indent=2))


if __name__ == "__main__":
    main()
