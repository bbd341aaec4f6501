#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need, then builds and
# installs qelvarnLib. Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in libhdf5-dev libgtest-dev g++ make; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing system packages: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    "scikit-build-core>=0.10" "pybind11>=2.13,<3" numpy h5py pytest tqdm rdkit
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    --no-build-isolation .
