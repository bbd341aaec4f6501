"""Memory-mode searches of two builds, measured in turns on the same database and queries.

    python3 benchmarks/bench_memory_ab.py --size moses --base DIR --rounds 4 --repeats 3

A change to the memory walk or its kernel is judged against the build before it (--base: a
directory holding another build of qelvarnLib, put first on PYTHONPATH). Rounds, turns,
pinning and the oracle check are ab_builds.py's. A process opens
benchmarks/out/search_<size>.h5 in mode "memory" (or --mode) and runs top-1, top-10 and
top-100 (no threshold) and thresholds 0.5, 0.7 and 0.8 (no limit) for the 100 held-out
queries. Per build and search: the median and p90 of each query's fastest time over all
rounds, the spread of the round medians, and base / ours round by round.
Results: benchmarks/out/bench_memory_ab_<size>.json.
"""
import argparse

import ab_builds
import bench_search as bs

KINDS = {kind: bs.SINGLE[kind] for kind in ("top1", "top10", "top100", "t0.5", "t0.7", "t0.8")}
LABELS = {kind: kind for kind in KINDS}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ab_builds.add_arguments(p, rounds=4)
    p.add_argument("--mode", default="memory", choices=("memory", "memory-stepped"))
    args = p.parse_args()
    if args.child:
        return ab_builds.child(args, KINDS)
    ab_builds.check_arguments(p, args)
    runs, loads = ab_builds.run_rounds(__file__, args, ["base", "ours"], lambda name: args.mode,
                                       LABELS)
    exact, lists = ab_builds.check_exact(args, runs, KINDS)
    summary = ab_builds.summarise(args, runs, LABELS, exact, lists, f"mode {args.mode}")
    for kind in KINDS:
        b, o = summary[f"base/{kind}"]["median"], summary[f"ours/{kind}"]["median"]
        # the same ratio round by round, base and ours of one round side by side
        per_round = [x / y for x, y in zip(summary[f"base/{kind}"]["round_medians"],
                                            summary[f"ours/{kind}"]["round_medians"])]
        print(f"{kind}: base / ours = {b / o:.3f}x (rounds {min(per_round):.3f}-"
              f"{max(per_round):.3f})")
    ab_builds.finish(args, runs, loads, summary, exact, lists, "bench_memory_ab")


if __name__ == "__main__":
    main()
