"""check_db / `qelvarn check`: a whole file verified, damaged clusters re-clustered."""
import shutil

import h5py
import numpy as np
import pytest

import qelvarn
import qelvarnLib as q
from conftest import bits_matrix
from oracles import tanimoto_scores
from qelvarn import cli

N = 500


@pytest.fixture(scope="module")
def sound(sample, tmp_path_factory):
    ids, smiles, bits = sample
    mols = list(zip(ids[:N], bits[:N], smiles[:N]))
    path = str(tmp_path_factory.mktemp("check") / "db.h5")
    st = q.FingerprintStore(path, mode="w", cluster_threshold=0.4)
    st.append_fingerprints(mols[:300])
    st.append_fingerprints(mols[300:])
    st.perform_clustering_write()
    st.close()
    # Move a few molecules to other bins: their old slots stay behind, blank.
    st = q.FingerprintStore(path, mode="a", cluster_threshold=0.4)
    st.update_fingerprints([(ids[i], bits[N + i], smiles[i]) for i in range(5)])
    st.close()
    final = {m[0]: m[1] for m in mols}
    final.update({ids[i]: bits[N + i] for i in range(5)})
    return path, final


@pytest.fixture
def db(sound, tmp_path):
    path = str(tmp_path / "db.h5")
    shutil.copyfile(sound[0], path)
    return path


def clustered_bin(f):
    for p in f["popCountArray"][()]:
        c = f[f"popCountBins/popCountBin_{p}"].get("clusters")
        if c is not None and len(c["clusterIDs"]) >= 2:
            return int(p)


def run_cli(args, capsys):
    rc = cli.main(args)
    return rc, capsys.readouterr().out


def searches_match_oracle(path, final):
    ids = list(final)
    matrix = bits_matrix([final[i] for i in ids])
    for mode in ("memory", "disk"):
        e = q.FPSearchEngineBase(path, mode)
        for query in [final[ids[k]] for k in (0, 3, 100, 499)]:
            scores = tanimoto_scores(bits_matrix([query])[0], matrix)
            want = {ids[i]: float(scores[i]) for i in np.flatnonzero(scores >= np.float32(0.4))}
            if dict(e._search(query, 0.4, -1)) != want:
                return False
        e.close()
    return True


def test_sound_file_passes(db, sound, capsys):
    report = qelvarn.check_db(db)
    with h5py.File(db, "r") as f:
        bins = len(f["popCountArray"])
        clusters = sum(len(f[f"popCountBins/popCountBin_{p}/clusters/clusterIDs"])
                       for p in f["popCountArray"][()]
                       if "clusters" in f[f"popCountBins/popCountBin_{p}"])
    assert report.ok and report.faults == [] and report.unchecksummed == []
    assert (report.molecules, report.bins, report.clusters) == (N, bins, clusters)
    rc, out = run_cli(["check", db], capsys)
    assert rc == 0 and out == f"{db}: ok: {N} molecules, {bins} popcount bins, {clusters} clusters\n"


def _members(f, p):
    return f[f"popCountBins/popCountBin_{p}/clusters/fpArrayInCluster"]


def flip_member_bit(f, p, geometry):
    words = _members(f, p)[()]
    words[geometry[0]] ^= np.uint64(1)   # first member, first fingerprint word
    del f[f"popCountBins/popCountBin_{p}/clusters/fpArrayInCluster"]
    f.create_dataset(f"popCountBins/popCountBin_{p}/clusters/fpArrayInCluster", data=words)


def drop_last_member_cluster(f, p, geometry):
    cfp = geometry[2]
    rows = f[f"popCountBins/popCountBin_{p}/clusters/clusterFP"]
    members = _members(f, p)
    keep = int(rows[len(rows) - 2 * cfp])   # end of the second last cluster
    rows.resize((len(rows) - cfp,))
    members.resize((keep,))
    ids = f[f"popCountBins/popCountBin_{p}/clusters/clusterIDs"][:-1]
    del f[f"popCountBins/popCountBin_{p}/clusters/clusterIDs"]
    f.create_dataset(f"popCountBins/popCountBin_{p}/clusters/clusterIDs", data=ids)


@pytest.mark.parametrize("damage, fault", [
    (lambda f, p, g: f.__delitem__(f"popCountBins/popCountBin_{p}/clusters"),
     "/clusters: missing while the bin holds"),
    (flip_member_bit, "fpArrayInCluster:"),
    # Consistent offsets, but the last cluster's members are gone: only a
    # comparison with the stored arrays shows it.
    (drop_last_member_cluster, "do not cover the bin's"),
])
def test_damaged_clusters_are_found_and_repaired(db, sound, capsys, damage, fault):
    with h5py.File(db, "a") as f:
        g = (int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"]), int(f.attrs["CFPSize"]))
        p = clustered_bin(f)
        damage(f, p, g)
    report = qelvarn.check_db(db)
    assert not report.ok and report.damaged_bins == [p]
    assert any(fault in str(x) for x in report.faults), report.faults
    rc, out = run_cli(["check", db], capsys)
    assert rc == 1 and out.endswith("the clusters of 1 bins can be rebuilt with --repair\n")

    rc, out = run_cli(["check", "--repair", db], capsys)
    assert rc == 0 and out.endswith(f"; re-clustered 1 bins\n")
    assert qelvarn.check_db(db).ok
    assert searches_match_oracle(db, sound[1])


def swap_ids(table):
    rows = table[0:2]
    rows["ID"] = rows["ID"][::-1].copy()
    table[0:2] = rows


@pytest.mark.parametrize("damage, fault", [
    # A stored array whose popcount word lies: the arrays themselves are unsound.
    (lambda f, p, cfp: f[f"popCountBins/popCountBin_{p}/cfpData"].__setitem__(cfp - 1, p + 1),
     "slot 0 has popcount word"),
    # Two records swap their identifiers: each points at the other's array.
    (lambda f, p, cfp: swap_ids(f["MoleculeDataTable"]), "as the table says"),
])
def test_unsound_arrays_are_reported_not_repaired(db, damage, fault):
    with h5py.File(db, "a") as f:
        p = int(f["MoleculeDataTable"][0]["popcount"])
        damage(f, p, int(f.attrs["CFPSize"]))
    report = qelvarn.check_db(db, repair=True)
    assert not report.ok and report.repaired_bins == []
    assert any(fault in str(x) for x in report.faults), report.faults


def test_files_written_before_checksums_open_alike(db, sound):
    """The same file without the checksum filter: read alike, noted by the check."""
    with h5py.File(db, "a") as f:
        names = []
        f.visititems(lambda n, o: names.append(n) if isinstance(o, h5py.Dataset) and o.fletcher32
                     else None)
        for name in names:
            old = f[name]
            data, attrs = old[()], dict(old.attrs)
            kw = dict(chunks=old.chunks, maxshape=old.maxshape, compression=old.compression,
                      compression_opts=old.compression_opts)
            del f[name]
            new = f.create_dataset(name, data=data, **kw)
            for k, v in attrs.items():
                new.attrs[k] = v
    report = qelvarn.check_db(db)
    assert report.ok and len(report.unchecksummed) == len(names) > 0
    assert searches_match_oracle(db, sound[1])
    st = q.FingerprintStore(db, mode="r")
    some = next(iter(sound[1]))
    assert st.num_mols == N and st.get_smiles_for_id(some) != ""
    st.close()


def test_missing_and_foreign_files_fail_in_one_line(tmp_path, capsys):
    foreign = tmp_path / "x.h5"
    foreign.write_bytes(b"not a database")
    for path in (str(tmp_path / "none.h5"), str(foreign)):
        rc = cli.main(["check", path])
        err = capsys.readouterr().err
        assert rc == 1 and err.count("\n") == 1 and err.startswith("qelvarn: error: ")
