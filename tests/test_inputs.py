"""Where molecules come from: precomputed fingerprints, FPS files, lists and DataFrames,
CSV dialects, standard input, and the MACCS and Pattern fingerprints."""
import base64
import gzip
import json
import subprocess

import h5py
import pytest
from rdkit import Chem, DataStructs
from rdkit.Chem import rdMolDescriptors

import qelvarn
from molfiles import Oracle, stored_molecules, write_text
from test_cli import QELVARN

N = 60


def morgan_of(smiles):
    from rdkit.Chem import rdFingerprintGenerator
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    return gen.GetFingerprint(Chem.MolFromSmiles(smiles)).ToBitString()


def fp_params(path):
    with h5py.File(path, "r") as f:
        return json.loads(f.attrs["fp_params"])


def hex_of(bits):
    return "".join("%x" % int(bits[i:i + 4], 2) for i in range(0, len(bits), 4))


ENCODE = {
    "hex": hex_of,
    "bits": lambda bits: bits,
    "base64": lambda bits: base64.b64encode(bytes.fromhex(hex_of(bits))).decode(),
}


def check_searchable(path, ids, bits, queries=(0, 7, N - 1), pad=0):
    """Every query's scores against every stored molecule are those of the oracle."""
    padded = [b + "0" * pad for b in bits]
    oracle = Oracle(ids, padded)
    with qelvarn.SearchEngine(path) as e:
        assert e.num_mols == len(ids)
        for q in queries:
            oracle.check(e.search(padded[q], 0.0), padded[q], 0.0)


@pytest.mark.parametrize("column, encoding", [("fp_hex", "hex"), ("FP bits", "bits"),
                                              ("fp_base64", "base64"), ("fingerprint", "hex"),
                                              ("fingerprint", "base64")])
def test_precomputed_column_is_used_and_recognised_as_morgan(tmp_path, sample, column,
                                                             encoding):
    ids, smiles, bits = (x[:N] for x in sample)
    rows = "".join(f"{i},{s},{ENCODE[encoding](b)}\n" for i, s, b in zip(ids, smiles, bits))
    source = write_text(tmp_path / "m.csv", f"id,smiles,{column}\n" + rows)
    qelvarn.create_db(tmp_path / "db.h5", source, progress=False)
    check_searchable(tmp_path / "db.h5", ids, bits)
    # They are checked against RDKit and found to be the default Morgan fingerprints, so
    # SMILES queries work.
    assert fp_params(tmp_path / "db.h5")["type"] == "morgan"
    with qelvarn.SearchEngine(tmp_path / "db.h5") as e:
        assert e.search(smiles[3], 1.0)[0][0] == ids[3]


def test_precomputed_fingerprints_that_are_not_the_description(tmp_path, sample):
    ids, smiles, bits = (x[:N] for x in sample)
    # Fingerprints shifted by one row: no longer those of the SMILES beside them.
    shifted = bits[1:] + bits[:1]
    text = "id\tsmiles\tfp_hex\n" + "".join(f"{i}\t{s}\t{hex_of(b)}\n"
                                             for i, s, b in zip(ids, smiles, shifted))
    source = write_text(tmp_path / "m.tsv", text)
    qelvarn.create_db(tmp_path / "ext.h5", source, progress=False)
    params = fp_params(tmp_path / "ext.h5")
    assert params["type"] == "external" and "fp_hex" in params["source"]
    check_searchable(tmp_path / "ext.h5", ids, shifted)
    with qelvarn.SearchEngine(tmp_path / "ext.h5") as e:
        with pytest.raises(ValueError, match="made elsewhere"):
            e.search(smiles[0])
    # A description the fingerprints do not match is refused, naming the first bad row.
    with pytest.raises(ValueError, match=r"not morgan radius=2, 1024 bits .* line 2"):
        qelvarn.create_db(tmp_path / "bad.h5", source, fp_type="morgan", progress=False)
    with pytest.raises(ValueError, match="have 1024 bits but the description says"):
        qelvarn.create_db(tmp_path / "bad.h5", source, fp_type="rdkit", fp_size=2048,
                          progress=False)
    assert not (tmp_path / "bad.h5").exists()
    # An empty column name computes them from the SMILES instead.
    qelvarn.create_db(tmp_path / "own.h5", source, fp_column="", progress=False)
    check_searchable(tmp_path / "own.h5", ids, bits)
    # Nor do they go into a database of Morgan fingerprints; a foreign one takes them.
    before = (tmp_path / "own.h5").read_bytes()
    with pytest.raises(ValueError, match="are not this database's morgan"):
        qelvarn.update_db(tmp_path / "own.h5", source, progress=False)
    assert (tmp_path / "own.h5").read_bytes() == before
    report = qelvarn.update_db(tmp_path / "ext.h5", source, progress=False)
    assert (report.updated, report.added) == (N, 0)


def test_bad_precomputed_fingerprints_are_rejects(tmp_path, sample):
    ids, smiles, bits = (x[:6] for x in sample)
    cells = [hex_of(b) for b in bits]
    cells[1] = "xyz"                   # not hex
    cells[2] = cells[2][:-2]           # too short
    cells[3] = ""                      # missing
    cells[4] = "0" * 256               # no bit set
    text = "id,fp_hex\n" + "".join(f"{i},{c}\n" for i, c in zip(ids, cells))
    report = qelvarn.create_db(tmp_path / "db.h5", write_text(tmp_path / "m.csv", text),
                               progress=False)
    assert report.reasons == {"invalid fingerprint": 2, "missing fingerprint": 1,
                              "empty fingerprint": 1}
    assert stored_molecules(tmp_path / "db.h5") == {ids[0]: "", ids[5]: ""}


def fps_text(records, num_bits, type_line="RDKit-MACCS166"):
    head = f"#FPS1\n#num_bits={num_bits}\n#type={type_line}\n#software=test\n"
    return head + "".join(f"{fp}\t{mol_id}\n" for mol_id, fp in records)


@pytest.mark.parametrize("name", ["m.fps", "m.fps.gz"])
def test_fps_files_including_sizes_that_are_not_whole_words(tmp_path, sample, name):
    ids, smiles, bits = (x[:N] for x in sample)
    mols = [Chem.MolFromSmiles(s) for s in smiles]
    # chemfp's byte order, written by RDKit itself.
    morgan = [DataStructs.CreateFromBitString(b) for b in bits]
    write_text(tmp_path / name, fps_text(
        [(i, DataStructs.BitVectToFPSText(fp)) for i, fp in zip(ids, morgan)], 1024,
        "RDKit-Morgan/1 radius=2 fpSize=1024"))
    qelvarn.create_db(tmp_path / "morgan.h5", tmp_path / name, progress=False)
    check_searchable(tmp_path / "morgan.h5", ids, bits)
    assert fp_params(tmp_path / "morgan.h5")["description"].startswith("RDKit-Morgan/1")

    maccs = [rdMolDescriptors.GetMACCSKeysFingerprint(m) for m in mols]
    keep = [k for k, fp in enumerate(maccs) if fp.GetNumOnBits()]
    write_text(tmp_path / name, fps_text(
        [(ids[k], DataStructs.BitVectToFPSText(maccs[k])) for k in keep], 167))
    qelvarn.create_db(tmp_path / "maccs.h5", tmp_path / name, overwrite=True, progress=False)
    params = fp_params(tmp_path / "maccs.h5")
    assert (params["fpSize"], params["bits"]) == (192, 167)
    check_searchable(tmp_path / "maccs.h5", [ids[k] for k in keep],
                     [maccs[k].ToBitString() for k in keep], queries=(0, 5), pad=192 - 167)


def test_lists_and_dataframes(tmp_path, sample):
    pd = pytest.importorskip("pandas")
    ids, smiles, bits = (x[:N] for x in sample)
    qelvarn.create_db(tmp_path / "list.h5", list(smiles), progress=False)
    # Plain SMILES are known by their position, from 1.
    assert stored_molecules(tmp_path / "list.h5") == {str(k + 1): s for k, s in enumerate(smiles)}
    check_searchable(tmp_path / "list.h5", [str(k + 1) for k in range(N)], bits)

    pairs = [(s, k) for k, s in enumerate(smiles)] + [("C1CC", "bad")]
    report = qelvarn.create_db(tmp_path / "pairs.h5", pairs, progress=False)
    assert report.reasons == {"invalid molecule": 1} and report.examples[0].position == "item 61"
    assert stored_molecules(tmp_path / "pairs.h5") == {str(k): s for k, s in enumerate(smiles)}

    frame = pd.DataFrame({"Compound ID": ids, "SMILES": smiles, "weight": range(N)})
    frame.loc[4, "SMILES"] = None          # a missing value is a reject, not a crash
    report = qelvarn.create_db(tmp_path / "df.h5", frame, progress=False)
    assert report.reasons == {"missing SMILES": 1}
    assert stored_molecules(tmp_path / "df.h5") == {i: s for k, (i, s) in
                                                    enumerate(zip(ids, smiles)) if k != 4}
    frame = pd.DataFrame({"id": ids, "fp_hex": [hex_of(b) for b in bits]})
    qelvarn.append_db(tmp_path / "list.h5", frame.iloc[:5], progress=False)
    assert set(stored_molecules(tmp_path / "list.h5")) >= set(ids[:5])
    with pytest.raises(TypeError, match="list of SMILES"):
        qelvarn.create_db(tmp_path / "x.h5", 42, progress=False)


CHEMBL_HEADER = '"ChEMBL ID";"Name";"Synonyms";"Type";"Smiles"\n'


@pytest.mark.parametrize("name, text", [
    ("bom.csv", "\ufeffsmiles,id\n{rows_comma}"),
    ("semi.csv", "smiles;id\n{rows_semi}"),
    ("tab.csv", "smiles\tid\n{rows_tab}"),
    ("crlf.tsv", "smiles\tid\r\n{rows_tab_crlf}"),
    ("chembl.csv", CHEMBL_HEADER + "{rows_chembl}"),
])
def test_csv_dialects_and_identifier_columns(tmp_path, sample, name, text):
    ids, smiles, _ = (x[:20] for x in sample)
    rows = {
        "rows_comma": "".join(f"{s},{i}\n" for i, s in zip(ids, smiles)),
        "rows_semi": "".join(f"{s};{i}\n" for i, s in zip(ids, smiles)),
        "rows_tab": "".join(f"{s}\t{i}\n" for i, s in zip(ids, smiles)),
        "rows_tab_crlf": "".join(f"{s}\t{i}\r\n" for i, s in zip(ids, smiles)),
        # A web export: the "Name" column is empty but for one row.
        "rows_chembl": "".join(f'"{i}";"{"aspirin" if k == 3 else ""}";"";"Small molecule";'
                               f'"{s}"\n' for k, (i, s) in enumerate(zip(ids, smiles))),
    }
    source = tmp_path / name
    source.write_bytes(text.format(**rows).encode("utf-8"))
    report = qelvarn.create_db(tmp_path / "db.h5", source, progress=False)
    assert report.rejected == 0
    assert stored_molecules(tmp_path / "db.h5") == dict(zip(ids, smiles))


def test_standard_input_and_the_delimiter_hint(tmp_path, sample):
    ids, smiles, _ = (x[:20] for x in sample)
    inputs = {
        "smiles": "".join(f"{s} {i}\n" for i, s in zip(ids, smiles)),
        "csv": "id;smiles\n" + "".join(f"{i};{s}\n" for i, s in zip(ids, smiles)),
    }
    for kind, text in inputs.items():
        for data in (text.encode(), gzip.compress(text.encode())):
            db = tmp_path / f"{kind}.h5"
            proc = subprocess.run([QELVARN, "build", db, "-", "--force", "--no-progress"],
                                  input=data, capture_output=True, cwd=tmp_path, timeout=120)
            assert proc.returncode == 0, proc.stderr
            assert b"20 molecules stored from standard input" in proc.stdout
            assert stored_molecules(db) == dict(zip(ids, smiles))
    # A delimiter that splits nothing: the message says which option to use.
    (tmp_path / "semi.csv").write_text(inputs["csv"])
    proc = subprocess.run([QELVARN, "build", "x.h5", "semi.csv", "--delimiter", ","],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert proc.returncode != 0 and "--delimiter" in proc.stderr


@pytest.mark.parametrize("fp_type, fp_size, make", [
    ("maccs", None, lambda m: rdMolDescriptors.GetMACCSKeysFingerprint(m).ToBitString() + "0" * 25),
    ("pattern", None, lambda m: Chem.PatternFingerprint(m, fpSize=2048).ToBitString()),
    ("pattern", 1024, lambda m: Chem.PatternFingerprint(m, fpSize=1024).ToBitString()),
])
def test_maccs_and_pattern_fingerprints(tmp_path, sample, fp_type, fp_size, make):
    ids, smiles, _ = (x[:N] for x in sample)
    report = qelvarn.create_db(tmp_path / "db.h5", list(zip(smiles, ids)), fp_type=fp_type,
                               fp_size=fp_size, progress=False)
    expected = {i: make(Chem.MolFromSmiles(s)) for i, s in zip(ids, smiles)}
    expected = {i: b for i, b in expected.items() if "1" in b}
    assert report.stored == len(expected)
    check_searchable(tmp_path / "db.h5", list(expected), list(expected.values()),
                     queries=(0, 9))
    with qelvarn.SearchEngine(tmp_path / "db.h5") as e:
        # SMILES queries are fingerprinted the same way.
        assert e.search(smiles[9], 0.3) == e.search(expected[ids[9]], 0.3)
    with pytest.raises(ValueError, match="fixed size"):
        qelvarn.create_db(tmp_path / "x.h5", smiles, fp_type="maccs", fp_size=1024)


def test_fingerprinting_in_processes_matches_one_process(tmp_path, sample):
    ids, smiles, bits = sample
    rows = [(ids[k], smiles[k]) for k in range(4500)]
    # Rejects on both sides of chunk boundaries, and a duplicate whose first record is bad:
    # the second one is then the first good one and is stored.
    rows[1999] = ("bad-1", "C1CC")
    rows[2000] = (ids[5], smiles[3000])
    rows[3000:3000] = [("twice", "C1CC"), ("twice", "CCO")]
    text = "id\tsmiles\n" + "".join(f"{i}\t{s}\n" for i, s in rows)
    source = write_text(tmp_path / "m.tsv", text)
    reports = {}
    for workers in (1, 2):
        db = tmp_path / f"w{workers}.h5"
        report = qelvarn.create_db(db, source, workers=workers, progress=False,
                                   reject_file=tmp_path / f"r{workers}.tsv")
        reports[workers] = (report.read, report.stored, dict(report.reasons))
    assert reports[1] == reports[2] == (4502, 4499, {"invalid molecule": 2,
                                                     "duplicate identifier": 1})
    assert (tmp_path / "r1.tsv").read_text() == (tmp_path / "r2.tsv").read_text()
    stored = stored_molecules(tmp_path / "w2.h5")
    assert stored == stored_molecules(tmp_path / "w1.h5") and stored["twice"] == "CCO"
    keep = [k for k in range(4500) if k not in (1999, 2000)]
    oracle = Oracle([ids[k] for k in keep] + ["twice"],
                    [bits[k] for k in keep] + [morgan_of("CCO")])
    with qelvarn.SearchEngine(tmp_path / "w2.h5") as e:
        for q in (0, 2001, 4499):
            oracle.check(e.search(bits[q], 0.2), bits[q], 0.2)
