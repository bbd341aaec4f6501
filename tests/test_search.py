"""Searches in every mode against a brute-force numpy oracle."""
import builtins
import functools
import threading

import h5py
import numpy as np
import pytest

import qelvarnLib as q
from conftest import bits_matrix
from oracles import tanimoto_scores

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
    _, db_ids, matrix, _ = corpus
    nonempty = matrix.sum(axis=1) > 0

    @functools.lru_cache(maxsize=None)
    def hits(query, threshold):
        scores = tanimoto_scores(bits_matrix([query])[0], matrix)
        # Fingerprints without set bits are never clustered, so never found.
        keep = np.flatnonzero((scores >= np.float32(threshold)) & nonempty)
        return {db_ids[i]: float(scores[i]) for i in keep}
    return hits


@pytest.fixture(scope="module", params=MODES)
def engine(request, corpus):
    e = q.FPSearchEngineBase(corpus[0], request.param)
    yield e
    e.close()


def best_scores(hits, n):
    return sorted(hits.values(), reverse=True)[:n]


@pytest.mark.parametrize("threshold", THRESHOLDS)
def test_single_search_matches_oracle(engine, corpus, oracle, threshold):
    for query in corpus[3]:
        expected = oracle(query, threshold)
        got = engine._search(query, threshold, -1)
        assert dict(got) == expected and len(got) == len(expected)
        assert [s for _, s in got] == sorted((s for _, s in got), reverse=True)
        # A limit above the hit count changes nothing.
        assert dict(engine._search(query, threshold, len(expected) + 5)) == expected
        top = engine._search(query, threshold, 10)
        assert [s for _, s in top] == best_scores(expected, 10)
        assert all(expected[i] == s for i, s in top)


@pytest.mark.parametrize("threshold", [0.0, 0.3, 0.7])
def test_batch_search_matches_oracle(engine, corpus, oracle, threshold):
    queries = corpus[3] + [corpus[3][1]]
    unlimited = engine._batch_search(queries, threshold, -1)
    assert len(unlimited) == len(queries)
    for query, got in zip(queries, unlimited):
        assert dict(got) == oracle(query, threshold) and len(got) == len(oracle(query, threshold))
    assert unlimited[1] == unlimited[-1]
    for query, got in zip(queries, engine._batch_search(queries, threshold, 5)):
        expected = oracle(query, threshold)
        scores = [s for _, s in got]
        # Lists are not cut: at least the limit, the best first.
        assert len(got) >= min(5, len(expected))
        assert scores == sorted(scores, reverse=True)
        assert scores[:5] == best_scores(expected, 5)
        assert all(expected[i] == s for i, s in got)


def test_limits_and_thresholds_at_the_edges(engine, corpus, oracle):
    query = corpus[3][0]
    assert engine._search(query, 0.5, 0) == []
    assert engine._batch_search([query, query], 0.5, 0) == [[], []]
    assert engine._search(query, 1.01, -1) == []
    assert dict(engine._search(query, -0.5, -1)) == oracle(query, 0.0)
    assert dict(engine._batch_search([query], -2.0, -7)[0]) == oracle(query, 0.0)
    assert engine._search(EMPTY, 0.5, -1) == []
    assert engine._batch_search([EMPTY, EMPTY], 0.1, 3) == [[], []]
    assert engine._batch_search([], 0.5, 10) == []
    # An exact match with popcount 41 or 47 scores 0.99999994 and misses 1.0.
    for pc in (41, 47, 64):
        score = np.float32(pc) * (np.float32(1.0) / np.float32(pc))
        assert (score >= np.float32(1.0)) == (pc == 64)


@pytest.mark.parametrize("bad", ["1" * 1023, "1" * 1025, "10x1" + "0" * 1020, " " + "0" * 1023, ""])
def test_malformed_queries_are_refused(engine, bad):
    with pytest.raises(ValueError, match="1024 characters of 0 and 1"):
        engine._search(bad, 0.5, 10)
    with pytest.raises(ValueError):
        engine._batch_search([EMPTY, bad], 0.5, 10)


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
        with pytest.raises(RuntimeError, match="closed"):
            call()
    # A store obtained before closing stays usable for its plain fields.
    assert store.num_mols == N_DB + 1
    with pytest.raises(RuntimeError, match="closed"):
        store.get_smiles_for_id("D0000001")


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
                    if dict(e._search(query, 0.6, -1)) != oracle(query, 0.6):
                        failures.append(query)
                got = e._batch_search(queries[:4], 0.6, -1)
                if [dict(g) for g in got] != [oracle(x, 0.6) for x in queries[:4]]:
                    failures.append("batch")
        except Exception as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(e,)) for e in engines]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
