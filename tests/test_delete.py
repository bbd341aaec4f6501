"""Deleting molecules: the file as h5py reads it, searches in every mode against the
numpy oracle, the identifier index, appending the same identifiers again, `check`."""
import shutil

import h5py
import numpy as np
import pytest

import qelvarn
import qelvarnLib as q
from conftest import bits_matrix
from oracles import ranked, tanimoto_scores
from test_store import stored_array

N_DB = 800
ID_WORDS = 2           # identifier limit 15: two words
MODES = ["memory", "memory-stepped", "disk"]
EMPTY = "0" * 1024


@pytest.fixture(scope="module")
def base(sample, tmp_path_factory):
    """A clustered database of real molecules and one without set bits, index saved."""
    ids, smiles, bits = sample
    mols = list(zip(ids[:N_DB], bits[:N_DB], smiles[:N_DB])) + [("NOBITS", EMPTY, "[He]")]
    path = tmp_path_factory.mktemp("delete") / "base.h5"
    st = q.FingerprintStore(str(path), mode="w")
    st.append_fingerprints(mols[:500])
    st.append_fingerprints(mols[500:])
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()
    return path, {m[0]: m for m in mols}


@pytest.fixture
def db(base, tmp_path):
    path = tmp_path / "db.h5"
    shutil.copy(base[0], path)
    return str(path)


def table(path):
    """(identifier, popcount, word offset) of every record, as h5py reads them."""
    with h5py.File(path, "r") as f:
        if "MoleculeDataTable" not in f:
            return []
        rows = f["MoleculeDataTable"][()]
    return [(r["ID"].decode(), int(r["popcount"]), int(r["fpIndex"])) for r in rows]


def popcount_of(bits):
    return bits.count("1")


def whole_bin(mols):
    """Every molecule of the most populated popcount bin."""
    counts = {}
    for mol_id, bits, _ in mols.values():
        counts.setdefault(popcount_of(bits), []).append(mol_id)
    return max(counts.values(), key=len)


CASES = {
    "one": lambda ids, mols: [ids[3]],
    "many": lambda ids, mols: ids[10:400:3],
    "all of a bin": lambda ids, mols: whole_bin(mols),
    "all molecules": lambda ids, mols: list(ids),
    "unknown among known": lambda ids, mols: [ids[5], "nobody", ids[6], "nobody-else"],
    "only unknown": lambda ids, mols: ["nobody"],
    "repeated in the request": lambda ids, mols: [ids[7], ids[8], ids[7], ids[7]],
    "without set bits": lambda ids, mols: ["NOBITS", ids[9]],
}


def check_searches(path, remaining, queries):
    """Every mode, single and batch searches, against brute force over `remaining`."""
    found = [m for m in remaining if "1" in m[1]]   # no bit set: never found
    ids = [m[0] for m in found]
    matrix = bits_matrix([m[1] for m in found]) if found else np.zeros((0, 1024), np.uint8)
    settings = ((0.0, -1), (0.5, -1), (0.3, 10))
    expected = {}
    for threshold, limit in settings:
        for query in queries:
            scores = tanimoto_scores(bits_matrix([query])[0], matrix)
            expected[(query, threshold, limit)] = ranked(ids, scores, threshold,
                                                         None if limit < 0 else limit)
    for mode in MODES:
        engine = q.FPSearchEngineBase(path, mode)
        try:
            for threshold, limit in settings:
                want = [expected[(x, threshold, limit)] for x in queries]
                assert [engine._search(x, threshold, limit) for x in queries] == want, mode
                assert engine._batch_search(queries, threshold, limit) == want, mode
        finally:
            engine.close()


@pytest.mark.parametrize("case", list(CASES))
def test_delete_then_append_again(db, base, case):
    mols = base[1]
    ids = list(mols)
    request = CASES[case](ids, mols)
    stored_before = table(db)
    report = qelvarn.delete_db(db, request)

    unique = list(dict.fromkeys(request))
    missing = [i for i in unique if i not in mols]
    gone = {i for i in unique if i in mols}
    assert report.missing == missing
    assert (report.requested, report.deleted) == (len(unique), len(gone))
    remaining = [m for i, m in mols.items() if i not in gone]
    assert report.num_mols == len(remaining)

    # The table holds exactly the others, each pointing at its own array; the deleted
    # molecules' arrays are blank, identifier included.
    after = table(db)
    assert sorted(r[0] for r in after) == sorted(m[0] for m in remaining)
    with h5py.File(db, "r") as f:
        arrays = {p: f[f"popCountBins/popCountBin_{p}/cfpData"][()]
                  for p in {r[1] for r in stored_before}}
    for mol_id, p, at in after:
        bits = mols[mol_id][1]
        assert list(arrays[p][at:at + 19]) == stored_array(mol_id, bits, ID_WORDS)
    for mol_id, p, at in stored_before:
        if mol_id in gone:
            assert not arrays[p][at:at + 19].any(), mol_id

    assert qelvarn.check_db(db).ok
    queries = [mols[ids[k]][1] for k in (3, 7, 10, 13, 500)] + [mols[ids[N_DB - 1]][1]]
    check_searches(db, remaining, queries)

    # The index answers for every molecule, the moved rows included, and for none deleted.
    st = q.FingerprintStore(db, mode="r")
    try:
        asked = [m[0] for m in remaining] + sorted(gone)
        assert st.get_smiles_for_ids(asked) == [m[2] for m in remaining] + [""] * len(gone)
    finally:
        st.close()

    # The same identifiers may be stored again, and are found again.
    if gone:
        st = q.FingerprintStore(db, mode="a")
        st.append_fingerprints([mols[i] for i in sorted(gone)])
        st.perform_clustering_write()
        st.close()
        assert sorted(r[0] for r in table(db)) == sorted(mols)
        assert qelvarn.check_db(db).ok
        check_searches(db, list(mols.values()), queries[:3])


def test_identifier_of_a_moved_then_deleted_molecule_can_be_appended(db, base):
    """An update that moves a molecule leaves its identifier in a blank array of its old
    bin; once the molecule is deleted, a fresh store must not take it for stored."""
    mols = base[1]
    ids = list(mols)
    a, donor = ids[20], ids[21]
    moved_bits = mols[donor][1]
    assert popcount_of(moved_bits) != popcount_of(mols[a][1])
    st = q.FingerprintStore(db, mode="a")
    st.update_fingerprints([(a, moved_bits, "CC")])
    st.close()
    assert qelvarn.delete_db(db, [a]).deleted == 1
    st = q.FingerprintStore(db, mode="a")      # no identifier index in memory yet
    try:
        st.append_fingerprints([mols[a]])
        with pytest.raises(ValueError, match="already stored"):
            st.append_fingerprints([mols[ids[22]]])
    finally:
        st.close()
    assert qelvarn.check_db(db).ok


def test_refused_deletes_write_nothing(db):
    import test_store
    before = test_store.snapshot(db)
    st = q.FingerprintStore(db, mode="r")
    try:
        with pytest.raises(RuntimeError, match="read-only"):
            st.delete_fingerprints(["x"])
    finally:
        st.close()
    st = q.FingerprintStore(db, mode="a")
    try:
        with pytest.raises(ValueError, match="UTF-8"):
            st.delete_fingerprints([table(db)[0][0].encode(), b"\xff\xfe"])
    finally:
        st.close()
    with pytest.raises(TypeError):
        qelvarn.delete_db(db, "one-string")
    assert test_store.snapshot(db) == before


def test_delete_in_a_transaction_rolls_back(db, base):
    mols = base[1]
    before = table(db)
    st = q.FingerprintStore(db, mode="a")
    st.begin_transaction()
    assert st.delete_fingerprints(list(mols)[:50]) == []
    assert st.num_mols == len(mols) - 50
    st.rollback()
    assert st.num_mols == len(mols)
    st.close()
    assert table(db) == before
    assert qelvarn.check_db(db).ok


@pytest.mark.parametrize("shuffled", [False, True])
def test_saved_index_stays_right(db, base, shuffled):
    """The saved identifier index is patched in place when its entries at the changed rows
    prove it can be, and written again otherwise (an index in another order)."""
    mols = base[1]
    ids = list(mols)
    if shuffled:
        with h5py.File(db, "r+") as f:
            index = f["MolIdIndexTable"]
            index[...] = index[()][np.random.default_rng(3).permutation(len(index))]
    qelvarn.delete_db(db, ids[:5] + ids[400:700:9] + [ids[-2]])
    with h5py.File(db, "r") as f:
        saved = f["MolIdIndexTable"][()]
        stored = [bytes(r["ID"]).rstrip(b"\0") for r in f["MoleculeDataTable"][()]]
    assert len(saved) == len(stored)
    assert all(stored[int(e["index"])] == bytes(e["ID"]).rstrip(b"\0") for e in saved)
    assert qelvarn.check_db(db).ok
