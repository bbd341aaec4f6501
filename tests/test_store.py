"""Store file layout, modes, appending and the identifier index, read back with h5py."""
import h5py
import numpy as np
import pytest

import qelvarnLib as q
from conftest import words_of

# The texts the native module prints itself are checked here.
pytestmark = pytest.mark.usefixtures("native_prints")

MAGIC = "qelvarn-search-892167801775531034751912048751"


def stored_array(mol_id, bits, id_words):
    """Independent stored form: identifier bytes, fingerprint words, popcount."""
    raw = mol_id.encode().ljust(id_words * 8, b"\0")
    ident = [int.from_bytes(raw[i:i + 8], "little") for i in range(0, id_words * 8, 8)]
    return ident + words_of(bits) + [bits.count("1")]


def snapshot(path):
    """Every dataset and attribute of the file, for before/after comparisons."""
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            for k, v in obj.attrs.items():
                out[(name, "@" + k)] = v
            if isinstance(obj, h5py.Dataset):
                out[(name, "data")] = obj[()].tobytes()
        for k, v in f.attrs.items():
            out[("/", "@" + k)] = v
        f.visititems(visit)
    return out


def make_fp(ones, nbits=1024):
    return "1" * ones + "0" * (nbits - ones)


@pytest.fixture
def mols(sample):
    ids, smiles, bits = sample
    return list(zip(ids, bits, smiles))


@pytest.fixture
def db(tmp_path, mols):
    """A closed database with two appended batches of real molecules."""
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w", fp_params='{"radius": 2}', info="two batches")
    st.append_fingerprints(mols[:300])
    st.append_fingerprints(mols[300:600])
    st.close()
    return path


@pytest.mark.parametrize("max_chars, nbits, id_words, fp_words", [
    (15, 1024, 2, 16),
    (20, 1024, 3, 16),
    (7, 1024, 1, 16),
    (0, 64, 1, 1),
    (15, 1000, 2, 15),
    (63, 2048, 8, 32),
])
def test_new_file_geometry_and_root_attributes(tmp_path, max_chars, nbits, id_words, fp_words):
    path = str(tmp_path / "new.h5")
    st = q.FingerprintStore(path, mol_id_max_chars=max_chars, mode="w", fpSize=nbits,
                            fp_params='{"a": 1}', info="hello", cluster_threshold=0.25)
    assert (st.num_mols, st.fp_bits_size, st.mol_id_max_chars) == (0, fp_words * 64, max_chars)
    assert st.inner_clustering_threshold == pytest.approx(0.25)
    st.close()
    with h5py.File(path, "r") as f:
        a = f.attrs
        expected = {"molIdMaxLength": max_chars, "fpSize": fp_words, "molIdOffset": id_words,
                    "CFPPopCountIndex": id_words + fp_words, "CFPSize": id_words + fp_words + 1}
        for name, value in expected.items():
            assert a[name] == value and a[name].dtype == np.int32, name
        assert a["innerClusteringThreshold"].dtype == np.float32
        assert a["innerClusteringThreshold"] == np.float32(0.25)
        assert (a["fp_params"], a["info"], a["magic-number"]) == ('{"a": 1}', "hello", MAGIC)
        assert h5py.check_string_dtype(f.attrs.get_id("info").dtype).length is None
        assert set(f.keys()) == set()


@pytest.mark.parametrize("mode", ["a", "r"])
def test_reopen_restores_fields_from_file(tmp_path, mode):
    path = str(tmp_path / "db.h5")
    q.FingerprintStore(path, mol_id_max_chars=20, mode="w", fpSize=512, fp_params="P",
                       info="I", cluster_threshold=0.3).close()
    st = q.FingerprintStore(path, mol_id_max_chars=5, mode=mode, fpSize=2048, fp_params="x",
                            info="y", cluster_threshold=0.9)
    assert (st.mol_id_max_chars, st.fp_bits_size, st.fp_params_json, st.info) == (20, 512, "P", "I")
    assert st.inner_clustering_threshold == pytest.approx(0.3)
    assert st.magic_number_exists()


def test_missing_info_reads_not_found(tmp_path):
    path = str(tmp_path / "db.h5")
    q.FingerprintStore(path, mode="w").close()
    with h5py.File(path, "a") as f:
        del f.attrs["info"]
    assert q.FingerprintStore(path, mode="r").info == "not-found"


@pytest.mark.parametrize("magic", [None, "something-else"])
def test_file_of_another_kind_is_refused(tmp_path, magic):
    path = str(tmp_path / "foreign.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=[1, 2, 3])
        if magic is not None:
            f.attrs["magic-number"] = magic
    for mode in ("a", "r"):
        with pytest.raises(RuntimeError, match="^The input h5 file is not created by qelvarn!$"):
            q.FingerprintStore(path, mode=mode)
    # Any other mode opens read-only without the check.
    assert not q.FingerprintStore(path, mode="x").magic_number_exists()


def test_missing_file_error_names_the_file(tmp_path):
    path = str(tmp_path / "nowhere" / "db.h5")
    with pytest.raises(RuntimeError) as err:
        q.FingerprintStore(path, mode="r")
    assert "H5Fopen" in str(err.value) and path in str(err.value)


def test_mode_w_empties_an_existing_database(db):
    st = q.FingerprintStore(db, mode="w")
    assert st.num_mols == 0
    st.close()
    with h5py.File(db, "r") as f:
        assert list(f.keys()) == []


@pytest.mark.parametrize("kwargs", [
    {"mol_id_max_chars": -1}, {"mol_id_max_chars": 64}, {"fpSize": 63}, {"fpSize": 0},
    # Wider than any file may declare: it could never be opened again.
    {"fpSize": 64 * (q.limits["max_fp_words"] + 1)},
])
def test_bad_geometry_is_refused_before_the_file_is_emptied(db, kwargs):
    before = snapshot(db)
    with pytest.raises(ValueError):
        q.FingerprintStore(db, mode="w", **kwargs)
    assert snapshot(db) == before


@pytest.mark.parametrize("mode", ["w", "a"])
def test_unknown_cluster_mode_is_refused_and_keeps_the_file(db, mode):
    before = snapshot(db)
    with pytest.raises(RuntimeError, match="^clustering mode should be either memory, disk, or cuda$"):
        q.FingerprintStore(db, mode=mode, cluster_mode="gpu")
    assert snapshot(db) == before


@pytest.mark.parametrize("mode", ["r", "R", "rw", "", "a+"])
def test_other_mode_texts_open_read_only(db, capfd, mode):
    """Modes are whole, case-sensitive texts: anything but "w" and "a" reads
    only, and a clustering mode that names nothing is never looked at then."""
    before = snapshot(db)
    st = q.FingerprintStore(db, mode=mode, cluster_mode="gpu")
    assert st.num_mols > 0 and st.magic_number_exists()
    capfd.readouterr()
    assert st.set_info("changed") is False
    st.perform_clustering_write()
    printed = capfd.readouterr()
    assert printed.err.endswith("Warning: Cannot set info attribute in read-only mode!\n")
    assert printed.out == "Inner clustering not allowed!\n"
    with pytest.raises(RuntimeError):
        st.append_fingerprints([("NEW1", "1" * 1024, "C")])
    st.close()
    assert snapshot(db) == before


def test_set_info_by_mode(db, capfd):
    st = q.FingerprintStore(db, mode="r")
    assert st.set_info("new") is False
    assert st.info == "two batches"
    assert "Warning: Cannot set info attribute in read-only mode!\n" in capfd.readouterr().err
    st.close()
    st = q.FingerprintStore(db, mode="a")
    assert st.set_info("changed") is True
    st.close()
    assert q.FingerprintStore(db, mode="r").info == "changed"
    st = q.FingerprintStore(db, mode="w")
    assert st.set_info("fresh") and st.info == "fresh"


def test_appended_batches_layout(db, mols):
    by_id = {m[0]: m for m in mols[:600]}
    with h5py.File(db, "r") as f:
        table = f["MoleculeDataTable"][()]
        assert table.dtype.names == ("ID", "popcount", "fpIndex", "SMILES")
        assert table.dtype.itemsize == 1104
        assert len(table) == 600
        popcounts = sorted({m[1].count("1") for m in by_id.values()})
        assert list(f["popCountArray"][()]) == popcounts
        assert f["popCountArray"].dtype == np.int32
        assert sorted(f["popCountBins"].keys()) == sorted(f"popCountBin_{p}" for p in popcounts)
        seen_slots = set()
        for batch in (table[:300], table[300:]):
            # Records of one batch are in ascending popcount order.
            assert list(batch["popcount"]) == sorted(batch["popcount"])
        for rec in table:
            mol_id = rec["ID"].decode()
            _, bits, smiles = by_id[mol_id]
            assert rec["popcount"] == bits.count("1")
            assert rec["SMILES"].decode() == smiles
            assert rec["fpIndex"] % 19 == 0
            data = f[f"popCountBins/popCountBin_{rec['popcount']}/cfpData"]
            got = data[rec["fpIndex"]:rec["fpIndex"] + 19]
            assert list(got) == stored_array(mol_id, bits, 2)
            seen_slots.add((rec["popcount"], rec["fpIndex"]))
        # Every slot of every bin belongs to exactly one record.
        total = sum(len(g["cfpData"]) for g in f["popCountBins"].values())
        assert total == 600 * 19 and len(seen_slots) == 600
        dset = f["popCountBins/popCountBin_45/cfpData"]
        # Chunks follow the first batch's arrays (a power of two from 16 to 128), compressed.
        first = len({r["fpIndex"] for r in table[:300] if r["popcount"] == 45})
        assert dset.chunks == (19 * min(128, max(16, 1 << (first - 1).bit_length())),)
        assert dset.maxshape == (None,) and dset.compression == "gzip" and dset.shuffle
    st = q.FingerprintStore(db, mode="r")
    assert st.num_mols == 600


def test_appends_into_new_and_existing_bins(tmp_path):
    path = str(tmp_path / "bins.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints([(f"M{i}", make_fp(37), f"C{i}") for i in range(3)])
    st.append_fingerprints([("N1", make_fp(12), "N"), ("N2", make_fp(37), "NN"),
                            ("Z", make_fp(0), "Z")])
    st.close()
    with h5py.File(path, "r") as f:
        assert list(f["popCountArray"][()]) == [0, 12, 37]
        assert len(f["popCountBins/popCountBin_37/cfpData"]) == 4 * 19
        table = f["MoleculeDataTable"][()]
        got = [(r["ID"].decode(), r["popcount"], r["fpIndex"]) for r in table]
    assert got == [("M0", 37, 0), ("M1", 37, 19), ("M2", 37, 38),
                   ("Z", 0, 0), ("N1", 12, 0), ("N2", 37, 57)]


def test_empty_append_warns_and_changes_nothing(db, capfd):
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="a")
    st.append_fingerprints([])
    assert st.num_mols == 600
    st.close()
    assert "Warning: No fingerprints to append!\n" in capfd.readouterr().err
    assert snapshot(db) == before


LONG_ID = "X" * 16


@pytest.mark.parametrize("bad, names", [
    ((LONG_ID, make_fp(5), "C"), LONG_ID),
    ("é" * 8, "é" * 8),                      # 8 characters but 16 bytes of UTF-8
    (("A\0B", make_fp(5), "C"), "A"),
    (("SHORT", "1" * 1023, "C"), "SHORT"),
    (("LONGFP", "0" * 1025, "C"), "LONGFP"),
    (("LETTER", "10x1" + "0" * 1020, "C"), "LETTER"),
    (("BLANK", " 101" + "0" * 1020, "C"), "BLANK"),
    (("SIGN", "+1" + "0" * 1022, "C"), "SIGN"),
    (("SMI", make_fp(5), "C" * 1024), "SMI"),
])
def test_bad_molecules_are_refused_and_nothing_is_written(db, mols, bad, names):
    if isinstance(bad, str):
        bad = (bad, make_fp(5), "C")
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="a")
    # The good molecules of the batch are not written either.
    with pytest.raises(ValueError, match=names):
        st.append_fingerprints(mols[600:650] + [bad] + mols[650:700])
    assert st.num_mols == 600
    st.close()
    assert snapshot(db) == before


def test_longest_identifier_and_smiles_are_kept_whole(tmp_path):
    path = str(tmp_path / "long.h5")
    mol_id, smiles = "I" * 63, "C" * 1023
    st = q.FingerprintStore(path, mol_id_max_chars=63, mode="w")
    st.append_fingerprints([(mol_id, make_fp(9), smiles)])
    assert st.get_smiles_for_id(mol_id) == smiles
    st.close()
    with h5py.File(path, "r") as f:
        rec = f["MoleculeDataTable"][0]
        assert rec["ID"].decode() == mol_id and rec["SMILES"].decode() == smiles
        arr = f["popCountBins/popCountBin_9/cfpData"][()]
        assert list(arr) == stored_array(mol_id, make_fp(9), 8)


def test_writing_to_a_read_only_store_fails_in_hdf5(db, mols):
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="r")
    with pytest.raises(RuntimeError, match="H5"):
        st.append_fingerprints(mols[600:610])
    with pytest.raises(RuntimeError, match="H5"):
        st.set_magic_number()
    st.close()
    assert snapshot(db) == before


def test_closed_store(db):
    st = q.FingerprintStore(db, mode="a")
    st.close()
    st.close()
    assert (st.num_mols, st.info, st.fp_bits_size) == (600, "two batches", 1024)
    for call in (lambda: st.append_fingerprints([("A", make_fp(1), "C")]),
                 lambda: st.get_smiles_for_id("D0000001"), st.magic_number_exists,
                 st.set_magic_number, lambda: st.set_info("x"), st.build_mol_id_to_index_map,
                 st.build_mol_id_index_table, st.perform_clustering_write,
                 lambda: st.redo_clustering_write(0.3)):
        with pytest.raises(RuntimeError, match="closed"):
            call()


def test_binding_conventions(db):
    st = q.FingerprintStore(db, mode="r")
    with pytest.raises(AttributeError):
        st.num_mols = 3
    with pytest.raises(TypeError):
        st.set_info(info="x")


def lookups_print_build_messages(capfd, st, mol_id, expected_smiles):
    assert st.get_smiles_for_id(mol_id) == expected_smiles
    out = capfd.readouterr().out
    built = " Building map for molecule Id to index in molecule data table...\n" in out
    assert built == (" ... finished building map.\n" in out)
    return built


def test_identifier_index_saved_reloaded_and_extended(db, mols, capfd):
    first_id, _, first_smiles = mols[0]
    st = q.FingerprintStore(db, mode="a")
    assert lookups_print_build_messages(capfd, st, first_id, first_smiles)
    assert not lookups_print_build_messages(capfd, st, first_id, first_smiles)
    st.close()
    with h5py.File(db, "r") as f:
        index = f["MolIdIndexTable"][()]
        assert index.dtype.names == ("ID", "index") and index.dtype.itemsize == 72
        table_ids = [r.decode() for r in f["MoleculeDataTable"]["ID"]]
        assert {r["ID"].decode(): int(r["index"]) for r in index} == \
            {mol_id: row for row, mol_id in enumerate(table_ids)}
    # A later opening loads the saved index instead of building.
    st = q.FingerprintStore(db, mode="r")
    assert not lookups_print_build_messages(capfd, st, first_id, first_smiles)
    st.close()
    # An append extends the saved index by its rows rather than discarding it.
    st = q.FingerprintStore(db, mode="a")
    st.build_mol_id_index_table()
    st.append_fingerprints(mols[600:610])
    st.close()
    with h5py.File(db, "r") as f:
        index = f["MolIdIndexTable"][()]
        table_ids = [r.decode() for r in f["MoleculeDataTable"]["ID"]]
        assert len(table_ids) == 610
        assert {r["ID"].decode(): int(r["index"]) for r in index} == \
            {mol_id: row for row, mol_id in enumerate(table_ids)}
    st = q.FingerprintStore(db, mode="a")
    assert not lookups_print_build_messages(capfd, st, mols[605][0], mols[605][2])
    st.close()


def test_read_only_store_builds_in_memory_only(db, mols, capfd):
    before = snapshot(db)
    for _ in range(2):
        st = q.FingerprintStore(db, mode="r")
        assert lookups_print_build_messages(capfd, st, mols[10][0], mols[10][2])
        st.close()
    assert snapshot(db) == before


def test_identifier_lookups_edge_cases(tmp_path, capfd):
    path = str(tmp_path / "ids.h5")
    st = q.FingerprintStore(path, mode="w")
    st.build_mol_id_to_index_map()
    assert st.get_smiles_for_id("A") == ""
    cap = capfd.readouterr()
    assert cap.out == "" and "Molecule id 'A' not found in molecule data table\n" in cap.err
    st.append_fingerprints([("A", make_fp(3), "first"), ("B", make_fp(0), "empty")])
    with pytest.raises(ValueError, match="^Molecule id 'A' is already stored$"):
        st.append_fingerprints([("C", make_fp(5), "third"), ("A", make_fp(4), "second")])
    # The refused batch wrote nothing; a molecule without set bits has its SMILES too.
    assert st.get_smiles_for_id("A") == "first"
    assert st.get_smiles_for_id("B") == "empty"
    assert st.get_smiles_for_id("C") == ""
    st.close()
    with h5py.File(path, "r") as f:
        assert len(f["MoleculeDataTable"]) == 2


def test_appends_through_one_new_store_refuse_what_it_stored(tmp_path):
    """A new store knows its identifiers without reading them back; a failed write, an
    update or another write makes it ask the file again."""
    st = q.FingerprintStore(str(tmp_path / "new.h5"), mode="w")
    st.append_fingerprints([("A", make_fp(3), "a")])
    for _ in range(2):
        with pytest.raises(ValueError, match="^Molecule id 'A' is already stored$"):
            st.append_fingerprints([("B", make_fp(4), "b"), ("A", make_fp(5), "a2")])
    q._inject_write_failure(0)
    try:
        with pytest.raises(RuntimeError, match="No space left on device"):
            st.append_fingerprints([("X", make_fp(6), "x")])
    finally:
        q._inject_write_failure(-1)
    st.append_fingerprints([("X", make_fp(6), "x")])      # the failed append left nothing
    st.update_fingerprints([("Y", make_fp(7), "y")])
    for stored in ("X", "Y"):
        with pytest.raises(ValueError, match=f"^Molecule id '{stored}' is already stored$"):
            st.append_fingerprints([(stored, make_fp(8), "again")])
    st.append_fingerprints([("Z", make_fp(8), "z")])
    assert [st.get_smiles_for_id(i) for i in "ABXYZ"] == ["a", "", "x", "y", "z"]
    st.close()


@pytest.mark.parametrize("saved_index", ["current", "absent", "one row short", "wrong entry"])
def test_append_into_a_stored_file_refuses_stored_identifiers(db, mols, saved_index):
    """Stored identifiers are found through a saved index with one entry per row, else
    through the stored arrays; an index entry that its table row does not confirm refuses
    nothing. What one store appended stays refused, across clustering too."""
    st = q.FingerprintStore(db, mode="a")
    st.build_mol_id_index_table()
    st.close()
    with h5py.File(db, "r+") as f:
        index = f["MolIdIndexTable"]
        if saved_index == "absent":
            del f["MolIdIndexTable"]
        elif saved_index == "one row short":
            index.resize((len(index) - 1,))
        elif saved_index == "wrong entry":
            entry = index[5]
            entry["ID"] = b"GHOST"
            index[5] = entry
    st = q.FingerprintStore(db, mode="a")
    for stored in (mols[0][0], mols[599][0]):
        with pytest.raises(ValueError, match=f"^Molecule id '{stored}' is already stored$"):
            st.append_fingerprints([("NEW0", make_fp(3), "C"), (stored, make_fp(4), "CC")])
    st.append_fingerprints([("NEW1", make_fp(5), "CCC"), ("GHOST", make_fp(6), "C")])
    st.perform_clustering_write()
    for stored in ("NEW1", "GHOST", mols[1][0]):
        with pytest.raises(ValueError, match=f"^Molecule id '{stored}' is already stored$"):
            st.append_fingerprints([(stored, make_fp(7), "again")])
    st.append_fingerprints([("NEW2", make_fp(8), "CC")])
    st.close()
    with h5py.File(db, "r") as f:
        stored_ids = [i.decode() for i in f["MoleculeDataTable"]["ID"]]
    assert sorted(stored_ids) == sorted([m[0] for m in mols[:600]] + ["NEW1", "GHOST", "NEW2"])


@pytest.mark.parametrize("batch, message", [
    ([("", make_fp(3), "C")], "^Molecule id must not be empty$"),
    ([(b"M\xff1", make_fp(3), "C")], r"^Molecule id 'M\\xff1' is not valid UTF-8$"),
    ([(b"M\xc0\xaf", make_fp(3), "C")], "is not valid UTF-8"),         # overlong '/'
    ([(b"M\xed\xa0\x80", make_fp(3), "C")], "is not valid UTF-8"),     # a surrogate
    ([("M1", make_fp(3), b"C\xc3(")], "^SMILES of molecule 'M1' is not valid UTF-8$"),
    ([("N1", make_fp(3), "C"), ("N2", make_fp(4), "CC"), ("N1", make_fp(5), "CCC")],
     "^Molecule id 'N1' appears more than once in the batch$"),
    ([("N3", make_fp(3), "C"), ("D0000001", make_fp(4), "CC")],
     "^Molecule id 'D0000001' is already stored$"),
])
def test_bad_input_is_refused_and_writes_nothing(db, batch, message):
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="a")
    with pytest.raises(ValueError, match=message):
        st.append_fingerprints(batch)
    if not message.startswith("^Molecule id 'N1' appears") and \
            not message.endswith("already stored$"):
        # The same texts are refused by an update, which stores new identifiers too.
        with pytest.raises(ValueError, match=message):
            st.update_fingerprints(batch)
    st.close()
    assert snapshot(db) == before


def test_unicode_identifiers_and_smiles_round_trip(tmp_path):
    path = str(tmp_path / "u.h5")
    st = q.FingerprintStore(path, mode="w", mol_id_max_chars=20)
    mols = [("Ölsäure-1", make_fp(7), "CCCCCCCCC=CCCCCCCCC(=O)O"), ("分子2", make_fp(9), "[Na+].[Cl-]"),
            ("zero", make_fp(0), "[He]")]
    st.append_fingerprints(mols)
    for mol_id, _, smiles in mols:
        assert st.get_smiles_for_id(mol_id) == smiles
    st.perform_clustering_write()
    st.close()
    e = q.FPSearchEngineBase(path, "memory")
    assert e._search(make_fp(7), 0.5, -1) == [("Ölsäure-1", 1.0), ("分子2", pytest.approx(7 / 9))]
    e.close()


def packed(batch):
    """(ids, words, smiles) of bit-string tuples, packed independently of the library."""
    return ([m[0] for m in batch], np.array([words_of(m[1]) for m in batch], dtype=np.uint64),
            [m[2] for m in batch])


def test_packed_append_writes_what_bit_strings_write(tmp_path, mols):
    files = {}
    for kind in ("bits", "packed"):
        files[kind] = str(tmp_path / f"{kind}.h5")
        st = q.FingerprintStore(files[kind], mode="w", fp_params='{"radius": 2}', info="same")
        for batch in (mols[:300], mols[300:650], mols[650:651]):
            if kind == "bits":
                st.append_fingerprints(batch)
            else:
                st.append_packed(*packed(batch))
        st.perform_clustering_write()
        st.build_mol_id_index_table()
        st.close()
    assert snapshot(files["bits"]) == snapshot(files["packed"])
    with h5py.File(files["packed"], "r") as f:
        rec = f["MoleculeDataTable"][650]
        got = f[f"popCountBins/popCountBin_{rec['popcount']}/cfpData"][rec["fpIndex"]:][:19]
    assert list(got) == stored_array(mols[650][0], mols[650][1], 2)


@pytest.mark.parametrize("change, error, message", [
    (lambda ids, w, s: (ids, w[:, :15].copy(), s), ValueError, "2-D array of 16 uint64 words"),
    (lambda ids, w, s: (ids, w.reshape(-1), s), ValueError, "2-D array of 16 uint64 words"),
    (lambda ids, w, s: (ids, w.astype(np.int64), s), TypeError, "incompatible"),
    (lambda ids, w, s: (ids[:-1], w, s), ValueError, "one identifier and one SMILES per"),
    (lambda ids, w, s: (ids, w, s + ["C"]), ValueError, "one identifier and one SMILES per"),
    (lambda ids, w, s: (ids[:-1] + [ids[0]], w, s), ValueError, "appears more than once"),
    (lambda ids, w, s: (ids[:-1] + ["D0000001"], w, s), ValueError,
     "^Molecule id 'D0000001' is already stored$"),
    (lambda ids, w, s: (ids[:-1] + [LONG_ID], w, s), ValueError, "is longer than 15 bytes"),
    (lambda ids, w, s: (ids, w, s[:-1] + ["C" * 1024]), ValueError, "longer than 1023"),
    (lambda ids, w, s: (ids, w, s[:-1] + ["C\0C"]), ValueError, "NUL"),
])
def test_packed_append_refuses_bad_batches_whole(db, mols, change, error, message):
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="a")
    with pytest.raises(error, match=message):
        st.append_packed(*change(*packed(mols[600:650])))
    assert st.num_mols == 600
    st.close()
    assert snapshot(db) == before


def test_empty_packed_append_warns_and_changes_nothing(db, capfd):
    before = snapshot(db)
    st = q.FingerprintStore(db, mode="a")
    st.append_packed([], np.zeros((0, 16), dtype=np.uint64), [])
    st.close()
    assert "Warning: No fingerprints to append!\n" in capfd.readouterr().err
    assert snapshot(db) == before
