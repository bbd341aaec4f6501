"""One query walked by several threads: the same hits as one thread and as
the numpy oracle, ties at the cut included; the setting, searches from several
Python threads at once, a forked child, and an idle pool that takes no CPU."""
import functools
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qelvarnLib as q
from conftest import bits_matrix
from oracles import metric_scores, ranked, tanimoto_scores

MEMORY_MODES = ["memory", "memory-stepped"]
N_DB = 3000


@pytest.fixture
def threads():
    """Sets the search threads for a test and restores the setting after it."""
    before = q.get_search_threads()
    yield q.set_search_threads
    q.set_search_threads(before)


@pytest.fixture(scope="module")
def real(sample, tmp_path_factory):
    ids, smiles, bits = sample
    mols = list(zip(ids[:N_DB], bits[:N_DB], smiles[:N_DB]))
    path = str(tmp_path_factory.mktemp("threads") / "real.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.close()
    matrix = bits_matrix(bits[:N_DB])
    queries = [bits[i] for i in (0, 55, 1500, N_DB + 3, N_DB + 700, N_DB + 1800)]

    @functools.lru_cache(maxsize=None)
    def scores(query):
        return tanimoto_scores(bits_matrix([query])[0], matrix)

    def oracle(query, threshold, limit=None):
        return ranked(ids[:N_DB], scores(query), threshold, limit)
    return path, queries, oracle


@pytest.fixture(scope="module")
def cross_bin_ties(tmp_path_factory):
    """Molecules of many popcounts that tie with each other against one query:
    a query of 40 bits scores 1/3 with c common bits out of 4c - 40 set bits
    and 1/2 with c out of 3c - 40, so equal scores lie in different bins
    (walked by different threads) and the cut of a top-k runs through them."""
    rng = np.random.default_rng(11)
    query = np.zeros(1024, dtype=np.uint8)
    query[:40] = 1
    mols = []
    serial = 0
    for c, p in [(c, 4 * c - 40) for c in range(14, 30)] + \
                [(c, 3 * c - 40) for c in range(20, 36)] + [(c, c + 5) for c in (30, 33, 36)]:
        for _ in range(3):
            row = np.zeros(1024, dtype=np.uint8)
            row[rng.choice(40, c, replace=False)] = 1
            row[40 + rng.choice(984, p - c, replace=False)] = 1
            # Identifiers whose byte order differs from their popcount order.
            mols.append((f"m{(serial * 7919) % 1000:03d}", "".join(map(str, row)), "C"))
            serial += 1
    path = str(tmp_path_factory.mktemp("ties") / "ties.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.close()
    ids = [m[0] for m in mols]
    scores = tanimoto_scores(query, bits_matrix([m[1] for m in mols]))
    return path, "".join(map(str, query)), ids, scores


@pytest.fixture(scope="module")
def big_bins(tmp_path_factory):
    """Bins of many blocks of 512 members, which threads split between them:
    near-copies of a few prototypes (exact copies among them) at popcounts 40
    (17,000 members) and 44 (9,000), so that scores tie within and across the
    parts of a bin, and a query's own bin holds many of its best hits."""
    rng = np.random.default_rng(21)
    blocks = []
    for pop, n in ((40, 17000), (44, 9000), (36, 600)):
        protos = np.zeros((25, 1024), dtype=np.uint8)
        for p in protos:
            p[rng.choice(1024, pop, replace=False)] = 1
        rows = protos[np.arange(n) % 25]
        # Up to four bits moved per member (none for every fifth): one set
        # bit cleared and one clear bit set, the popcount kept.
        for _ in range(4):
            move = rng.random(n) < 0.6
            move[::5] = False
            on = np.nonzero(rows)[1].reshape(n, pop)
            # The first of a few random bits that is clear (nearly always one).
            tries = rng.integers(0, 1024, (n, 8))
            clear = rows[np.arange(n)[:, None], tries] == 0
            move &= clear.any(axis=1)
            idx = np.flatnonzero(move)
            cleared = on[idx, rng.integers(0, pop, len(idx))]
            rows[idx, tries[idx, np.argmax(clear[idx], axis=1)]] = 1
            rows[idx, cleared] = 0
        blocks.append(rows)
    matrix = np.vstack(blocks)
    texts = [r.tobytes().decode() for r in (matrix + ord("0")).astype(np.uint8)]
    ids = [f"b{(i * 7919) % 1000003:07d}" for i in range(len(texts))]
    mols = list(zip(ids, texts, ["C"] * len(texts)))
    path = str(tmp_path_factory.mktemp("big") / "big.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.close()
    queries = [texts[3], texts[17001], "".join(map(str, (rng.random(1024) < 0.04).astype(int)))]
    # A member of popcount 40 with bits moved: many members tie at each count.
    near = matrix[7].copy()
    near[np.flatnonzero(near)[:3]] = 0
    near[np.flatnonzero(near == 0)[:5]] = 1
    queries.append("".join(map(str, near)))
    return path, queries, ids, matrix


@pytest.mark.parametrize("mode", MEMORY_MODES)
def test_bins_split_between_threads_answer_as_the_oracle(big_bins, threads, mode):
    path, queries, ids, matrix = big_bins
    e = q.FPSearchEngineBase(path, mode)
    helped = q._search_helper_parts()
    for x in queries:
        scores = tanimoto_scores(bits_matrix([x])[0], matrix)
        everything = ranked(ids, scores, 0.0)
        # Limits whose cut falls inside a run of equal scores, and plain ones.
        best = scores.max()
        limits = [1, 10, 100, int((scores == best).sum()) + 1, 3000]
        for n in (2, 3, 0, 1):
            threads(n)
            for limit in limits:
                assert e._search(x, 0.0, limit) == everything[:limit], (n, limit)
            for t in (0.3, 0.6):
                assert e._search(x, t, -1) == ranked(ids, scores, t), (n, t)
                assert e._search(x, t, 50) == ranked(ids, scores, t, 50), (n, t)
    assert q._search_helper_parts() > helped
    e.close()


@pytest.mark.parametrize("mode", MEMORY_MODES)
def test_one_query_on_several_threads_answers_as_one_thread(real, threads, mode):
    path, queries, oracle = real
    e = q.FPSearchEngineBase(path, mode)
    cases = [(0.0, 1), (0.0, 10), (0.0, 100), (0.3, 7), (0.0, -1), (0.5, -1), (0.8, -1)]
    threads(1)
    alone = {(x, t, k): e._search(x, t, k) for x in queries for t, k in cases}
    helped = q._search_helper_parts()
    assert all(e._search(x, t, k) == r for (x, t, k), r in alone.items())
    assert q._search_helper_parts() == helped
    for n in (2, 3):
        threads(n)
        for (x, t, k), expected in alone.items():
            assert expected == oracle(x, t, None if k < 0 else k)
            assert e._search(x, t, k) == expected, (n, t, k)
    # Helpers did take part (a helper that wakes after the caller's walk has
    # ended is left out, which is why this is not checked per query).
    assert q._search_helper_parts() > helped
    # A batch spreads its queries over the cores itself: each walks alone.
    helped = q._search_helper_parts()
    assert e._batch_search(queries, 0.0, 10) == [oracle(x, 0.0, 10) for x in queries]
    assert q._search_helper_parts() == helped
    e.close()


@pytest.mark.parametrize("mode", MEMORY_MODES)
def test_ties_at_the_cut_across_bins_on_several_threads(cross_bin_ties, threads, mode):
    path, query, ids, scores = cross_bin_ties
    # The cuts fall inside groups of equal scores that span several bins.
    third = int((scores == np.float32(1 / 3)).sum())
    half = int((scores >= np.float32(0.5)).sum())
    assert third >= 30 and half >= 30
    e = q.FPSearchEngineBase(path, mode)
    for n in (1, 2, 3):
        threads(n)
        for threshold in (0.0, 0.3, 0.5):
            expected = ranked(ids, scores, threshold)
            assert e._search(query, threshold, -1) == expected
            for limit in (1, 5, half - 10, half + 1, half + third // 2, len(expected) + 3):
                assert e._search(query, threshold, limit) == expected[:limit], (n, limit)
    e.close()


@pytest.mark.parametrize("metric,alpha,beta,threshold,limit", [
    # Every shared bit scores 1.0: ties at the cut across counts and bins.
    ("tversky", 0.0, 0.0, 0.2, 40),
    ("tversky", 0.7, 0.3, 0.0, 25),
    ("dice", 1.0, 1.0, 0.0, 10),
    ("substructure", 1.0, 1.0, 1.0, 30),
])
def test_other_metrics_on_several_threads(real, sample, threads, metric, alpha, beta, threshold,
                                          limit):
    path, queries, _ = real
    ids, _, bits = sample
    rows = bits_matrix(bits[:N_DB])
    e = q.FPSearchEngineBase(path, "memory")
    for x in queries + [bits[5][:512] + "0" * 512]:
        scores = metric_scores(bits_matrix([x])[0], rows, metric, alpha, beta)
        expected = ranked(ids[:N_DB], scores, 1.0 if metric == "substructure" else threshold,
                          limit)
        for n in (1, 2, 3):
            threads(n)
            got = e._search_metric(x, metric, threshold, limit, alpha, beta)
            assert got == expected, (n, metric)
    e.close()


def test_the_setting(threads):
    threads(0)
    assert q.get_search_threads() == 0
    threads(2)
    assert q.get_search_threads() == 2
    for bad in (-1, 257):
        with pytest.raises(ValueError):
            q.set_search_threads(bad)
    assert q.get_search_threads() == 2
    # The environment gives the setting until the program sets one; what it
    # cannot mean is ignored.
    code = "import qelvarnLib as q; print(q.get_search_threads())"
    for env, want in (("2", "2"), ("0", "0"), ("x", "0"), ("-3", "0"), ("", "0")):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env={**os.environ, "QELVARN_SEARCH_THREADS": env}, check=True)
        assert out.stdout.strip() == want, env


def test_batches_and_searches_from_several_python_threads(real, threads):
    path, queries, oracle = real
    threads(2)
    engines = [q.FPSearchEngineBase(path, "memory"), q.FPSearchEngineBase(path, "memory")]
    failures = []
    start = threading.Barrier(4)

    def work(e, limit):
        try:
            start.wait()
            for _ in range(5):
                for x in queries:
                    if e._search(x, 0.0, limit) != oracle(x, 0.0, limit):
                        failures.append((limit, "search"))
                if e._batch_search(queries, 0.0, limit) != [oracle(x, 0.0, limit)
                                                          for x in queries]:
                    failures.append((limit, "batch"))
        except Exception as exc:  # reported below
            failures.append(exc)

    # Two threads on one engine and one on each: all want the pool at once.
    team = [threading.Thread(target=work, args=(e, k))
            for e, k in ((engines[0], 10), (engines[0], 3), (engines[1], 25), (engines[1], 1))]
    for t in team:
        t.start()
    for t in team:
        t.join()
    assert failures == []
    for e in engines:
        e.close()


def test_a_forked_child_searches_with_a_pool_of_its_own(real, threads):
    path, queries, oracle = real
    threads(2)
    e = q.FPSearchEngineBase(path, "memory")
    assert e._search(queries[0], 0.0, 10) == oracle(queries[0], 0.0, 10)
    pid = os.fork()
    if pid == 0:
        ok = all(e._search(x, 0.0, 10) == oracle(x, 0.0, 10) for x in queries)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    e.close()


def test_an_idle_pool_takes_no_cpu(real, threads):
    path, queries, _ = real
    threads(2)
    e = q.FPSearchEngineBase(path, "memory")
    for x in queries:
        e._search(x, 0.0, 10)
    # A helper left spinning between queries would burn the whole pause.
    before = time.process_time()
    time.sleep(0.5)
    assert time.process_time() - before < 0.1
    e.close()
