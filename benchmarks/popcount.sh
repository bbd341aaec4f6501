#!/usr/bin/env bash
# Builds and runs the AND-popcount kernel micro-benchmark (one core).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELVARN_BUILD_PYTHON=OFF \
    -DQELVARN_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench --target bench_popcount >/dev/null
exec taskset -c 0 build/bench/bench_popcount
