#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need into the project's
# own virtual environment (.venv, or $QELVARN_VENV), then builds and installs
# qelvarn into it. The interpreter's global environment is never touched.
# Safe to run again: it only installs what is missing and rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PY="${PYTHON:-python3}"
VENV="${QELVARN_VENV:-.venv}"

missing=()
for pkg in libhdf5-dev libdeflate-dev libgtest-dev g++ make pkg-config; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v "$PY" >/dev/null 2>&1 || missing+=(python3)
if command -v "$PY" >/dev/null 2>&1; then
    # Debian splits venv/ensurepip and the C headers out of the interpreter package.
    "$PY" -c 'import ensurepip, venv' >/dev/null 2>&1 || missing+=(python3-venv)
    "$PY" - <<'PYEOF' >/dev/null 2>&1 || missing+=(python3-dev)
import os, sys, sysconfig
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)
PYEOF
fi
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing system packages: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

# A headless browser for the search page's test; without it that test is skipped, so
# a machine that cannot install it still builds and tests the rest.
browser=()
for pkg in chromium chromium-driver; do
    dpkg -s "$pkg" >/dev/null 2>&1 || browser+=("$pkg")
done
if [ "${#browser[@]}" -gt 0 ]; then
    echo "Installing system packages: ${browser[*]}"
    { $SUDO apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
          "${browser[@]}" >/dev/null; } ||
        echo "warning: could not install ${browser[*]}; the browser test will be skipped" >&2
fi

if [ ! -x "$VENV/bin/python" ]; then
    echo "Creating the virtual environment $VENV"
    "$PY" -m venv "$VENV"
fi
VPY="$VENV/bin/python"
pip_install() {
    "$VPY" -m pip install -q --disable-pip-version-check "$@"
}
pip_install "scikit-build-core>=0.10" "pybind11>=2.13,<3" numpy h5py pytest tqdm rdkit pandas scipy mypy \
    fastapi uvicorn httptools uvloop swagger-ui-py httpx selenium "dask[distributed]"
pip_install --no-build-isolation .
