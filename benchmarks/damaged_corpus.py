"""A long run of the damaged-file corpus, with its counts.

    python3 benchmarks/damaged_corpus.py [--flips 200] [--metadata-flips 200] [--seed 1]

Builds a small real database (the sample's first 600 molecules and one without set bits),
makes the corpus of tests/damage.py from it and opens every copy with the store ("r", "a"),
the engine in each mode and `qelvarn check`, each copy in a child process. Prints, per kind
of damage: cases, copies every engine refused, copies accepted with results equal to the
brute-force oracle, copies `qelvarn check` failed, crashes and wrong results (both must be 0).
Results: out/damaged_corpus.json.
"""
import argparse
import collections
import gzip
import json
import pathlib
import shutil
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT.parent / "tests"))

import qelvarnLib as q  # noqa: E402
from conftest import SAMPLE, bits_matrix, hex_to_bits  # noqa: E402
from damage import MODES, judge, make_cases, probe  # noqa: E402
from oracles import tanimoto_scores  # noqa: E402

N = 600


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flips", type=int, default=200)
    ap.add_argument("--metadata-flips", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    ids, smiles, bits = [], [], []
    with gzip.open(SAMPLE, "rt") as fh:
        next(fh)
        for line in fh:
            i, s, h = line.rstrip("\n").split("\t")
            ids.append(i), smiles.append(s), bits.append(hex_to_bits(h))
    mols = list(zip(ids[:N], bits[:N], smiles[:N])) + [("NOBITS", "0" * 1024, "[He]")]
    work = pathlib.Path(tempfile.mkdtemp(prefix="damaged-corpus-"))
    base = str(work / "base.h5")
    st = q.FingerprintStore(base, mode="w", cluster_threshold=0.4)
    st.append_fingerprints(mols[:400])
    st.append_fingerprints(mols[400:])
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()

    matrix = bits_matrix([m[1] for m in mols])
    nonempty = matrix.sum(axis=1) > 0
    queries = [bits[i] for i in (0, 17, 250, 599, N + 3)]
    full = {}
    for qb in queries:
        scores = tanimoto_scores(bits_matrix([qb])[0], matrix)
        full[qb] = {mols[i][0]: float(scores[i]) for i in np.flatnonzero(nonempty)}

    def same(qb, got, t, k):
        want = {i: s for i, s in full[qb].items() if s >= np.float32(t)}
        found = dict(got)
        if k < 0:
            return found == want
        return (sorted(found.values(), reverse=True) == sorted(want.values(), reverse=True)[:k]
                and all(want.get(i) == s for i, s in found.items()))

    def results_ok(results):
        a, b, c = results
        return (all(same(qb, r, 0.0, -1) for qb, r in zip(queries, a))
                and all(same(qb, r, 0.6, 3) for qb, r in zip(queries, b))
                and all(same(qb, r, 0.5, -1) for qb, r in zip(queries, c)))

    cases = make_cases(base, str(work / "cases"), flips=args.flips,
                       metadata_flips=args.metadata_flips, truncations=6, seed=args.seed)
    counts = collections.defaultdict(collections.Counter)
    problems = []
    for name, kind, path in cases:
        outcome = probe(path, queries)
        verdict, detail = judge(outcome, results_ok)
        c = counts[kind]
        c["cases"] += 1
        if verdict != "ok":
            c[verdict] += 1
            problems.append(f"{kind}: {name}: {detail}")
            continue
        refused = sum("error" in outcome[m] for m in MODES)
        c["refused by every engine" if refused == len(MODES) else
          "refused by some engines" if refused else "accepted, results = oracle"] += 1
        c["check failed it" if outcome["check"]["rc"] != 0 else "check passed it"] += 1
    total = collections.Counter()
    for kind, c in counts.items():
        total.update(c)
    counts["all"] = total
    keys = ["cases", "refused by every engine", "refused by some engines",
            "accepted, results = oracle", "check failed it", "check passed it", "crash", "wrong"]
    print(f"{'kind':12s}" + "".join(f"{k:>28s}" for k in keys))
    for kind, c in counts.items():
        print(f"{kind:12s}" + "".join(f"{c[k]:>28d}" for k in keys))
    for p in problems:
        print(p)
    (ROOT / "out").mkdir(exist_ok=True)
    with open(ROOT / "out" / "damaged_corpus.json", "w") as fh:
        json.dump({"counts": {k: dict(v) for k, v in counts.items()}, "problems": problems}, fh,
                  indent=1)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
