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
  python benchmarks/bench_build.py --only qelvarn-j2 base-tsv --base /tmp/h4_base_site --check
  python benchmarks/bench_build.py --set moses --only qelvarn-smi fpsim2 --repeats 1 --check

--set moses builds the 1,936,962 MOSES SMILES (moses.py's cache, out/moses_smiles.txt, or
--moses-dir) with integer identifiers (line numbers), which FPSim2 needs; only the
configurations that read the SMILES file apply there.

Each run's CPU seconds (user + system of the run and every process it started, workers
included, from the children's rusage) are reported beside its wall time.

--check reads the files built by qelvarn with h5py and compares every stored molecule with
RDKit's own fingerprint of its SMILES (Chem.MolFromSmiles, the Morgan generator, radius 2,
1024 bits), and the stored molecules with those RDKit accepts; on MOSES with the
fingerprints moses.py cached (out/moses_packed.npy, made the same way).
"""
import argparse
import gzip
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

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


def prepare_moses(moses_dir):
    """MOSES as a SMILES file with line numbers as identifiers, and its cached fingerprints."""
    smi = OUT / "build_moses.smi"
    if not smi.exists():
        with open(moses_dir / "moses_smiles.txt") as src, open(smi, "w") as out:
            for n, line in enumerate(src, 1):
                out.write(f"{line.strip()} {n}\n")
    return smi


def qelvarn_cmd(db, source, *extra):
    return [sys.executable, "-m", "qelvarn", "build", str(db), str(source), "--force", "-q",
            *extra]


def _tree_cpu(root, seen):
    """Record in `seen` the CPU seconds so far of `root` and every process descended from it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = (int(fields[1]), (int(fields[11]) + int(fields[12])) / TICKS)
    tree, todo = set(), [root]
    while todo:
        pid = todo.pop()
        tree.add(pid)
        todo += [p for p, (ppid, _) in parents.items() if ppid == pid and p not in tree]
    for pid in tree:
        if pid in parents:
            seen[pid] = parents[pid][1]


TICKS = os.sysconf("SC_CLK_TCK")


def run(cmd, env=None):
    """Wall seconds of one run, and the CPU seconds of its processes: the fork server's
    workers are not the run's children, so the process tree is sampled every 0.2 s (the
    last 0.2 s of a process that ends may be missed)."""
    with tempfile.TemporaryFile("w+") as err:
        started = time.monotonic()
        proc = subprocess.Popen(["taskset", "-c", CORES, *cmd], stdout=subprocess.DEVNULL,
                                stderr=err, env=env)
        seen = {}
        while proc.poll() is None:
            _tree_cpu(proc.pid, seen)
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        if proc.returncode != 0:
            err.seek(0)
            raise SystemExit(f"{' '.join(cmd)} failed:\n{err.read()}")
    return elapsed, sum(seen.values())


def stored_arrays(path):
    """Identifiers, SMILES and fingerprint words (n, words) of a built file, read with h5py."""
    import h5py
    with h5py.File(path, "r") as f:
        id_words, fp_words = int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"])
        width = id_words + fp_words + 1
        table = f["MoleculeDataTable"]
        ids, smiles, popcounts, offsets = [], [], [], []
        for k in range(0, len(table), 100_000):
            block = table[k:k + 100_000]
            ids += [x.decode() for x in block["ID"]]
            smiles += [x.decode() for x in block["SMILES"]]
            popcounts.append(block["popcount"])
            offsets.append(block["fpIndex"])
        popcounts, offsets = np.concatenate(popcounts), np.concatenate(offsets)
        words = np.zeros((len(ids), fp_words), dtype=np.uint64)
        for p in np.unique(popcounts):
            rows = np.flatnonzero(popcounts == p)
            data = f[f"popCountBins/popCountBin_{p}/cfpData"][()].reshape(-1, width)
            arrays = data[offsets[rows] // width]
            assert (np.bitwise_count(arrays[:, id_words:-1]).sum(axis=1) == p).all()
            words[rows] = arrays[:, id_words:id_words + fp_words]
    return ids, smiles, words


def _rdkit_words(smiles_list):
    """RDKit's own fingerprint words of each SMILES, and whether it is one a build stores."""
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator
    RDLogger.DisableLog("rdApp.*")
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    words = np.zeros((len(smiles_list), 16), dtype=np.uint64)
    ok = np.zeros(len(smiles_list), dtype=bool)
    for k, smi in enumerate(smiles_list):
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            continue
        bits = gen.GetFingerprint(mol).ToBitString()
        ok[k] = "1" in bits
        words[k] = [int(bits[i:i + 64], 2) for i in range(0, 1024, 64)]
    return words, ok


def rdkit_reference(molecules):
    """_rdkit_words of every molecule, on every core."""
    import concurrent.futures
    smiles = [m[1] for m in molecules]
    step = 20_000
    with concurrent.futures.ProcessPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        parts = list(pool.map(_rdkit_words,
                              [smiles[k:k + step] for k in range(0, len(smiles), step)]))
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def check_file(path, molecules, expected, accepted):
    """A built file holds exactly the molecules RDKit accepts (`accepted`, a mask over the
    (id, SMILES) pairs `molecules`), each with its SMILES and `expected` words."""
    ids, smiles, words = stored_arrays(path)
    position = {m[0]: k for k, m in enumerate(molecules)}
    rows = np.array([position.get(i, -1) for i in ids])
    known = rows >= 0
    unknown = int((~known).sum())
    refused = int((~accepted[rows[known]]).sum())
    missing = int(accepted.sum() - accepted[rows[known]].sum())
    wrong_words = int((words[known] != expected[rows[known]]).any(axis=1).sum())
    wrong_smiles = sum(1 for s, k in zip(smiles, rows) if k >= 0 and s != molecules[k][1])
    print(f"check {path.name}: {len(ids)} stored of {len(molecules)}; other fingerprint "
          f"{wrong_words}, other SMILES {wrong_smiles}, refused by RDKit {refused}, accepted "
          f"by RDKit but missing {missing}, unknown {unknown}", file=sys.stderr)
    return wrong_words == wrong_smiles == refused == missing == unknown == 0


def read_pairs(path, tsv):
    out = []
    with open(path) as fh:
        if tsv:
            next(fh)
            for line in fh:
                mol_id, smi = line.rstrip("\n").split("\t")[:2]
                out.append((mol_id, smi))
        else:
            for line in fh:
                smi, mol_id = line.split()
                out.append((mol_id, smi))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=0, help="first N molecules only (0: all)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--base", help="site directory of another qelvarn version to compare")
    ap.add_argument("--only", nargs="*", help="run only these configurations")
    ap.add_argument("--set", choices=("real", "moses"), default="real")
    ap.add_argument("--moses-dir", type=pathlib.Path, default=OUT,
                    help="where moses.py cached moses_smiles.txt and moses_packed.npy")
    ap.add_argument("--check", action="store_true",
                    help="compare the files qelvarn built with RDKit, molecule by molecule")
    args = ap.parse_args()
    if args.set == "moses":
        tsv, smi = None, prepare_moses(args.moses_dir)
    else:
        tsv, smi = prepare(args.rows)
    jobs = len(os.sched_getaffinity(0))
    prefix = "moses_" if args.set == "moses" else ""
    files = {"qelvarn-j1": "q_j1.h5", f"qelvarn-j{jobs}": "q_jn.h5",
             "qelvarn-fp_hex": "q_hex.h5", "qelvarn-smi": "q_smi.h5", "fpsim2": "fpsim2.h5",
             "base-tsv": "base_tsv.h5"}
    files = {k: OUT / (prefix + v) for k, v in files.items()}
    configs = {
        "qelvarn-smi": (qelvarn_cmd(files["qelvarn-smi"], smi), None),
        "fpsim2": ([sys.executable, "-c", FPSIM2, str(smi), str(files["fpsim2"])], None),
    }
    if tsv is not None:
        configs.update({
            "qelvarn-j1": (qelvarn_cmd(files["qelvarn-j1"], tsv, "--fp-column", "", "-j", "1"),
                           None),
            f"qelvarn-j{jobs}": (qelvarn_cmd(files[f"qelvarn-j{jobs}"], tsv, "--fp-column", ""),
                                 None),
            "qelvarn-fp_hex": (qelvarn_cmd(files["qelvarn-fp_hex"], tsv), None),
        })
        if args.base:
            env = dict(os.environ, PYTHONPATH=args.base)
            # The older version reads every column as it is: the TSV's fp_hex is ignored there.
            configs["base-tsv"] = (qelvarn_cmd(files["base-tsv"], tsv), env)
    if args.only:
        configs = {k: configs[k] for k in args.only if k in configs}
    times = {k: [] for k in configs}
    cpus = {k: [] for k in configs}
    loads = []
    for r in range(args.repeats):
        for name, (cmd, env) in configs.items():
            wall, cpu = run(cmd, env)
            times[name].append(wall)
            cpus[name].append(cpu)
            loads.append(os.getloadavg()[0])
            print(f"repeat {r + 1} {name}: {wall:.1f} s, CPU {cpu:.1f} s, load {loads[-1]:.1f}",
                  file=sys.stderr, flush=True)
    rows = []
    print(f"{'configuration':16} {'median s':>9} {'min s':>7} {'max s':>7} {'CPU s':>7} "
          f"{'file MB':>9}")
    for name, t in times.items():
        size = files[name].stat().st_size / 1e6
        cpu = statistics.median(cpus[name])
        rows.append(dict(name=name, median=statistics.median(t), min=min(t), max=max(t),
                         runs=t, cpu_median=cpu, cpu_runs=cpus[name], file_mb=size))
        print(f"{name:16} {statistics.median(t):9.1f} {min(t):7.1f} {max(t):7.1f} {cpu:7.1f} "
              f"{size:9.1f}")
    load = os.getloadavg()
    print(f"load average after each run: {min(loads):.1f}-{max(loads):.1f}; at the end: "
          f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    exact = None
    if args.check:
        built = [k for k in configs if k.startswith(("qelvarn", "base")) and k != "qelvarn-fp_hex"]
        if tsv is None:
            molecules = read_pairs(smi, tsv=False)
            packed = np.load(args.moses_dir / "moses_packed.npy")
            # Bit 0 first in np.packbits order: the bytes of each word, most significant first.
            expected = packed.view(">u8").astype(np.uint64)
            accepted = np.ones(len(molecules), dtype=bool)    # moses.py kept only those
        else:
            molecules = read_pairs(tsv, tsv=True)
            expected, accepted = rdkit_reference(molecules)
        exact = all([check_file(files[k], molecules, expected, accepted) for k in built])
        print(f"exact: {exact}")
    (OUT / f"bench_build_{args.set}.json").write_text(json.dumps(
        dict(set=args.set, rows=args.rows, results=rows, loads=loads, load_end=load,
             exact=exact), indent=2))


if __name__ == "__main__":
    main()
