"""Updating stored molecules: the file as h5py reads it, and searches afterwards."""
import shutil

import h5py
import numpy as np
import pytest

import qelvarn
import qelvarnLib as q
from conftest import bits_matrix
from oracles import tanimoto_scores
from test_store import snapshot, stored_array

# The texts the native module prints itself are checked here.
pytestmark = pytest.mark.usefixtures("native_prints")

CFP = 19


def fp_with_bits(positions):
    chars = ["0"] * 1024
    for p in positions:
        chars[p] = "1"
    return "".join(chars)


def record_of(f, mol_id):
    table = f["MoleculeDataTable"][()]
    rows = [r for r in table if r["ID"].decode() == mol_id]
    assert len(rows) == 1, f"{mol_id} has {len(rows)} records"
    return rows[0]


def member_ids(f):
    ids = []
    for g in f["popCountBins"].values():
        if "clusters" in g and "fpArrayInCluster" in g["clusters"]:
            arr = g["clusters/fpArrayInCluster"][()].reshape(-1, CFP)
            ids += [row[:2].tobytes().rstrip(b"\0").decode() for row in arr]
    return ids


@pytest.fixture
def db(tmp_path):
    """Molecules of popcount 40 and 41 and one without set bits, clustered."""
    mols = [(f"P40_{i}", fp_with_bits(range(i, i + 40)), f"C{i}") for i in range(5)] + \
           [(f"P41_{i}", fp_with_bits(range(100 + i, 141 + i)), f"N{i}") for i in range(5)] + \
           [("ZERO", "0" * 1024, "[He]")]
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(mols)
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()
    return path


def update(path, batch):
    st = q.FingerprintStore(path, mode="a")
    st.update_fingerprints(batch)
    st.close()


def test_same_popcount_rewrites_in_place(db, capfd):
    new_fp = fp_with_bits(range(500, 540))
    with h5py.File(db, "r") as f:
        before = record_of(f, "P40_2")
    capfd.readouterr()
    update(db, [("P40_2", new_fp, "C2-new")])
    out = capfd.readouterr().out
    assert "PopCount: 40;" in out and "PopCount: 41;" not in out
    with h5py.File(db, "r") as f:
        rec = record_of(f, "P40_2")
        assert (rec["popcount"], rec["fpIndex"]) == (before["popcount"], before["fpIndex"])
        assert rec["SMILES"].decode() == "C2-new"
        data = f["popCountBins/popCountBin_40/cfpData"][()]
        assert list(data[rec["fpIndex"]:rec["fpIndex"] + CFP]) == stored_array("P40_2", new_fp, 2)
    st = q.FingerprintStore(db, mode="r")
    assert st.get_smiles_for_id("P40_2") == "C2-new"


def test_move_to_another_popcount_blanks_and_redirects(db, capfd):
    new_fp = fp_with_bits(range(600, 641))
    with h5py.File(db, "r") as f:
        old = record_of(f, "P40_1")
        old_len_41 = len(f["popCountBins/popCountBin_41/cfpData"])
    capfd.readouterr()
    update(db, [("P40_1", new_fp, "moved")])
    out = capfd.readouterr().out
    assert "PopCount: 40;" in out and "PopCount: 41;" in out
    with h5py.File(db, "r") as f:
        blank = f["popCountBins/popCountBin_40/cfpData"][old["fpIndex"]:old["fpIndex"] + CFP]
        assert list(blank) == stored_array("P40_1", "0" * 1024, 2)[:2] + [0] * (CFP - 2)
        rec = record_of(f, "P40_1")
        assert (rec["popcount"], rec["fpIndex"], rec["SMILES"].decode()) == (41, old_len_41, "moved")
        data = f["popCountBins/popCountBin_41/cfpData"][()]
        assert len(data) == old_len_41 + CFP
        assert list(data[old_len_41:]) == stored_array("P40_1", new_fp, 2)
        # The blanked array takes part in no cluster; the new one does.
        assert member_ids(f).count("P40_1") == 1
        assert "MolIdIndexTable" in f   # the index survived the replacement
    e = q.FPSearchEngineBase(db)
    # Popcount 41: an exact match scores 41 * (1.0f / 41), just below 1.
    assert [i for i, _ in e._search(new_fp, 0.99, -1)] == ["P40_1"]
    old_fp = fp_with_bits(range(1, 41))
    assert "P40_1" not in dict(e._search(old_fp, 0.9, -1))


def test_move_to_a_popcount_without_bin_and_mixed_batch(db, capfd):
    batch = [("P41_0", fp_with_bits(range(7)), "seven"),          # to a new bin 7
             ("NEW_A", fp_with_bits(range(900, 941)), "a"),
             ("ZERO", fp_with_bits([3, 4]), "helium no more"),   # stored with popcount 0
             ("NEW_B", fp_with_bits([1]), "b")]
    update(db, batch)
    with h5py.File(db, "r") as f:
        assert list(f["popCountArray"][()]) == [0, 1, 2, 7, 40, 41]
        assert len(f["MoleculeDataTable"]) == 13    # two new molecules only
        assert record_of(f, "ZERO")["popcount"] == 2
        assert record_of(f, "P41_0")["popcount"] == 7
        ids = member_ids(f)
        for mol_id in ("P41_0", "NEW_A", "ZERO", "NEW_B"):
            assert ids.count(mol_id) == 1
    st = q.FingerprintStore(db, mode="r")
    assert st.num_mols == 13 and st.get_smiles_for_id("ZERO") == "helium no more"


def test_same_identifier_twice_last_one_wins(db):
    first, last = fp_with_bits(range(300, 345)), fp_with_bits(range(700, 741))
    update(db, [("P40_3", first, "first"), ("NEW", fp_with_bits([9]), "n"),
                ("P40_3", last, "last"), ("NEW", fp_with_bits([8, 9]), "n2")])
    with h5py.File(db, "r") as f:
        assert record_of(f, "P40_3")["popcount"] == 41
        assert record_of(f, "NEW")["popcount"] == 2
        assert "popCountBin_45" not in f["popCountBins"]
        ids = member_ids(f)
        assert ids.count("P40_3") == 1 and ids.count("NEW") == 1
    e = q.FPSearchEngineBase(db)
    assert [i for i, _ in e._search(last, 0.99, -1)] == ["P40_3"]
    assert "P40_3" not in dict(e._search(first, 0.5, -1))


def test_one_update_builds_the_index_at_most_once(tmp_path, sample, capfd):
    ids, smiles, bits = sample
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:1000], bits[:1000], smiles[:1000])))
    st.close()
    capfd.readouterr()
    # Forty molecules take the fingerprints of others (so most move bins).
    update(path, [(ids[i], bits[i + 500], "x") for i in range(40)])
    out = capfd.readouterr().out
    assert out.count("Building map") == 1
    st = q.FingerprintStore(path, mode="r")
    st.get_smiles_for_id(ids[0])
    assert "Building map" not in capfd.readouterr().out   # the saved index is still valid


@pytest.mark.parametrize("bad", [("P40_0", "1" * 1000, "c"), ("X" * 16, "0" * 1024, "c"),
                                 ("P40_0", "0" * 1024, "C" * 1024)])
def test_bad_input_refuses_the_whole_update(db, bad):
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="a")
    with pytest.raises(ValueError):
        st.update_fingerprints([("P41_1", fp_with_bits(range(5)), "ok"), bad])
    st.close()
    assert snapshot(db) == before


def test_searches_after_updates_match_the_oracle(tmp_path, sample):
    ids, smiles, bits = sample
    n = 1500
    current = dict(zip(ids[:n], bits[:n]))
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:n], bits[:n], smiles[:n])))
    st.perform_clustering_write()
    rng = np.random.default_rng(5)
    for round_ in range(2):
        batch = []
        for i in rng.choice(n, 60, replace=False):
            new = bits[n + int(rng.integers(1000))]         # usually another popcount
            batch.append((ids[i], new, "u"))
        batch += [(f"NEW{round_}_{k}", bits[3000 + 10 * round_ + k], "n") for k in range(5)]
        st.update_fingerprints(batch)
        current.update({m[0]: m[1] for m in batch})
    st.close()
    db_ids = list(current)
    matrix = bits_matrix([current[i] for i in db_ids])
    for mode in ("memory", "memory-stepped", "disk"):
        e = q.FPSearchEngineBase(path, mode)
        assert e.num_mols == n + 10
        for query in (bits[0], bits[n + 3], bits[3001]):
            scores = tanimoto_scores(bits_matrix([query])[0], matrix)
            expected = {db_ids[i]: float(scores[i]) for i in np.flatnonzero(scores >= np.float32(0.4))}
            got = e._search(query, 0.4, -1)
            assert dict(got) == expected and len(got) == len(expected)
        e.close()


def members_by_bin(path):
    with h5py.File(path, "r") as f:
        return {name: g["clusters/fpArrayInCluster"][()].reshape(-1, CFP)
                for name, g in f["popCountBins"].items()
                if "clusters" in g and "fpArrayInCluster" in g["clusters"]}


def random_updates(rng, current, ids, spare_bits, n_changed, round_):
    """Moves to other popcounts, one-bit rewrites in place, unchanged ones and new molecules."""
    batch = []
    for i in rng.choice(len(current), n_changed, replace=False):
        mol_id = ids[i]
        kind = i % 3
        if kind == 0:
            new = spare_bits[int(rng.integers(len(spare_bits)))]
        elif kind == 1:
            chars = list(current[mol_id])
            on = [j for j, c in enumerate(chars) if c == "1"]
            off = [j for j, c in enumerate(chars) if c == "0"]
            chars[on[int(rng.integers(len(on)))]] = "0"
            chars[off[int(rng.integers(len(off)))]] = "1"
            new = "".join(chars)
        else:
            new = current[mol_id]
        batch.append((mol_id, new, f"u{round_}"))
    batch += [(f"NEW{round_}_{k}", spare_bits[-1 - 7 * round_ - k], "n") for k in range(4)]
    return batch


@pytest.mark.parametrize("threshold", [0.15, 0.6])
def test_updates_edit_the_clusters_which_stay_whole(tmp_path, sample, threshold):
    """Clustered bins are edited, not clustered again: few member slots change, and
    after every round the file checks whole and every mode answers as the oracle."""
    ids, smiles, bits = sample
    n = 2500
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, 15, "w", 1024, "", "", threshold, "memory", False)
    st.append_fingerprints(list(zip(ids[:n], bits[:n], smiles[:n])))
    st.perform_clustering_write()
    st.close()
    current = dict(zip(ids[:n], bits[:n]))
    rng = np.random.default_rng(int(threshold * 100))
    for round_ in range(4):
        before = members_by_bin(path)
        batch = random_updates(rng, current, ids, bits[n:], 30, round_)
        st = q.FingerprintStore(path, mode="a")
        st.update_fingerprints(batch)
        st.close()
        current.update({m[0]: m[1] for m in batch})
        report = qelvarn.check_db(path)
        assert report.ok and not report.unclustered_bins, report.summary()
        after = members_by_bin(path)
        changed = sum(int((before[b][:len(after[b])] != after[b][:len(before[b])]).any(axis=1).sum())
                      for b in before if b in after)
        # Each leaving molecule changes at most two slots of its bin; a bin
        # clustered again would change most of its slots.
        assert changed <= 2 * len(batch)
    db_ids = list(current)
    matrix = bits_matrix([current[i] for i in db_ids])
    for mode in ("memory", "memory-stepped", "disk"):
        e = q.FPSearchEngineBase(path, mode)
        for query in (bits[0], bits[7], bits[n + 11]):
            scores = tanimoto_scores(bits_matrix([query])[0], matrix)
            expected = {db_ids[i]: float(scores[i]) for i in np.flatnonzero(scores >= np.float32(0.35))}
            assert dict(e._search(query, 0.35, -1)) == expected
            top = e._search(query, 0.0, 10)
            assert [s for _, s in top] == sorted(scores, reverse=True)[:10]
        e.close()


def test_a_bin_appended_to_since_clustering_is_clustered_in_full(tmp_path, sample):
    ids, smiles, bits = sample
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:800], bits[:800], smiles[:800])))
    st.perform_clustering_write()
    st.append_fingerprints(list(zip(ids[800:1000], bits[800:1000], smiles[800:1000])))
    st.close()
    unclustered = qelvarn.check_db(path).unclustered_bins
    assert unclustered
    p = unclustered[len(unclustered) // 2]
    mover = next(i for i in range(800) if bits[i].count("1") == p)
    update(path, [(ids[mover], bits[mover], "same bits, new SMILES")])
    report = qelvarn.check_db(path)
    assert report.ok and p not in report.unclustered_bins, report.summary()


def test_a_bin_changed_in_large_part_is_clustered_afresh(tmp_path, sample):
    ids, smiles, bits = sample
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:3000], bits[:3000], smiles[:3000])))
    st.perform_clustering_write()
    st.close()
    counts = {}
    for i in range(3000):
        counts.setdefault(bits[i].count("1"), []).append(i)
    p, members = max(counts.items(), key=lambda kv: len(kv[1]))
    assert len(members) > 70
    # 70 molecules of bin p get one bit moved: 140 changes to the bin, more than it edits.
    batch = []
    for k, i in enumerate(members[:70]):
        chars = list(bits[i])
        on, off = chars.index("1"), chars.index("0", 5 + k)
        chars[on], chars[off] = "0", "1"
        batch.append((ids[i], "".join(chars), "moved bit"))
    update(path, batch)
    fresh = str(tmp_path / "fresh.h5")
    shutil.copy(path, fresh)
    with h5py.File(fresh, "a") as f:
        del f[f"popCountBins/popCountBin_{p}"].attrs["innerClusteringThreshold"]
    st = q.FingerprintStore(fresh, mode="a")
    st.perform_clustering_write()
    st.close()
    with h5py.File(path, "r") as a, h5py.File(fresh, "r") as b:
        for name in ("clusterFP", "fpArrayInCluster", "clusterIDs"):
            ds = f"popCountBins/popCountBin_{p}/clusters/{name}"
            assert np.array_equal(a[ds][()], b[ds][()]), name
    assert qelvarn.check_db(path).ok


def test_many_arrays_of_a_bin_of_several_chunks_are_rewritten_and_moved(tmp_path):
    """Hundreds of molecules of one bin of three compressed chunks, some rewritten in
    place, some moved out, in one update: every molecule's record points at its own
    new array, every array left behind is blank, and searches agree with brute force."""
    rng = np.random.default_rng(11)
    def random_fp(ones):
        return fp_with_bits(rng.choice(1024, ones, replace=False))
    current = {f"M{i}": random_fp(40) for i in range(2500)}
    path = str(tmp_path / "big.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints([(i, b, "C") for i, b in current.items()])
    st.perform_clustering_write()
    st.close()
    with h5py.File(path, "r") as f:
        assert f["popCountBins/popCountBin_40/cfpData"].chunks[0] < 2500 * CFP
    picked = rng.choice(2500, 400, replace=False)
    batch = [(f"M{i}", random_fp(40 if k % 2 else 41), "u") for k, i in enumerate(picked)]
    update(path, batch)
    current.update({m[0]: m[1] for m in batch})
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][()]
        bins = {p: f[f"popCountBins/popCountBin_{p}/cfpData"][()].reshape(-1, CFP)
                for p in (40, 41)}
    pointed = {40: set(), 41: set()}
    for rec in table:
        mol_id, p, slot = rec["ID"].decode(), int(rec["popcount"]), int(rec["fpIndex"]) // CFP
        array = bins[p][slot]
        assert array[:2].tobytes().rstrip(b"\0").decode() == mol_id
        assert bits_matrix([current[mol_id]])[0].tolist() == \
            np.unpackbits(array[2:18].astype(">u8").view(np.uint8)).tolist()
        assert array[18] == p
        pointed[p].add(slot)
    for p, arrays in bins.items():
        for slot in set(range(len(arrays))) - pointed[p]:
            assert not arrays[slot][2:].any()
    assert len(pointed[40]) == 2300 and len(pointed[41]) == 200
    ids = list(current)
    matrix = bits_matrix([current[i] for i in ids])
    e = q.FPSearchEngineBase(path, "memory")
    for query in (current["M0"], batch[0][1], batch[1][1]):
        scores = tanimoto_scores(bits_matrix([query])[0], matrix)
        expected = {ids[i]: float(scores[i]) for i in np.flatnonzero(scores >= np.float32(0.3))}
        assert dict(e._search(query, 0.3, -1)) == expected
    e.close()
