"""The qelvarn command end to end, as a user runs it in a fresh directory."""
import csv
import io
import json
import os
import re
import shutil
import subprocess
import sysconfig

import h5py
import numpy as np
import pytest

from molfiles import Oracle, smiles_file, stored_molecules, table_file

QELVARN = os.path.join(sysconfig.get_path("scripts"), "qelvarn")
PART1, PART2 = range(0, 400), range(400, 600)


def run(*args, cwd, env=None, ok=True):
    """Run the installed console script; returns (exit code, stdout, stderr)."""
    proc = subprocess.run([QELVARN, *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          env=env, timeout=120)
    if ok:
        assert proc.returncode == 0, proc.stderr
        assert "Traceback" not in proc.stderr
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture(scope="module")
def workdir(tmp_path_factory, sample):
    """Molecule files in a scratch directory and a database built from the first of them."""
    ids, smiles, _ = sample
    d = tmp_path_factory.mktemp("cli")
    smiles_file(d / "part1.smi", [(ids[i], smiles[i]) for i in PART1])
    table_file(d / "part2.tsv", [(ids[i], smiles[i]) for i in PART2], "\t")
    code, out, err = run("build", "db.h5", "part1.smi", cwd=d)
    assert out.strip() == ("db.h5: 400 molecules stored from part1.smi; the database holds "
                           "400 molecules")
    return d


def parse_hits(fmt, out, queries):
    """[(id, score)] for each of the queries, from each output format."""
    if fmt == "json":
        data = json.loads(out)
        assert [q["query"] for q in data] == queries
        return [[(h["id"], h["score"]) for h in q["hits"]] for q in data]
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out)))
        assert {r["query"] for r in rows} <= set(queries)
        result = [[r for r in rows if r["query"] == q] for q in queries]
        assert all([int(r["rank"]) for r in hits] == list(range(1, len(hits) + 1))
                   for hits in result)
        return [[(r["id"], float(r["score"])) for r in hits] for hits in result]
    blocks = out.split("\n\n")
    assert len(blocks) == len(queries)
    result = []
    for n, block in enumerate(blocks, 1):
        lines = block.splitlines()
        assert lines[0].startswith(f"query {n}: ")
        hits = [line.split() for line in lines[2:]]
        assert [h[0] for h in hits] == [str(i) for i in range(1, len(hits) + 1)]
        result.append([(h[1], float(h[2])) for h in hits])
    return result


def check_cli_hits(got, oracle, bits, threshold, limit=None, decimals=None):
    expected = oracle.hits(bits, threshold)
    best = sorted(expected.values(), reverse=True)[:limit]
    assert len(got) == len(best)
    for (mol_id, score), want in zip(got, best):
        if decimals is None:
            # Printed scores read back as the very same single-precision values.
            assert np.float32(score) == np.float32(expected[mol_id]) == np.float32(want)
        else:
            assert score == round(expected[mol_id], decimals) == round(want, decimals)


@pytest.mark.parametrize("fmt, decimals", [("table", 4), ("csv", None), ("json", None)])
@pytest.mark.parametrize("by", ["smiles", "bits"])
def test_search_by_smiles_and_bit_string(workdir, sample, fmt, decimals, by):
    ids, smiles, bits = sample
    oracle = Oracle([ids[i] for i in PART1], [bits[i] for i in PART1])
    queries = [5, 250, 3000]          # two stored molecules and one outside the database
    given = [(smiles if by == "smiles" else bits)[i] for i in queries]
    _, out, _ = run("search", "db.h5", given[0], "-t", "0.3", "-f", fmt, cwd=workdir)
    (hits,) = parse_hits(fmt, out, given[:1])
    check_cli_hits(hits, oracle, bits[queries[0]], 0.3, decimals=decimals)
    _, out, _ = run("search", "db.h5", *given, "--threshold", "0.2", "--limit", "4",
                    "--mode", "disk", "-f", fmt, cwd=workdir)
    for q, hits in zip(queries, parse_hits(fmt, out, given)):
        check_cli_hits(hits, oracle, bits[q], 0.2, limit=4, decimals=decimals)


def test_search_shows_smiles_and_keeps_stdout_clean(workdir, sample):
    ids, smiles, bits = sample
    by_id = dict(zip(ids, smiles))
    _, out, err = run("search", "db.h5", smiles[7], "-t", "0.25", "--smiles", "-f", "json",
                      "-v", cwd=workdir)
    (result,) = json.loads(out)           # native messages went to stderr, not into the JSON
    assert result["query"] == smiles[7] and len(result["hits"]) > 1
    assert all(h["smiles"] == by_id[h["id"]] for h in result["hits"])
    _, out, _ = run("search", "db.h5", smiles[7], "-t", "0.25", "--smiles", cwd=workdir)
    lines = out.splitlines()
    assert lines[1].split() == ["rank", "id", "score", "smiles"]
    assert [line.split()[3] for line in lines[2:]] == [h["smiles"] for h in result["hits"]]


def test_info(workdir, sample):
    _, out, _ = run("info", "db.h5", "-o", "json", cwd=workdir)
    info = json.loads(out)
    # Numbers as they were set, and the description as an object, not a string inside JSON.
    assert '"cluster_threshold": 0.15,' in out and isinstance(info["fp_params"], dict)
    with h5py.File(workdir / "db.h5", "r") as f:
        bins = list(f["popCountBins"].values())
        clusters = sum(g["clusters/clusterIDs"].shape[0] for g in bins)
        fp_params = f.attrs["fp_params"]
    assert info["molecules"] == 400 and info["bins"] == len(bins) == info["clustered_bins"]
    assert info["clusters"] == clusters and info["fp_params"] == json.loads(fp_params)
    assert info["file_size"] == os.path.getsize(workdir / "db.h5")
    assert info["cluster_threshold"] == pytest.approx(0.15)
    assert info["fingerprint"] == "morgan radius=2, 1024 bits"
    _, out, _ = run("info", "db.h5", cwd=workdir)
    # "key  value" lines: keys hold single spaces, the gap is two or more.
    table = dict(re.split(r" {2,}", line, maxsplit=1) for line in out.splitlines())
    assert table["molecules"] == "400" and json.loads(table["fp_params"]) == json.loads(fp_params)
    assert table["popcount bins"] == str(len(bins)) and table["clusters"] == str(clusters)
    assert table["fingerprint"] == info["fingerprint"] and table["file"] == "db.h5"


def test_append_then_update(workdir, sample, tmp_path):
    ids, smiles, bits = sample
    shutil.copy(workdir / "db.h5", tmp_path / "db.h5")
    shutil.copy(workdir / "part2.tsv", tmp_path)
    # The second file plus one identifier that is already stored.
    with open(tmp_path / "part2.tsv", "a") as fh:
        fh.write(f"{ids[0]}\tx\tCCO\n")
    _, out, err = run("append", "db.h5", "part2.tsv", cwd=tmp_path)
    assert out.startswith("db.h5: 200 molecules appended from part2.tsv; 1 skipped "
                          "(1 duplicate identifier)")
    assert f"id '{ids[0]}': duplicate identifier (already in the database" in err
    present = list(PART1) + list(PART2)
    oracle = Oracle([ids[i] for i in present], [bits[i] for i in present])
    for q in (1, 450, 4000):
        _, out, _ = run("search", "db.h5", bits[q], "-t", "0.25", "-f", "json", cwd=tmp_path)
        check_cli_hits(parse_hits("json", out, [bits[q]])[0], oracle, bits[q], 0.25)

    # Update: give two stored identifiers other molecules, and add a new one.
    changes = [(ids[3], smiles[4100]), (ids[420], smiles[4200]), ("NEW-1", smiles[4300])]
    smiles_file(tmp_path / "changes.smi", changes)
    _, out, _ = run("update", "db.h5", "changes.smi", cwd=tmp_path)
    assert "2 molecules updated and 1 added" in out and "holds 601 molecules" in out
    stored = stored_molecules(tmp_path / "db.h5")
    assert {i: stored[i] for i, _ in changes} == dict(changes)
    new_bits = {ids[i]: bits[i] for i in present}
    new_bits.update({ids[3]: bits[4100], ids[420]: bits[4200], "NEW-1": bits[4300]})
    oracle = Oracle(list(new_bits), list(new_bits.values()))
    for q in (4100, 4200, 4300, 3):
        _, out, _ = run("search", "db.h5", smiles[q], "-t", "0.2", "-f", "csv", cwd=tmp_path)
        check_cli_hits(parse_hits("csv", out, [smiles[q]])[0], oracle, bits[q], 0.2)
    smiles_file(tmp_path / "one.smi", [("NEW-2", smiles[4400])])
    _, out, _ = run("append", "db.h5", "one.smi", cwd=tmp_path)
    assert out == "db.h5: 1 molecule appended from one.smi; the database holds 602 molecules\n"


def test_build_options_and_rejects(workdir, sample, tmp_path):
    ids, smiles, bits = sample
    rows = [(ids[i], smiles[i]) for i in range(8)] + [("broken", "C1CC"), ("a" * 9, "CCO")]
    table_file(tmp_path / "m.csv", rows, ";")
    args = ["build", "db.h5", "m.csv", "--delimiter", ";", "--id-max-bytes", "8",
            "--fp-size", "2048", "--radius", "3", "--fp-option", "includeChirality=true",
            "--info", "my set", "--no-progress"]
    _, out, err = run(*args, cwd=tmp_path)
    assert "8 molecules stored" in out and "2 skipped" in out
    assert "skipped line 10, id 'broken': invalid molecule (SMILES syntax error)" in err
    assert "skipped line 11, id 'aaaaaaaaa': identifier too long (9 bytes" in err
    code, _, err = run(*args, cwd=tmp_path, ok=False)
    assert code != 0 and "already exists" in err and (tmp_path / "db.h5").exists()
    _, out, err = run(*args, "--force", "--rejects", "rej.tsv", "-q", cwd=tmp_path)
    assert err == "" and "listed in rej.tsv" in out
    assert [line.split("\t")[1] for line in (tmp_path / "rej.tsv").read_text().splitlines()] \
        == ["id", "broken", "a" * 9]
    _, out, _ = run("info", "db.h5", "-f", "json", cwd=tmp_path)
    info = json.loads(out)
    params = info["fp_params"]
    assert (info["fp_bits"], info["mol_id_max_chars"], info["info"]) == (2048, 8, "my set")
    assert params["params"]["radius"] == 3 and params["params"]["includeChirality"] is True


@pytest.fixture
def junk(tmp_path):
    (tmp_path / "notes.txt").write_text("hello")
    (tmp_path / "empty.smi").write_text("")
    (tmp_path / "nocol.csv").write_text("a,b\n1,2\n")
    (tmp_path / "bad.smi.gz").write_bytes(b"\x1f\x8b" + b"garbage" * 10)
    (tmp_path / "latin1.smi").write_bytes("CCO \xe9thanol\n".encode("latin-1"))
    (tmp_path / "bad-only.smi").write_text("C1CC a\nxyz b\n")
    return tmp_path


@pytest.mark.parametrize("args, message", [
    (["build", "new.h5", "absent.smi"], "molecule file not found: absent.smi"),
    (["build", "new.h5", "notes.txt"], "cannot tell the format of notes.txt"),
    (["build", "new.h5", "nocol.csv"], "cannot find the SMILES column of nocol.csv"),
    (["build", "new.h5", "bad.smi.gz"], "qelvarn: error: "),
    (["build", "new.h5", "latin1.smi"], "not UTF-8 text"),
    (["build", "new.h5", "empty.smi"], "no molecule in empty.smi could be stored"),
    (["build", "new.h5", "bad-only.smi"], "could be stored (2 invalid molecule)"),
    (["build", "new.h5", "bad-only.smi", "--fp-size", "100"], "multiple of 64"),
    (["build", "sub/new.h5", "bad-only.smi"], "directory does not exist"),
    (["append", "missing.h5", "bad-only.smi"], "database not found: missing.h5"),
    (["search", "missing.h5", "CCO"], "database not found: missing.h5"),
    (["info", "missing.h5"], "database not found: missing.h5"),
    (["info", "notes.txt"], "notes.txt is not a qelvarn database"),
    (["search", "{db}", "C1CC"], "cannot read SMILES 'C1CC': SMILES syntax error"),
    (["search", "{db}", "C(C)(C)(C)(C)C"], "valence"),
    (["search", "{db}", "notes.txt"], "use --queries notes.txt"),
    (["search", "{db}"], "nothing to search"),
    (["search", "{db}", "0101"], "needs 1024 characters of 0 and 1, got 4"),
    (["search", "{db}", "CCO", "-t", "1.5"], "between 0 and 1"),
    (["search", "{db}", "CCO", "--mode", "fast"], "invalid choice: 'fast'"),
    (["search"], "the following arguments are required"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
])
def test_bad_input_gives_one_line_and_an_exit_code(workdir, junk, args, message):
    args = [a.replace("{db}", str(workdir / "db.h5")) for a in args]
    code, out, err = run(*args, cwd=junk, ok=False)
    assert code != 0 and out == ""
    assert len(err.splitlines()) == 1 and err.startswith("qelvarn") and message in err
    assert "Traceback" not in err
    assert not (junk / "new.h5").exists()


def test_without_rdkit_bit_strings_still_work(workdir, sample, tmp_path):
    # A stand-in package that fails to import, as when RDKit is not installed.
    (tmp_path / "rdkit").mkdir()
    (tmp_path / "rdkit" / "__init__.py").write_text("raise ImportError('No module named rdkit')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    ids, smiles, bits = sample
    oracle = Oracle([ids[i] for i in PART1], [bits[i] for i in PART1])
    _, out, _ = run("search", "db.h5", bits[9], "-f", "json", "-t", "0.3", cwd=workdir, env=env)
    check_cli_hits(parse_hits("json", out, [bits[9]])[0], oracle, bits[9], 0.3)
    code, out, err = run("search", "db.h5", smiles[9], cwd=workdir, env=env, ok=False)
    assert code != 0 and out == "" and len(err.splitlines()) == 1
    assert "RDKit is needed to fingerprint query molecules" in err and "pip install rdkit" in err
    code, _, err = run("build", "x.h5", "part1.smi", cwd=workdir, env=env, ok=False)
    assert code != 0 and "pip install rdkit" in err and not (workdir / "x.h5").exists()


@pytest.mark.parametrize("fmt", ["table", "csv", "json"])
def test_query_files_stored_ids_and_per_query_errors(workdir, sample, fmt, tmp_path):
    ids, smiles, bits = sample
    oracle = Oracle([ids[i] for i in PART1], [bits[i] for i in PART1])
    # A query file in another format than the database was built from, with one bad record.
    (tmp_path / "q.csv").write_text(f"name;smiles\nfirst;{smiles[4000]}\nbroken;C1CC\n"
                                    f"third;{smiles[12]}\n")
    _, out, err = run("search", workdir / "db.h5", smiles[30], "--id", ids[7], "--id", "nope",
                      "--queries", "q.csv", "-t", "0.3", "-o", fmt, cwd=tmp_path)
    labels = [smiles[30], ids[7], "nope", "first", "broken", "third"]
    expected = [bits[30], bits[7], None, bits[4000], None, bits[12]]
    assert "2 of 6 queries could not be searched" in err
    if fmt == "json":
        data = json.loads(out)
        assert [d["query"] for d in data] == labels
        assert [("error" in d) for d in data] == [e is None for e in expected]
        assert "no molecule 'nope'" in data[2]["error"] and "SMILES syntax" in data[4]["error"]
        got = [[(h["id"], h["score"]) for h in d["hits"]] for d in data]
    elif fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out)))
        errors = {r["query"]: r["error"] for r in rows if r["error"]}
        assert set(errors) == {"nope", "broken"}
        got = [[(r["id"], float(r["score"])) for r in rows if r["query"] == q and not r["error"]]
               for q in labels]
    else:
        blocks = out.split("\n\n")
        assert blocks[2] == "query 3: nope: error: no molecule 'nope' in " \
                            f"{workdir / 'db.h5'}"
        assert blocks[4].startswith("query 5: broken: error: cannot read SMILES 'C1CC'")
        got = [[(line.split()[1], float(line.split()[2])) for line in b.splitlines()[2:]]
               for b in blocks]
    for hits, want in zip(got, expected):
        if want is None:
            assert hits == []
        else:
            check_cli_hits(hits, oracle, want, 0.3, decimals=4 if fmt == "table" else None)
    # Nothing searchable: no output, one line per query, a failure.
    code, out, err = run("search", workdir / "db.h5", "C1CC", "--id", "nope", cwd=tmp_path,
                         ok=False)
    assert code == 1 and out == ""
    assert err.splitlines() == ["qelvarn: error: query 1 (C1CC): cannot read SMILES 'C1CC': "
                                "SMILES syntax error",
                                f"qelvarn: error: query 2 (nope): no molecule 'nope' in "
                                f"{workdir / 'db.h5'}"]


def test_no_progress_bar_in_a_log(tmp_path):
    # Long enough for the bar to appear on a terminal (it waits a second); standard error
    # here is a pipe, as when it goes to a log file.
    source = os.path.join(os.path.dirname(__file__), "..", "data", "molecules-sample.tsv.gz")
    _, out, err = run("build", "db.h5", source, "--fp-column", "", "-j", "1", cwd=tmp_path)
    assert "5000 molecules stored" in out
    assert "\r" not in err
