"""The MOSES molecules (about 1.9 million ZINC compounds) as a benchmark data set.

The PyPI package molsets 0.3.1 ships them as SMILES in three gzipped CSV files (train, test,
test_scaffolds). Its import pulls in torch and pandas, so we only locate the files and read
them ourselves; `pip install --no-deps molsets==0.3.1` is enough.

    python3 benchmarks/moses.py        # fingerprints them once (both cores, a few minutes)

The fingerprints are made as those of the shared real set (RDKit Morgan, radius 2, 1024 bits,
rdFingerprintGenerator, from the SMILES as written) and cached in out/:
  moses_packed.npy   (n, 128) uint8, bit 0 first (np.packbits order), as dataset.py packs
  moses_smiles.txt   one SMILES a line, in the same order
Row i (0-based) of the rows that RDKit parses gets the identifier "M%07d" % (i + 1), which
stays far below the default identifier limit. Rows RDKit cannot parse are dropped and counted
in moses_info.json.
"""
import gzip
import json
import multiprocessing
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"
PACKED = OUT / "moses_packed.npy"
SMILES = OUT / "moses_smiles.txt"
INFO = OUT / "moses_info.json"
SPLITS = ("train", "test", "test_scaffolds")
BITS = 1024
CHUNK = 20_000


def source_files():
    """The gzipped CSV files of the installed molsets package, found through its installed
    file list (its import package is also called moses, which this module shadows here)."""
    from importlib import metadata

    try:
        dist = metadata.distribution("molsets")
    except metadata.PackageNotFoundError:
        raise SystemExit("the MOSES data needs `pip install --no-deps molsets==0.3.1`")
    found = {pathlib.PurePosixPath(str(f)).name: pathlib.Path(dist.locate_file(f))
             for f in dist.files or [] if str(f).startswith("moses/dataset/data/")}
    files = [found.get(f"{s}.csv.gz") for s in SPLITS]
    if not all(f is not None and f.exists() for f in files):
        raise SystemExit(f"MOSES data files of molsets {dist.version} not found")
    return files


def read_smiles():
    """All SMILES of the three splits, in file order (header line "SMILES" skipped)."""
    out = []
    for path in source_files():
        with gzip.open(path, "rt") as fh:
            header = next(fh).strip()
            if header != "SMILES":
                raise SystemExit(f"{path}: unexpected header {header!r}")
            out += [line.strip() for line in fh if line.strip()]
    return out


_gen = None


def _fingerprint_chunk(smiles):
    """Packed fingerprints of a chunk; rows RDKit cannot parse come back as None."""
    global _gen
    from rdkit import Chem, RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    if _gen is None:
        RDLogger.DisableLog("rdApp.*")
        _gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=BITS)
    packed = np.zeros((len(smiles), BITS // 8), dtype=np.uint8)
    ok = np.zeros(len(smiles), dtype=bool)
    for i, s in enumerate(smiles):
        mol = Chem.MolFromSmiles(s)
        if mol is None:
            continue
        packed[i] = np.packbits(_gen.GetFingerprintAsNumPy(mol).astype(np.uint8))
        ok[i] = True
    return packed, ok


def build(processes=2):
    smiles = read_smiles()
    t = time.perf_counter()
    chunks = [smiles[s:s + CHUNK] for s in range(0, len(smiles), CHUNK)]
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        parts = pool.map(_fingerprint_chunk, chunks, chunksize=1)
    packed = np.concatenate([p for p, _ in parts])
    ok = np.concatenate([k for _, k in parts])
    kept = [s for s, k in zip(smiles, ok) if k]
    packed = np.ascontiguousarray(packed[ok])
    OUT.mkdir(exist_ok=True)
    # Written under temporary names and renamed, so that an interrupted run leaves no cache
    # that looks complete.
    tmp_packed, tmp_smiles = PACKED.with_suffix(".tmp.npy"), SMILES.with_suffix(".tmp")
    np.save(tmp_packed, packed)
    tmp_smiles.write_text("\n".join(kept) + "\n")
    info = {"rows_in_files": len(smiles), "rows_kept": len(kept),
            "unparsable": int((~ok).sum()), "seconds": round(time.perf_counter() - t, 1),
            "processes": processes, "files": [str(f) for f in source_files()]}
    os.replace(tmp_smiles, SMILES)
    os.replace(tmp_packed, PACKED)
    INFO.write_text(json.dumps(info, indent=1))
    return info


def ensure():
    if not (PACKED.exists() and SMILES.exists()):
        build()


def identifiers(n):
    return [f"M{i:07d}" for i in range(1, n + 1)]


def load_packed(mmap=False):
    """Only the (n, 128) uint8 fingerprints (mmap: read-only memory map of the cache)."""
    ensure()
    return np.load(PACKED, mmap_mode="r" if mmap else None)


def load():
    """(ids, smiles, packed) like dataset.load_real()."""
    packed = load_packed()
    smiles = SMILES.read_text().split("\n")[:-1]
    if len(smiles) != len(packed):
        raise SystemExit(f"{SMILES} and {PACKED} disagree; delete them to rebuild")
    return identifiers(len(packed)), smiles, packed


if __name__ == "__main__":
    if PACKED.exists() and "--rebuild" not in sys.argv:
        print(f"{PACKED} exists ({len(load_packed(mmap=True)):,} rows); --rebuild to redo it")
    else:
        print(json.dumps(build(), indent=1))
