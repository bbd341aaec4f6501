"""Disk-mode top-k of two builds, measured in turns on the same database and queries.

    python3 benchmarks/bench_disk_ab.py --size moses --base benchmarks/out/base_main
    python3 benchmarks/bench_disk_ab.py --size real --base DIR --rounds 3 --repeats 3

A change to the disk walk is judged against the build before it (--base: a directory holding
another build of qelvarnLib, put first on PYTHONPATH). Each round runs one fresh process per
build, in turns (base, ours; then ours, base; ...), pinned with taskset -c 1, so that the load
of a shared machine falls on both alike. A process opens benchmarks/out/search_<size>.h5 (made
by bench_search.py --prepare) in mode "disk" and runs top-1, top-10 and top-100 (no threshold)
for the 100 held-out queries, each --repeats times; a query's fastest CPU time counts. With
--memory, the installed module in mode "memory" runs as a third process of each round, for the
disk-to-memory ratio. Per build and search: the median and p90 over the queries of each round,
and their spread over the rounds. Every list of every round is checked against
bench_search's numpy oracle (the exact scores, in the order score then identifier).
Results: benchmarks/out/bench_disk_ab_<size>.json.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import bench_search as bs
import benchutil

TOPK = (1, 10, 100)


def child(args):
    import qelvarnLib

    qs = json.loads(bs.QUERIES.read_text())["bits"][:args.queries]
    t = time.perf_counter()
    eng = qelvarnLib.FPSearchEngineBase(str(bs.our_path(args.size)), args.mode)
    res = {"load_seconds": time.perf_counter() - t, "module": qelvarnLib.__file__,
           "cpus": sorted(os.sched_getaffinity(0)), "ms": {}, "hits": {}}
    for k in TOPK:
        best = [float("inf")] * len(qs)
        for r in range(args.repeats):
            for i, q in enumerate(qs):
                c = time.process_time()
                got = eng._search(q, 0.0, k)
                best[i] = min(best[i], 1e3 * (time.process_time() - c))
                if r == 0:
                    res["hits"].setdefault(str(k), []).append([[h[0], float(h[1])] for h in got])
        res["ms"][str(k)] = best
    res["rss_after_mib"] = benchutil.current_rss_mib()
    res["hwm_mib"] = benchutil.peak_rss_mib()
    json.dump(res, sys.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", choices=("real", "moses"), default="moses")
    p.add_argument("--base", help="directory of the other build (required)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--queries", type=int, default=bs.HOLDOUT)
    p.add_argument("--memory", action="store_true",
                   help='also run the installed module in mode "memory", for the ratio')
    p.add_argument("--mode", default="disk", help=argparse.SUPPRESS)
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)
    if not args.base:
        p.error("--base is required")
    if not bs.our_path(args.size).exists():
        sys.exit(f"{bs.our_path(args.size)} is missing: run bench_search.py --prepare first")
    runs = {"base": [], "ours": []}
    if args.memory:
        runs["memory"] = []
    cmd = ["taskset", "-c", benchutil.PINNED_CORE, sys.executable, os.path.abspath(__file__),
           "--child", "--size", args.size, "--repeats", str(args.repeats),
           "--queries", str(args.queries)]
    loads = []
    for r in range(args.rounds):
        names = list(runs) if r % 2 == 0 else list(reversed(runs))
        for name in names:
            env = dict(os.environ)
            if name == "base":
                env["PYTHONPATH"] = os.pathsep.join(
                    [os.path.abspath(args.base), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
            mode = ["--mode", "memory" if name == "memory" else "disk"]
            out = subprocess.run(cmd + mode, env=env, check=True, stdout=subprocess.PIPE, text=True,
                                 cwd=os.path.dirname(os.path.abspath(__file__))).stdout
            runs[name].append(json.loads(out))
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1} {name}: "
                  + ", ".join(f"top-{k} {bs.stats(runs[name][-1]['ms'][str(k)])[0]:.3f}"
                              for k in TOPK)
                  + f" ms; load average {loads[-1]:.2f}", flush=True)
    assert runs["base"][0]["module"] != runs["ours"][0]["module"], "both runs used one build"

    queries = json.loads(bs.QUERIES.read_text())
    oracle = bs.Oracle(args.size, queries)
    exact = {}
    for qi in range(args.queries):
        for k in TOPK:
            expected = oracle.expect(qi, 0.0, k)
            for name, rs in runs.items():
                for run in rs:
                    _, _, same, _ = oracle.check(expected, run["hits"][str(k)][qi], 0.0, k)
                    exact[name, k] = exact.get((name, k), 0) + same
    lists = args.queries * args.rounds

    rows = []
    summary = {}
    for name, rs in runs.items():
        row = [name]
        for k in TOPK:
            per_round = [bs.stats(run["ms"][str(k)]) for run in rs]
            # Each query's fastest time over all rounds gives the headline figures.
            fastest = [min(x) for x in zip(*(run["ms"][str(k)] for run in rs))]
            med, p90 = bs.stats(fastest)
            meds = [m for m, _ in per_round]
            summary[f"{name}/top{k}"] = {"median": med, "p90": p90, "round_medians": meds,
                                         "round_p90s": [q for _, q in per_round],
                                         "exact": f"{exact[name, k]}/{lists}"}
            row.append(f"{med:.3f} / {p90:.3f} ({min(meds):.3f}-{max(meds):.3f})")
        row.append(f"{exact[name, 1] + exact[name, 10] + exact[name, 100]}/{3 * lists}")
        row.append(f"{min(r_['hwm_mib'] for r_ in rs):.0f}")
        rows.append(row)
    print(f"\n=== {args.size}: disk top-k, CPU ms per query, median / p90 of each query's "
          f"fastest run (spread of the round medians), {args.rounds} rounds x "
          f"{args.repeats} repeats, taskset -c {benchutil.PINNED_CORE} ===")
    print(benchutil.table(["build", "top-1", "top-10", "top-100", "exact lists", "peak MiB"],
                          rows))
    for k in TOPK:
        b, o = summary[f"base/top{k}"]["median"], summary[f"ours/top{k}"]["median"]
        line = f"top-{k}: base / ours = {b / o:.2f}x"
        if args.memory:
            m = summary[f"memory/top{k}"]["median"]
            line += f"; disk / memory: base {b / m:.2f}x, ours {o / m:.2f}x"
        print(line)
    print(f"load average after each run: {min(loads):.2f}-{max(loads):.2f}")
    out = bs.OUT / f"bench_disk_ab_{args.size}.json"
    out.write_text(json.dumps({"args": vars(args), "summary": summary, "loads": loads,
                               "modules": {n: rs[0]["module"] for n, rs in runs.items()}},
                              indent=1))
    bad = [key for key, v in exact.items() if v != lists]
    if bad:
        sys.exit(f"lists that differ from the exact answer: {bad}")


if __name__ == "__main__":
    main()
