"""Crash harness: a child process writes to a database and is killed with SIGKILL.

Used by tests/test_transactions.py (a few kills) and scripts/crash_harness.py (many).
After each kill the database is opened again (which restores the last committed
state) and classified by an independent reader (h5py) and a brute-force search
oracle (numpy): "before" (exactly the state before the operation), "after"
(exactly the state after it) or "other" (anything else: lost or half-written data,
an unopenable file, wrong search results).

    python tests/crashkit.py child OP DB   # the writer (run by the harness)
"""
import gzip
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import time

import h5py
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE.parent / "data" / "molecules-sample.tsv.gz"
OPS = ("append", "update", "recluster", "delete")
BASE_MOLS = 3000


def _hex_to_bits(fp_hex):
    return "".join(format(int(c, 16), "04b") for c in fp_hex)


def sample_rows():
    with gzip.open(SAMPLE, "rt") as fh:
        next(fh)
        return [(i, _hex_to_bits(h), s) for i, s, h in
                (line.rstrip("\n").split("\t") for line in fh)]


def make_base(path):
    import qelvarnLib
    rows = sample_rows()[:BASE_MOLS]
    st = qelvarnLib.FingerprintStore(str(path), 15, "w", 1024, "", "", 0.15, "memory", False)
    st.append_fingerprints(rows)
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()


def _batch(op):
    rows = sample_rows()
    if op == "append":
        return rows[BASE_MOLS:]
    if op == "delete":
        return [mol_id for mol_id, _, _ in random.Random(6).sample(rows[:BASE_MOLS], 1000)]
    # Half move to another popcount (a donor's fingerprint), half get a new SMILES only.
    rng = random.Random(5)
    out = []
    for k, (mol_id, bits, smiles) in enumerate(rng.sample(rows[:BASE_MOLS], 1000)):
        if k % 2 == 0:
            out.append((mol_id, rows[BASE_MOLS + k][1], "C" + smiles))
        else:
            out.append((mol_id, bits, smiles + "C"))
    return out


def child(op, db):
    import qelvarnLib
    qelvarnLib.set_lock_timeout(30)
    batch = None if op == "recluster" else _batch(op)
    st = qelvarnLib.FingerprintStore(db, mode="a")
    # The harness times its kill from here, so that it lands in the operation.
    os.write(1, b"ready\n")
    if op == "append":
        st.begin_transaction()
        st.append_fingerprints(batch)
        st.perform_clustering_write()
        st.build_mol_id_index_table()
        st.commit()
    elif op == "update":
        st.update_fingerprints(batch)
    elif op == "delete":
        st.delete_fingerprints(batch)
    else:
        st.redo_clustering_write(0.3)
    st.close()


def state(path):
    """What the database holds, read without the library: molecules and clustering."""
    with h5py.File(path, "r") as f:
        id_words = int(f.attrs["molIdOffset"])
        fp_words = int(f.attrs["fpSize"])
        cfp = int(f.attrs["CFPSize"])
        table = f["MoleculeDataTable"][()]
        bins = {}
        mols = {}
        for r in table:
            p = int(r["popcount"])
            if p not in bins:
                bins[p] = f[f"popCountBins/popCountBin_{p}/cfpData"][()]
            at = int(r["fpIndex"])
            words = bins[p][at + id_words:at + id_words + fp_words]
            mol_id = bytes(r["ID"]).rstrip(b"\0").decode()
            mols[mol_id] = (bytes(r["SMILES"]).rstrip(b"\0").decode(),
                            tuple(int(w) for w in words))
        threshold = float(f.attrs["innerClusteringThreshold"])
        assert cfp == id_words + fp_words + 1
    return {"mols": mols, "threshold": round(threshold, 6)}


def _bits(words):
    return np.unpackbits(np.array(words, dtype=">u8").view(np.uint8))


def search_matches_oracle(path, st, queries=4, threshold=0.55):
    """Every hit of a few searches, against brute force over the state."""
    import qelvarnLib
    ids = sorted(st["mols"])
    matrix = np.array([_bits(st["mols"][i][1]) for i in ids], dtype=np.uint8)
    engine = qelvarnLib.FPSearchEngineBase(str(path), "memory")
    try:
        rng = random.Random(1)
        for q in rng.sample(range(len(ids)), queries):
            qbits = matrix[q]
            c = (matrix & qbits).sum(axis=1)
            u = matrix.sum(axis=1) + int(qbits.sum()) - c
            scores = np.where(u > 0, c / np.maximum(u, 1), 0.0)
            expected = {ids[i] for i in np.flatnonzero(scores >= threshold - 1e-6)}
            got = engine._search("".join(map(str, qbits)), threshold, len(ids))
            got_ids = {h[0] for h in got}
            # Scores on the threshold may round either way in single precision.
            borderline = {ids[i] for i in np.flatnonzero(np.abs(scores - threshold) < 1e-5)}
            if (got_ids ^ expected) - borderline:
                return False
    finally:
        engine.close()
    return True


def classify(path, before, after):
    import qelvarnLib
    try:
        # Opening restores the last committed state; nothing of the journal may stay.
        qelvarnLib.FingerprintStore(str(path), mode="r").close()
        if os.path.exists(qelvarnLib.journal_path(str(path))):
            return "other"
        st = state(path)
        if not search_matches_oracle(path, st):
            return "other"
    except Exception:
        return "other"
    if st == before:
        return "before"
    if st == after:
        return "after"
    return "other"


def _spawn(op, db):
    """The writer, once it has opened the database (its SIGKILL may come from here on)."""
    proc = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).resolve()), "child", op,
                             str(db)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # The native library's own messages follow on the same pipe; only the first line counts.
    assert proc.stdout.readline() == b"ready\n"
    return proc


def _finish(proc):
    proc.stdout.read()
    proc.stdout.close()
    return proc.wait()


def run(workdir, op, kills, seed):
    """Counts of outcomes over `kills` runs of `op`, each killed at a random moment."""
    workdir = pathlib.Path(workdir)
    base = workdir / "base.h5"
    if not base.exists():
        make_base(base)
    before = state(base)
    # One undisturbed run: the after-state and how long the child takes.
    db = workdir / f"{op}.h5"
    shutil.copy(base, db)
    proc = _spawn(op, db)
    t = time.monotonic()
    assert _finish(proc) == 0, f"{op} failed without a kill"
    duration = time.monotonic() - t
    after = state(db)
    assert search_matches_oracle(db, after)
    rng = random.Random(seed)
    counts = {"kills": 0, "before": 0, "after": 0, "other": 0, "finished": 0}
    for _ in range(kills):
        for scrap in workdir.glob(f"{op}.h5*"):
            scrap.unlink()
        shutil.copy(base, db)
        proc = _spawn(op, db)
        time.sleep(rng.uniform(0.0, duration))
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            counts["kills"] += 1
        else:
            counts["finished"] += 1
        _finish(proc)
        counts[classify(db, before, after)] += 1
    return counts


if __name__ == "__main__":
    if sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3])
    else:
        print(json.dumps(run(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
