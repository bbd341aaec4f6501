"""File size on the large sets: where the bytes of a qelvarn file go, beside FPSim2's file.

  real   the shared 245,149 molecules: `qelvarn build` of the TSV (its fp_hex column), beside
         out/fpsim2.h5 (FPSim2's create_db_file of the same molecules, made by bench_build.py)
  moses  the 1,936,962 MOSES molecules of moses.py (its cached fingerprints and SMILES),
         appended in batches of 100,000, clustered and indexed as `qelvarn build` does, beside out/fpsim2_moses.h5 (FPSim2's
         table of the same fingerprints, made by bench_search.py)

The file is built in a fresh process (pinned to core 1) into out/size_<set>.h5; reported: the
stored bytes of each kind of dataset (summed over bins) and their uncompressed size, the
file's size and its ratio to FPSim2's. Sizes do not depend on the machine's load.

  python benchmarks/bench_size_sets.py real
  python benchmarks/bench_size_sets.py moses [--fpsim2 PATH]
"""
import argparse
import collections
import json
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"

MOSES_BUILD = r"""
import sys
sys.path.insert(0, sys.argv[2])
import dataset, moses, qelvarnLib
ids, smiles, packed = moses.load()
st = qelvarnLib.FingerprintStore(sys.argv[1], mode="w")
for batch in dataset.batches(ids, smiles, packed):
    st.append_fingerprints(batch)
st.perform_clustering_write()
st.build_mol_id_index_table()
assert st.num_mols == len(ids), (st.num_mols, len(ids))
st.close()
"""


def breakdown(path):
    import h5py
    stored, raw = collections.Counter(), collections.Counter()
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                leaf = name.split("/")[-1]
                stored[leaf] += obj.id.get_storage_size()
                raw[leaf] += obj.size * obj.dtype.itemsize
        f.visititems(visit)
    return stored, raw


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("set", choices=("real", "moses"))
    ap.add_argument("--fpsim2", help="FPSim2's file of the same molecules")
    args = ap.parse_args()
    OUT.mkdir(exist_ok=True)
    db = OUT / f"size_{args.set}.h5"
    if args.set == "real":
        tsv = OUT / "build_all.tsv"
        if not tsv.exists():
            raise SystemExit(f"{tsv} missing: run bench_build.py once to make it")
        cmd = [sys.executable, "-m", "qelvarn", "build", str(db), str(tsv), "--force", "-q"]
        fpsim2 = pathlib.Path(args.fpsim2 or OUT / "fpsim2.h5")
    else:
        cmd = [sys.executable, "-c", MOSES_BUILD, str(db), str(ROOT)]
        fpsim2 = pathlib.Path(args.fpsim2 or OUT / "fpsim2_moses.h5")
    started = time.monotonic()
    subprocess.run(["taskset", "-c", "1", *cmd], check=True)
    built_s = time.monotonic() - started
    stored, raw = breakdown(db)
    size = db.stat().st_size
    print(f"{'dataset':20} {'stored MB':>10} {'raw MB':>9}")
    for leaf, n in stored.most_common():
        print(f"{leaf:20} {n / 1e6:10.1f} {raw[leaf] / 1e6:9.1f}")
    line = f"file {size / 1e6:.1f} MB, built in {built_s:.0f} s"
    result = dict(set=args.set, file_mb=size / 1e6, build_s=built_s,
                  stored_mb={k: v / 1e6 for k, v in stored.items()})
    if fpsim2.exists():
        other = fpsim2.stat().st_size
        line += f"; FPSim2 {other / 1e6:.1f} MB; ratio {size / other:.2f}"
        result.update(fpsim2_mb=other / 1e6, ratio=size / other)
    print(line)
    (OUT / f"size_{args.set}.json").write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
