"""Tversky, Dice and the substructure screen in every mode, against a numpy
oracle and RDKit's bulk similarities."""
import csv
import functools
import os
import subprocess
import sysconfig

import numpy as np
import pytest

import qelvarnLib as q
from qelvarn import SearchEngine
from conftest import bits_matrix
from oracles import metric_scores, ranked

QELVARN = os.path.join(sysconfig.get_path("scripts"), "qelvarn")
MODES = ["memory", "memory-stepped", "disk"]
N_DB = 3000
EMPTY = "0" * 1024
# (metric, alpha, beta); Tversky weights that are not integers, lopsided ones,
# the screen's (1, 0) and the pair that makes it Tanimoto.
METRICS = [("tanimoto", 1.0, 1.0), ("dice", 1.0, 1.0), ("tversky", 0.7, 0.3),
           ("tversky", 0.1, 0.9), ("tversky", 1.0, 0.0), ("tversky", 1.0, 1.0),
           ("tversky", 0.0, 0.0), ("substructure", 1.0, 1.0)]
METRIC_IDS = [f"{m}-{a}-{b}" for m, a, b in METRICS]


def _thinned(bits, keep_every):
    """A query made from a stored fingerprint by clearing some of its bits: a
    substructure of it (and of whatever else contains the rest)."""
    on = [i for i, ch in enumerate(bits) if ch == "1"]
    row = ["0"] * len(bits)
    for i in on[::keep_every]:
        row[i] = "1"
    return "".join(row)


@pytest.fixture(scope="module")
def corpus(sample, tmp_path_factory):
    ids, smiles, bits = sample
    mols = list(zip(ids[:N_DB], bits[:N_DB], smiles[:N_DB])) + [("NOBITS", EMPTY, "[He]")]
    path = str(tmp_path_factory.mktemp("metrics") / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.close()
    queries = [bits[i] for i in (0, 17, 999, 2500)] + \
              [bits[i] for i in (N_DB + 3, N_DB + 600)] + \
              [_thinned(bits[5], 2), _thinned(bits[1200], 6), _thinned(bits[N_DB + 9], 9),
               EMPTY]
    return path, [m[0] for m in mols], bits_matrix([m[1] for m in mols]), queries


@pytest.fixture(scope="module")
def oracle(corpus):
    _, db_ids, matrix, _ = corpus
    found = matrix.sum(axis=1) > 0   # fingerprints without bits are never clustered
    ids = [i for i, f in zip(db_ids, found) if f]
    rows = matrix[found]

    @functools.lru_cache(maxsize=None)
    def scores(query, metric, alpha, beta):
        return metric_scores(bits_matrix([query])[0], rows, metric, alpha, beta)

    def hits(query, metric, alpha, beta, threshold, limit=None):
        if metric == "substructure":
            threshold = 1.0
        return ranked(ids, scores(query, metric, alpha, beta), threshold, limit)
    return hits


@pytest.fixture(scope="module", params=MODES)
def engine(request, corpus):
    e = q.FPSearchEngineBase(corpus[0], request.param)
    yield e
    e.close()


@pytest.mark.parametrize("metric,alpha,beta", METRICS, ids=METRIC_IDS)
@pytest.mark.parametrize("threshold,limit", [(0.0, -1), (0.35, -1), (0.7, -1), (1.0, -1),
                                             (0.0, 1), (0.5, 7), (0.2, 40)])
def test_metric_searches_match_oracle(engine, corpus, oracle, metric, alpha, beta,
                                      threshold, limit):
    queries = corpus[3]
    cut = None if limit < 0 else limit
    expected = [oracle(x, metric, alpha, beta, threshold, cut) for x in queries]
    for x, want in zip(queries, expected):
        assert engine._search_metric(x, metric, threshold, limit, alpha, beta) == want
    assert engine._batch_search_metric(queries + queries[:2], metric, threshold, limit,
                                       alpha=alpha, beta=beta) == expected + expected[:2]


def test_screen_finds_every_superset_and_ignores_threshold(engine, corpus, oracle):
    query = corpus[3][6]   # half the bits of stored molecule 5
    hits = engine._search_metric(query, "substructure", 0.0, -1)
    assert hits == engine._search_metric(query, "substructure", 0.9, -1)
    assert corpus[1][5] in dict(hits) and {s for _, s in hits} == {1.0}
    assert hits == oracle(query, "tversky", 1.0, 0.0, 1.0)
    assert engine._search_metric(EMPTY, "substructure", 1.0, -1) == []


@pytest.mark.parametrize("call", [
    lambda e, x: e._search_metric(x, "cosine", 0.5, -1),
    lambda e, x: e._search_metric(x, "Tanimoto", 0.5, -1),
    lambda e, x: e._search_metric(x, "tversky", 0.5, -1, -0.1, 1.0),
    lambda e, x: e._search_metric(x, "tversky", 0.5, -1, 1.0, float("nan")),
    lambda e, x: e._batch_search_metric([x], "tversky", 0.5, 3, float("inf"), 0.0),
    lambda e, x: e._search_metric(x, "dice", float("nan"), -1),
    lambda e, x: e._search_metric(x[1:], "dice", 0.5, -1),
])
def test_bad_metric_arguments_are_refused(engine, corpus, call):
    with pytest.raises(ValueError):
        call(engine, corpus[3][0])


@pytest.fixture(scope="module")
def rdkit_vectors(sample):
    from rdkit import DataStructs
    return [DataStructs.CreateFromBitString(b) for b in sample[2]]


@pytest.mark.parametrize("metric,alpha,beta", [("dice", 1, 1), ("tversky", 0.7, 0.3),
                                               ("tversky", 0.25, 0.9), ("tversky", 1.0, 0.0)])
@pytest.mark.parametrize("threshold", [0.3, 0.333, 0.5, 0.667, 0.7, 0.85, 1.0])
def test_hits_agree_with_rdkit(engine, corpus, sample, rdkit_vectors, metric, alpha, beta,
                               threshold):
    """RDKit's bulk similarities in double precision, filtered at the threshold,
    give the same hits, and our scores are theirs rounded to float32."""
    from rdkit import DataStructs
    db_ids = corpus[1][:N_DB]
    picks = [0, 40, 333, N_DB + 1, N_DB + 250, N_DB + 800]
    got = engine._batch_search_metric([sample[2][i] for i in picks], metric, threshold, -1,
                                      alpha, beta)
    for qi, hits in zip(picks, got):
        if metric == "dice":
            sims = DataStructs.BulkDiceSimilarity(rdkit_vectors[qi], rdkit_vectors[:N_DB])
        else:
            sims = DataStructs.BulkTverskySimilarity(rdkit_vectors[qi], rdkit_vectors[:N_DB],
                                                     alpha, beta)
        expected = {db_ids[j]: np.float32(s) for j, s in enumerate(sims) if s >= threshold}
        assert {i: np.float32(s) for i, s in hits} == expected


def test_search_engine_keywords(corpus, oracle):
    path, _, _, queries = corpus
    with SearchEngine(path, "disk") as e:
        x = queries[1]
        assert e.search(x, 0.4, metric="tversky", alpha=0.7, beta=0.3) == \
            oracle(x, "tversky", 0.7, 0.3, 0.4)
        # Tversky weights default to 1: Tanimoto's scores.
        assert e.search(x, 0.4, 5, metric="tversky") == oracle(x, "tanimoto", 1.0, 1.0, 0.4, 5)
        assert e.search(queries[7], 0.99, screen=True) == \
            oracle(queries[7], "substructure", 1.0, 1.0, 1.0)
        got = e.batch_search(queries[:3] + ["101"], 0.5, 4, metric="dice")
        assert got[:3] == [oracle(y, "dice", 1.0, 1.0, 0.5, 4) for y in queries[:3]]
        assert "1024 characters" in got[3].message


@pytest.mark.parametrize("kwargs,error", [
    (dict(metric="cosine"), ValueError), (dict(metric="substructure"), ValueError),
    (dict(metric="dice", alpha=0.5), ValueError), (dict(screen=True, metric="dice"), ValueError),
    (dict(screen=True, beta=0.0), ValueError), (dict(metric="tversky", alpha=-1), ValueError),
    (dict(metric="tversky", beta=float("inf")), ValueError),
    (dict(metric="tversky", alpha="0.5"), TypeError)])
def test_search_engine_refuses_bad_metric_keywords(corpus, kwargs, error):
    with SearchEngine(corpus[0]) as e:
        with pytest.raises(error):
            e.search(corpus[3][0], 0.5, **kwargs)
        with pytest.raises(error):
            e.batch_search(corpus[3][:2], 0.5, **kwargs)


@pytest.mark.parametrize("options,metric,alpha,beta,threshold", [
    (["--metric", "dice", "-t", "0.6"], "dice", 1.0, 1.0, 0.6),
    (["--metric", "tversky", "--alpha", "0.9", "--beta", "0.1", "-t", "0.55"],
     "tversky", 0.9, 0.1, 0.55),
    (["--screen"], "substructure", 1.0, 1.0, 1.0)])
def test_command_searches_with_a_metric(corpus, oracle, tmp_path, options, metric, alpha,
                                        beta, threshold):
    path, _, _, queries = corpus
    picked = [queries[0], queries[6]]
    proc = subprocess.run([QELVARN, "search", path, *picked, *options, "-o", "csv", "-q"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    rows = list(csv.DictReader(proc.stdout.splitlines()))
    for k, x in enumerate(picked):
        got = [(r["id"], np.float32(r["score"])) for r in rows if r["query"] == x and r["id"]]
        want = [(i, np.float32(s)) for i, s in oracle(x, metric, alpha, beta, threshold)]
        assert got == want, k


@pytest.mark.parametrize("options,message", [
    (["--screen", "--metric", "dice"], "screen=True"),
    (["--alpha", "0.5"], "metric='tversky'"),
    (["--metric", "tversky", "--beta", "-1"], "must be a number >= 0"),
    (["--metric", "jaccard"], "invalid choice")])
def test_command_refuses_contradictory_metric_options(corpus, options, message):
    proc = subprocess.run([QELVARN, "search", corpus[0], corpus[3][0], *options],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0 and message in proc.stderr and "Traceback" not in proc.stderr
