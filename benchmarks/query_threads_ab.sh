#!/bin/bash
# Interleaved A/B of bench_query_threads between two builds: for each search
# of SEARCHES (K or tT), ROUNDS rounds of A then B, each a fresh process.
#
#   benchmarks/query_threads_ab.sh BASE_BIN NEW_BIN FILE ROUNDS SETTINGS SEARCHES...
#
# e.g. benchmarks/query_threads_ab.sh /tmp/main/build/bench_query_threads \
#        build/bench/bench_query_threads benchmarks/out/search_moses.h5 3 1,2 1 10 100
# Pinned to both cores (taskset -c 0,1); prepend chrt -f 10 to keep other work
# off them. Queries: benchmarks/out/queries_bits.txt (see README).
set -euo pipefail
base=$1 new=$2 file=$3 rounds=$4 settings=$5
shift 5
queries=benchmarks/out/queries_bits.txt
for search in "$@"; do
    for ((r = 1; r <= rounds; r++)); do
        for side in base new; do
            bin=$([ "$side" = base ] && echo "$base" || echo "$new")
            echo "== $search $side round $r, load $(cut -d' ' -f1-3 /proc/loadavg), $(date +%T)"
            taskset -c 0,1 "$bin" "$file" "$queries" "$search" 3 "$settings" | tail -n +2
        done
    done
done
