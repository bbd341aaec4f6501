"""Leader clustering of popcount bins, checked with h5py against a numpy reference."""
import h5py
import numpy as np
import pytest

import qelvarnLib as q
from oracles import bin_datasets, leader_clustering, popcount_rows, read_geometry, tanimoto_scores

# The texts the native module prints itself are checked here.
pytestmark = pytest.mark.usefixtures("native_prints")

CFP = 19   # words per stored array with the default geometry
ID_WORDS, FP_WORDS = 2, 16


def fp_with_bits(positions, nbits=1024):
    chars = ["0"] * nbits
    for p in positions:
        chars[p] = "1"
    return "".join(chars)


def build(path, mols, mode="memory", threshold=0.15, parallel=False, cluster=True):
    st = q.FingerprintStore(str(path), mode="w", cluster_threshold=threshold,
                            cluster_mode=mode, cluster_parallel=parallel)
    st.append_fingerprints(mols)
    if cluster:
        st.perform_clustering_write()
    st.close()
    return str(path)


def check_bin_against_oracle(path, popcount, threshold):
    d = bin_datasets(path, popcount)
    slots = d["cfpData"].reshape(-1, CFP)
    rows, members = leader_clustering(slots, ID_WORDS, FP_WORDS, threshold)
    k = len(members)
    assert list(d["clusterIDs"]) == list(range(k))
    assert d["marker"] == np.float32(threshold)
    if k == 0:
        return 0
    got_rows = d["clusterFP"].reshape(k, CFP)
    ends = np.cumsum([len(m) * CFP for m in members])
    assert list(got_rows[:, 0]) == list(ends)
    assert (got_rows[:, ID_WORDS:ID_WORDS + FP_WORDS] == rows).all()
    assert list(got_rows[:, CFP - 1]) == list(popcount_rows(rows))
    expected_members = np.concatenate([slots[m] for m in members])
    assert (d["fpArrayInCluster"].reshape(-1, CFP) == expected_members).all()
    return k


def check_invariants(path):
    """Layout facts that hold for every clustered bin, whatever the order."""
    with h5py.File(path, "r") as f:
        id_words, fp_words, cfp = read_geometry(f)
        for name, g in f["popCountBins"].items():
            p = int(name.split("_")[1])
            slots = g["cfpData"][()].reshape(-1, cfp)
            non_empty = {tuple(s) for s in slots if s[cfp - 1] != 0}
            if "clusterFP" not in g.get("clusters", {}):    # no array left in the bin
                assert not non_empty
                continue
            rows = g["clusters/clusterFP"][()].reshape(-1, cfp)
            members = g["clusters/fpArrayInCluster"][()].reshape(-1, cfp)
            ends = rows[:, 0].astype(np.int64)
            assert (np.diff(np.concatenate([[0], ends])) > 0).all()
            assert ends[-1] == members.size
            assert sorted(map(tuple, members)) == sorted(non_empty)
            assert (members[:, cfp - 1] == p).all()
            start = 0
            for row, end in zip(rows, ends):
                block = members[start // cfp:end // cfp]
                fp = block[:, id_words:id_words + fp_words]
                assert not (fp & ~row[id_words:id_words + fp_words]).any()
                assert np.bitwise_count(row[id_words:id_words + fp_words]).sum() == row[cfp - 1]
                start = end


@pytest.fixture(scope="module")
def real_mols(sample):
    ids, smiles, bits = sample
    return list(zip(ids, bits, smiles))[:2500]


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("threshold", [0.15, 0.3])
def test_real_bins_match_reference_clustering(tmp_path, real_mols, mode, threshold):
    path = build(tmp_path / "db.h5", real_mols, mode=mode, threshold=threshold)
    check_invariants(path)
    with h5py.File(path, "r") as f:
        popcounts = list(f["popCountArray"][()])
    for p in popcounts:
        check_bin_against_oracle(path, p, threshold)


@pytest.mark.parametrize("threshold, clusters_per_bin", [(0.0, "one"), (1.5, "all")])
def test_threshold_extremes(tmp_path, real_mols, threshold, clusters_per_bin):
    path = build(tmp_path / "db.h5", real_mols[:800], threshold=threshold)
    with h5py.File(path, "r") as f:
        for g in f["popCountBins"].values():
            n = len(g["cfpData"]) // CFP
            k = len(g["clusters/clusterIDs"])
            assert k == (1 if clusters_per_bin == "one" else n)


def test_equality_passes_and_identical_fingerprints_share_a_cluster(tmp_path):
    # Bin of popcount 2: {0,1} founds; {0,2} joins (1/3); {2,3} then has
    # c = 1 and u = 4 against the grown cluster: exactly T = 0.25 passes.
    mols = [("A", fp_with_bits([0, 1]), "a"), ("B", fp_with_bits([0, 2]), "b"),
            ("C", fp_with_bits([2, 3]), "c")]
    path = build(tmp_path / "eq.h5", mols, threshold=0.25)
    assert len(bin_datasets(path, 2)["clusterIDs"]) == 1
    path = build(tmp_path / "above.h5", mols, threshold=0.2501)
    assert len(bin_datasets(path, 2)["clusterIDs"]) == 2
    twins = [("X", fp_with_bits([5, 9, 70]), "x"), ("Y", fp_with_bits([5, 9, 70]), "y")]
    d = bin_datasets(build(tmp_path / "twins.h5", twins, threshold=1.0), 3)
    assert list(d["clusterIDs"]) == [0] and d["clusterFP"][0] == 2 * CFP


def families(n, seed, bins_popcount=20, nfam=300):
    """n fingerprints of one popcount in families of varying size, so that
    cluster sizes change order while a large bin is scanned."""
    rng = np.random.default_rng(seed)
    mols = []
    cores = [rng.choice(1024, size=bins_popcount, replace=False) for _ in range(nfam)]
    weights = rng.pareto(1.2, size=nfam) + 0.05
    weights /= weights.sum()
    for i in range(n):
        core = cores[rng.choice(nfam, p=weights)]
        bits = set(core[:bins_popcount - 3].tolist())
        while len(bits) < bins_popcount:
            bits.add(int(rng.integers(1024)))
        mols.append((f"F{i}", fp_with_bits(sorted(bits)), "C"))
    return mols


def test_large_bin_memory_and_disk_write_identical_datasets(tmp_path):
    # 12,500 slots: sorted after chunks 0 and 10, i.e. in the middle of the scan.
    mols = families(12500, seed=7)
    mols[100] = ("EMPTY", "0" * 1024, "")   # an empty slot in another bin
    paths = {m: build(tmp_path / f"{m}.h5", mols, mode=m, threshold=0.6) for m in ("memory", "disk")}
    paths["parallel"] = build(tmp_path / "par.h5", mols, threshold=0.6, parallel=True)
    results = {m: bin_datasets(p, 20) for m, p in paths.items()}
    k = check_bin_against_oracle(paths["memory"], 20, 0.6)
    assert k > 1000   # large enough for the parallel cluster search
    for m in ("disk", "parallel"):
        for name in ("clusterIDs", "fpArrayInCluster"):
            assert np.array_equal(results[m][name], results["memory"][name]), (m, name)
        rows_m = results["memory"]["clusterFP"].reshape(-1, CFP)
        rows_o = results[m]["clusterFP"].reshape(-1, CFP)
        # Identifier words after word 0 carry no meaning.
        assert np.array_equal(rows_m[:, [0] + list(range(ID_WORDS, CFP))],
                              rows_o[:, [0] + list(range(ID_WORDS, CFP))]), m


def lines(capfd):
    return capfd.readouterr().out.splitlines()


def test_driver_messages_markers_and_reclustering(tmp_path, real_mols, capfd):
    path = build(tmp_path / "db.h5", real_mols[:500], cluster=False)
    st = q.FingerprintStore(path, mode="a")
    st.perform_clustering_write()
    out = lines(capfd)
    popcounts = sorted({m[1].count("1") for m in real_mols[:500]})
    assert out[0] == "Performing inner clustering ..."
    assert [int(x.split(";")[0].split()[1]) for x in out[1:-1]] == popcounts
    assert out[-1].startswith(" ... inner clustering done. Time taken: ") and out[-1].endswith(" mins.")
    st.perform_clustering_write()
    assert len(lines(capfd)) == 2   # nothing left to cluster
    st.redo_clustering_write(0.3)
    assert len(lines(capfd)) == 2 + len(popcounts)
    assert st.inner_clustering_threshold == pytest.approx(0.3)
    st.redo_clustering_write(0.3)
    assert len(lines(capfd)) == 2
    st.close()
    with h5py.File(path, "r") as f:
        assert f.attrs["innerClusteringThreshold"] == np.float32(0.3)
        assert all(g.attrs["innerClusteringThreshold"] == np.float32(0.3)
                   for g in f["popCountBins"].values())
    check_invariants(path)


def test_report_line_counts_every_slot(tmp_path, capfd):
    mols = [("Z1", "0" * 1024, ""), ("Z2", "0" * 1024, "")]
    for mode in ("memory", "disk"):
        path = build(tmp_path / f"{mode}.h5", mols, mode=mode)
        assert "PopCount: 0; No. of FPs: 2; No. of clusters: 0" in lines(capfd)
        d = bin_datasets(path, 0)
        assert d["has_clusters"] and len(d["clusterIDs"]) == 0
        assert d["clusterFP"] is None
        assert (d["fpArrayInCluster"] is None) == (mode == "memory")
        # Clustered again, the empty bin loses its clusters group and keeps its marker.
        st = q.FingerprintStore(path, mode="a", cluster_mode=mode)
        st.redo_clustering_write(0.5)
        st.close()
        d = bin_datasets(path, 0)
        assert not d["has_clusters"] and d["marker"] == np.float32(0.15)


def test_read_only_store_refuses_clustering(tmp_path, real_mols, capfd):
    path = build(tmp_path / "db.h5", real_mols[:50])
    lines(capfd)
    st = q.FingerprintStore(path, mode="r")
    assert st.perform_clustering_write() is None
    st.redo_clustering_write(0.9)
    assert lines(capfd) == ["Inner clustering not allowed!"] * 2
    assert st.inner_clustering_threshold == pytest.approx(0.15)


def test_cuda_mode_fails_with_its_message(tmp_path, real_mols, capfd):
    path = build(tmp_path / "db.h5", real_mols[:50], cluster=False)
    st = q.FingerprintStore(path, mode="a", cluster_mode="cuda")
    with pytest.raises(RuntimeError, match="^CUDA mode requested but binary is built without USE_CUDA$"):
        st.perform_clustering_write()
    assert lines(capfd) == ["Performing inner clustering ..."]


def test_appending_to_a_clustered_bin_clusters_it_again(tmp_path, capfd):
    first = [(f"A{i}", fp_with_bits(range(i, i + 10)), "A") for i in range(5)]
    later = [(f"B{i}", fp_with_bits(range(500 + i, 510 + i)), "B") for i in range(3)]
    path = build(tmp_path / "db.h5", first)
    st = q.FingerprintStore(path, mode="a")
    st.append_fingerprints(later)
    st.perform_clustering_write()
    assert "PopCount: 10; No. of FPs: 8; No. of clusters: " in capfd.readouterr().out
    st.close()
    d = bin_datasets(path, 10)
    ids = {bytes(row[:ID_WORDS].tobytes()).rstrip(b"\0").decode()
           for row in d["fpArrayInCluster"].reshape(-1, CFP)}
    assert ids == {m[0] for m in first + later}
    check_invariants(path)


def test_bin_whose_group_is_missing_is_refused_before_clustering(tmp_path, real_mols):
    path = build(tmp_path / "db.h5", real_mols[:100], cluster=False)
    with h5py.File(path, "a") as f:
        p = int(f["popCountArray"][0])
        del f[f"popCountBins/popCountBin_{p}"]
    with pytest.raises(q.DamagedFileError, match=f"does not exist: popCountBin_{p}!"):
        q.FingerprintStore(path, mode="a")


def test_clustering_in_a_thread_beside_another_store(tmp_path, real_mols):
    # Clustering runs without the interpreter lock; HDF5 work of other
    # threads meanwhile must neither crash nor disturb it.
    import threading
    first = build(tmp_path / "a.h5", real_mols, threshold=0.5, cluster=False)
    st = q.FingerprintStore(first, mode="a")
    worker = threading.Thread(target=st.perform_clustering_write)
    worker.start()
    other = q.FingerprintStore(str(tmp_path / "b.h5"), mode="w")
    for i in range(0, 500, 50):
        other.append_fingerprints(real_mols[i:i + 50])
        assert other.get_smiles_for_id(real_mols[i][0]) == real_mols[i][2]
    other.close()
    worker.join()
    st.close()
    check_invariants(first)


def one_bin_mols(n, start, popcount=40, seed=0):
    """n molecules whose fingerprints all have `popcount` bits: one bin."""
    rng = np.random.default_rng(seed)
    return [(f"M{start + i}", fp_with_bits(rng.choice(1024, popcount, replace=False)), "C")
            for i in range(n)]


def continued_marks(path, popcount):
    with h5py.File(path, "r") as f:
        g = f[f"popCountBins/popCountBin_{popcount}"]
        c = g.get("clusters")
        return (g.attrs.get("innerClusteringThreshold"),
                None if c is None else c.attrs.get("clusteredSlots"),
                None if c is None else c.attrs.get("clusteredThreshold"))


@pytest.mark.parametrize("first, later, threshold", [
    (1000, 1500, 0.15),    # old clusters end on a chunk: continuing them is clustering anew
    (3000, 2500, 0.3),
    (2000, 10, 0.15),
])
def test_clustering_after_an_append_continues_the_clusters(tmp_path, first, later, threshold):
    """An append into a clustered bin says up to which array its clusters reach; the
    next clustering adds the new arrays to them, with the result of clustering the
    whole bin again when the old clusters end on a chunk of 1000 arrays."""
    mols = one_bin_mols(first + later, 0)
    path = build(tmp_path / "db.h5", mols[:first], threshold=threshold)
    st = q.FingerprintStore(path, mode="a")
    st.append_fingerprints(mols[first:])
    st.close()
    assert continued_marks(path, 40) == (None, first, np.float32(threshold))
    st = q.FingerprintStore(path, mode="a")
    st.perform_clustering_write()
    st.close()
    assert continued_marks(path, 40) == (np.float32(threshold), None, None)
    check_invariants(path)
    check_bin_against_oracle(path, 40, threshold)


def search_matches_oracle(path, mols, queries, threshold=0.4):
    ids = [m[0] for m in mols]
    matrix = np.array([[c == "1" for c in m[1]] for m in mols], dtype=np.uint8)
    e = q.FPSearchEngineBase(path, "memory")
    try:
        for bits in queries:
            qv = np.array([c == "1" for c in bits], dtype=np.uint8)
            scores = tanimoto_scores(qv, matrix)
            want = sorted((i, float(np.float32(s))) for i, s in zip(ids, scores) if s >= threshold)
            got = sorted(e._search(bits, threshold, -1))
            assert [g[0] for g in got] == [w[0] for w in want]
            assert [g[1] for g in got] == pytest.approx([w[1] for w in want])
    finally:
        e.close()


def test_continued_clusters_through_appends_updates_and_other_thresholds(tmp_path, real_mols):
    """Appends into clustered, half-clustered and re-clustered bins, with updates and
    a new threshold between them: every clustering leaves every bin covered exactly
    once, searches agree with brute force, and a bin is continued only from clusters
    made at the threshold of the clustering."""
    mols = real_mols[:1500]
    path = build(tmp_path / "db.h5", mols[:600], threshold=0.2)
    st = q.FingerprintStore(path, mode="a")
    st.append_fingerprints(mols[600:900])
    st.append_fingerprints(mols[900:1000])          # into bins already waiting
    st.perform_clustering_write()
    check_invariants(path)
    moved = [(m[0], mols[1499 - k][1], m[2]) for k, m in enumerate(mols[:40])]
    st.update_fingerprints(moved)
    st.append_fingerprints(mols[1000:1200])
    st.redo_clustering_write(0.35)                  # marks made at 0.2 are not continued
    check_invariants(path)
    st.append_fingerprints(mols[1200:1500])
    popcounts = {m[1].count("1") for m in mols[1200:1500]}
    marks = [continued_marks(path, p) for p in popcounts]
    assert all(m[0] is None and m[2] in (None, np.float32(0.35)) for m in marks)
    assert any(m[1] is not None for m in marks)
    st.perform_clustering_write()
    st.close()
    check_invariants(path)
    stored = {m[0]: m for m in mols}
    stored.update({m[0]: m for m in moved})
    search_matches_oracle(path, list(stored.values()), [m[1] for m in mols[::150]])
