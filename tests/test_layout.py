"""Chunking and compression of the word datasets, and files written with the old layout."""
import os
import shutil
import subprocess
import sys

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
            assert ds.fletcher32 and ds.compression == "gzip" and ds.shuffle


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


@pytest.fixture(scope="module")
def layouts(tmp_path_factory, sample):
    """One database of 2,000 molecules in seven layouts: as written now (members compressed in
    small chunks, by our own coder), members compressed in small chunks by HDF5's filters,
    members only checksummed in small chunks, members checksummed in 1000-array chunks, every
    word dataset uncompressed in 1000-array chunks, and members in chunks that split arrays
    (7 arrays and 3 words), checksummed or with no filter at all (read 32 arrays at a time,
    so reads cross chunks; those chunks are written last first, so that they lie in the file
    out of order)."""
    ids, smiles, bits = sample
    work = tmp_path_factory.mktemp("layouts")
    new = work / "new.h5"
    qelvarn.create_db(new, list(zip(smiles[:2000], ids[:2000])), progress=False)
    paths = {"new": new}
    # name, words per chunk given the words per array, filters
    variants = (("compressed", lambda cfp: 32 * cfp,
                 dict(fletcher32=True, shuffle=True, compression="gzip")),
                ("plain", lambda cfp: 32 * cfp, dict(fletcher32=True)),
                ("checksum", lambda cfp: 1000 * cfp, dict(fletcher32=True)),
                ("old", lambda cfp: 1000 * cfp, {}),
                ("split-checksum", lambda cfp: 7 * cfp + 3, dict(fletcher32=True)),
                ("split-plain", lambda cfp: 7 * cfp + 3, {}))
    for name, chunk_words, kw in variants:
        paths[name] = work / f"{name}.h5"
        shutil.copy(new, paths[name])
        with h5py.File(paths[name], "r+") as f:
            cfp = int(f.attrs["CFPSize"])
            for ds in word_datasets(f):
                if name != "old" and not ds.name.endswith("fpArrayInCluster"):
                    continue
                dname, data = ds.name, ds[()]
                del f[dname]
                if not name.startswith("split"):
                    f.create_dataset(dname, data=data, chunks=(chunk_words(cfp),),
                                     maxshape=(None,), **kw)
                    continue
                step = chunk_words(cfp)
                ds = f.create_dataset(dname, shape=data.shape, dtype=data.dtype, chunks=(step,),
                                      maxshape=(None,), **kw)
                for at in reversed(range(0, len(data), step)):
                    ds[at:at + step] = data[at:at + step]
    with h5py.File(new, "r") as f:
        members = [ds for ds in word_datasets(f) if ds.name.endswith("fpArrayInCluster")]
        # Clusters straddle chunk boundaries only when bins span several chunks.
        assert max(len(ds) // ds.chunks[0] for ds in members) >= 3
    return paths, Oracle(ids[:2000], bits[:2000]), bits


@pytest.fixture
def disk_cache():
    import qelvarnLib
    before = qelvarnLib.get_disk_cache_size()
    yield qelvarnLib.set_disk_cache_size
    qelvarnLib.set_disk_cache_size(before)


# Budgets: none (every read decodes), one chunk (every other read evicts), all of it.
@pytest.mark.parametrize("budget", [0, 32 * 19 * 8, 64 << 20])
@pytest.mark.parametrize("layout", ["new", "compressed", "plain", "checksum", "old",
                                    "split-checksum", "split-plain"])
def test_disk_searches_read_members_exactly_through_the_chunk_cache(layouts, disk_cache,
                                                                     layout, budget):
    paths, oracle, bits = layouts
    disk_cache(budget)
    with qelvarn.SearchEngine(paths[layout], "disk") as e:
        # Twice over: the second pass reads what the first left in the cache.
        for _ in range(2):
            for qi in (5, 700, 1999):
                oracle.check(e.search(bits[qi], 0.4), bits[qi], 0.4)
                oracle.check(e.search(bits[qi], 0.0, limit=10), bits[qi], 0.0, limit=10)
        got = e.batch_search([bits[i] for i in (11, 1200)], 0.5)
        for qi, hits in zip((11, 1200), got):
            oracle.check(hits, bits[qi], 0.5)


@pytest.mark.parametrize("kind", ["dense", "sparse", "complement", "reversed"])
def test_disk_top_k_is_exact_for_queries_unlike_the_members(layouts, disk_cache, kind):
    """Queries whose bits pile up on the folds' positions (dense, or a member's complement),
    set almost none of them (sparse), or sit where members rarely have bits (a member's bits
    reversed): their best scores are low, so the folds let many members through, and every
    one of them must be read and compared exactly (through a one-chunk cache)."""
    import random
    paths, oracle, bits = layouts
    rng = random.Random(kind)
    if kind == "dense":
        on = set(rng.sample(range(1024), 600))
        query = "".join("1" if i in on else "0" for i in range(1024))
    elif kind == "sparse":
        query = "".join("1" if i in (3, 500, 1000) else "0" for i in range(1024))
    elif kind == "complement":
        query = "".join("0" if c == "1" else "1" for c in bits[5])
    else:
        query = bits[700][::-1]
    disk_cache(32 * 19 * 8)
    with qelvarn.SearchEngine(paths["new"], "disk") as e:
        for limit in (1, 10, 100):
            oracle.check(e.search(query, 0.0, limit=limit), query, 0.0, limit=limit)
        oracle.check(e.search(query, 0.05), query, 0.05)


@pytest.mark.parametrize("limit", [1, 100])
def test_a_member_chunk_damaged_after_opening_fails_the_disk_top_k_that_reads_it(
        layouts, disk_cache, tmp_path, limit):
    """One byte of a stored member chunk flipped on disk after the engine opened (which read
    every chunk whole): a top-k that must read that chunk again (the query is one of its
    members, and the cache holds one chunk) reports the damage rather than answering without
    it."""
    paths, oracle, bits = layouts
    db = tmp_path / "damaged.h5"
    shutil.copy(paths["new"], db)
    with h5py.File(db, "r") as f:
        cfp, id_words = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"])
        ds = max((d for d in word_datasets(f) if d.name.endswith("fpArrayInCluster")), key=len)
        mol_id = ds[:cfp][:id_words].tobytes().split(b"\0")[0].decode()
        info = ds.id.get_chunk_info_by_coord((0,))
    query = bits[oracle.ids.index(mol_id)]
    disk_cache(32 * 19 * 8)
    with qelvarn.SearchEngine(db, "disk") as e:
        oracle.check(e.search(query, 0.0, limit=limit), query, 0.0, limit=limit)
        # Other bins' chunks push it out of the one-chunk cache.
        e.search(bits[1999], 0.9)
        with open(db, "r+b") as raw:
            raw.seek(info.byte_offset + info.size // 2)
            byte = raw.read(1)[0]
            raw.seek(info.byte_offset + info.size // 2)
            raw.write(bytes([byte ^ 0x10]))
        with pytest.raises(qelvarn.DamagedFileError, match="Fletcher32"):
            e.search(query, 0.0, limit=limit)


@pytest.mark.parametrize("layout", ["new", "compressed", "plain", "split-plain"])
def test_one_disk_engine_searched_from_threads_with_a_one_chunk_cache(layouts, disk_cache,
                                                                       layout):
    """Searches of several threads read members in place while the others evict them."""
    import threading
    paths, oracle, bits = layouts
    disk_cache(32 * 19 * 8)
    failures = []
    with qelvarn.SearchEngine(paths[layout], "disk") as e:
        def work(seed):
            try:
                for qi in range(seed, 2000, 97):
                    oracle.check(e.search(bits[qi], 0.0, limit=20), bits[qi], 0.0, limit=20)
                    oracle.check(e.search(bits[qi], 0.45), bits[qi], 0.45)
            except Exception as exc:  # reported below
                failures.append(exc)
        threads = [threading.Thread(target=work, args=(s,)) for s in (1, 30, 60)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


@pytest.mark.parametrize("layout", ["compressed", "plain", "checksum"])
def test_appends_into_other_member_layouts_keep_every_member(layouts, tmp_path, sample, layout):
    """An append reads the old members (through our decoding of whatever filters they carry)
    and clusters them with the new arrays: h5py then finds each bin's members to be exactly
    its arrays, and searches match brute force."""
    ids, smiles, bits = sample
    paths, _, _ = layouts
    db = tmp_path / "db.h5"
    shutil.copy(paths[layout], db)
    qelvarn.append_db(db, list(zip(smiles[2000:2300], ids[2000:2300])), progress=False)
    with h5py.File(db, "r") as f:
        cfp = int(f.attrs["CFPSize"])
        for g in f["popCountBins"].values():
            arrays = g["cfpData"][()].reshape(-1, cfp)
            members = g["clusters/fpArrayInCluster"][()].reshape(-1, cfp)
            assert sorted(map(tuple, members)) == sorted(map(tuple, arrays[arrays[:, -1] != 0]))
            assert g["clusters/clusterFP"][-cfp] == members.size
    oracle = Oracle(ids[:2300], bits[:2300])
    for mode in ("memory", "disk"):
        with qelvarn.SearchEngine(db, mode) as e:
            for qi in (7, 2100, 2299):
                oracle.check(e.search(bits[qi], 0.35), bits[qi], 0.35)


@pytest.mark.parametrize("value, expected", [
    ("0", 0), ("1.5", 3 << 19), ("", 64 << 20), ("-3", 64 << 20), ("lots", 64 << 20)])
def test_disk_cache_size_from_the_environment(value, expected):
    code = "import qelvarnLib; print(qelvarnLib.get_disk_cache_size())"
    env = dict(os.environ, QELVARN_DISK_CACHE_MB=value)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True)
    assert int(out.stdout) == expected
