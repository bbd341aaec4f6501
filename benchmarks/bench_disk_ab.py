"""Disk-mode top-k of two builds, measured in turns on the same database and queries.

    python3 benchmarks/bench_disk_ab.py --size moses --base benchmarks/out/base_main
    python3 benchmarks/bench_disk_ab.py --size real --base DIR --rounds 3 --repeats 3

A change to the disk walk is judged against the build before it (--base: a directory holding
another build of qelvarnLib, put first on PYTHONPATH). Rounds, turns, pinning and the oracle
check are ab_builds.py's. A process opens benchmarks/out/search_<size>.h5 in mode "disk" and
runs top-1, top-10 and top-100 (no threshold) for the 100 held-out queries. With --memory, the
installed module in mode "memory" runs as a third process of each round, for the
disk-to-memory ratio. Per build and search: the median and p90 of each query's fastest time
over all rounds, and the spread of the round medians.
Results: benchmarks/out/bench_disk_ab_<size>.json.
"""
import argparse

import ab_builds
import bench_search as bs

KINDS = {f"top{k}": bs.SINGLE[f"top{k}"] for k in (1, 10, 100)}
LABELS = {kind: f"top-{kind[3:]}" for kind in KINDS}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ab_builds.add_arguments(p, rounds=3)
    p.add_argument("--memory", action="store_true",
                   help='also run the installed module in mode "memory", for the ratio')
    p.add_argument("--mode", default="disk", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return ab_builds.child(args, KINDS)
    ab_builds.check_arguments(p, args)
    names = ["base", "ours"] + (["memory"] if args.memory else [])
    runs, loads = ab_builds.run_rounds(__file__, args, names,
                                       lambda name: "memory" if name == "memory" else "disk",
                                       LABELS)
    exact, lists = ab_builds.check_exact(args, runs, KINDS)
    summary = ab_builds.summarise(args, runs, LABELS, exact, lists, "disk top-k")
    for kind, label in LABELS.items():
        b, o = summary[f"base/{kind}"]["median"], summary[f"ours/{kind}"]["median"]
        line = f"{label}: base / ours = {b / o:.2f}x"
        if args.memory:
            m = summary[f"memory/{kind}"]["median"]
            line += f"; disk / memory: base {b / m:.2f}x, ours {o / m:.2f}x"
        print(line)
    ab_builds.finish(args, runs, loads, summary, exact, lists, "bench_disk_ab")


if __name__ == "__main__":
    main()
