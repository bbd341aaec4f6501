"""Similarity matrices and Butina clustering against numpy and RDKit."""
import csv
import os
import subprocess
import sysconfig

import h5py
import numpy as np
import pytest
import scipy.sparse

import qelvarnLib as q
import qelvarn
from qelvarn import SearchEngine
from conftest import bits_matrix
from oracles import metric_matrix

QELVARN = os.path.join(sysconfig.get_path("scripts"), "qelvarn")
MODES = ["memory", "memory-stepped", "disk"]
N_DB = 1200
EMPTY = "0" * 1024


@pytest.fixture(scope="module")
def corpus(sample, tmp_path_factory):
    """Real molecules, a duplicate of one of them (a pair at distance 0) and one
    without set bits, in an order that the bins do not keep."""
    ids, smiles, bits = sample
    mols = list(zip(ids[:N_DB], bits[:N_DB], smiles[:N_DB]))
    mols += [("DUP_" + ids[3], bits[3], smiles[3]), ("NOBITS", EMPTY, "[He]")]
    path = str(tmp_path_factory.mktemp("matrix") / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols[:700])
    st.append_fingerprints(mols[700:])
    st.perform_clustering_write()
    st.close()
    return path, [m[0] for m in mols], [m[1] for m in mols]


def dense_oracle(rows_bits, cols_bits, metric, alpha, beta, threshold, drop_diagonal):
    rows, cols = bits_matrix(rows_bits), bits_matrix(cols_bits)
    t = np.float32(1.0 if metric == "substructure" else threshold)
    out = metric_matrix(rows, cols, metric, alpha, beta)
    out[out < t] = 0
    if drop_diagonal:
        np.fill_diagonal(out, 0)
    return out


def stored_entries(m):
    """(row, column) -> value of every stored entry, explicit zeros included."""
    coo = m.tocoo()
    return {(int(r), int(c)): float(v) for r, c, v in zip(coo.row, coo.col, coo.data)}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("metric,alpha,beta,threshold", [
    ("tanimoto", None, None, 0.55), ("tanimoto", None, None, 0.8), ("dice", None, None, 0.7),
    ("tversky", 0.8, 0.2, 0.6), ("tversky", 0.4, 0.4, 0.5)])
def test_self_matrix_matches_oracle(corpus, mode, metric, alpha, beta, threshold):
    path, ids, bits = corpus
    with SearchEngine(path, mode) as e:
        got = e.similarity_matrix(threshold, metric=metric, alpha=alpha, beta=beta)
        dist = e.similarity_matrix(threshold, metric=metric, alpha=alpha, beta=beta,
                                   distances=True)
    where = {x: k for k, x in enumerate(ids)}
    order = [where[x] for x in got.ids]
    assert sorted(got.ids) == sorted(ids[:-1])   # no molecule without bits
    col_bits = [bits[k] for k in order]
    a = 1.0 if alpha is None else alpha
    b = 1.0 if beta is None else beta
    expected = dense_oracle(col_bits, col_bits, metric, a, b, threshold, True)
    m = got.matrix
    assert isinstance(m, scipy.sparse.csr_matrix) and m.dtype == np.float32
    assert m.has_sorted_indices and m.shape == expected.shape
    assert np.array_equal(m.toarray(), expected)
    # Every pair at or above the threshold is stored, and nothing else.
    assert set(stored_entries(m)) == set(zip(*np.nonzero(expected)))
    # Distances keep the pair of identical fingerprints as a stored 0.
    d = stored_entries(dist.matrix)
    assert set(d) == set(stored_entries(m))
    assert all(np.float32(1) - np.float32(expected[k]) == np.float32(v) for k, v in d.items())
    dup = (got.ids.index(ids[3]), got.ids.index("DUP_" + ids[3]))
    assert d[dup] == 0.0


@pytest.mark.parametrize("mode", ["memory", "disk"])
def test_query_matrix_has_one_row_per_query(corpus, sample, mode):
    path, ids, bits = corpus
    queries = [sample[2][i] for i in (0, 5, N_DB + 10, N_DB + 300)] + [EMPTY]
    with SearchEngine(path, mode) as e:
        got = e.similarity_matrix(0.4, queries, metric="tversky", alpha=0.3, beta=0.7)
    where = {x: k for k, x in enumerate(ids)}
    col_bits = [bits[where[x]] for x in got.ids]
    expected = dense_oracle(queries, col_bits, "tversky", 0.3, 0.7, 0.4, False)
    assert got.matrix.shape == (5, len(got.ids))
    assert np.array_equal(got.matrix.toarray(), expected)


@pytest.mark.parametrize("rows_per_part", [1, 97, 5000])
def test_streamed_matrix_equals_the_one_in_memory(corpus, tmp_path, rows_per_part):
    path = corpus[0]
    out = tmp_path / "pairs.h5"
    with SearchEngine(path, "disk") as e:
        whole = e.similarity_matrix(0.6)
        written = e.write_similarity_matrix(out, 0.6, rows_per_part=rows_per_part)
    assert written * 2 == whole.matrix.nnz
    back = qelvarn.read_similarity_matrix(out)
    assert back.ids == whole.ids
    assert stored_entries(back.matrix) == stored_entries(whole.matrix)
    upper = qelvarn.read_similarity_matrix(out, symmetric=False).matrix
    assert stored_entries(upper) == {k: v for k, v in stored_entries(whole.matrix).items()
                                     if k[0] < k[1]}
    # The file reads with plain h5py, no part missing.
    with h5py.File(out, "r") as f:
        ptr = f["pairs/indptr"][()]
        assert ptr[0] == 0 and ptr[-1] == len(f["pairs/indices"]) == written
        assert (np.diff(ptr) >= 0).all()
    assert not os.path.exists(str(out) + ".part")


def test_a_failed_stream_leaves_no_file(corpus, tmp_path):
    out = tmp_path / "pairs.h5"
    with SearchEngine(corpus[0]) as e:
        e.close()
        with pytest.raises(RuntimeError, match="closed"):
            e.write_similarity_matrix(out, 0.6)
    assert not out.exists() and not os.path.exists(str(out) + ".part")


@pytest.mark.parametrize("kwargs,error", [
    (dict(threshold=1.5), ValueError), (dict(threshold="x"), TypeError),
    (dict(threshold=0.5, metric="cosine"), ValueError),
    (dict(threshold=0.5, metric="dice", alpha=0.2), ValueError),
    (dict(threshold=0.5, queries="0101"), TypeError)])
def test_matrix_refuses_bad_arguments(corpus, kwargs, error):
    with SearchEngine(corpus[0]) as e:
        with pytest.raises(error):
            e.similarity_matrix(**kwargs)


def test_each_pair_once_needs_a_symmetric_metric(corpus, tmp_path):
    with SearchEngine(corpus[0]) as e:
        with pytest.raises(ValueError, match="symmetric"):
            e.write_similarity_matrix(tmp_path / "x.h5", 0.5, metric="tversky", alpha=0.9,
                                      beta=0.1)
        with pytest.raises(ValueError, match="symmetric"):
            e._similarity_rows(0.5, "tversky", 0.9, 0.1, 0, 10, True)


def rdkit_butina(bits, threshold):
    from rdkit import DataStructs
    from rdkit.ML.Cluster import Butina
    fps = [DataStructs.CreateFromBitString(b) for b in bits]
    dists = []
    for i in range(1, len(fps)):
        dists.extend(1 - s for s in DataStructs.BulkTanimotoSimilarity(fps[i], fps[:i]))
    return Butina.ClusterData(dists, len(fps), 1 - threshold, isDistData=True)


@pytest.mark.parametrize("threshold", [0.35, 0.6, 0.75])
def test_butina_gives_rdkit_clusters(corpus, threshold):
    """The same clusters, centroids and member order as RDKit's Butina on the
    molecules in identifier order (ties and singletons included)."""
    path, ids, bits = corpus
    order, got = qelvarn.butina_clusters(path, threshold)
    assert order == sorted(ids, key=str.encode)
    where = {x: k for k, x in enumerate(ids)}
    expected = rdkit_butina([bits[where[x]] for x in order], threshold)
    assert [tuple(int(i) for i in c) for c in got.clusters] == [tuple(c) for c in expected]
    for k, c in enumerate(expected):
        assert got.centroid[c[0]] and not got.centroid[list(c[1:])].any()
        assert (got.labels[list(c)] == k).all()


def test_butina_breaks_ties_by_falling_index():
    """A path 0-1-2, a pair 3-4 and a lone 5: 1 has most neighbours and leads;
    among the equal counts of 0, 2, 3 and 4 the highest free index, 4, comes
    next; 5 ends as a singleton. RDKit orders them so too."""
    rows = [0, 1, 1, 2, 3, 4]
    cols = [1, 0, 2, 1, 4, 3]
    m = scipy.sparse.csr_matrix((np.ones(6, dtype=np.float32), (rows, cols)), shape=(6, 6))
    got = qelvarn.butina(m)
    dense = np.ones((6, 6))
    dense[rows, cols] = 0
    np.fill_diagonal(dense, 0)
    from rdkit.ML.Cluster import Butina
    want = Butina.ClusterData(dense, 6, 0.5, isDistData=True)
    assert [tuple(int(i) for i in c) for c in got.clusters] == [tuple(c) for c in want]
    assert [tuple(int(i) for i in c) for c in got.clusters] == [(1, 0, 2), (4, 3), (5,)]


def rdkit_butina_of_graph(adjacency):
    """RDKit's clusters for a neighbour graph: distance 0 for a pair, 1 otherwise."""
    from rdkit.ML.Cluster import Butina
    n = len(adjacency)
    dists = [0.0 if adjacency[i, j] else 1.0 for i in range(1, n) for j in range(i)]
    return [tuple(c) for c in Butina.ClusterData(dists, n, 0.5, isDistData=True)]


@pytest.mark.parametrize("n, density, seed", [(0, 0, 0), (1, 0, 0), (7, 0.0, 1), (60, 0.08, 2),
                                              (60, 0.3, 3), (200, 0.02, 4), (40, 1.0, 5)])
def test_butina_of_random_graphs_matches_rdkit(n, density, seed):
    """Many equal neighbour counts, so the order of ties decides most clusters; the
    caller's matrix with a stored diagonal and repeated entries gives the same clusters
    and is left as it was."""
    rng = np.random.default_rng(seed)
    upper = np.triu(rng.random((n, n)) < density, 1)
    adjacency = upper | upper.T
    want = rdkit_butina_of_graph(adjacency)
    rows, cols = np.nonzero(adjacency)
    clean = scipy.sparse.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)),
                                    shape=(n, n))
    # The same pairs stored out of order, some twice, with the diagonal.
    extra = rng.permutation(len(rows))[:len(rows) // 3]
    r = np.concatenate([rows[::-1], rows[extra], np.arange(n)])
    c = np.concatenate([cols[::-1], cols[extra], np.arange(n)])
    messy = scipy.sparse.csr_matrix((np.ones(len(r), np.float32), (r, c)), shape=(n, n),
                                    copy=False)
    messy.has_canonical_format = False
    before = (messy.indptr.copy(), messy.indices.copy(), messy.data.copy())
    for m in (clean, messy):
        got = qelvarn.butina(m)
        assert [tuple(int(i) for i in x) for x in got.clusters] == want
        labels = np.full(n, -1)
        for k, x in enumerate(want):
            labels[list(x)] = k
        assert (got.labels == labels).all()
        assert got.centroid.dtype == bool
        assert sorted(np.flatnonzero(got.centroid)) == sorted(x[0] for x in want)
    for kept, now in zip(before, (messy.indptr, messy.indices, messy.data)):
        assert np.array_equal(kept, now)


@pytest.mark.parametrize("indptr, indices, message", [
    ([], [], "at least one"),
    ([1, 1], [0], "from 0"),
    ([0, 2], [0], "from 0"),
    ([0, 2, 1, 2], [1, 0], "fall"),
    ([0, 1, 2], [1, 2], "outside"),
    ([0, 1, 2], [-1, 0], "outside"),
])
def test_native_butina_refuses_arrays_that_are_not_a_matrix(indptr, indices, message):
    with pytest.raises(ValueError, match=message):
        q._butina(np.array(indptr, np.int64), np.array(indices, np.int32))


def test_commands_write_matrix_and_clusters(corpus, tmp_path):
    path, ids, bits = corpus
    npz = tmp_path / "pairs.npz"
    h5 = tmp_path / "pairs.h5"
    for out in (npz, h5):
        proc = subprocess.run([QELVARN, "matrix", path, "-t", "0.7", "-o", str(out)],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
    with SearchEngine(path) as e:
        whole = e.similarity_matrix(0.7)
    loaded = scipy.sparse.load_npz(npz)
    assert stored_entries(loaded) == stored_entries(whole.matrix)
    assert list(np.load(npz)["ids"]) == whole.ids
    assert stored_entries(qelvarn.read_similarity_matrix(h5).matrix) == \
        stored_entries(whole.matrix)
    # An existing output is kept unless --force.
    proc = subprocess.run([QELVARN, "matrix", path, "-t", "0.7", "-o", str(npz)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and "--force" in proc.stderr

    clusters = tmp_path / "clusters.csv"
    proc = subprocess.run([QELVARN, "cluster", path, "-t", "0.6", "-o", str(clusters)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with open(clusters, newline="") as fh:
        rows = list(csv.DictReader(fh))
    order = sorted(ids, key=str.encode)
    assert [r["id"] for r in rows] == order
    where = {x: k for k, x in enumerate(ids)}
    expected = rdkit_butina([bits[where[x]] for x in order], 0.6)
    for k, c in enumerate(expected):
        assert {int(rows[i]["cluster"]) for i in c} == {k}
        assert [rows[i]["centroid"] for i in c] == ["1"] + ["0"] * (len(c) - 1)


def test_a_killed_stream_leaves_no_file_under_the_final_name(corpus, tmp_path):
    """The pairs reach the final name only whole: a writer killed while parts
    are going out leaves at most its .part file."""
    import signal
    import sys
    out = tmp_path / "pairs.h5"
    script = ("import sys, qelvarn\n"
              "e = qelvarn.SearchEngine(sys.argv[1], 'disk')\n"
              "print('open', flush=True)\n"
              # Every pair, a part per row: long enough to be killed midway.
              "e.write_similarity_matrix(sys.argv[2], 0.0, rows_per_part=1)\n")
    with subprocess.Popen([sys.executable, "-c", script, corpus[0], str(out)],
                          stdout=subprocess.PIPE, text=True) as proc:
        assert proc.stdout.readline().strip() == "open"
        _kill_while_writing(proc, out)
    assert proc.returncode == -signal.SIGKILL, "the writer ended before it was killed"
    assert not out.exists()


def _kill_while_writing(proc, out):
    import signal
    import time
    part = str(out) + ".part"
    deadline = time.monotonic() + 60
    while not os.path.exists(part) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=60)
