"""Cluster the million: time and peak memory of every mode, and what the clusters look like.

    python3 benchmarks/bench_cluster.py            # all 8 runs (needs bench_append.py first)
    python3 benchmarks/bench_cluster.py --only disk-par-0.3 --only memory-seq-0.15   # rerun some

Runs: cluster mode memory/disk x cluster_parallel off/on x threshold 0.15/0.3. Each run copies
benchmarks/out/million_unclustered.h5 (written by bench_append.py at threshold 0.15), opens
the copy in mode "a" in a fresh process and clusters every bin: perform_clustering_write() at
0.15, redo_clustering_write(0.3) at 0.3, since a reopened store keeps the file's threshold and
redo sets the new one before running the same driver. Runs without the parallel search are
pinned to one core (taskset -c 1); parallel runs may use both cores.

Each configuration runs --repeat times (default 5), the repeats going round all of them.
Reported per configuration: wall time of the clustering call (median and range over the
repeats), its CPU time, peak resident memory of the process (Python, the open store and the
clustering), and per-bin timings (fastest repeat) taken from the arrival times of the native
per-bin report lines, which go to benchmarks/out/bench_cluster_<run>_r<repeat>.log.
Then the cluster statistics read back with h5py, and a check that memory and disk mode (and the
parallel search) wrote the same clusters: per bin, SHA-256 digests of clusterIDs,
fpArrayInCluster, and clusterFP without word 1 (an identifier word whose content is undefined).
Results go to benchmarks/out/bench_cluster.json; reruns with --only update that file.
"""
import argparse
import hashlib
import json
import re
import shutil
import struct
import time

import benchutil

SOURCE = benchutil.OUT / "million_unclustered.h5"
RESULTS = benchutil.OUT / "bench_cluster.json"
THRESHOLDS = (0.15, 0.3)
MODES = ("memory", "disk")
SHOWN_BINS = (20, 45, 80)
REPORT = re.compile(r"PopCount: (\d+); No\. of FPs: (\d+); No\. of clusters: (\d+)")


def run_name(mode, parallel, threshold):
    return f"{mode}-{'par' if parallel else 'seq'}-{threshold:g}"


def as_float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def child(args):
    """The measured process: open the copy and cluster it."""
    import qelvarnLib

    res = {"peak_after_import_mib": benchutil.peak_rss_mib()}
    t = time.perf_counter()
    st = qelvarnLib.FingerprintStore(args.path, mode="a", cluster_mode=args.mode,
                                     cluster_parallel=args.parallel)
    res["open_seconds"] = time.perf_counter() - t
    res["peak_after_open_mib"] = benchutil.peak_rss_mib()

    c = benchutil.cpu_seconds()
    t = time.perf_counter()
    if as_float32(args.threshold) == st.inner_clustering_threshold:
        res["call"] = "perform_clustering_write()"
        st.perform_clustering_write()
    else:
        res["call"] = f"redo_clustering_write({args.threshold:g})"
        st.redo_clustering_write(args.threshold)
    res["cluster_seconds"] = time.perf_counter() - t
    res["cluster_cpu_seconds"] = benchutil.cpu_seconds() - c

    t = time.perf_counter()
    st.close()
    res["close_seconds"] = time.perf_counter() - t
    res["peak_rss_mib"] = benchutil.peak_rss_mib()
    res["ru_maxrss_mib"] = benchutil.ru_maxrss_mib()
    benchutil.write_result(args.result, res)


def per_bin_times(lines):
    """(popcount, FPs, clusters, seconds) per bin from the stamped report lines.

    A bin's time runs from the previous line (the start message for the first bin) to its own
    report line, so it covers reading, assigning and writing that bin.
    """
    bins, last = [], None
    for t, text in lines:
        m = REPORT.match(text)
        if m and last is not None:
            bins.append([int(m[1]), int(m[2]), int(m[3]), t - last])
        if m or text.startswith("Performing inner clustering"):
            last = t
    return bins


def inspect(args):
    """Digests, cluster sizes and sanity figures of a clustered file, read with h5py.

    Runs in a process of its own: reading the file grows the reader, and a measured child's
    ru_maxrss starts from the peak of the process that launched it.
    """
    import h5py
    import numpy as np

    path, threshold = args.path, args.threshold
    digests, sizes, per_bin, problems = {}, [], {}, []
    with h5py.File(path, "r") as f:
        cfp_size = int(f.attrs["CFPSize"])
        pc_word = int(f.attrs["CFPPopCountIndex"])
        keep = [0] + list(range(2, cfp_size))  # word 1 is an identifier word left undefined
        for name, g in f["popCountBins"].items():
            p = int(name.rsplit("_", 1)[1])
            empty = np.zeros(0, np.uint64)
            slots = (g["cfpData"][:] if "cfpData" in g else empty).reshape(-1, cfp_size)
            filled = int(np.count_nonzero(slots[:, pc_word]))
            marker = g.attrs.get("innerClusteringThreshold")
            if marker is None or float(marker) != as_float32(threshold):
                problems.append(f"bin {p}: threshold marker {marker}")
            if "clusters" not in g:
                per_bin[p] = [len(slots), 0]
                continue
            c = g["clusters"]
            ids = c["clusterIDs"][:]
            members = c["fpArrayInCluster"][:]
            rows = (c["clusterFP"][:] if "clusterFP" in c else empty).reshape(-1, cfp_size)
            ends = rows[:, 0].astype(np.int64)
            n = np.diff(np.concatenate([[0], ends])) // cfp_size
            if len(members) != filled * cfp_size or (len(ends) and ends[-1] != len(members)):
                problems.append(f"bin {p}: {len(members) // cfp_size} members"
                                f" for {filled} filled slots")
            digests[str(p)] = [hashlib.sha256(a.tobytes()).hexdigest()[:16]
                               for a in (ids, members, np.ascontiguousarray(rows[:, keep]))]
            sizes.append(n)
            per_bin[p] = [len(slots), len(ids)]
    sizes = np.concatenate(sizes) if sizes else np.zeros(0, np.int64)
    ks = [k for _, k in per_bin.values()]
    stats = {
        "words_per_fp": cfp_size,
        "bins": len(per_bin),
        "clusters": int(len(sizes)),
        "members": int(sizes.sum()),
        "members_per_cluster_mean": float(sizes.mean()),
        "members_per_cluster_median": float(np.median(sizes)),
        "members_per_cluster_max": int(sizes.max()),
        "singleton_share": float(np.mean(sizes == 1)),
        "clusters_per_bin_median": float(np.median(ks)),
        "clusters_per_bin_max": int(max(ks)),
        "per_bin": {str(p): v for p, v in sorted(per_bin.items())},
    }
    benchutil.write_result(args.result, {"digests": digests, "stats": stats, "problems": problems})


def compare(a, b):
    """Bins whose clusterIDs / fpArrayInCluster / clusterFP digests differ between two runs."""
    names = ("clusterIDs", "fpArrayInCluster", "clusterFP")
    diffs = []
    for p in sorted(set(a) | set(b), key=int):
        if p not in a or p not in b:
            diffs.append(f"bin {p} present in one run only")
            continue
        diffs += [f"bin {p} {names[i]}" for i in range(3) if a[p][i] != b[p][i]]
    return diffs


def measure_once(mode, parallel, threshold, repeat, keep):
    name = run_name(mode, parallel, threshold)
    path = benchutil.OUT / f"cluster_{name}.h5"
    shutil.copyfile(SOURCE, path)
    args = ["--child", "--path", str(path), "--mode", mode, "--threshold", str(threshold)]
    if parallel:
        args.append("--parallel")
    pin = "taskset -c 1" if not parallel else "both cores"
    print(f"  {name}, repeat {repeat} ({pin}) ...", flush=True)
    res, lines = benchutil.run_child(__file__, args, pinned=not parallel,
                                     log_path=benchutil.OUT / f"bench_cluster_{name}_r{repeat}.log",
                                     show=lambda s: not REPORT.match(s))
    res["bins"] = per_bin_times(lines)
    found, _ = benchutil.run_child(__file__, ["--inspect", "--path", str(path),
                                              "--threshold", str(threshold)],
                                   pinned=False, log_path=None)
    res.update(digests=found["digests"], stats=found["stats"], problems=found["problems"])
    for p in res["problems"]:
        print(f"      ! {p}")
    if not keep:
        path.unlink()
    return res


def summarise(mode, parallel, threshold, repeats):
    """One entry per configuration: the repeat with the median wall time stands for it."""
    by_time = sorted(repeats, key=lambda r: r["cluster_seconds"])
    run = dict(by_time[(len(by_time) - 1) // 2])
    run.update(mode=mode, parallel=parallel, threshold=threshold)
    run["repeats"] = [{k: r[k] for k in ("cluster_seconds", "cluster_cpu_seconds", "peak_rss_mib",
                                         "ru_maxrss_mib", "launcher_ru_maxrss_mib",
                                         "loadavg_1min_before", "loadavg_1min_after")}
                      for r in repeats]
    run["cluster_seconds_min"] = by_time[0]["cluster_seconds"]
    run["cluster_seconds_max"] = by_time[-1]["cluster_seconds"]
    run["peak_rss_mib_max"] = max(r["peak_rss_mib"] for r in repeats)
    # Per bin, the fastest repeat: a bin takes a tenth of a second or so, and a disturbance
    # only ever adds time to it.
    run["bins"] = [[p, n, k, min(r["bins"][i][3] for r in repeats)]
                   for i, (p, n, k, _) in enumerate(repeats[0]["bins"])]
    # The clusters must not depend on the repeat (the parallel search included).
    run["repeats_identical"] = all(not compare(repeats[0]["digests"], r["digests"])
                                   for r in repeats[1:])
    run["problems"] = sorted({p for r in repeats for p in r["problems"]})
    return run


def where_time_goes(runs):
    """Per-bin timings of the sequential runs: which bins cost, and how cost scales."""
    import numpy as np

    print("\nWhere the time goes (sequential runs; a bin's time covers reading, assigning and"
          " writing it;\nper bin, the fastest of the repeats):")
    rows = []
    for name, r in runs.items():
        if r["parallel"] or not r.get("bins"):
            continue
        b = np.array(r["bins"], dtype=float)  # popcount, FPs, clusters, seconds
        total = b[:, 3].sum()
        order = np.argsort(-b[:, 3])
        top = b[order[:10], 3].sum() / total
        big = b[b[:, 1] >= 20_000, 3].sum() / total
        # Leader clustering tests each FP against the clusters found so far, so n * k bounds a
        # bin's similarity tests, while reading and writing grow with n; a least-squares fit on
        # both terms says how much of the time they explain.
        design = np.column_stack([b[:, 1] * b[:, 2], b[:, 1]])
        coef = np.linalg.lstsq(design, b[:, 3], rcond=None)[0]
        resid = b[:, 3] - design @ coef
        r2 = 1 - (resid ** 2).sum() / ((b[:, 3] - b[:, 3].mean()) ** 2).sum()
        share_nk = (design[:, 0] * coef[0]).sum() / total
        slow = ", ".join(f"{int(p)} ({int(n):,} FPs, {int(k):,} cl., {s:.2f} s)"
                         for p, n, k, s in b[order[:3]])
        rows.append([name, f"{total:.1f}", f"{top:.0%}", f"{big:.0%}", f"{coef[0] * 1e9:.2f}",
                     f"{coef[1] * 1e6:.2f}", f"{r2:.3f}", f"{share_nk:.0%}", slow])
    print(benchutil.table(["run", "sum of bins s", "top 10 bins", "bins >= 20k FPs",
                           "ns per n*k", "µs per FP", "R^2", "n*k share", "three slowest bins"],
                          rows))
    print("Fit per bin: seconds = a * FPs * clusters + b * FPs (columns 'ns per n*k' = a,"
          " 'µs per FP' = b; 'n*k share' = part of the time the first term accounts for).")
    # The parallel search only engages once a bin has more than 1000 clusters, so compare the
    # bins that end above that with their sequential times.
    for t in THRESHOLDS:
        for mode in MODES:
            seq, par = runs.get(run_name(mode, False, t)), runs.get(run_name(mode, True, t))
            if not (seq and par and seq.get("bins") and par.get("bins")):
                continue
            pt = {b[0]: b[3] for b in par["bins"]}
            big = [b for b in seq["bins"] if b[2] > 1000 and b[0] in pt]
            if not big:
                continue
            n = sum(b[1] for b in big)
            s_sec, p_sec = sum(b[3] for b in big), sum(pt[b[0]] for b in big)
            print(f"threshold {t:g}, {mode}: the {len(big)} bins ending with > 1000 clusters"
                  f" ({n:,} FPs) took {s_sec:.2f} s sequential, {p_sec:.2f} s with the parallel"
                  f" search ({(p_sec - s_sec) / n * 1e6:+.2f} µs per FP)")
    for t in THRESHOLDS:
        m, d = runs.get(run_name("memory", False, t)), runs.get(run_name("disk", False, t))
        if m and d:
            extra = d["cluster_seconds_min"] - m["cluster_seconds_min"]
            n = sum(x[1] for x in m["bins"])
            print(f"threshold {t:g}: disk minus memory (fastest repeats) = {extra:+.2f} s,"
                  f" {extra / n * 1e6:+.2f} µs per FP (disk mode reads the members back from"
                  f" cfpData when it writes a bin)")


def report(runs):
    print("\nClustering runs (wall and CPU time of the clustering call; peak RSS of the process):")
    rows = []
    for t in THRESHOLDS:
        for mode in MODES:
            for par in (False, True):
                name = run_name(mode, par, t)
                r = runs.get(name)
                if r is None:
                    continue
                rows.append([f"{t:g}", mode, "on" if par else "off",
                             "both" if par else benchutil.PINNED_CORE,
                             f"{r['cluster_seconds']:.2f}",
                             f"{r['cluster_seconds_min']:.2f}-{r['cluster_seconds_max']:.2f}",
                             f"{r['cluster_cpu_seconds']:.2f}", f"{r['peak_rss_mib_max']:,.0f}",
                             f"{r['ru_maxrss_mib']:,.0f}", f"{r['peak_after_open_mib']:,.0f}",
                             f"{max(x['loadavg_1min_after'] for x in r['repeats']):.1f}"])
    n = len(next(iter(runs.values()))["repeats"]) if runs else 0
    print(benchutil.table(["threshold", "mode", "parallel", "cores", "wall s", "range s",
                           "CPU s", "peak RSS MiB", "ru_maxrss MiB", "before clustering MiB",
                           "max load"], rows))
    largest = max((b[1] for r in runs.values() for b in r.get("bins", [])), default=0)
    words = next(iter(runs.values()))["stats"]["words_per_fp"] if runs else 0
    print(f"The largest bin has {largest:,} FPs; memory mode holds its member arrays,"
          f" {largest * words * 8 / 2**20:.1f} MiB, while it is clustered.")
    print(f"wall s / CPU s: median of {n} repeats and its repeat's CPU time; range: fastest to"
          f" slowest repeat.\nPeak RSS (VmHWM, largest over the repeats) covers Python, the opened"
          f" store and the clustering; 'before clustering' is the peak once the store is open.\n"
          f"max load: highest one-minute load average seen after a repeat (about 1 is this"
          f" benchmark alone).")

    print("\nClusters (read back with h5py from the memory, parallel off runs):")
    rows, stats = [], {}
    for t in THRESHOLDS:
        r = runs.get(run_name("memory", False, t)) or next(
            (x for x in runs.values() if x["threshold"] == t), None)
        if r is None:
            continue
        s = stats[t] = r["stats"]
        rows.append([f"{t:g}", s["bins"], f"{s['clusters']:,}", f"{s['members']:,}",
                     f"{s['members_per_cluster_mean']:.2f}",
                     f"{s['members_per_cluster_median']:g}",
                     f"{s['members_per_cluster_max']:,}", f"{s['singleton_share']:.0%}",
                     f"{s['clusters_per_bin_median']:,.0f}", f"{s['clusters_per_bin_max']:,}"])
    print(benchutil.table(["threshold", "bins", "clusters", "members", "members/cluster mean",
                           "median", "max", "singletons", "clusters/bin median", "max"], rows))
    if stats:
        first = next(iter(stats.values()))["per_bin"]
        largest = max(first, key=lambda p: first[p][0])
        rows = []
        for p in dict.fromkeys([str(x) for x in SHOWN_BINS] + [largest]):
            if p not in first:
                continue
            row = [p + (" (largest)" if p == largest else ""), f"{first[p][0]:,}"]
            for t, s in stats.items():
                n, k = s["per_bin"][p]
                row += [f"{k:,}", f"{n / k:.2f}" if k else "-"]
            rows.append(row)
        heads = ["popcount", "FPs"]
        for t in stats:
            heads += [f"clusters at {t:g}", "members/cluster"]
        print(benchutil.table(heads, rows))

    print("\nSame clusters? (per bin: clusterIDs, fpArrayInCluster, clusterFP words 0 and 2..18)")
    checks = {}
    for t in THRESHOLDS:
        ref_name = run_name("memory", False, t)
        ref = runs.get(ref_name)
        for mode, par in (("disk", False), ("memory", True), ("disk", True)):
            other_name = run_name(mode, par, t)
            other = runs.get(other_name)
            if ref is None or other is None:
                continue
            diffs = compare(ref["digests"], other["digests"])
            key = f"{ref_name} vs {other_name}"
            checks[key] = {"identical": not diffs, "bins": len(ref["digests"]),
                           "differences": diffs}
            verdict = (f"identical in all {len(ref['digests'])} bins" if not diffs
                       else f"DIFFER in {len(diffs)} datasets, e.g. {', '.join(diffs[:5])}")
            print(f"  {key}: {verdict}")
    unstable = [n for n, r in runs.items() if not r["repeats_identical"]]
    print("  repeats of each run: " + ("same clusters every time" if not unstable
                                       else f"DIFFERENT clusters between repeats of {unstable}"))
    problems = {n: r["problems"] for n, r in runs.items() if r["problems"]}
    print("  layout sanity (markers, member counts): "
          + ("ok in every run" if not problems else f"PROBLEMS {problems}"))

    where_time_goes(runs)
    return checks


def main(args):
    if not SOURCE.exists():
        raise SystemExit(f"{SOURCE} is missing: run python3 benchmarks/bench_append.py first")
    wanted = [(m, p, t) for t in THRESHOLDS for m in MODES for p in (False, True)]
    if args.only:
        wanted = [w for w in wanted if run_name(*w) in args.only]
        unknown = set(args.only) - {run_name(*w) for w in wanted}
        if unknown:
            raise SystemExit(f"unknown runs {sorted(unknown)}; names look like memory-seq-0.15")
    saved = json.loads(RESULTS.read_text()) if args.only and RESULTS.exists() else {}
    runs = saved.get("runs", {})

    print(f"clustering copies of {SOURCE.name} ({SOURCE.stat().st_size / 1e6:,.0f} MB);"
          f" timings may carry noise from other work on the machine")
    # Repeats go round all configurations, so that a passing disturbance (a compiler on the
    # other core) spreads over several configurations instead of spoiling one.
    done = {w: [] for w in wanted}
    for k in range(1, args.repeat + 1):
        for w in wanted:
            done[w].append(measure_once(*w, repeat=k, keep=args.keep and k == args.repeat))
    for w, reps in done.items():
        runs[run_name(*w)] = summarise(*w, reps)
    context = benchutil.context()
    checks = report(runs)
    benchutil.write_result(RESULTS, {"context": context, "source": str(SOURCE),
                                     "runs": runs, "identity_checks": checks})
    print(f"\nresults in {RESULTS}; per-bin report lines with arrival times in"
          f" {benchutil.OUT}/bench_cluster_<run>_r<repeat>.log")


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--only", action="append", metavar="RUN",
                   help="rerun only this run (e.g. disk-par-0.3); may be repeated")
    p.add_argument("--repeat", type=int, default=5,
                   help="runs per configuration; the median wall time is reported (default 5)")
    p.add_argument("--keep", action="store_true",
                   help="keep the clustered copies (benchmarks/out/cluster_<run>.h5)")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--inspect", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--path", help=argparse.SUPPRESS)
    p.add_argument("--mode", help=argparse.SUPPRESS)
    p.add_argument("--parallel", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--threshold", type=float, help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        child(a)
    elif a.inspect:
        inspect(a)
    else:
        main(a)
