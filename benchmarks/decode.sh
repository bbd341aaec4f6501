#!/usr/bin/env bash
# Builds bench_decode with this tree's chunk decoder and a base's, then runs it
# on the member chunks of each file given, pinned to one core.
#   benchmarks/decode.sh [--base REV | --base-dir DIR] [--cpu N] FILE... [-- bench_decode options]
# The base (default: main) is taken with `git archive`, or is the sources under
# DIR/src; both are compiled with the flags of the release build.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
base=main
base_dir=
cpu=1
files=()
while [ $# -gt 0 ]; do
    case "$1" in
        --base) base="$2"; shift 2 ;;
        --base-dir) base_dir="$2"; shift 2 ;;
        --cpu) cpu="$2"; shift 2 ;;
        --) shift; break ;;
        *) files+=("$1"); shift ;;
    esac
done
out=build/bench-decode
rm -rf "$out/base-src"
mkdir -p "$out/base-src"
if [ -n "$base_dir" ]; then
    cp -r "$base_dir/src" "$out/base-src/"
    base="$base_dir"
else
    git archive "$base" src | tar -x -C "$out/base-src"
fi
flags=(-std=c++17 -O3 -g -DNDEBUG -msse4.2 -mpopcnt -Wall -Wextra -I/usr/include/hdf5/serial)
g++ "${flags[@]}" -Isrc -c benchmarks/bench_decode.cpp -o "$out/bench.o"
g++ "${flags[@]}" -Isrc -DQELVARN_DECODE_SHIM=decodeMine -c benchmarks/decode_shim.cpp -o "$out/mine_shim.o"
g++ "${flags[@]}" -I"$out/base-src/src" -Dqelvarn=qelvarn_base -DQELVARN_DECODE_SHIM=decodeBase \
    -c benchmarks/decode_shim.cpp -o "$out/base_shim.o"
objs=("$out/bench.o" "$out/mine_shim.o" "$out/base_shim.o")
for f in src/h5_error.cpp src/word_chunks*.cpp src/literal_inflate*.cpp; do
    g++ "${flags[@]}" -Isrc -c "$f" -o "$out/mine_$(basename "$f" .cpp).o"
    objs+=("$out/mine_$(basename "$f" .cpp).o")
done
for f in "$out"/base-src/src/h5_error.cpp "$out"/base-src/src/word_chunks*.cpp "$out"/base-src/src/literal_inflate*.cpp; do
    g++ "${flags[@]}" -I"$out/base-src/src" -Dqelvarn=qelvarn_base -c "$f" \
        -o "$out/base_$(basename "$f" .cpp).o"
    objs+=("$out/base_$(basename "$f" .cpp).o")
done
g++ -o "$out/bench_decode" "${objs[@]}" -L/usr/lib/x86_64-linux-gnu/hdf5/serial -lhdf5 -ldeflate
echo "base: $base ($(git rev-parse --short "$base" 2>/dev/null || echo directory)), this tree: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' with uncommitted changes'); $(uptime)"
for f in "${files[@]}"; do
    taskset -c "$cpu" "$out/bench_decode" "$f" "$@"
done
