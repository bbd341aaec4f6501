"""Damaged databases are refused with a clear error, never trusted.

The corpus (tests/damage.py) is generated from a small real database: wrong
attributes, types and shapes, deleted and renamed objects, seeded byte flips
in stored data and in metadata, truncations. Every copy is opened by the store
and by the engine in each mode, in a child process, so that a crash shows as
a failed case instead of ending the run.
"""
import collections
import pathlib

import h5py
import numpy as np
import pytest

import qelvarnLib as q
from conftest import bits_matrix
from damage import MODES, judge, make_cases, probe
from oracles import tanimoto_scores

N = 600
EMPTY = "0" * 1024


@pytest.fixture(scope="module")
def base(sample, tmp_path_factory):
    ids, smiles, bits = sample
    mols = list(zip(ids[:N], bits[:N], smiles[:N])) + [("NOBITS", EMPTY, "[He]")]
    path = str(tmp_path_factory.mktemp("damage") / "base.h5")
    st = q.FingerprintStore(path, mode="w", cluster_threshold=0.4)
    st.append_fingerprints(mols[:400])
    st.append_fingerprints(mols[400:])
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()
    matrix = bits_matrix([m[1] for m in mols])
    queries = [bits[i] for i in (0, 17, 250, 599, N + 3)]
    return path, [m[0] for m in mols], matrix, queries


@pytest.fixture(scope="module")
def results_ok(base):
    _, db_ids, matrix, queries = base
    nonempty = matrix.sum(axis=1) > 0
    full = {}
    for qb in queries:
        scores = tanimoto_scores(bits_matrix([qb])[0], matrix)
        full[qb] = [(db_ids[i], float(scores[i])) for i in np.flatnonzero(nonempty)]

    def hits(qb, t):
        return {i: s for i, s in full[qb] if s >= np.float32(t)}

    def same(got, t, k):
        want = hits(got[0], t)
        found = dict(got[1])
        if k < 0:
            return found == want
        best = sorted(want.values(), reverse=True)[:k]
        return (sorted(found.values(), reverse=True) == best
                and all(want.get(i) == s for i, s in found.items()))

    def check(results):
        single0, single6, batch = results
        return (all(same((qb, r), 0.0, -1) for qb, r in zip(queries, single0))
                and all(same((qb, r), 0.6, 3) for qb, r in zip(queries, single6))
                and all(same((qb, r), 0.5, -1) for qb, r in zip(queries, batch)))
    return check


def test_the_sound_file_passes_the_probe(base, results_ok):
    outcome = probe(base[0], base[3])
    assert judge(outcome, results_ok) == ("ok", 0)


def test_damaged_corpus_is_refused_cleanly(base, results_ok, tmp_path):
    path, _, _, queries = base
    cases = make_cases(path, str(tmp_path), flips=20, metadata_flips=20, truncations=6)
    counts = collections.Counter()
    failures = []
    for name, kind, case in cases:
        outcome = probe(case, queries)
        verdict, detail = judge(outcome, results_ok)
        counts[verdict] += 1
        if verdict != "ok":
            failures.append(f"{name}: {detail}")
            continue
        refused = [m for m in MODES if "error" in outcome[m]]
        if kind in ("structure", "truncation") and len(refused) != len(MODES):
            # Each of these breaks what every engine reads: all of them refuse.
            failures.append(f"{name}: accepted by {set(MODES) - set(refused)}")
        # The check reads everything: it finds every damage but a flip in
        # metadata that changes nothing a reader sees.
        harmless = kind == "metadata" and not refused and "error" not in outcome["store_a"]
        if outcome["check"]["rc"] == 0 and not harmless:
            failures.append(f"{name}: passed the check")
        counts[kind, "refused" if refused else "accepted"] += 1
    assert not failures, "\n".join(failures)
    assert counts["crash"] == 0 and counts["wrong"] == 0


@pytest.mark.parametrize("edit, message", [
    (lambda f: f.attrs.__setitem__("molIdOffset", np.int32(100)),
     "root attribute molIdOffset: is 100, expected"),
    (lambda f: f.attrs.__setitem__("CFPSize", np.int32(2 ** 30)),
     "root attribute CFPSize: is 1073741824, expected"),
    (lambda f: f.__delitem__("MoleculeDataTable"), "MoleculeDataTable: missing while the bins hold"),
])
def test_refusal_names_the_object_and_writes_nothing(base, tmp_path, edit, message):
    path = str(tmp_path / "db.h5")
    with open(base[0], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with h5py.File(path, "a") as f:
        edit(f)
    before = pathlib.Path(path).read_bytes()
    for mode in ("r", "a"):
        with pytest.raises(q.DamagedFileError, match=f"^database '{path}' is damaged: {message}"):
            q.FingerprintStore(path, mode=mode)
    with pytest.raises(q.DamagedFileError):
        q.FPSearchEngineBase(path, "disk")
    assert pathlib.Path(path).read_bytes() == before


@pytest.mark.parametrize("call", [
    lambda st, mol_id, bits: st.get_smiles_for_ids([mol_id]),
    lambda st, mol_id, bits: st.update_fingerprints([(mol_id, bits, "C")]),
    lambda st, mol_id, bits: st.delete_fingerprints([mol_id]),
])
def test_a_saved_index_pointing_at_another_row_is_damage(base, tmp_path, call):
    """Two saved entries with their identifiers swapped: a look-up must not answer
    "not found" (an update would then store a second copy of the molecule)."""
    path = str(tmp_path / "db.h5")
    with open(base[0], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with h5py.File(path, "a") as f:
        index = f["MolIdIndexTable"]
        first, second = index[0], index[1]
        first["ID"], second["ID"] = second["ID"], first["ID"]
        index[0], index[1] = first, second
        mol_id = first["ID"].decode()
    before = pathlib.Path(path).read_bytes()
    st = q.FingerprintStore(path, mode="a")
    with pytest.raises(q.DamagedFileError, match="MolIdIndexTable: maps '" + mol_id + "' to row"):
        call(st, mol_id, "1" * 5 + "0" * 1019)
    st.close()
    assert pathlib.Path(path).read_bytes() == before
