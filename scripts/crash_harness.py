"""Kill writers at random moments, many times, and count what the database held afterwards.

    .venv/bin/python scripts/crash_harness.py [--kills 30] [--seed 1] [--ops append,update,...]

For each operation (tests/crashkit.py: appending 2,000 molecules to 3,000 and clustering
them in one transaction; updating 1,000 of them; re-clustering every bin; deleting 1,000
of them) a child process is killed with SIGKILL at a random moment, --kills times; then the database is opened
(which restores the last committed state) and classified: exactly the state before, exactly
the state after, or other (lost or half-written data, an unopenable file, a search that
disagrees with a brute-force oracle). Prints one JSON line per operation and exits non-zero
when any run ended in "other".
"""
import argparse
import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import crashkit  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ops", default=",".join(crashkit.OPS))
    a = ap.parse_args()
    bad = 0
    with tempfile.TemporaryDirectory(prefix="qelvarn-crash-") as work:
        for op in a.ops.split(","):
            counts = crashkit.run(work, op, a.kills, a.seed)
            print(json.dumps({"op": op, **counts}), flush=True)
            bad += counts["other"]
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
