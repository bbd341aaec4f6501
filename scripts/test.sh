#!/usr/bin/env bash
# Every test: set up, then the C++ unit tests (ctest) and the Python tests (pytest).
# Either suite failing, or running no test, fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build/cpp-tests -DCMAKE_BUILD_TYPE=Release \
    -DQELVARN_BUILD_PYTHON=OFF -DQELVARN_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests --parallel 2
ctest --test-dir build/cpp-tests --output-on-failure --no-tests=error --parallel 2

# The package's type hints and the native module's stub, checked together.
"${QELVARN_VENV:-.venv}/bin/python" -m mypy

"${QELVARN_VENV:-.venv}/bin/python" -m pytest -q tests "$@"

# The same code under AddressSanitizer and UndefinedBehaviorSanitizer.
bash scripts/sanitize.sh
