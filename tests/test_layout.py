"""Chunking and compression of the word datasets, and files written with the old layout."""
import shutil

import h5py
import pytest

import qelvarn
from molfiles import Oracle

WORD_SETS = ("cfpData", "clusterFP", "fpArrayInCluster")


def word_datasets(f):
    found = []
    f.visititems(lambda name, obj: found.append(obj) if isinstance(obj, h5py.Dataset)
                 and name.split("/")[-1] in WORD_SETS else None)
    return found


def test_small_databases_are_small(tmp_path, sample):
    ids, smiles, _ = sample
    one = qelvarn.create_db(tmp_path / "one.h5", [(smiles[0], ids[0])], progress=False)
    assert one.num_mols == 1
    # A bin holding one molecule no longer takes three 1000-fingerprint chunks (450 KB).
    assert (tmp_path / "one.h5").stat().st_size < 64 * 1024
    with h5py.File(tmp_path / "one.h5", "r") as f:
        cfp = int(f.attrs["CFPSize"])
        for ds in word_datasets(f):
            assert ds.chunks[0] <= 16 * cfp
            assert (ds.compression == "gzip") == (ds.name.split("/")[-1] != "fpArrayInCluster")


def test_files_in_the_old_layout_are_searched_and_grown(tmp_path, sample):
    ids, smiles, bits = sample
    new = tmp_path / "new.h5"
    qelvarn.create_db(new, list(zip(smiles[:400], ids[:400])), progress=False)
    old = tmp_path / "old.h5"
    shutil.copy(new, old)
    # Rewrite every word dataset as files used to be written: 1000 fingerprints per chunk,
    # no compression.
    with h5py.File(old, "r+") as f:
        cfp = int(f.attrs["CFPSize"])
        for ds in word_datasets(f):
            name, data = ds.name, ds[()]
            del f[name]
            f.create_dataset(name, data=data, chunks=(cfp * 1000,), maxshape=(None,))
    oracle = Oracle(ids[:400], bits[:400])
    for mode in qelvarn.MODES:
        with qelvarn.SearchEngine(old, mode) as e_old, qelvarn.SearchEngine(new, mode) as e_new:
            for q in (3, 250):
                got = e_old.search(bits[q], 0.3)
                assert got == e_new.search(bits[q], 0.3)
                oracle.check(got, bits[q], 0.3)
    report = qelvarn.append_db(old, list(zip(smiles[400:450], ids[400:450])), progress=False)
    assert report.num_mols == 450
    oracle = Oracle(ids[:450], bits[:450])
    with qelvarn.SearchEngine(old, "disk") as e:
        oracle.check(e.search(bits[420], 0.3), bits[420], 0.3)
