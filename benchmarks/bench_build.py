"""Build time and file size: qelvarn against FPSim2's create_db_file on the same molecules.

Every configuration runs in a fresh process pinned to the machine's two cores, round robin,
so that the load of the machine hits them alike; each is repeated (--repeats) and reported
as median, min and max wall time, with the size of the file it made.

Configurations:
  qelvarn-j1      qelvarn build of the TSV, fingerprints computed by RDKit in one process
  qelvarn-jN      the same with N fingerprinting processes (the default: one per core)
  qelvarn-fp_hex  qelvarn build of the TSV using its precomputed fp_hex column
  qelvarn-smi     qelvarn build of the SMILES file FPSim2 reads, computed, default processes
  fpsim2          FPSim2 create_db_file of that SMILES file, Morgan radius 2, 1024 bits
  base-*          the same qelvarn builds with another installed version (--base SITE_DIR,
                  a directory holding that version's qelvarn and qelvarnLib)

  python benchmarks/bench_build.py                      # the shared 245k set, 3 repeats
  python benchmarks/bench_build.py --rows 20000 --repeats 1
"""
import argparse
import gzip
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"
DATA = pathlib.Path("/work/shared/data/molecules-dev.tsv.gz")
CORES = "0,1"

FPSIM2 = """
import sys
from FPSim2.io import create_db_file
create_db_file(sys.argv[1], sys.argv[2], "smi", "Morgan", {"radius": 2, "fpSize": 1024})
"""


def prepare(rows):
    """The TSV (maybe cut to `rows`) and the same molecules as a SMILES file with integer
    identifiers, which FPSim2 requires."""
    OUT.mkdir(exist_ok=True)
    tsv = OUT / f"build_{rows or 'all'}.tsv"
    smi = OUT / f"build_{rows or 'all'}.smi"
    if not tsv.exists() or not smi.exists():
        with gzip.open(DATA, "rt") as src, open(tsv, "w") as t, open(smi, "w") as s:
            header = next(src)
            t.write(header)
            for n, line in enumerate(src):
                if rows and n >= rows:
                    break
                mol_id, smiles, _ = line.rstrip("\n").split("\t")
                t.write(line)
                s.write(f"{smiles} {int(mol_id[1:])}\n")
    return tsv, smi


def qelvarn_cmd(db, source, *extra):
    return [sys.executable, "-m", "qelvarn", "build", str(db), str(source), "--force", "-q",
            *extra]


def run(cmd, env=None):
    started = time.monotonic()
    proc = subprocess.run(["taskset", "-c", CORES, *cmd], capture_output=True, text=True,
                          env=env)
    elapsed = time.monotonic() - started
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{proc.stderr}")
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=0, help="first N molecules only (0: all)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--base", help="site directory of another qelvarn version to compare")
    ap.add_argument("--only", nargs="*", help="run only these configurations")
    args = ap.parse_args()
    tsv, smi = prepare(args.rows)
    jobs = len(os.sched_getaffinity(0))
    configs = {
        "qelvarn-j1": (qelvarn_cmd(OUT / "q_j1.h5", tsv, "--fp-column", "", "-j", "1"), None),
        f"qelvarn-j{jobs}": (qelvarn_cmd(OUT / "q_jn.h5", tsv, "--fp-column", ""), None),
        "qelvarn-fp_hex": (qelvarn_cmd(OUT / "q_hex.h5", tsv), None),
        "qelvarn-smi": (qelvarn_cmd(OUT / "q_smi.h5", smi), None),
        "fpsim2": ([sys.executable, "-c", FPSIM2, str(smi), str(OUT / "fpsim2.h5")], None),
    }
    if args.base:
        env = dict(os.environ, PYTHONPATH=args.base)
        # The older version reads every column as it is: the TSV's fp_hex is ignored there.
        configs["base-tsv"] = (qelvarn_cmd(OUT / "base_tsv.h5", tsv), env)
    if args.only:
        configs = {k: v for k, v in configs.items() if k in args.only}
    files = {"qelvarn-j1": "q_j1.h5", f"qelvarn-j{jobs}": "q_jn.h5",
             "qelvarn-fp_hex": "q_hex.h5", "qelvarn-smi": "q_smi.h5", "fpsim2": "fpsim2.h5",
             "base-tsv": "base_tsv.h5"}
    times = {k: [] for k in configs}
    for r in range(args.repeats):
        for name, (cmd, env) in configs.items():
            times[name].append(run(cmd, env))
            print(f"repeat {r + 1} {name}: {times[name][-1]:.1f} s", file=sys.stderr, flush=True)
    rows = []
    print(f"{'configuration':16} {'median s':>9} {'min s':>7} {'max s':>7} {'file MB':>9}")
    for name, t in times.items():
        size = (OUT / files[name]).stat().st_size / 1e6
        rows.append(dict(name=name, median=statistics.median(t), min=min(t), max=max(t),
                         runs=t, file_mb=size))
        print(f"{name:16} {statistics.median(t):9.1f} {min(t):7.1f} {max(t):7.1f} {size:9.1f}")
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    (OUT / "bench_build.json").write_text(json.dumps(dict(rows=args.rows, results=rows,
                                                          load=load), indent=2))


if __name__ == "__main__":
    main()
