"""Stored molecules read through the module: look-ups by identifier, export in every format
(against h5py and the sample's own fingerprints), the database information, and the
delete, get and export commands."""
import csv
import io
import json
import os
import random
import shutil
import subprocess
import sysconfig

import h5py
import pytest

import qelvarn
import qelvarnLib as q
from conftest import hex_to_bits

QELVARN = os.path.join(sysconfig.get_path("scripts"), "qelvarn")
N = 300
EMPTY = "0" * 1024


@pytest.fixture(scope="module")
def built(sample, tmp_path_factory):
    """A database of real molecules (their fingerprints as given) and one without set bits."""
    ids, smiles, bits = sample
    mols = list(zip(ids[:N], bits[:N], smiles[:N])) + [("NOBITS", EMPTY, "[He]")]
    path = tmp_path_factory.mktemp("molecules") / "db.h5"
    st = q.FingerprintStore(str(path), 32, "w", 1024, qelvarn.FingerprintParams.create().to_json(),
                            "", 0.15, "memory", False)
    st.append_fingerprints(mols[:200])
    st.append_fingerprints(mols[200:])
    st.perform_clustering_write()
    st.build_mol_id_index_table()
    st.close()
    return path, {m[0]: m for m in mols}


@pytest.fixture
def db(built, tmp_path):
    path = tmp_path / "db.h5"
    shutil.copy(built[0], path)
    return str(path)


def table_order(path):
    """(id, SMILES) of every record in table order, read by h5py."""
    with h5py.File(path, "r") as f:
        rows = f["MoleculeDataTable"][()]
    return [(bytes(r["ID"]).rstrip(b"\0").decode(), bytes(r["SMILES"]).rstrip(b"\0").decode())
            for r in rows]


def fps_hex_to_bits(text):
    """Independent reading of chemfp's hex: byte j holds bits 8j..8j+7, bit 8j lowest."""
    return "".join(format(b, "08b")[::-1] for b in bytes.fromhex(text))


@pytest.mark.parametrize("how", ["read-only store", "writable store", "memory engine",
                                 "disk engine", "package"])
def test_molecules_by_identifier(db, built, how):
    mols = built[1]
    asked = ["NOBITS", "nobody"] + list(mols)[::7] + [list(mols)[3]]
    want = [None if i not in mols else (i, mols[i][1], mols[i][2]) for i in asked]
    if how == "package":
        got = [None if m is None else (m.id, m.bits, m.smiles)
               for m in qelvarn.get_molecules(db, asked)]
    elif how.endswith("store"):
        st = q.FingerprintStore(db, mode="r" if how.startswith("read") else "a")
        try:
            got = st.get_molecules(asked)
        finally:
            st.close()
    else:
        with qelvarn.SearchEngine(db, how.split()[0]) as engine:
            got = engine.fp_store.get_molecules(asked)
            # A stored identifier as a query is that molecule's fingerprint.
            assert engine.query_bits(qelvarn.StoredId(asked[2])) == mols[asked[2]][1]
    assert got == want


@pytest.mark.parametrize("mode", ["r", "a"])
def test_smiles_of_many_identifiers_as_h5py_reads_them(db, mode):
    """Identifiers out of table order, each many times (more rows than one read takes),
    with unknown ones among them: every SMILES as h5py reads the table, '' for the rest."""
    stored = dict(table_order(db))
    asked = list(stored) * 60 + ["nobody", "", list(stored)[0] + "x"]
    random.Random(12).shuffle(asked)
    st = q.FingerprintStore(db, mode=mode)
    try:
        got = st.get_smiles_for_ids(asked)
        assert st.get_smiles_for_ids([]) == []
    finally:
        st.close()
    assert got == [stored.get(i, "") for i in asked]


def test_readers_take_the_database_lock(db, built):
    """Look-ups, counts, exports and checks read under the database lock, so a writer
    holding the database keeps them waiting, then refuses them, rather than letting them
    read a half-written file."""
    writer = q.FingerprintStore(db, mode="a")
    q.set_lock_timeout(0.2)
    try:
        for read in (lambda: qelvarn.get_molecules(db, ["NOBITS"]),
                     lambda: qelvarn.db_info(db),
                     lambda: next(qelvarn.iter_molecules(db)),
                     lambda: qelvarn.check_db(db)):
            with pytest.raises(q.DatabaseLockedError, match="locked by another writer"):
                read()
    finally:
        q.set_lock_timeout(5)
        writer.close()
    assert qelvarn.get_molecules(db, ["NOBITS"])[0].smiles == "[He]"


def test_info_counts_what_h5py_sees(db):
    info = qelvarn.db_info(db)
    with h5py.File(db, "r") as f:
        bins = f["popCountBins"]
        threshold = f.attrs["innerClusteringThreshold"]
        clusters = sum(len(g["clusters/clusterIDs"]) for g in bins.values()
                       if "clusters" in g and "clusterIDs" in g["clusters"])
        clustered = sum(1 for g in bins.values()
                        if g.attrs.get("innerClusteringThreshold") == threshold)
        assert (info["molecules"], info["bins"], info["clusters"], info["clustered_bins"]) == \
            (len(f["MoleculeDataTable"]), len(bins), clusters, clustered)


def parse_export(fmt, text):
    """(id, SMILES or None, bits or None) per molecule, read without the package."""
    if fmt == "smiles":
        return [(line.split("\t")[1], line.split("\t")[0], None) for line in text.splitlines()]
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(text)))
        return [(r["id"], r["smiles"], hex_to_bits(r["fp_hex"])) for r in rows]
    lines = text.splitlines()
    header = [line for line in lines if line.startswith("#")]
    assert header[:2] == ["#FPS1", "#num_bits=1024"]
    assert "#type=morgan radius=2, 1024 bits" in header
    return [(line.split("\t")[1], None, fps_hex_to_bits(line.split("\t")[0]))
            for line in lines if not line.startswith("#")]


@pytest.mark.parametrize("fmt", ["smiles", "csv", "fps"])
def test_export_holds_every_molecule_in_table_order(db, built, fmt, tmp_path):
    mols = built[1]
    gone = list(mols)[10:40]
    qelvarn.delete_db(db, gone)
    out = tmp_path / f"out.{fmt}"
    assert qelvarn.export_db(db, out, fmt) == len(mols) - len(gone)
    rows = parse_export(fmt, out.read_text())
    order = table_order(db)
    assert [r[0] for r in rows] == [i for i, _ in order]
    for mol_id, smiles, bits in rows:
        assert smiles is None or smiles == mols[mol_id][2]
        assert bits is None or bits == mols[mol_id][1]
    if fmt == "csv":
        # The export builds the same database again, its fingerprints read, not computed.
        again = tmp_path / "again.h5"
        report = qelvarn.create_db(again, out, progress=False)
        assert report.stored == len(rows) - 1 and report.reasons["empty fingerprint"] == 1
        copied = {m.id: m for m in qelvarn.iter_molecules(again)}
        assert {i: (m.bits, m.smiles) for i, m in copied.items()} == \
            {i: (mols[i][1], mols[i][2]) for i, _, _ in rows if i != "NOBITS"}


def run(*args, stdin=None, code=0):
    proc = subprocess.run([QELVARN, *map(str, args)], capture_output=True, text=True,
                          input=stdin, timeout=120)
    assert proc.returncode == code, proc.stderr
    assert "Traceback" not in proc.stderr
    return proc.stdout, proc.stderr


@pytest.mark.parametrize("output", ["table", "csv", "json"])
def test_get_command(db, built, output):
    mols = built[1]
    first, second = list(mols)[:2]
    out, err = run("get", db, first, "nobody", second, "-o", output)
    if output == "json":
        got = json.loads(out)
        assert got[1] == {"id": "nobody", "error": "not found"}
        assert [(g["id"], g["smiles"], hex_to_bits(g["fp_hex"])) for g in got[::2]] == \
            [(i, mols[i][2], mols[i][1]) for i in (first, second)]
    elif output == "csv":
        got = list(csv.DictReader(io.StringIO(out)))
        assert [(g["id"], g["error"]) for g in got] == [(first, ""), ("nobody", "not found"),
                                                        (second, "")]
        assert hex_to_bits(got[2]["fp_hex"]) == mols[second][1]
    else:
        lines = out.splitlines()
        assert lines[0].split() == ["id", "smiles", "fp_hex"]
        assert lines[1].split()[:2] == [first, mols[first][2]]
        assert hex_to_bits(lines[1].split()[2]) == mols[first][1]
        assert lines[2].split() == ["nobody", "(not", "found)"]
    assert "1 of 3 identifiers not found" in err
    _, err = run("get", db, "nobody", code=1)
    assert err == f"qelvarn: error: no molecule 'nobody' in {db}\n"


@pytest.mark.parametrize("args", [
    ("get", "DB", "-o", "json", "A", "B"),
    ("get", "DB", "A", "-o", "json", "B"),
    ("get", "-o", "json", "DB", "A", "--fp-encoding", "bits", "B"),
    ("search", "DB", "-t", "1", "-o", "json", "-q", "QUERY"),
    ("delete", "DB", "-v", "A", "B"),
])
def test_identifiers_on_either_side_of_options(db, built, args):
    mols = built[1]
    a, b = list(mols)[4:6]
    out, _ = run(*[{"DB": db, "A": a, "B": b, "QUERY": mols[b][1]}.get(x, x) for x in args])
    if args[0] == "get":
        assert [g["id"] for g in json.loads(out)] == [a, b]
    elif args[0] == "search":
        assert b in [h["id"] for h in json.loads(out)[0]["hits"]]
    else:
        assert out.startswith(f"{db}: 2 molecules deleted;")
        assert [m is None for m in qelvarn.get_molecules(db, [a, b])] == [True, True]


def test_delete_and_export_commands(db, built, tmp_path):
    mols = built[1]
    ids = list(mols)
    listed = tmp_path / "ids.txt"
    listed.write_text(f"{ids[0]}\n\n{ids[1]}\r\nnobody\n")
    out, _ = run("delete", db, ids[2], "--ids-file", listed)
    assert out == (f"{db}: 3 molecules deleted; 1 not found: 'nobody'; the database holds "
                   f"{len(ids) - 3} molecules\n")
    out, _ = run("delete", db, "--ids-file", "-", stdin=f"{ids[3]}\n")
    assert out.startswith(f"{db}: 1 molecule deleted;")
    out, _ = run("delete", db, ids[3], code=1)
    assert "0 molecules deleted; 1 not found" in out
    _, err = run("delete", db, code=1)
    assert "no identifier given" in err
    assert qelvarn.check_db(db).ok

    out, _ = run("export", db)
    assert [line.split("\t")[1] for line in out.splitlines()] == [i for i, _ in table_order(db)]
    _, err = run("export", db, tmp_path / "all.fps")
    assert err == f"{db}: {len(ids) - 4} molecules written to {tmp_path / 'all.fps'}\n"
    assert (tmp_path / "all.fps").read_text().startswith("#FPS1\n")
    out, _ = run("export", db, "-o", "csv", "--fp-encoding", "bits")
    assert out.splitlines()[0] == "id,smiles,fp_bits"
    _, err = run("export", db, tmp_path / "all.txt", code=1)
    assert "cannot tell the format" in err
