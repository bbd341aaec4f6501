"""Searches in every mode against a brute-force numpy oracle."""
import builtins
import functools
import threading
import time

import h5py
import numpy as np
import pytest

import qelvarnLib as q
from conftest import bits_matrix
from oracles import ranked, tanimoto_scores

MODES = ["memory", "memory-stepped", "disk"]
THRESHOLDS = [0.0, 0.3, 0.7, 0.9, 1.0]
N_DB = 4000
EMPTY = "0" * 1024


@pytest.fixture(scope="module")
def corpus(sample, tmp_path_factory):
    """A clustered database of real molecules plus one without set bits."""
    ids, smiles, bits = sample
    mols = list(zip(ids[:N_DB], bits[:N_DB], smiles[:N_DB])) + [("NOBITS", EMPTY, "[He]")]
    path = str(tmp_path_factory.mktemp("search") / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols[:2500])
    st.append_fingerprints(mols[2500:])
    st.perform_clustering_write()
    st.close()
    db_ids = [m[0] for m in mols]
    matrix = bits_matrix([m[1] for m in mols])
    # Molecules in the database, molecules outside it, and an empty query.
    queries = [bits[i] for i in (0, 7, 123, 999, 2600, 3999)] + \
              [bits[i] for i in (N_DB + 1, N_DB + 500, N_DB + 900)] + [EMPTY]
    return path, db_ids, matrix, queries


@pytest.fixture(scope="module")
def oracle(corpus):
    """The ranked hits of a query, from brute force over the whole corpus."""
    _, db_ids, matrix, _ = corpus
    # Fingerprints without set bits are never clustered, so never found.
    found = matrix.sum(axis=1) > 0
    ids = [i for i, f in zip(db_ids, found) if f]
    rows = matrix[found]

    @functools.lru_cache(maxsize=None)
    def scores(query):
        return tanimoto_scores(bits_matrix([query])[0], rows)

    def hits(query, threshold, limit=None):
        return ranked(ids, scores(query), threshold, limit)
    return hits


@pytest.fixture(scope="module", params=MODES)
def engine(request, corpus):
    e = q.FPSearchEngineBase(corpus[0], request.param)
    yield e
    e.close()


@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_single_search_matches_oracle(engine, corpus, oracle, threshold):
    for query in corpus[3]:
        expected = oracle(query, threshold)
        assert engine._search(query, threshold, -1) == expected
        # Limits keep the first hits of the same order, ties at the cut included.
        for limit in (1, 3, 10, len(expected) + 5):
            assert engine._search(query, threshold, limit) == expected[:limit]


@pytest.mark.parametrize("threshold,limit", [(0.0, -1), (0.3, -1), (0.7, -1), (0.0, 1),
                                             (0.0, 10), (0.4, 5)])
def test_batch_search_answers_as_single_searches(engine, corpus, oracle, threshold, limit):
    queries = corpus[3] + [corpus[3][1]]
    got = engine._batch_search(queries, threshold, limit)
    assert got == [oracle(x, threshold, None if limit < 0 else limit) for x in queries]


def test_limits_and_thresholds_at_the_edges(engine, corpus, oracle):
    query = corpus[3][0]
    assert engine._search(query, 0.5, 0) == []
    assert engine._batch_search([query, query], 0.5, 0) == [[], []]
    assert engine._search(query, 1.01, -1) == []
    assert engine._search(query, -0.5, -1) == oracle(query, 0.0)
    assert engine._batch_search([query], -2.0, -7)[0] == oracle(query, 0.0)
    assert engine._search(EMPTY, 0.5, -1) == []
    assert engine._batch_search([EMPTY, EMPTY], 0.1, 3) == [[], []]
    assert engine._batch_search([], 0.5, 10) == []


def test_identical_fingerprints_score_one_at_every_popcount(engine, corpus):
    """Every molecule finds itself at threshold 1.0, whatever its popcount."""
    path, db_ids, matrix, _ = corpus
    pcs = matrix.sum(axis=1)
    picked = {}
    for i, pc in enumerate(pcs):
        if pc > 0:
            picked.setdefault(int(pc), i)
    assert {41, 47, 55} <= picked.keys()
    queries = ["".join(map(str, matrix[i])) for i in picked.values()]
    for i, got in zip(picked.values(), engine._batch_search(queries, 1.0, -1)):
        assert db_ids[i] in dict(got) and all(s == 1.0 for _, s in got)


@pytest.fixture(scope="module")
def ties(tmp_path_factory):
    """Groups of identical fingerprints under identifiers whose byte order
    differs from their insertion order, spread over several clusters."""
    rng = np.random.default_rng(3)
    names = ["b", "a", "B", "aa", "a0", "Z9", "_x", "ab", "A", "0", "zz", "ba"]
    mols, bits = [], []
    for g in range(6):
        row = np.zeros(1024, dtype=np.uint8)
        row[rng.choice(1024, 40 + g, replace=False)] = 1
        text = "".join(map(str, row))
        bits.append(text)
        for name in names[: 4 + 2 * g]:
            mols.append((f"{name}{g}" if g % 2 else f"{g}{name}", text, "C"))
    rng.shuffle(mols)
    path = str(tmp_path_factory.mktemp("ties") / "ties.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.close()
    return path, [m[0] for m in mols], bits_matrix([m[1] for m in mols]), bits


@pytest.mark.parametrize("mode", MODES)
def test_ties_are_ordered_by_identifier_bytes_everywhere(ties, mode):
    path, ids, matrix, queries = ties
    e = q.FPSearchEngineBase(path, mode)
    for query in queries:
        scores = tanimoto_scores(bits_matrix([query])[0], matrix)
        for threshold in (0.0, 0.2, 1.0):
            expected = ranked(ids, scores, threshold)
            assert e._search(query, threshold, -1) == expected
            for limit in (1, 2, 5, 9, 17):
                assert e._search(query, threshold, limit) == expected[:limit]
                assert e._batch_search([query, queries[0]], threshold, limit)[0] == \
                    expected[:limit]
    e.close()


@pytest.fixture(scope="module")
def rdkit_vectors(sample):
    from rdkit import DataStructs
    ids, _, bits = sample
    return [DataStructs.CreateFromBitString(b) for b in bits]


@pytest.mark.parametrize("threshold", [0.3, 0.333, 0.4, 0.45, 0.5, 0.6, 0.667, 0.7, 0.8, 0.9,
                                       0.95, 1.0])
def test_hits_agree_with_rdkit(engine, corpus, sample, rdkit_vectors, threshold):
    """RDKit's bulk Tanimoto in double precision, filtered at the threshold,
    gives the same hits, and our scores are its scores rounded to float32."""
    from rdkit import DataStructs
    db_ids = corpus[1][:N_DB]
    queries = list(range(0, 40, 4)) + [N_DB + 1, N_DB + 77, N_DB + 500, N_DB + 901]
    got_batch = engine._batch_search([sample[2][i] for i in queries], threshold, -1)
    for qi, batch in zip(queries, got_batch):
        sims = DataStructs.BulkTanimotoSimilarity(rdkit_vectors[qi], rdkit_vectors[:N_DB])
        expected = {db_ids[j]: np.float32(s) for j, s in enumerate(sims) if s >= threshold}
        got = engine._search(sample[2][qi], threshold, -1)
        assert got == batch
        assert {i: np.float32(s) for i, s in got} == expected


def test_engine_properties_and_close(corpus):
    e = q.FPSearchEngineBase(corpus[0], "disk")
    assert e.num_mols == N_DB + 1
    store = e.fp_store
    assert isinstance(store, q.FingerprintStore) and store is e.fp_store
    assert store.num_mols == N_DB + 1 and store.fp_bits_size == 1024
    e.close()
    e.close()
    assert e.fp_store is None
    for call in (lambda: e.num_mols, lambda: e._search(EMPTY, 0.5, 1),
                 lambda: e._batch_search([EMPTY], 0.5, 1)):
        with pytest.raises(RuntimeError, match="^The search engine is closed$"):
            call()
    # A store obtained before closing stays usable for its plain fields, also
    # once the engine itself is gone.
    del e
    assert store.num_mols == N_DB + 1
    with pytest.raises(RuntimeError, match="closed"):
        store.get_smiles_for_id("D0000001")


@pytest.mark.parametrize("mode", MODES)
def test_close_waits_for_searches_in_other_threads(corpus, oracle, mode):
    """Closing while threads search neither crashes nor hangs: each search
    either completes with the right hits or fails with the closed error."""
    path, _, _, queries = corpus
    e = q.FPSearchEngineBase(path, mode)
    expected = {x: oracle(x, 0.3, 20) for x in queries[:4]}
    started = threading.Barrier(4)
    outcomes, failures = [], []

    def work():
        started.wait()
        # Until this thread meets the closed engine: searches may be fast
        # enough to run out of any fixed number before close() comes.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for x in queries[:4]:
                try:
                    got = e._search(x, 0.3, 20) if len(outcomes) % 2 else \
                        e._batch_search([x], 0.3, 20)[0]
                except RuntimeError as exc:
                    if str(exc) != "The search engine is closed":
                        failures.append(exc)
                    outcomes.append("closed")
                    return
                if got != expected[x]:
                    failures.append(x)
                outcomes.append("done")

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    started.wait()
    while len(outcomes) < 8:
        time.sleep(0.001)
    e.close()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    assert "done" in outcomes and "closed" in outcomes
    assert e.fp_store is None


@pytest.mark.parametrize("bad", ["1" * 1023, "1" * 1025, "10x1" + "0" * 1020, " " + "0" * 1023, ""])
def test_malformed_queries_are_refused(engine, bad):
    with pytest.raises(ValueError, match="1024 characters of 0 and 1"):
        engine._search(bad, 0.5, 10)
    with pytest.raises(ValueError):
        engine._batch_search([EMPTY, bad], 0.5, 10)


def test_missing_file_and_files_of_another_kind(tmp_path):
    missing = str(tmp_path / "none.h5")
    with pytest.raises(q.FileNotFoundError) as err:
        q.FPSearchEngineBase(missing)
    assert str(err.value) == f"Database file not found: '{missing}'"
    with pytest.raises(builtins.FileNotFoundError):
        q.FPSearchEngineBase(missing, "disk")
    foreign = str(tmp_path / "foreign.h5")
    with h5py.File(foreign, "w") as f:
        f["x"] = [1]
    with pytest.raises(RuntimeError, match="^The input h5 file is not created by qelvarn!$"):
        q.FPSearchEngineBase(foreign)
    text = tmp_path / "text.h5"
    text.write_text("not hdf5")
    with pytest.raises(RuntimeError, match="H5Fopen"):
        q.FPSearchEngineBase(str(text))


def inconsistency(name):
    return (f"The following path in h5 file does not exist: {name}!\n"
            "  There are inconsistencies in h5 file. Please rebuild the file!")


def test_inconsistent_files_are_refused(tmp_path, corpus):
    empty = str(tmp_path / "empty.h5")
    q.FingerprintStore(empty, mode="w").close()
    with pytest.raises(RuntimeError) as err:
        q.FPSearchEngineBase(empty)
    assert str(err.value) == inconsistency("popCountBins")

    broken = str(tmp_path / "broken.h5")
    with open(corpus[0], "rb") as src, open(broken, "wb") as dst:
        dst.write(src.read())
    with h5py.File(broken, "a") as f:
        del f["popCountBins/popCountBin_12"]
    for mode in MODES:
        with pytest.raises(RuntimeError) as err:
            q.FPSearchEngineBase(broken, mode)
        assert str(err.value) == inconsistency("popCountBin_12")


def test_unclustered_bins_are_loaded_empty(tmp_path, sample):
    ids, smiles, bits = sample
    path = str(tmp_path / "raw.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:50], bits[:50], smiles[:50])))
    st.close()
    for mode in MODES:
        e = q.FPSearchEngineBase(path, mode)
        assert e.num_mols == 50 and e._search(bits[0], 0.0, -1) == []


def test_searches_from_several_threads_agree_with_one(corpus, oracle):
    path, _, _, queries = corpus
    engines = [q.FPSearchEngineBase(path, m) for m in ("disk", "disk", "memory")]
    failures = []

    def work(e):
        try:
            for _ in range(3):
                for query in queries[:4]:
                    if e._search(query, 0.6, -1) != oracle(query, 0.6):
                        failures.append(query)
                got = e._batch_search(queries[:4], 0.6, -1)
                if got != [oracle(x, 0.6) for x in queries[:4]]:
                    failures.append("batch")
        except Exception as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(e,)) for e in engines]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
