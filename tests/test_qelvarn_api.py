"""The Python layer: databases built from molecule files, and the high-level engine."""
import builtins
import json
import re
import sys

import h5py
import numpy as np
import pytest
from rdkit import Chem, DataStructs, rdBase
from rdkit.Chem import rdFingerprintGenerator

import qelvarn
import qelvarnLib
from conftest import SAMPLE
from molfiles import Oracle, sdf_file, smiles_file, stored_molecules, table_file

# Molecules outside the sample, fingerprinted here with RDKit directly.
OUTSIDE = {"aspirin": "CC(=O)Oc1ccccc1C(=O)O", "diazepam": "CN1C(=O)CN=C(c2ccccc2)c2cc(Cl)ccc21",
           "celecoxib": "Cc1ccc(-c2cc(C(F)(F)F)nn2-c2ccc(S(N)(=O)=O)cc2)cc1"}
MORGAN = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)


def morgan_bits(smiles):
    return MORGAN.GetFingerprint(Chem.MolFromSmiles(smiles)).ToBitString()


@pytest.fixture(scope="module")
def sample_db(tmp_path_factory):
    """The whole bundled sample, built as a user would build it."""
    path = tmp_path_factory.mktemp("api") / "sample.h5"
    report = qelvarn.create_db(path, SAMPLE, progress=False)
    return path, report


@pytest.fixture(scope="module")
def oracle(sample):
    ids, _, bits = sample
    return Oracle(ids, bits)


@pytest.fixture(scope="module")
def engine(sample_db):
    with qelvarn.SearchEngine(sample_db[0]) as e:
        yield e


def test_sample_database_is_complete_and_described(sample_db, sample):
    path, report = sample_db
    ids, smiles, _ = sample
    assert (report.read, report.stored, report.rejected, report.num_mols) == (5000, 5000, 0, 5000)
    # Stored SMILES are the input text.
    assert stored_molecules(path) == dict(zip(ids, smiles))
    with h5py.File(path, "r") as f:
        assert int(f.attrs["molIdMaxLength"]) == 32
        assert int(f.attrs["fpSize"]) * 64 == 1024
        params = json.loads(f.attrs["fp_params"])
        # Every bin is clustered at the store's threshold.
        markers = {float(g.attrs["innerClusteringThreshold"]) for g in f["popCountBins"].values()}
        assert markers == {float(np.float32(0.15))}
    assert params["type"] == "morgan" and params["fpSize"] == 1024
    assert params["params"]["radius"] == 2 and params["rdkit_version"] == rdBase.rdkitVersion
    gen = getattr(rdFingerprintGenerator, params["generator"].rsplit(".", 1)[1])
    kwargs = dict(params["params"])
    assert kwargs.pop("useFeatures") is False
    # The description alone rebuilds the generator that made the sample's fp_hex.
    rebuilt = gen(fpSize=params["fpSize"], **kwargs)
    assert rebuilt.GetFingerprint(Chem.MolFromSmiles(sample[1][7])).ToBitString() == sample[2][7]


QUERY_FORMS = {
    "bits": lambda smi, bits: bits,
    "smiles": lambda smi, bits: smi,
    "mol": lambda smi, bits: Chem.MolFromSmiles(smi),
    "bitvect": lambda smi, bits: DataStructs.CreateFromBitString(bits),
    "numpy-bool": lambda smi, bits: np.array([c == "1" for c in bits]),
    "numpy-int": lambda smi, bits: np.frombuffer(bits.encode(), np.uint8) - ord("0"),
}


def query_cases(sample):
    ids, smiles, bits = sample
    cases = [(smiles[i], bits[i]) for i in (0, 17, 2500, 4999)]
    return cases + [(smi, morgan_bits(smi)) for smi in OUTSIDE.values()]


@pytest.mark.parametrize("form", QUERY_FORMS)
@pytest.mark.parametrize("threshold, limit", [(0.7, None), (0.4, 3), (0.0, 25), (0.5, 0)])
def test_search_agrees_with_native_and_oracle(engine, oracle, sample, form, threshold, limit):
    for smi, bits in query_cases(sample):
        got = engine.search(QUERY_FORMS[form](smi, bits), threshold, limit)
        assert got == engine._search(bits, threshold, -1 if limit is None else limit)
        oracle.check(got, bits, threshold, limit)


@pytest.mark.parametrize("threshold, limit", [(0.6, None), (0.3, 2), (0.0, 7), (0.2, 0)])
def test_batch_search_is_cut_to_the_limit(engine, oracle, sample, threshold, limit):
    cases = query_cases(sample)
    forms = list(QUERY_FORMS.values())
    queries = [forms[i % len(forms)](smi, bits) for i, (smi, bits) in enumerate(cases)]
    bits = [b for _, b in cases]
    got = engine.batch_search(queries, threshold, limit)
    native = engine._batch_search(bits, threshold, -1 if limit is None else limit)
    assert got == [hits if limit is None else hits[:limit] for hits in native]
    for hits, b in zip(got, bits):
        oracle.check(hits, b, threshold, limit)
    # Rows of a 2-D array are queries too.
    matrix = np.array([[c == "1" for c in b] for b in bits])
    assert engine.batch_search(matrix, threshold, limit) == got
    assert engine.batch_search([], threshold, limit) == []


def test_results_with_smiles(engine, sample):
    ids, smiles, bits = sample
    by_id = dict(zip(ids, smiles))
    plain = engine.search(smiles[3], 0.3, 10)
    full = engine.search(smiles[3], 0.3, 10, with_smiles=True)
    assert [(i, s) for i, s, _ in full] == plain and len(plain) > 1
    assert all(smi == by_id[i] for i, _, smi in full)
    batch = engine.batch_search([bits[3], smiles[5]], 0.3, 4, with_smiles=True)
    assert [[h[:2] for h in hits] for hits in batch] == engine.batch_search([bits[3], smiles[5]],
                                                                           0.3, 4)
    assert all(h[2] == by_id[h[0]] for hits in batch for h in hits)


@pytest.mark.parametrize("query, error, match", [
    ("0101", ValueError, "needs 1024 characters"),
    ("1" * 1025, ValueError, "needs 1024 characters"),
    ("", ValueError, "empty query"),
    ("C1CC", ValueError, "cannot read SMILES 'C1CC': SMILES syntax error"),
    ("CN(=O)(=O)=O", ValueError, "valence"),
    (np.zeros(512), ValueError, r"shape \(1024,\)"),
    (np.zeros((2, 1024)), ValueError, r"shape \(1024,\)"),
    (np.full(1024, 2), ValueError, "only hold 0 and 1"),
    (np.array(["1"] * 1024), ValueError, "only hold 0 and 1"),
    (DataStructs.ExplicitBitVect(2048), ValueError, "2048 bits"),
    (3.5, TypeError, "cannot search with a float"),
    (b"0" * 1024, TypeError, "cannot search with a bytes"),
])
def test_bad_queries_are_refused(engine, query, error, match):
    with pytest.raises(error, match=match):
        engine.search(query)
    with pytest.raises(error, match=match):
        engine.batch_search(["CCO", query], errors="raise")
    # By default the other queries are answered and the bad one says what was wrong.
    good, bad = engine.batch_search(["CCO", query], 0.1)
    assert good == engine.search("CCO", 0.1) and len(good) > 0
    assert isinstance(bad, qelvarn.QueryError) and not bad
    assert isinstance(bad.error, error)
    assert re.search(match, bad.message)


def test_search_by_stored_identifier(engine, oracle, sample):
    ids, _, bits = sample
    for i in (0, 2500, 4999):
        oracle.check(engine.search(qelvarn.StoredId(ids[i]), 0.4), bits[i], 0.4)
    got = engine.batch_search([qelvarn.StoredId(ids[9]), qelvarn.StoredId("absent")], 0.5)
    oracle.check(got[0], bits[9], 0.5)
    assert got[1].message == f"no molecule 'absent' in {engine.filename}"
    with pytest.raises(qelvarn.UnknownMoleculeError, match="no molecule 'absent'"):
        engine.search(qelvarn.StoredId("absent"))


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(threshold=1.5), ValueError, "between 0 and 1"),
    (dict(threshold=-0.1), ValueError, "between 0 and 1"),
    (dict(threshold="high"), TypeError, "must be a number"),
    (dict(limit=-1), ValueError, "must not be negative"),
    (dict(limit=2.5), TypeError, "integer or None"),
])
def test_bad_thresholds_and_limits(engine, kwargs, error, match):
    with pytest.raises(error, match=match):
        engine.search("CCO", **kwargs)
    with pytest.raises(error, match=match):
        engine.batch_search(["CCO"], **kwargs)


def test_engine_opening_modes_and_closing(sample_db, tmp_path, sample):
    path = sample_db[0]
    for mode in qelvarn.MODES:
        with qelvarn.SearchEngine(path, mode) as e:
            assert isinstance(e, qelvarnLib.FPSearchEngineBase) and e.num_mols == 5000
            assert sample[0][9] in dict(e.search(sample[1][9], 0.99))
            with pytest.raises(TypeError, match="list of queries"):
                e.batch_search(sample[1][9])
        assert e.fp_store is None
        with pytest.raises(RuntimeError, match="closed"):
            e.search(sample[2][0])
    with pytest.raises(ValueError, match="unknown search mode"):
        qelvarn.SearchEngine(path, "fast")
    with pytest.raises(qelvarnLib.FileNotFoundError, match="database not found"):
        qelvarn.SearchEngine(tmp_path / "missing.h5")
    (tmp_path / "notes.txt").write_text("not a database")
    with pytest.raises(ValueError, match="not an HDF5 file"):
        qelvarn.SearchEngine(tmp_path / "notes.txt")


@pytest.mark.parametrize("fp_params", ["", '{"radius": 2}', "morgan r=2", '{"type": "ecfp", '
                                       '"fpSize": 1024, "params": {}}'])
def test_database_made_elsewhere_takes_bit_strings_only(tmp_path, sample, fp_params):
    ids, smiles, bits = sample
    path = str(tmp_path / "raw.h5")
    store = qelvarnLib.FingerprintStore(path, mode="w", fp_params=fp_params)
    store.append_fingerprints(list(zip(ids[:300], bits[:300], smiles[:300])))
    store.perform_clustering_write()
    store.close()
    oracle = Oracle(ids[:300], bits[:300])
    with qelvarn.SearchEngine(path) as e:
        oracle.check(e.search(bits[5], 0.3), bits[5], 0.3)
        with pytest.raises(ValueError, match="query it with bit strings"):
            e.search(smiles[5])
        with pytest.raises(ValueError, match="query it with bit strings"):
            e.search(Chem.MolFromSmiles(smiles[5]))


def test_without_rdkit(sample_db, sample, oracle, tmp_path, monkeypatch):
    for name in [m for m in sys.modules if m == "rdkit" or m.startswith("rdkit.")]:
        monkeypatch.setitem(sys.modules, name, None)
    with qelvarn.SearchEngine(sample_db[0]) as e:
        oracle.check(e.search(sample[2][1], 0.5), sample[2][1], 0.5)
        with pytest.raises(qelvarn.RDKitNotAvailableError, match=r"pip install rdkit"):
            e.search(sample[1][1])
    with pytest.raises(ImportError, match=r"RDKit is needed to build a database.*pip install"):
        qelvarn.create_db(tmp_path / "x.h5", SAMPLE, fp_column="")
    assert not (tmp_path / "x.h5").exists()
    # Precomputed fingerprints need no RDKit; they cannot be checked, so they count as foreign.
    qelvarn.create_db(tmp_path / "x.h5", SAMPLE, progress=False)
    assert json.loads(stored_fp_params(tmp_path / "x.h5"))["type"] == "external"
    with qelvarn.SearchEngine(tmp_path / "x.h5") as e:
        oracle.check(e.search(sample[2][1], 0.5), sample[2][1], 0.5)


# Input files with every kind of defect, in each format.
GOOD = [0, 1, 2, 3, 4, 5]
LONG_ID = "é" * 17          # 17 characters but 34 bytes of UTF-8


def defective_rows(sample):
    ids, smiles, _ = sample
    rows = [(ids[i], smiles[i]) for i in GOOD[:3]]
    rows += [("bad-syntax", "C1CC"), ("bad-valence", "CN(=O)(=O)=O"), (LONG_ID, "CCO"),
             (ids[1], smiles[10])]
    rows += [(ids[i], smiles[i]) for i in GOOD[3:]]
    return rows


EXPECTED_REASONS = {"invalid molecule": 2, "identifier too long": 1, "duplicate identifier": 1}


@pytest.mark.parametrize("name, writer", [
    ("mols.smi", smiles_file),
    ("mols.csv", lambda p, rows: table_file(p, rows, ",")),
    ("mols.tsv.gz", lambda p, rows: table_file(p, rows, "\t")),
    ("mols.sdf", sdf_file),
    ("mols.sdf.gz", sdf_file),
])
def test_create_db_from_each_format_skips_and_reports_rejects(tmp_path, sample, name, writer):
    ids, smiles, bits = sample
    source = writer(tmp_path / name, defective_rows(sample))
    path, rejects = tmp_path / "db.h5", tmp_path / "rejects.tsv"
    report = qelvarn.create_db(path, source, reject_file=rejects, progress=False)
    assert dict(report.reasons) == EXPECTED_REASONS
    assert (report.read, report.stored, report.num_mols) == (10, 6, 6)
    assert "4 skipped" in report.summary() and str(rejects) in report.summary()
    lines = [line.split("\t") for line in rejects.read_text(encoding="utf-8").splitlines()]
    assert lines[0] == ["position", "id", "reason", "detail", "input"]
    unit = "record" if ".sdf" in name else "line"
    first = 1 if writer is smiles_file or ".sdf" in name else 2   # tables have a header line
    assert [(r[0], r[1], r[2]) for r in lines[1:]] == [
        (f"{unit} {first + 3}", "bad-syntax", "invalid molecule"),
        (f"{unit} {first + 4}", "bad-valence", "invalid molecule"),
        (f"{unit} {first + 5}", LONG_ID, "identifier too long"),
        (f"{unit} {first + 6}", ids[1], "duplicate identifier")]
    assert "34 bytes" in lines[3][3] and lines[4][3] == f"first given at {unit} {first + 1}"
    stored = stored_molecules(path)
    if ".sdf" in name:
        # SDF records are stored as RDKit canonical SMILES.
        assert stored == {ids[i]: Chem.MolToSmiles(Chem.MolFromSmiles(smiles[i])) for i in GOOD}
    else:
        assert stored == {ids[i]: smiles[i] for i in GOOD}
    oracle = Oracle([ids[i] for i in GOOD], [bits[i] for i in GOOD])
    with qelvarn.SearchEngine(path) as e:
        for i in GOOD:
            oracle.check(e.search(bits[i], 0.0), bits[i], 0.0)


def test_identifier_sources_and_canonical_smiles(tmp_path, sample):
    ids, smiles, _ = sample
    rows = [(ids[i], smiles[i]) for i in range(4)]
    sdf = sdf_file(tmp_path / "m.sdf", rows)
    qelvarn.create_db(tmp_path / "field.h5", sdf, id_field="REG", progress=False)
    assert set(stored_molecules(tmp_path / "field.h5")) == {f"R-{i}" for i, _ in rows}
    # Lines without a name are known by their line numbers; header and comments are skipped.
    written = ["OCC", "C1=CC=CC=C1", "N(C)C", "OC(=O)C"]
    canonical = ["CCO", "c1ccccc1", "CNC", "CC(=O)O"]
    smi = tmp_path / "plain.smi"
    smi.write_text("SMILES Name\n# a comment\n" + "".join(f"{s}\n" for s in written))
    for flag, expected in ((True, canonical), (False, written)):
        qelvarn.create_db(tmp_path / "plain.h5", smi, canonical_smiles=flag, overwrite=True,
                          progress=False)
        assert stored_molecules(tmp_path / "plain.h5") == {
            str(n): s for n, s in enumerate(expected, 3)}
    csv_path = table_file(tmp_path / "t.csv", rows, ",")
    report = qelvarn.create_db(tmp_path / "cols.h5", csv_path, smiles_column="smiles",
                               id_column="OTHER", progress=False)
    assert report.reasons == {"duplicate identifier": 3}
    assert stored_molecules(tmp_path / "cols.h5") == {"x": smiles[0]}


FP_VARIANTS = [
    ("morgan", 3, 2048, {}, dict(radius=3)),
    ("morgan", None, 512, {"includeChirality": True, "useFeatures": True},
     dict(radius=2, includeChirality=True)),
    ("rdkit", None, 1024, {"maxPath": 5}, dict(maxPath=5)),
    ("atompair", None, 1024, {}, {}),
    ("torsion", None, 256, {"countSimulation": False}, dict(countSimulation=False)),
]


@pytest.mark.parametrize("fp_type, radius, fp_size, options, rdkit_kwargs", FP_VARIANTS)
def test_fingerprint_choices(tmp_path, sample, fp_type, radius, fp_size, options, rdkit_kwargs):
    ids, smiles, _ = sample
    path = tmp_path / "db.h5"
    source = smiles_file(tmp_path / "m.smi", list(zip(ids[:40], smiles[:40])))
    qelvarn.create_db(path, source, fp_type=fp_type, radius=radius, fp_size=fp_size,
                      fp_options=options, progress=False)
    make = {"morgan": rdFingerprintGenerator.GetMorganGenerator,
            "rdkit": rdFingerprintGenerator.GetRDKitFPGenerator,
            "atompair": rdFingerprintGenerator.GetAtomPairGenerator,
            "torsion": rdFingerprintGenerator.GetTopologicalTorsionGenerator}[fp_type]
    if options.get("useFeatures"):
        rdkit_kwargs["atomInvariantsGenerator"] = \
            rdFingerprintGenerator.GetMorganFeatureAtomInvGen()
    gen = make(fpSize=fp_size, **rdkit_kwargs)
    expected = [gen.GetFingerprint(Chem.MolFromSmiles(s)).ToBitString() for s in smiles[:40]]
    oracle = Oracle(ids[:40], expected)
    with qelvarn.SearchEngine(path) as e:
        assert e.fp_bits == fp_size
        for i in (0, 11, 39):
            # The SMILES query is fingerprinted as the database says.
            got = e.search(smiles[i], 0.2)
            assert got == e.search(expected[i], 0.2)
            oracle.check(got, expected[i], 0.2)
    fingerprint = qelvarn.FingerprintParams.from_json(stored_fp_params(path))
    assert (fingerprint.fp_type, fingerprint.fp_size) == (fp_type, fp_size)
    assert all(fingerprint.params[k] == v for k, v in options.items())


def stored_fp_params(path):
    with h5py.File(path, "r") as f:
        return f.attrs["fp_params"]


def test_empty_fingerprints_are_rejects(tmp_path):
    # Path fingerprints of one-atom molecules have no bit set.
    source = smiles_file(tmp_path / "m.smi", [("methane", "C"), ("ethane", "CC")])
    report = qelvarn.create_db(tmp_path / "db.h5", source, fp_type="rdkit", progress=False)
    assert report.reasons == {"empty fingerprint": 1}
    assert set(stored_molecules(tmp_path / "db.h5")) == {"ethane"}


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(fp_size=1000), ValueError, "multiple of 64"),
    (dict(fp_type="ecfp"), ValueError, "unknown fingerprint type"),
    (dict(fp_type="rdkit", radius=2), ValueError, "radius applies to Morgan"),
    (dict(fp_options={"maxPath": 5}), ValueError, "unknown parameter 'maxPath'"),
    (dict(fp_options={"includeChirality": 1}), ValueError, "must be bool"),
    (dict(mol_id_max_chars=64), ValueError, "1 to 63 bytes"),
    (dict(cluster_threshold=1.5), ValueError, "between 0 and 1"),
    (dict(cluster_mode="gpu"), ValueError, "'memory' or 'disk'"),
    (dict(batch_size=0), ValueError, "positive integer"),
    (dict(format="pdb"), ValueError, "unknown molecule file format"),
    (dict(id_column="missing"), ValueError, "has no column 'missing'"),
    (dict(id_field="REG"), ValueError, "only to SDF"),
])
def test_create_db_refuses_bad_arguments_before_writing(tmp_path, sample, kwargs, error, match):
    source = table_file(tmp_path / "m.csv", list(zip(sample[0][:5], sample[1][:5])), ",")
    with pytest.raises(error, match=match):
        qelvarn.create_db(tmp_path / "db.h5", source, progress=False, **kwargs)
    assert not (tmp_path / "db.h5").exists()


def test_create_db_keeps_existing_files_and_leaves_nothing_on_failure(tmp_path, sample):
    source = smiles_file(tmp_path / "m.smi", list(zip(sample[0][:5], sample[1][:5])))
    path = tmp_path / "db.h5"
    path.write_text("precious")
    with pytest.raises(FileExistsError, match="already exists"):
        qelvarn.create_db(path, source, progress=False)
    assert path.read_text() == "precious"
    assert qelvarn.create_db(path, source, overwrite=True, progress=False).num_mols == 5
    bad = smiles_file(tmp_path / "bad.smi", [("a", "C1CC"), ("b", "not-smiles")])
    for target in ("new.h5", "db.h5"):
        with pytest.raises(ValueError, match=r"no molecule .* could be stored \(2 invalid "
                                             r"molecule\)"):
            qelvarn.create_db(tmp_path / target, bad, overwrite=True, progress=False)
    # A failed rebuild leaves the database it was to replace as it was, and no scraps.
    assert not (tmp_path / "new.h5").exists()
    assert set(stored_molecules(path)) == set(sample[0][:5])
    # The database's lock file may stay beside it; nothing of the failed builds does.
    left = {p.name for p in tmp_path.iterdir()} - {"db.h5.lock"}
    assert sorted(left) == ["bad.smi", "db.h5", "m.smi"]
    with pytest.raises(builtins.FileNotFoundError, match="molecule file not found"):
        qelvarn.create_db(tmp_path / "new.h5", tmp_path / "absent.smi", progress=False)
    with pytest.raises(ValueError, match="cannot tell the format"):
        qelvarn.create_db(tmp_path / "new.h5", path, progress=False)
