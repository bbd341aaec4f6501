"""Searches of two builds of qelvarnLib measured in turns, for bench_disk_ab.py and
bench_memory_ab.py.

Each round runs one fresh process per build (and per extra run, such as another mode), in
turns (base, ours; then ours, base; ...), pinned with taskset, so that the load of a shared
machine falls on all alike. The base build is a directory put first on PYTHONPATH. A process
opens benchmarks/out/search_<size>.h5 (made by bench_search.py --prepare), runs every search of
its list for the held-out queries --repeats times, keeps each query's fastest CPU time and the
lists of the first pass, and writes them as JSON to its standard output. The parent checks
every list of every round against bench_search's numpy oracle.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import bench_search as bs
import benchutil


def add_arguments(p, rounds):
    """The options every A/B script takes; --mode is each script's own."""
    p.add_argument("--size", choices=("real", "moses"), default="moses")
    p.add_argument("--base", help="directory of the other build (required)")
    p.add_argument("--rounds", type=int, default=rounds)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--queries", type=int, default=bs.HOLDOUT)
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)


def check_arguments(p, args):
    if not args.base:
        p.error("--base is required")
    if not bs.our_path(args.size).exists():
        sys.exit(f"{bs.our_path(args.size)} is missing: run bench_search.py --prepare first")


def child(args, kinds):
    """In the measured process: each search of kinds ({name: (threshold, limit)}) for every
    query, --repeats times; a query's fastest CPU time counts."""
    import qelvarnLib

    qs = json.loads(bs.QUERIES.read_text())["bits"][:args.queries]
    t = time.perf_counter()
    eng = qelvarnLib.FPSearchEngineBase(str(bs.our_path(args.size)), args.mode)
    res = {"load_seconds": time.perf_counter() - t, "module": qelvarnLib.__file__,
           "cpus": sorted(os.sched_getaffinity(0)), "ms": {}, "hits": {}}
    for kind, (threshold, limit) in kinds.items():
        best = [float("inf")] * len(qs)
        for r in range(args.repeats):
            for i, q in enumerate(qs):
                c = time.process_time()
                got = eng._search(q, threshold, limit)
                best[i] = min(best[i], 1e3 * (time.process_time() - c))
                if r == 0:
                    res["hits"].setdefault(kind, []).append([[h[0], float(h[1])] for h in got])
        res["ms"][kind] = best
    res["rss_after_mib"] = benchutil.current_rss_mib()
    res["hwm_mib"] = benchutil.peak_rss_mib()
    json.dump(res, sys.stdout)


def run_rounds(script, args, names, mode_of, labels):
    """Run script --child once per name and round, in turns; mode_of(name) is the mode that
    process opens the database in, and only "base" gets the other build. Returns
    ({name: [child results, one per round]}, one-minute load average after each process)."""
    runs = {name: [] for name in names}
    cmd = ["taskset", "-c", benchutil.PINNED_CORE, sys.executable, os.path.abspath(script),
           "--child", "--size", args.size, "--repeats", str(args.repeats),
           "--queries", str(args.queries)]
    loads = []
    for r in range(args.rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            env = dict(os.environ)
            if name == "base":
                env["PYTHONPATH"] = os.pathsep.join(
                    [os.path.abspath(args.base), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
            out = subprocess.run(cmd + ["--mode", mode_of(name)], env=env, check=True,
                                 stdout=subprocess.PIPE, text=True,
                                 cwd=os.path.dirname(os.path.abspath(script))).stdout
            runs[name].append(json.loads(out))
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1} {name}: "
                  + ", ".join(f"{label} {bs.stats(runs[name][-1]['ms'][kind])[0]:.3f}"
                              for kind, label in labels.items())
                  + f" ms; load average {loads[-1]:.2f}", flush=True)
    assert runs["base"][0]["module"] != runs["ours"][0]["module"], "both runs used one build"
    return runs, loads


def check_exact(args, runs, kinds):
    """{(name, kind): lists equal to the oracle's}, and how many lists each should have."""
    queries = json.loads(bs.QUERIES.read_text())
    oracle = bs.Oracle(args.size, queries)
    exact = {}
    for qi in range(args.queries):
        for kind, (threshold, limit) in kinds.items():
            expected = oracle.expect(qi, threshold, limit)
            for name, rs in runs.items():
                for run in rs:
                    _, _, same, _ = oracle.check(expected, run["hits"][kind][qi], threshold, limit)
                    exact[name, kind] = exact.get((name, kind), 0) + same
    return exact, args.queries * args.rounds


def summarise(args, runs, labels, exact, lists, title):
    """Print the table (title after the set's name) and return the summary for the JSON file:
    per name and kind, the median and p90 of each query's fastest time over all rounds, and
    the round medians and p90s."""
    rows, summary = [], {}
    for name, rs in runs.items():
        row = [name]
        for kind in labels:
            per_round = [bs.stats(run["ms"][kind]) for run in rs]
            # Each query's fastest time over all rounds gives the headline figures.
            fastest = [min(x) for x in zip(*(run["ms"][kind] for run in rs))]
            med, p90 = bs.stats(fastest)
            meds = [m for m, _ in per_round]
            summary[f"{name}/{kind}"] = {"median": med, "p90": p90, "round_medians": meds,
                                         "round_p90s": [q for _, q in per_round],
                                         "exact": f"{exact[name, kind]}/{lists}"}
            row.append(f"{med:.3f} / {p90:.3f} ({min(meds):.3f}-{max(meds):.3f})")
        row.append(f"{sum(exact[name, kind] for kind in labels)}/{len(labels) * lists}")
        row.append(f"{min(r_['hwm_mib'] for r_ in rs):.0f}")
        rows.append(row)
    print(f"\n=== {args.size}: {title}, CPU ms per query, median / p90 of each query's "
          f"fastest run (spread of the round medians), {args.rounds} rounds x "
          f"{args.repeats} repeats, taskset -c {benchutil.PINNED_CORE} ===")
    print(benchutil.table(["build", *labels.values(), "exact lists", "peak MiB"], rows))
    return summary


def finish(args, runs, loads, summary, exact, lists, stem):
    """Print the load, write benchmarks/out/<stem>_<size>.json, and fail if any list was not
    the exact answer."""
    print(f"load average after each run: {min(loads):.2f}-{max(loads):.2f}")
    out = bs.OUT / f"{stem}_{args.size}.json"
    out.write_text(json.dumps({"args": vars(args), "summary": summary, "loads": loads,
                               "modules": {n: rs[0]["module"] for n, rs in runs.items()}},
                              indent=1))
    bad = [key for key, v in exact.items() if v != lists]
    if bad:
        sys.exit(f"lists that differ from the exact answer: {bad}")
