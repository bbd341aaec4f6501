"""Stores and engines used from several threads at once, on the same and on
different files: searches, SMILES look-ups, appends and updates run together
(the native calls release the interpreter lock), and every result is checked
against a brute-force oracle of a committed state."""
import threading

import pytest

import qelvarnLib as q
from conftest import bits_matrix
from oracles import ranked, tanimoto_scores

BASE = 1200
BATCH = 150
BATCHES = 3
THRESHOLD = 0.55


def build(path, mols):
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.close()


def oracle_hits(mols, query, threshold=THRESHOLD):
    ids = [m[0] for m in mols]
    return ranked(ids, tanimoto_scores(bits_matrix([query])[0], bits_matrix([m[1] for m in mols])),
                  threshold)


@pytest.fixture
def long_lock_wait():
    # Writers and readers of one file take turns; under a loaded machine a
    # turn may take longer than the default wait.
    before = q.get_lock_timeout()
    q.set_lock_timeout(120)
    yield
    q.set_lock_timeout(before)


def test_stores_and_engines_in_many_threads(tmp_path, sample, long_lock_wait):
    ids, smiles, bits = sample
    mols = list(zip(ids, bits, smiles))
    # Read only: engines of every mode and a store in mode "r".
    fixed_path = str(tmp_path / "fixed.h5")
    fixed = mols[:BASE]
    build(fixed_path, fixed)
    # Grown by appends, each batch clustered in the same transaction.
    grown_path = str(tmp_path / "grown.h5")
    build(grown_path, mols[BASE:2 * BASE])
    grown_all = mols[BASE:2 * BASE] + mols[2 * BASE:2 * BASE + BATCH * BATCHES]
    # Updated in place: molecules take the fingerprints of others.
    updated_path = str(tmp_path / "updated.h5")
    updated_before = mols[3 * BASE:4 * BASE]
    build(updated_path, updated_before)
    changes = [(updated_before[i][0], mols[i][1], "C" * (i % 7 + 1)) for i in range(0, 300, 3)]

    queries = [bits[i] for i in (0, 17, 400, BASE + 5, 2 * BASE + 10, 3 * BASE + 3, 4999)]
    fixed_expected = {x: oracle_hits(fixed, x) for x in queries}
    failures = []
    start = threading.Barrier(7)

    def guarded(work):
        def run():
            try:
                start.wait()
                work()
            except Exception as exc:  # reported by the assertion below
                failures.append(exc)
        return run

    def search_fixed(mode):
        e = q.FPSearchEngineBase(fixed_path, mode)
        for _ in range(4):
            for x in queries:
                if e._search(x, THRESHOLD, -1) != fixed_expected[x]:
                    failures.append((mode, "search"))
            if e._batch_search(queries, THRESHOLD, -1) != [fixed_expected[x] for x in queries]:
                failures.append((mode, "batch"))
            got = e.fp_store.get_smiles_for_ids([m[0] for m in fixed[::97]])
            if got != [m[2] for m in fixed[::97]]:
                failures.append((mode, "smiles"))
        e.close()

    def read_store():
        for _ in range(3):
            st = q.FingerprintStore(fixed_path, mode="r")
            for m in fixed[5::131]:
                if st.get_smiles_for_id(m[0]) != m[2]:
                    failures.append(("store", m[0]))
            st.close()

    def append_batches():
        st = q.FingerprintStore(grown_path, mode="a")
        for k in range(BATCHES):
            batch = mols[2 * BASE + k * BATCH:2 * BASE + (k + 1) * BATCH]
            st.begin_transaction()
            st.append_fingerprints(batch)
            st.perform_clustering_write()
            st.commit()
        st.close()

    def search_grown():
        # Whatever committed state an engine opens on, it answers for exactly
        # that state: the first num_mols molecules of the growing list.
        for _ in range(6):
            e = q.FPSearchEngineBase(grown_path, "memory")
            n = e.num_mols
            if (n - BASE) % BATCH != 0 or not BASE <= n <= len(grown_all):
                failures.append(("grown", "count", n))
            x = queries[4]
            if e._search(x, THRESHOLD, -1) != oracle_hits(grown_all[:n], x):
                failures.append(("grown", "search", n))
            e.close()

    def update_in_place():
        st = q.FingerprintStore(updated_path, mode="a")
        st.update_fingerprints(changes[:50])
        st.update_fingerprints(changes[50:])
        st.close()

    threads = [threading.Thread(target=guarded(w)) for w in (
        lambda: search_fixed("memory"), lambda: search_fixed("memory-stepped"),
        lambda: search_fixed("disk"), read_store, append_batches, search_grown, update_in_place)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert failures == []

    # The writers' final states, read afresh.
    e = q.FPSearchEngineBase(grown_path, "disk")
    assert e.num_mols == len(grown_all)
    for x in queries:
        assert e._search(x, THRESHOLD, -1) == oracle_hits(grown_all, x)
    e.close()
    after = {m[0]: m for m in updated_before}
    for mol_id, fp, smi in changes:
        after[mol_id] = (mol_id, fp, smi)
    after = list(after.values())
    e = q.FPSearchEngineBase(updated_path, "memory")
    for x in queries:
        assert e._search(x, THRESHOLD, -1) == oracle_hits(after, x)
    assert e.fp_store.get_smiles_for_ids([c[0] for c in changes[:5]]) == [c[2] for c in changes[:5]]
    e.close()


def test_one_engine_shared_by_threads_while_another_closes(tmp_path, sample):
    """Engines on one file are independent: closing one, from any thread,
    leaves the searches of the others untouched."""
    ids, smiles, bits = sample
    mols = list(zip(ids[:BASE], bits[:BASE], smiles[:BASE]))
    path = str(tmp_path / "db.h5")
    build(path, mols)
    expected = {x: oracle_hits(mols, x) for x in bits[:5]}
    keep = q.FPSearchEngineBase(path, "disk")
    failures = []

    def churn():
        try:
            for mode in ("disk", "memory", "disk", "memory-stepped") * 2:
                other = q.FPSearchEngineBase(path, mode)
                other._search(bits[0], THRESHOLD, 5)
                other.close()
        except Exception as exc:
            failures.append(exc)

    def search():
        try:
            for _ in range(6):
                for x, want in expected.items():
                    if keep._search(x, THRESHOLD, -1) != want:
                        failures.append(x)
        except Exception as exc:
            failures.append(exc)

    threads = [threading.Thread(target=churn), threading.Thread(target=search),
               threading.Thread(target=search)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert failures == []
    keep.close()
    assert not any(t.is_alive() for t in threads)
