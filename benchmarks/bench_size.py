"""File size: qelvarn against FPSim2 on the same molecules, Morgan radius 2 at 1024 and 2048 bits.

Both build from the same SMILES (the first --rows molecules of the TSV, default the 5,000 of
the bundled sample), fingerprints computed by RDKit; each build runs in a fresh process.
Reported: file size in MB (10^6 bytes) and the ratios that matter (qelvarn / FPSim2, and
2048-bit / 1024-bit). Sizes do not depend on the machine's load, so there is one run each.

  python benchmarks/bench_size.py [--source data/molecules-sample.tsv.gz] [--rows 0]
"""
import argparse
import gzip
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent
SAMPLE = ROOT.parent / "data" / "molecules-sample.tsv.gz"

QELVARN = """
import sys, qelvarn
qelvarn.create_db(sys.argv[1], sys.argv[2], fp_size=int(sys.argv[3]), fp_column="",
                  overwrite=True, progress=False)
"""
FPSIM2 = """
import sys
from FPSim2.io import create_db_file
create_db_file(sys.argv[2], sys.argv[1], "smi", "Morgan", {"radius": 2, "fpSize": int(sys.argv[3])})
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", default=str(SAMPLE))
    ap.add_argument("--rows", type=int, default=0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="qelvarn-size-") as work:
        work = pathlib.Path(work)
        tsv, smi = work / "m.tsv", work / "m.smi"
        n = 0
        opener = gzip.open if args.source.endswith(".gz") else open
        with opener(args.source, "rt") as src, open(tsv, "w") as t, open(smi, "w") as s:
            t.write("id\tsmiles\n")
            next(src)
            for line in src:
                if args.rows and n >= args.rows:
                    break
                mol_id, smiles = line.rstrip("\n").split("\t")[:2]
                t.write(f"{mol_id}\t{smiles}\n")
                # FPSim2 wants integer identifiers.
                s.write(f"{smiles} {n + 1}\n")
                n += 1
        sizes = {}
        for bits in (1024, 2048):
            for name, code, source in (("qelvarn", QELVARN, tsv), ("fpsim2", FPSIM2, smi)):
                out = work / f"{name}_{bits}.h5"
                subprocess.run([sys.executable, "-c", code, str(out), str(source), str(bits)],
                               check=True, capture_output=True)
                sizes[f"{name}_{bits}"] = out.stat().st_size / 1e6
    print(f"{n} molecules")
    print(f"{'bits':>5} {'qelvarn MB':>11} {'FPSim2 MB':>10} {'ratio':>6}")
    for bits in (1024, 2048):
        q, f = sizes[f"qelvarn_{bits}"], sizes[f"fpsim2_{bits}"]
        print(f"{bits:5} {q:11.2f} {f:10.2f} {q / f:6.2f}")
    print(f"qelvarn 2048 / 1024: {sizes['qelvarn_2048'] / sizes['qelvarn_1024']:.2f}")
    print(json.dumps(dict(molecules=n, **sizes)))


if __name__ == "__main__":
    main()
