#!/usr/bin/env bash
# The main job on the bundled sample: set up, build a database from the sample
# molecules with the qelvarn command, search it from the shell, then from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PY="${QELVARN_VENV:-.venv}/bin/python"
DB="${DEMO_DB:-build/demo/sample.h5}"
mkdir -p "$(dirname "$DB")"

# Shows the command as one would type it, then runs it. "python -m qelvarn" is the
# qelvarn command of this very interpreter, whatever PATH holds.
run_qelvarn() {
    local shown="$ qelvarn" arg
    for arg in "$@"; do
        if [[ "$arg" =~ ^[A-Za-z0-9._/=:+-]+$ ]]; then shown+=" $arg"; else shown+=" '$arg'"; fi
    done
    echo "$shown"
    "$PY" -m qelvarn "$@"
    echo
}

run_qelvarn build "$DB" data/molecules-sample.tsv.gz --force
run_qelvarn info "$DB"
# Diazepam is not in the sample; its nearest neighbours are.
run_qelvarn search "$DB" 'CN1C(=O)CN=C(c2ccccc2)c2cc(Cl)ccc21' --threshold 0.5 --smiles

echo "\$ python examples/demo.py $DB"
exec "$PY" examples/demo.py "$DB"
