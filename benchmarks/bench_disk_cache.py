"""Disk-mode top-k against the size of the cache of member chunks.

One disk-mode engine per run, in this process (pin it: taskset -c 1), the 100 held-out queries
of bench_search.py (benchmarks/out/bench_search_queries.json) with no threshold and the given
limit, several passes: the first starts with an empty cache, the later ones show what the cache
keeps. Prints CPU milliseconds per query (mean) of each pass and the process's resident memory
before opening, after opening and at the end. The budget is QELVARN_DISK_CACHE_MB (unset: the
default).

    QELVARN_DISK_CACHE_MB=16 taskset -c 1 python benchmarks/bench_disk_cache.py DB.h5 10 3 [HITS.json]

With HITS.json, the hits of every pass are checked to be the same and written there, so that
two builds' runs can be compared (cmp).
"""
import json
import pathlib
import sys
import time

import qelvarnLib

QUERIES = pathlib.Path(__file__).resolve().parent / "out" / "bench_search_queries.json"


def rss_mib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
    return float("nan")


def main(path, limit, passes, hits_path=None):
    queries = json.loads(QUERIES.read_text())["bits"]
    before = rss_mib()
    engine = qelvarnLib.FPSearchEngineBase(path, "disk")
    opened = rss_mib()
    first = None
    for p in range(passes):
        t = time.process_time()
        hits = [engine._search(q, 0.0, limit) for q in queries]
        print(f"pass {p}: {(time.process_time() - t) / len(queries) * 1000:.3f} ms/query")
        if first is None:
            first = hits
        elif hits != first:
            sys.exit(f"pass {p} found other hits than pass 0")
    print(f"RSS before {before:.0f} MiB, after opening {opened:.0f}, at the end {rss_mib():.0f}")
    if hits_path:
        pathlib.Path(hits_path).write_text(json.dumps(first))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 3,
         sys.argv[4] if len(sys.argv) > 4 else None)
