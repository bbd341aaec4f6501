#!/usr/bin/env bash
# The native code under AddressSanitizer and UndefinedBehaviorSanitizer: the C++ unit
# tests, then the Python tests of the store, the search engine and the transactions
# against a sanitized build of the module (LD_PRELOAD puts the ASan runtime first, as
# the interpreter itself is not instrumented). Any report fails the run. The slowest
# cases (killed child processes, every failure point of a long append or update) are
# left to the ordinary run, to keep this one within a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
VPY="${QELVARN_VENV:-.venv}/bin/python"
JOBS="${JOBS:-2}"
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

cmake -S . -B build/asan-cpp -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DQELVARN_BUILD_PYTHON=OFF -DQELVARN_BUILD_TESTS=ON >/dev/null
cmake --build build/asan-cpp --parallel "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan-cpp --output-on-failure --no-tests=error --parallel "$JOBS"

cmake -S . -B build/asan-py -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DQELVARN_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/$VPY" \
    -Dpybind11_DIR="$("$VPY" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/asan-py --parallel "$JOBS" --target qelvarnLib

# The interpreter's own allocations are not ours to judge: no leak checking there.
# libstdc++ is preloaded too: ASan intercepts C++ throws only when it is there from the start.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
PYTHONPATH="$PWD/build/asan-py:$PWD/python" \
    "$VPY" -m pytest -q -p no:cacheprovider tests/test_store.py tests/test_search.py \
        tests/test_transactions.py tests/test_threads.py "$@" \
        -k "not killed_writer and not sigterm and not (failing_writes and (append or update))"
