"""One query on one thread against one query on two: wall-clock latency, in turns.

    python3 benchmarks/bench_threads.py --size real                 # 245k, 3 rounds
    python3 benchmarks/bench_threads.py --size moses --rounds 2 --base /tmp/h7_main_pkg

Variants, each a fresh process per round, run in turns (A B C A B C ...) so that load from
other work falls on all of them alike:
  - base: another build of the module (--base, a directory put first on PYTHONPATH, e.g.
    main's build from `pip install --target DIR .`), one thread, taskset -c 1;
  - t1: the installed build, set_search_threads(1), taskset -c 1;
  - t2: the installed build, set_search_threads(2), taskset -c 0-1;
  - auto: the installed build, the default setting (0, automatic), taskset -c 0-1.
Every variant runs the searches of bench_search.py (top-1/10/100 and thresholds 0.5, 0.7,
0.8; 100 held-out queries, each --repeats times, its fastest run counting) on the database
files bench_search.py built in benchmarks/out (search_<size>.h5; run it first). Per round,
the median and p90 over the queries of wall and CPU milliseconds; the tables give the median
of the round medians with their min-max, and the same for p90. Every variant's hit lists are
checked against the exact numpy answer of bench_search.py's oracle, and must equal the
base's, list for list. Results: benchmarks/out/bench_threads_<size>.json.

    taskset -c 0-1 python3 benchmarks/bench_threads.py --size real --break-even

runs every query with 1, 2 and automatic threads in turns in one process instead, and groups
the queries by their one-thread time: where a second thread starts to pay.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import bench_search as bs
import benchutil

HERE = pathlib.Path(__file__).resolve().parent
KINDS = ["top1", "top10", "top100", "t0.5", "t0.7", "t0.8"]
# name -> (cores, threads; None leaves the setting alone, base: the other build)
VARIANTS = {
    "base": ("1", None),
    "t1": ("1", 1),
    "t2": ("0-1", 2),
    "auto": ("0-1", 0),
}


def child(args):
    import qelvarnLib

    if args.threads is not None:
        qelvarnLib.set_search_threads(args.threads)
    queries = json.loads(bs.QUERIES.read_text())["bits"][:args.queries]
    eng = qelvarnLib.FPSearchEngineBase(str(bs.our_path(args.size)), args.mode)
    for x in queries[:5]:
        eng._search(x, 0.0, 10)
    out = {"module": qelvarnLib.__file__, "cpus": sorted(os.sched_getaffinity(0)),
           "measures": {}}
    for key in args.kinds:
        threshold, limit = bs.SINGLE[key]
        wall, cpu, hits = [], [], []
        for x in queries:
            best_w = best_c = float("inf")
            for _ in range(args.repeats):
                c = time.process_time()
                t = time.perf_counter()
                r = eng._search(x, threshold, limit)
                best_w = min(best_w, time.perf_counter() - t)
                best_c = min(best_c, time.process_time() - c)
            wall.append(1e3 * best_w)
            cpu.append(1e3 * best_c)
            hits.append([[i, float(s)] for i, s in r])
        out["measures"][key] = {"wall_ms": wall, "cpu_ms": cpu, "hits": hits}
    pathlib.Path(args.result).write_text(json.dumps(out))


def break_even(args):
    """In one process on both cores, each query with 1, 2 and automatic threads in turns
    (--repeats times each, the fastest counting); queries grouped by their one-thread time
    show from what length a second thread pays."""
    import qelvarnLib

    queries = json.loads(bs.QUERIES.read_text())["bits"][:args.queries]
    eng = qelvarnLib.FPSearchEngineBase(str(bs.our_path(args.size)), args.mode)
    for x in queries[:5]:
        eng._search(x, 0.0, 10)
    settings = (1, 2, 0)
    rows = []
    for key in args.kinds:
        threshold, limit = bs.SINGLE[key]
        for x in queries:
            best = {n: float("inf") for n in settings}
            for _ in range(args.repeats):
                for n in settings:
                    qelvarnLib.set_search_threads(n)
                    t = time.perf_counter()
                    eng._search(x, threshold, limit)
                    best[n] = min(best[n], time.perf_counter() - t)
            rows.append((key, *(1e3 * best[n] for n in settings)))
    qelvarnLib.set_search_threads(0)
    rows.sort(key=lambda r: r[1])
    edges = [0, 0.025, 0.05, 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, float("inf")]
    table = []
    for lo, hi in zip(edges, edges[1:]):
        part = [r for r in rows if lo <= r[1] < hi]
        if not part:
            continue
        med = [sorted(r[i] for r in part)[len(part) // 2] for i in (1, 2, 3)]
        ratio2 = sorted(r[1] / r[2] for r in part)[len(part) // 2]
        ratio0 = sorted(r[1] / r[3] for r in part)[len(part) // 2]
        table.append([f"{lo:g}-{hi:g}", len(part), *(bs.fmt_ms(m) for m in med),
                      f"{ratio2:.2f}x", f"{ratio0:.2f}x"])
    print(f"\n{args.size}, mode {args.mode}, searches {', '.join(args.kinds)}: queries grouped by "
          f"their one-thread wall time (ms), median times and median speed-up per query; "
          f"load {os.getloadavg()[0]:.2f}")
    print(benchutil.table(["one-thread ms", "queries", "1 thread", "2 threads", "automatic",
                           "2 / 1", "auto / 1"], table))
    out = bs.OUT / f"bench_threads_break_even_{args.size}.json"
    out.write_text(json.dumps({"rows": rows, "kinds": args.kinds, "table": table}, indent=1))
    print(f"results in {out}")


def run_variant(args, name):
    cores, threads = VARIANTS[name]
    env = dict(os.environ)
    if name == "base":
        env["PYTHONPATH"] = os.pathsep.join([args.base, env.get("PYTHONPATH", "")]).rstrip(
            os.pathsep)
    fd, result = tempfile.mkstemp(suffix=".json", dir=bs.OUT)
    os.close(fd)
    cmd = ["taskset", "-c", cores, sys.executable, str(pathlib.Path(__file__)), "--child",
           "--size", args.size, "--mode", args.mode, "--queries", str(args.queries),
           "--repeats", str(args.repeats), "--result", result,
           *[a for k in args.kinds for a in ("--kind", k)]]
    if threads is not None:
        cmd += ["--threads", str(threads)]
    subprocess.run(cmd, check=True, env=env, cwd=HERE, stdout=subprocess.DEVNULL)
    data = json.loads(pathlib.Path(result).read_text())
    os.unlink(result)
    return data


def main(args):
    variants = [v for v in args.variants if v != "base" or args.base]
    load = [os.getloadavg()[0]]
    rounds = {v: [] for v in variants}
    started = time.strftime("%H:%M:%S")
    for r in range(args.rounds):
        for v in variants:
            rounds[v].append(run_variant(args, v))
            load.append(os.getloadavg()[0])
        print(f"round {r + 1} done, load {load[-1]:.2f}", flush=True)
    ended = time.strftime("%H:%M:%S")

    summary = {}
    for v in variants:
        summary[v] = {}
        for key in args.kinds:
            per = {}
            for clock in ("wall_ms", "cpu_ms"):
                meds = [bs.stats(rr["measures"][key][clock]) for rr in rounds[v]]
                m = sorted(x[0] for x in meds)
                p = sorted(x[1] for x in meds)
                per[clock] = {"median": m[len(m) // 2], "median_range": [m[0], m[-1]],
                              "p90": p[len(p) // 2], "p90_range": [p[0], p[-1]]}
            summary[v][key] = per
    result = {"size": args.size, "mode": args.mode, "queries": args.queries,
              "repeats": args.repeats, "rounds": args.rounds, "base": args.base,
              "started": started, "ended": ended, "loadavg_1min": load,
              "modules": {v: rounds[v][0]["module"] for v in variants},
              "summary": summary,
              "per_query": {v: [{k: {c: rr["measures"][k][c] for c in ("wall_ms", "cpu_ms")}
                                 for k in args.kinds} for rr in rounds[v]] for v in variants}}
    out = bs.OUT / f"bench_threads_{args.size}.json"
    out.write_text(json.dumps(result, indent=1))

    print(f"\n{args.size}, mode {args.mode}: ms per query, median of {args.rounds} round "
          f"medians (min-max) / p90 (min-max), {args.queries} queries, fastest of "
          f"{args.repeats} runs each; {started}-{ended}, load {min(load):.2f}-{max(load):.2f}")
    for clock in ("wall_ms", "cpu_ms"):
        rows = []
        for v in variants:
            cells = [v, VARIANTS[v][0]]
            for key in args.kinds:
                s = summary[v][key][clock]
                cells.append(f"{bs.fmt_ms(s['median'])} ({bs.fmt_ms(s['median_range'][0])}-"
                             f"{bs.fmt_ms(s['median_range'][1])}) / {bs.fmt_ms(s['p90'])} "
                             f"({bs.fmt_ms(s['p90_range'][0])}-{bs.fmt_ms(s['p90_range'][1])})")
            rows.append(cells)
        print(f"\n{clock[:-3]} time")
        print(benchutil.table(["variant", "cores", *[bs.LABELS[k] for k in args.kinds]], rows,
                              align=["<", "<"] + [">"] * len(args.kinds)))
    if "t1" in summary:
        rows = []
        for v in variants:
            rows.append([v] + [f"{summary['t1'][k]['wall_ms']['median'] / summary[v][k]['wall_ms']['median']:.2f}x"
                               for k in args.kinds])
        print("\nwall-clock speed-up over t1 (median / median)")
        print(benchutil.table(["variant", *[bs.LABELS[k] for k in args.kinds]], rows,
                              align=["<"] + [">"] * len(args.kinds)))
    queries = json.loads(bs.QUERIES.read_text())
    queries = {k: v[:args.queries] if isinstance(v, list) else v for k, v in queries.items()}
    oracle = bs.Oracle(args.size, queries)
    first = variants[0]
    checks = {f"{v}/{key}": {"same": 0, "exact_list": 0, "equal_to_" + first: 0}
              for v in variants for key in args.kinds}
    # Query by query: the oracle keeps the exact scores of one query at a time.
    for qi in range(args.queries):
        for key in args.kinds:
            threshold, limit = bs.SINGLE[key]
            expected = oracle.expect(qi, threshold, limit)
            want = rounds[first][0]["measures"][key]["hits"][qi]
            for v in variants:
                c = checks[f"{v}/{key}"]
                status, _, exact_list, _ = oracle.check(
                    expected, rounds[v][0]["measures"][key]["hits"][qi], threshold, limit)
                c["same"] += status == "same"
                c["exact_list"] += bool(exact_list)
                c["equal_to_" + first] += all(rr["measures"][key]["hits"][qi] == want
                                              for rr in rounds[v])

    result["checks"] = checks
    out.write_text(json.dumps(result, indent=1))
    print("\nhit lists: same as the exact answer / in exact order / equal to "
          f"{first}'s in every round, of {args.queries}")
    rows = [[k, c["same"], c["exact_list"], c["equal_to_" + first]] for k, c in checks.items()]
    print(benchutil.table(["variant/search", "same", "exact list", "equal"], rows))
    print(f"\nresults in {out}")


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--size", choices=bs.SIZES, default="real")
    p.add_argument("--mode", default="memory", choices=["memory", "memory-stepped"])
    p.add_argument("--kind", action="append", choices=list(bs.SINGLE), dest="kinds")
    p.add_argument("--queries", type=int, default=bs.HOLDOUT)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--base", help="directory of another build to compare (first on PYTHONPATH)")
    p.add_argument("--only", action="append", choices=list(VARIANTS), dest="variants")
    p.add_argument("--break-even", action="store_true",
                   help="one process on both cores: each query with 1, 2 and automatic "
                        "threads in turns, grouped by its one-thread time")
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    a = p.parse_args()
    a.kinds = a.kinds or KINDS
    a.variants = a.variants or list(VARIANTS)
    if a.child:
        child(a)
    elif a.break_even:
        break_even(a)
    else:
        main(a)
