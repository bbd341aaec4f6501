"""Memory-mode searches of two builds, measured in turns on the same database and queries.

    python3 benchmarks/bench_memory_ab.py --size moses --base DIR --rounds 4 --repeats 3

A change to the memory walk or its kernel is judged against the build before it (--base: a
directory holding another build of qelvarnLib, put first on PYTHONPATH). Each round runs one
fresh process per build, in turns (base, ours; then ours, base; ...), pinned with taskset -c 1,
so that the load of a shared machine falls on both alike. A process opens
benchmarks/out/search_<size>.h5 (made by bench_search.py --prepare) in mode "memory" (or
--mode) and runs top-1, top-10 and top-100 (no threshold) and thresholds 0.5, 0.7 and 0.8 (no
limit) for the 100 held-out queries, each --repeats times; a query's fastest CPU time counts.
Per build and search: the median and p90 of each query's fastest time over all rounds, and the
spread of the round medians. Every list of every round is checked against bench_search's numpy
oracle (the exact scores, in the order score then identifier).
Results: benchmarks/out/bench_memory_ab_<size>.json.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import bench_search as bs
import benchutil

KINDS = ("top1", "top10", "top100", "t0.5", "t0.7", "t0.8")


def child(args):
    import qelvarnLib

    qs = json.loads(bs.QUERIES.read_text())["bits"][:args.queries]
    t = time.perf_counter()
    eng = qelvarnLib.FPSearchEngineBase(str(bs.our_path(args.size)), args.mode)
    res = {"load_seconds": time.perf_counter() - t, "module": qelvarnLib.__file__, "ms": {},
           "hits": {}}
    for kind in KINDS:
        threshold, limit = bs.SINGLE[kind]
        best = [float("inf")] * len(qs)
        for r in range(args.repeats):
            for i, q in enumerate(qs):
                c = time.process_time()
                got = eng._search(q, threshold, limit)
                best[i] = min(best[i], 1e3 * (time.process_time() - c))
                if r == 0:
                    res["hits"].setdefault(kind, []).append([[h[0], float(h[1])] for h in got])
        res["ms"][kind] = best
    res["hwm_mib"] = benchutil.peak_rss_mib()
    json.dump(res, sys.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size", choices=("real", "moses"), default="moses")
    p.add_argument("--base", help="directory of the other build (required)")
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--queries", type=int, default=bs.HOLDOUT)
    p.add_argument("--mode", default="memory", choices=("memory", "memory-stepped"))
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)
    if not args.base:
        p.error("--base is required")
    if not bs.our_path(args.size).exists():
        sys.exit(f"{bs.our_path(args.size)} is missing: run bench_search.py --prepare first")
    runs = {"base": [], "ours": []}
    cmd = ["taskset", "-c", benchutil.PINNED_CORE, sys.executable, os.path.abspath(__file__),
           "--child", "--size", args.size, "--repeats", str(args.repeats),
           "--queries", str(args.queries), "--mode", args.mode]
    loads = []
    for r in range(args.rounds):
        for name in (("base", "ours") if r % 2 == 0 else ("ours", "base")):
            env = dict(os.environ)
            if name == "base":
                env["PYTHONPATH"] = os.pathsep.join(
                    [os.path.abspath(args.base), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
            out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True,
                                 cwd=os.path.dirname(os.path.abspath(__file__))).stdout
            runs[name].append(json.loads(out))
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1} {name}: "
                  + ", ".join(f"{kind} {bs.stats(runs[name][-1]['ms'][kind])[0]:.3f}"
                              for kind in KINDS)
                  + f" ms; load average {loads[-1]:.2f}", flush=True)
    assert runs["base"][0]["module"] != runs["ours"][0]["module"], "both runs used one build"

    queries = json.loads(bs.QUERIES.read_text())
    oracle = bs.Oracle(args.size, queries)
    exact = {}
    for qi in range(args.queries):
        for kind in KINDS:
            threshold, limit = bs.SINGLE[kind]
            expected = oracle.expect(qi, threshold, limit)
            for name, rs in runs.items():
                for run in rs:
                    _, _, same, _ = oracle.check(expected, run["hits"][kind][qi], threshold, limit)
                    exact[name, kind] = exact.get((name, kind), 0) + same
    lists = args.queries * args.rounds

    rows, summary = [], {}
    for name, rs in runs.items():
        row = [name]
        for kind in KINDS:
            meds = [bs.stats(run["ms"][kind])[0] for run in rs]
            fastest = [min(x) for x in zip(*(run["ms"][kind] for run in rs))]
            med, p90 = bs.stats(fastest)
            summary[f"{name}/{kind}"] = {"median": med, "p90": p90, "round_medians": meds,
                                         "exact": f"{exact[name, kind]}/{lists}"}
            row.append(f"{med:.3f} / {p90:.3f} ({min(meds):.3f}-{max(meds):.3f})")
        row.append(f"{sum(exact[name, kind] for kind in KINDS)}/{len(KINDS) * lists}")
        row.append(f"{min(r_['hwm_mib'] for r_ in rs):.0f}")
        rows.append(row)
    print(f"\n=== {args.size}: mode {args.mode}, CPU ms per query, median / p90 of each query's "
          f"fastest run (spread of the round medians), {args.rounds} rounds x "
          f"{args.repeats} repeats, taskset -c {benchutil.PINNED_CORE} ===")
    print(benchutil.table(["build", *KINDS, "exact lists", "peak MiB"], rows))
    for kind in KINDS:
        b, o = summary[f"base/{kind}"]["median"], summary[f"ours/{kind}"]["median"]
        # the same ratio round by round, base and ours of one round side by side
        per_round = [x / y for x, y in zip(summary[f"base/{kind}"]["round_medians"],
                                            summary[f"ours/{kind}"]["round_medians"])]
        print(f"{kind}: base / ours = {b / o:.3f}x (rounds {min(per_round):.3f}-"
              f"{max(per_round):.3f})")
    print(f"load average after each run: {min(loads):.2f}-{max(loads):.2f}")
    out = bs.OUT / f"bench_memory_ab_{args.size}.json"
    out.write_text(json.dumps({"args": vars(args), "summary": summary, "loads": loads,
                               "modules": {n: rs[0]["module"] for n, rs in runs.items()}},
                              indent=1))
    bad = [key for key, v in exact.items() if v != lists]
    if bad:
        sys.exit(f"lists that differ from the exact answer: {bad}")


if __name__ == "__main__":
    main()
