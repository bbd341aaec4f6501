"""Kill sharded writers at random moments, many times, and classify what the directory held.

    .venv/bin/python scripts/crash_sharded.py [--kills 30] [--seed 1]

A sharded directory of 1,000 molecules in 4 shards (largest shard 300) receives an append of
600 new ones: it fills every shard and starts two new ones. A child process doing that
append is killed with SIGKILL at a random moment (uniform over the time an unkilled append
takes), --kills times; then the directory is opened as the next writer or search opens it
(which completes or undoes the write) and classified, with h5py and sqlite3 as readers:
exactly the state before (every shard byte for byte), exactly the state after (every new
identifier in one shard, the identifier directory and the manifest agreeing), or other.
Prints one JSON line and exits non-zero when any run ended in "other".
"""
import argparse
import contextlib
import gzip
import hashlib
import json
import os
import pathlib
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import h5py

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "molecules-sample.tsv.gz"
CHILD = "import sys\nfrom qelvarn import sharded\nsharded.append_sharded_db(sys.argv[1], sys.argv[2])"


def write_tsv(path, rows):
    with open(path, "w") as f:
        f.write("id\tsmiles\tfp_hex\n")
        for row in rows:
            f.write("\t".join(row) + "\n")


def state(directory):
    """identifier -> shard and each shard's digest; None when the parts disagree."""
    manifest = json.loads((directory / "manifest.json").read_text())
    where, digests = {}, {}
    for k, shard in enumerate(manifest["shards"]):
        path = directory / shard["file"]
        with h5py.File(path, "r") as f:
            ids = [bytes(i).split(b"\0", 1)[0].decode()
                   for i in f["MoleculeDataTable"].fields("ID")[()]]
        if len(ids) != shard["molecules"] or any(i in where for i in ids):
            return None
        where.update((i, k) for i in ids)
        digests[shard["file"]] = hashlib.sha256(path.read_bytes()).hexdigest()
    with contextlib.closing(sqlite3.connect(directory / "identifiers.sqlite")) as db:
        if dict(db.execute("SELECT id, shard FROM ids")) != where:
            return None
    leftovers = [n for n in os.listdir(directory)
                 if n.endswith((".undo", ".journal")) or n == ".pending.json"]
    return None if leftovers else (where, digests)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    from qelvarn import sharded
    rng = random.Random(a.seed)
    with gzip.open(SAMPLE, "rt") as f:
        next(f)
        rows = [line.rstrip("\n").split("\t") for line in f][:1600]
    counts = {"before": 0, "after": 0, "other": 0}
    with tempfile.TemporaryDirectory(prefix="qelvarn-crash-sharded-") as work:
        work = pathlib.Path(work)
        write_tsv(work / "base.tsv", rows[:1000])
        write_tsv(work / "new.tsv", rows[1000:])
        base = work / "base"
        sharded.create_sharded_db(base, work / "base.tsv", 4, processes=2,
                                  max_shard_molecules=300)
        before = state(base)
        target = work / "db"
        shutil.copytree(base, target)
        started = time.monotonic()
        subprocess.run([sys.executable, "-c", CHILD, target, work / "new.tsv"], check=True)
        span = time.monotonic() - started
        after = state(target)
        assert after is not None and len(after[0]) == 1600 and len(after[1]) == 6
        for run in range(a.kills):
            shutil.rmtree(target)
            shutil.copytree(base, target)
            child = subprocess.Popen([sys.executable, "-c", CHILD, target, work / "new.tsv"])
            time.sleep(rng.uniform(0, span))
            child.send_signal(signal.SIGKILL)
            child.wait()
            # What the next writer or search does first.
            with sharded._directory_lock(str(target)):
                sharded._recover(str(target))
            got = state(target)
            if got is not None and got == before:
                counts["before"] += 1
            elif got is not None and got[0] == after[0]:
                counts["after"] += 1
            else:
                counts["other"] += 1
    print(json.dumps({"kills": a.kills, "append_seconds": round(span, 2), **counts}), flush=True)
    sys.exit(1 if counts["other"] else 0)


if __name__ == "__main__":
    main()
