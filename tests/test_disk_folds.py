"""The disk mode's walks over large bins: members bounded by their folds, 512 at a time, then
compared exactly from the file. Checked against brute force in the one order (score, then
identifier), at the edges of the folds' blocks and words, through a cache of one chunk (members
read best bound first) and one that holds every member (file order)."""
import random
import threading

import h5py
import numpy as np
import pytest

import qelvarnLib
from conftest import bits_matrix
from oracles import ranked, tanimoto_scores

CHUNK_BYTES = 32 * 19 * 8   # one member chunk of the default layout
BIG_BIN = 40


def random_print(rng, popcount, nbits=1024):
    on = set(rng.sample(range(nbits), popcount))
    return "".join("1" if i in on else "0" for i in range(nbits))


def flip(rng, bits, n):
    """bits with n set bits moved elsewhere: same popcount, a near neighbour."""
    chars = list(bits)
    ones = [i for i, c in enumerate(chars) if c == "1"]
    zeros = [i for i, c in enumerate(chars) if c == "0"]
    for i in rng.sample(ones, n):
        chars[i] = "0"
    for i in rng.sample(zeros, n):
        chars[i] = "1"
    return "".join(chars)


def write_store(path, ids, prints):
    """A clustered database of these bit strings, each molecule's SMILES "C"."""
    st = qelvarnLib.FingerprintStore(str(path), 15, "w", 1024, "", "", 0.15, "memory", False)
    st.append_fingerprints([(i, b, "C") for i, b in zip(ids, prints)])
    st.perform_clustering_write()
    st.close()
    return path


@pytest.fixture(scope="module")
def big_bins(tmp_path_factory):
    """2,600 molecules of popcount 40 (five blocks of folds, the last one partial) beside
    smaller bins of 36 to 44 (60 each); the bits of the big bin gather on a third of the positions, so
    that folds of those members overlap a lot and bound loosely. Returns the path, the ids and
    bit strings, and the big bin's members in file order."""
    rng = random.Random(11)
    crowded = rng.sample(range(1024), 340)
    prints = []
    for i in range(2600):
        on = set(rng.sample(crowded, 40))
        prints.append("".join("1" if b in on else "0" for b in range(1024)))
    for p in (36, 37, 38, 39, 41, 42, 43, 44):
        prints += [random_print(rng, p) for _ in range(60)]
    ids = [f"m{i:05d}" for i in range(len(prints))]
    path = write_store(tmp_path_factory.mktemp("folds") / "big.h5", ids, prints)
    with h5py.File(path, "r") as f:
        cfp, id_words = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"])
        rows = f[f"popCountBins/popCountBin_{BIG_BIN}/clusters/fpArrayInCluster"][()]
    order = [r[:id_words].tobytes().split(b"\0")[0].decode() for r in rows.reshape(-1, cfp)]
    assert len(order) == 2600
    return str(path), ids, prints, order


def check(engine, ids, matrix, query, threshold, limit):
    got = engine.search(query, threshold, limit)
    scores = tanimoto_scores(bits_matrix([query])[0], matrix)
    assert [(h[0], h[1]) for h in got] == ranked(ids, scores, threshold, limit)


@pytest.fixture
def cache_size():
    before = qelvarnLib.get_disk_cache_size()
    yield qelvarnLib.set_disk_cache_size
    qelvarnLib.set_disk_cache_size(before)


# Members at the first and last lane of a fold word and of a block, and the last member.
EDGES = (0, 63, 64, 511, 512, 1023, 1024, 2047, 2559, 2560, 2599)


@pytest.mark.parametrize("budget", [CHUNK_BYTES, 64 << 20])
def test_neighbours_at_block_and_word_edges_are_found(big_bins, cache_size, budget):
    """A near neighbour of the member at each edge (4 of its 40 bits moved) must come first; the
    lists at 1, 10 and 100 and at a threshold must be brute force's, ties by identifier."""
    import qelvarn
    path, ids, prints, order = big_bins
    cache_size(budget)
    matrix = bits_matrix(prints)
    rng = random.Random(5)
    with qelvarn.SearchEngine(path, "disk") as e:
        for at in EDGES:
            query = flip(rng, prints[ids.index(order[at])], 4)
            for limit in (1, 10, 100):
                check(e, ids, matrix, query, 0.0, limit)
            check(e, ids, matrix, query, 0.5, None)
            assert e.search(query, 0.0, 1)[0][0] == order[at]


@pytest.mark.parametrize("budget", [CHUNK_BYTES, 64 << 20])
def test_queries_far_from_the_big_bin_are_exact(big_bins, cache_size, budget):
    """Queries whose best scores are low: the k-th best stays below most folds' bounds, so
    the walk bounds the weaker members it first set aside, and reads most units."""
    import qelvarn
    path, ids, prints, _ = big_bins
    cache_size(budget)
    matrix = bits_matrix(prints)
    rng = random.Random(9)
    queries = [random_print(rng, p) for p in (12, 40, 90)]
    # Bits the big bin never sets, and all of those it does.
    crowded = set(np.flatnonzero(bits_matrix(prints[:2600]).any(axis=0)).tolist())
    queries.append("".join("1" if i in crowded else "0" for i in range(1024)))
    queries.append("".join("0" if i in crowded else "1" for i in range(1024)))
    with qelvarn.SearchEngine(path, "disk") as e:
        for query in queries:
            for limit in (1, 10, 100, 700):
                check(e, ids, matrix, query, 0.0, limit)


def test_threads_share_one_disk_engine_with_a_one_chunk_cache(big_bins, cache_size):
    """Threads search the big bin at once, each read evicting what the others pinned last."""
    import qelvarn
    path, ids, prints, order = big_bins
    cache_size(CHUNK_BYTES)
    matrix = bits_matrix(prints)
    failures = []
    with qelvarn.SearchEngine(path, "disk") as e:
        def work(seed):
            rng = random.Random(seed)
            try:
                for at in EDGES[seed % 3::3]:
                    query = flip(rng, prints[ids.index(order[at])], 8)
                    check(e, ids, matrix, query, 0.0, 10)
                    check(e, ids, matrix, query, 0.0, 100)
            except Exception as exc:  # reported below
                failures.append(exc)
        threads = [threading.Thread(target=work, args=(s,)) for s in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


@pytest.fixture(scope="module")
def one_bin(tmp_path_factory):
    """20,000 molecules of popcount 40 with bits anywhere: every fold position takes two bits,
    and 625 units of 32 members hold them."""
    rng = random.Random(23)
    prints = [random_print(rng, 40) for _ in range(20000)]
    ids = [f"u{i:05d}" for i in range(len(prints))]
    path = write_store(tmp_path_factory.mktemp("folds") / "one_bin.h5", ids, prints)
    return str(path), ids, prints


@pytest.mark.parametrize("budget", [CHUNK_BYTES, 64 << 20])
def test_dense_queries_over_one_bin_bound_what_they_set_aside(one_bin, cache_size, budget):
    """Queries of 120 to 400 bits: every member's fold meets far more of them than the member
    does, so the members with the best bounds are not the best hits. A walk that starts
    without a floor and lets only the best bounds wait must still bound the others once the
    k-th best falls below what they may reach (ties by identifier included)."""
    import qelvarn
    path, ids, prints = one_bin
    cache_size(budget)
    matrix = bits_matrix(prints)
    rng = random.Random(31)
    with qelvarn.SearchEngine(path, "disk") as e:
        for popcount in (120, 200, 400):
            for _ in range(3):
                query = random_print(rng, popcount)
                for limit in (1, 10, 100):
                    check(e, ids, matrix, query, 0.0, limit)
