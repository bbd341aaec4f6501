"""Sharded databases on a local Dask cluster of two worker processes."""
import contextlib
import hashlib
import json
import os
import signal
import sqlite3
import threading
import time

import h5py
import numpy as np
import pytest

pytest.importorskip("distributed")

import qelvarn
from qelvarn import sharded
from conftest import bits_matrix, hex_to_bits
from oracles import ranked, tanimoto_scores

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning",
                                        "ignore::ResourceWarning",
                                        "ignore::pytest.PytestUnraisableExceptionWarning")

N_DB = 1500
SHARDS = 4


def write_tsv(path, rows):
    with open(path, "w") as f:
        f.write("id\tsmiles\tfp_hex\n")
        for mol_id, smi, fp_hex in rows:
            f.write(f"{mol_id}\t{smi}\t{fp_hex}\n")


@pytest.fixture(scope="module")
def rows(sample):
    """Real molecules, plus copies of a few under other names so that equal scores fall
    in different shards and the merge must order them by identifier bytes."""
    ids, smiles, bits = sample
    hexes = ["%0256x" % int(b, 2) for b in bits]
    base = list(zip(ids[:N_DB], smiles[:N_DB], hexes[:N_DB]))
    twins = [(f"{prefix}{ids[i]}", smiles[i], hexes[i])
             for i in (3, 40, 41) for prefix in ("A", "Z", "a", "é")]
    return base + twins


@pytest.fixture(scope="module")
def cluster():
    from dask.distributed import Client, LocalCluster
    lc = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address="127.0.0.1:0", host="127.0.0.1")
    client = Client(lc)
    yield client
    client.close()
    lc.close()


@pytest.fixture(scope="module")
def built(rows, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("sharded")
    src = str(tmp / "mols.tsv")
    write_tsv(src, rows)
    directory = str(tmp / "db")
    report = sharded.create_sharded_db(directory, src, SHARDS, processes=2)
    single = str(tmp / "one.h5")
    qelvarn.create_db(single, src, progress=False, workers=1)
    return directory, single, report


@pytest.fixture(scope="module")
def oracle(rows):
    ids = [r[0] for r in rows]
    matrix = bits_matrix([hex_to_bits(r[2]) for r in rows])

    def hits(query_bits, threshold, limit=None):
        q = np.frombuffer(query_bits.encode(), dtype=np.uint8) - ord("0")
        return ranked(ids, tanimoto_scores(q, matrix), threshold, limit)
    return hits


def shard_ids(path):
    with h5py.File(path, "r") as f:
        return [bytes(i).split(b"\0", 1)[0].decode()
                for i in f["MoleculeDataTable"].fields("ID")[()]]


def directory_state(directory):
    """Checks, with independent readers, that a sharded directory is whole: each identifier
    in one shard, the identifier directory naming that shard, the manifest's counts true,
    no write left half-done. Returns identifier -> shard."""
    with open(os.path.join(directory, "manifest.json")) as f:
        manifest = json.load(f)
    where = {}
    for k, shard in enumerate(manifest["shards"]):
        ids = shard_ids(os.path.join(directory, shard["file"]))
        assert len(ids) == shard["molecules"]
        for mol_id in ids:
            assert mol_id not in where
            where[mol_id] = k
    with contextlib.closing(sqlite3.connect(os.path.join(directory, "identifiers.sqlite"))) as db:
        assert dict(db.execute("SELECT id, shard FROM ids")) == where
    assert not [n for n in os.listdir(directory)
                if n.endswith((".undo", ".journal")) or n == ".pending.json"
                or n.startswith((".incoming.", ".tmp."))]
    return where


def shard_digests(directory):
    return {n: hashlib.sha256(open(os.path.join(directory, n), "rb").read()).hexdigest()
            for n in os.listdir(directory) if n.endswith(".h5")}


def test_build_makes_a_manifest_and_ordinary_shards(built, rows):
    directory, _, report = built
    with open(os.path.join(directory, "manifest.json")) as f:
        manifest = json.load(f)
    assert manifest["version"] == 2 and len(manifest["shards"]) == SHARDS
    assert json.loads(manifest["fp_params"])["fpSize"] == 1024 or "1024" in manifest["fp_params"]
    assert report.stored == len(rows) == sum(s["molecules"] for s in manifest["shards"])
    where = directory_state(directory)
    assert set(where) == {r[0] for r in rows}
    for k, shard in enumerate(manifest["shards"]):
        assert shard["molecules"] > 0
        # A shard is a database of its own.
        with qelvarn.SearchEngine(os.path.join(directory, shard["file"])) as engine:
            assert engine.num_mols == shard["molecules"]
    assert not [n for n in os.listdir(directory) if n.startswith("part-")]


@pytest.fixture(scope="module")
def engine(built, cluster):
    with qelvarn.ShardedSearchEngine(built[0], client=cluster) as e:
        yield e


@pytest.fixture(scope="module")
def queries(rows, sample):
    ids, _, bits = sample
    inside = [hex_to_bits(rows[i][2]) for i in (0, 3, 40, 700, N_DB - 1)]
    outside = [bits[i] for i in (N_DB + 10, N_DB + 400, 4999)]
    return inside + outside + ["0" * 1024]


@pytest.mark.parametrize("threshold,limit", [(0.7, None), (0.4, None), (0.0, 10), (0.3, 3),
                                             (1.0, None), (0.5, 0)])
def test_results_equal_one_database_and_the_oracle(engine, built, queries, oracle,
                                                   threshold, limit):
    got = engine.batch_search(queries, threshold, limit)
    with qelvarn.SearchEngine(built[1]) as one:
        expected = one.batch_search(queries, threshold, limit)
    assert got == expected
    for q, hits in zip(queries, got):
        assert hits == oracle(q, threshold, limit)
    assert engine.search(queries[1], threshold, limit) == got[1]


@pytest.mark.parametrize("metric", [dict(metric="dice"), dict(metric="tversky", alpha=0.2,
                                                                 beta=0.8), dict(screen=True)])
def test_other_metrics_equal_one_database(engine, built, queries, metric):
    with qelvarn.SearchEngine(built[1]) as one:
        for threshold, limit in ((0.6, None), (0.3, 4)):
            expected = one.batch_search(queries, threshold, limit, **metric)
            assert engine.batch_search(queries, threshold, limit, **metric) == expected
            assert engine.search(queries[2], threshold, limit, **metric) == expected[2]
    with pytest.raises(ValueError):
        engine.search(queries[0], metric="dice", alpha=0.5)


def test_ties_across_shards_follow_identifier_bytes(engine, rows):
    twin = hex_to_bits(rows[3][2])
    names = {rows[3][0]} | {f"{p}{rows[3][0]}" for p in ("A", "Z", "a", "é")}
    assert len({sharded.shard_of(n, SHARDS) for n in names}) > 1
    hits = engine.search(twin, 1.0)
    top = [h[0] for h in hits if h[0] in names]
    assert top == sorted(names, key=str.encode)
    # Top-2 keeps the first two of that order, whichever shards hold them.
    assert [h[0] for h in engine.search(twin, 0.0, 2)] == sorted(names, key=str.encode)[:2]


def test_query_forms_and_errors(engine, built, rows):
    stored = rows[700][0]
    with qelvarn.SearchEngine(built[1]) as one:
        expected = one.search(qelvarn.StoredId(stored), 0.5, with_smiles=True)
    assert engine.search(qelvarn.StoredId(stored), 0.5, with_smiles=True) == expected
    results = engine.batch_search([qelvarn.StoredId("nobody"), "0101", hex_to_bits(rows[0][2])],
                                  0.9)
    assert isinstance(results[0], qelvarn.QueryError) and isinstance(results[1],
                                                                      qelvarn.QueryError)
    assert results[2][0][0] == rows[0][0]
    with pytest.raises(qelvarn.UnknownMoleculeError):
        engine.search(qelvarn.StoredId("nobody"))
    with pytest.raises(ValueError):
        engine.search(hex_to_bits(rows[0][2]), 1.5)


def test_a_worker_killed_during_a_batch(built, cluster, queries, oracle):
    with qelvarn.ShardedSearchEngine(built[0], client=cluster) as e:
        e.warm_up()
        victim = sorted(cluster.scheduler_info()["workers"])[0]
        assert victim in e._placement.values()
        pid = cluster.run(os.getpid, workers=[victim])[victim]
        # Keep the victim busy so that the batch's shard tasks queue there, then kill it
        # while they wait.
        blocker = cluster.submit(time.sleep, 3, workers=[victim], pure=False)
        result = {}
        t = threading.Thread(target=lambda: result.setdefault(
            "hits", e.batch_search(queries, 0.5)))
        t.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            waiting = cluster.processing(workers=[victim]).get(victim, ())
            if any(str(k).startswith("qelvarn-shard-") for k in waiting):
                break
            time.sleep(0.02)
        else:
            pytest.fail("the batch never reached the victim")
        os.kill(pid, signal.SIGKILL)
        t.join(60)
        assert not t.is_alive()
        del blocker
        assert result["hits"] == [oracle(q, 0.5) for q in queries]
        # Later batches run on the workers there are now.
        assert e.batch_search(queries[:2], 0.7) == [oracle(q, 0.7) for q in queries[:2]]


def test_appends_and_updates_are_seen_by_the_next_search(built, cluster, rows, sample, tmp_path,
                                                         oracle):
    directory = str(tmp_path / "db")
    import shutil
    shutil.copytree(built[0], directory)
    ids, smiles, bits = sample
    query = bits[4000]
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
        before = e.search(query, 0.0, 5)
        assert before == oracle(query, 0.0, 5)
        new = [(f"NEW{i}", smiles[4000 + i], "%0256x" % int(bits[4000 + i], 2)) for i in range(5)]
        src = str(tmp_path / "new.tsv")
        write_tsv(src, new + [rows[0]])
        report = sharded.append_sharded_db(directory, src)
        # The stored identifier meets its first copy in its own shard and is refused.
        assert report.stored == 5 and report.rejected == 1
        after = e.search(query, 0.0, 1)
        assert after == [("NEW0", 1.0)]
        assert e.num_mols == len(rows) + 5

        # Rewrite NEW0 with another molecule: it no longer matches the query exactly.
        src2 = str(tmp_path / "upd.tsv")
        write_tsv(src2, [("NEW0", rows[0][1], rows[0][2])])
        report = sharded.update_sharded_db(directory, src2)
        assert report.updated == 1 and e.num_mols == len(rows) + 5
        hits = e.search(hex_to_bits(rows[0][2]), 1.0)
        assert ("NEW0", 1.0) in hits and (rows[0][0], 1.0) in hits
    counts = {s["file"]: s["molecules"]
              for s in json.load(open(os.path.join(directory, "manifest.json")))["shards"]}
    for name, n in counts.items():
        with h5py.File(os.path.join(directory, name), "r") as f:
            assert len(f["MoleculeDataTable"]) == n


def test_delete_finds_each_identifier_s_shard_all_or_nothing(built, rows, sample, tmp_path,
                                                               cluster):
    import shutil
    import subprocess
    import sys
    directory = str(tmp_path / "db")
    shutil.copytree(built[0], directory)
    # New molecules go to the smallest shards, not where a hash would put them.
    new = new_rows(sample, 3000, 40)
    src = str(tmp_path / "new.tsv")
    write_tsv(src, new)
    sharded.append_sharded_db(directory, src)
    before = directory_state(directory)
    gone = [new[0][0], new[-1][0], rows[9][0], rows[700][0]]
    assert len({before[i] for i in gone}) > 1
    digests = shard_digests(directory)
    child = subprocess.Popen([sys.executable, "-c", "import os, signal, sys\n"
                              "from qelvarn import sharded\n"
                              + KILL_POINTS["inside the second shard"]
                              + "\nsharded.delete_sharded(sys.argv[1], sys.argv[2:])",
                              directory, *gone])
    assert child.wait(120) == -signal.SIGKILL
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
        assert (rows[9][0], 1.0) in e.search(hex_to_bits(rows[9][2]), 1.0)
        assert shard_digests(directory) == digests and directory_state(directory) == before
        report = sharded.delete_sharded(directory, gone + ["nobody", gone[0]])
        assert (report.requested, report.deleted, report.missing) == (len(gone) + 1, len(gone),
                                                                      ["nobody"])
        after = directory_state(directory)
        assert after == {i: k for i, k in before.items() if i not in gone}
        assert report.num_mols == len(after) == e.num_mols
        assert not [h for h in e.search(hex_to_bits(rows[9][2]), 0.0) if h[0] in gone]


GOOD = {"format": "qelvarn sharded database", "version": 1, "fp_params": "{}",
        "mol_id_max_chars": 15, "shards": [{"file": "shard-0000.h5", "molecules": 3}]}


@pytest.mark.parametrize("text,match", [
    ("{not json", "not valid JSON"),
    (json.dumps({**GOOD, "version": 99}), "version 99"),
    (json.dumps({**GOOD, "format": "other"}), "not the manifest"),
    (json.dumps({**GOOD, "shards": []}), "no valid shards"),
    (json.dumps({**GOOD, "shards": [{"file": "../x.h5", "molecules": 1}]}), "no valid shards"),
    (json.dumps({k: v for k, v in GOOD.items() if k != "fp_params"}), "lacks"),
    (json.dumps({**GOOD, "version": 2, "routing": "identifier directory"}), "largest shard"),
    (json.dumps({**GOOD, "version": 2, "max_shard_molecules": 9}), "routing"),
    (json.dumps({**GOOD, "version": 2, "routing": "identifier directory",
                 "max_shard_molecules": 0}), "largest shard"),
])
def test_damaged_manifests_are_refused(tmp_path, text, match):
    with pytest.raises(FileNotFoundError):
        sharded.read_manifest(str(tmp_path))
    (tmp_path / "manifest.json").write_text(text)
    with pytest.raises(ValueError, match=match):
        sharded.read_manifest(str(tmp_path))


def test_a_build_that_cannot_fill_every_shard_leaves_nothing(tmp_path, rows):
    src = str(tmp_path / "few.tsv")
    write_tsv(src, rows[:2])
    target = tmp_path / "many"
    with pytest.raises(ValueError, match="no molecule|shards for so few"):
        sharded.create_sharded_db(str(target), src, 8, processes=1)
    # A failed build leaves nothing behind.
    assert not target.exists()
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".building")]


def test_command_builds_appends_and_searches(tmp_path, rows, cluster, oracle, capsys):
    from qelvarn import cli
    src = str(tmp_path / "mols.tsv")
    write_tsv(src, rows[:600])
    directory = str(tmp_path / "db")
    assert cli.main(["build", "--shards", "3", directory, src, "-q"]) == 0
    assert len(sharded.read_manifest(directory).shards) == 3
    more = str(tmp_path / "more.tsv")
    write_tsv(more, rows[600:700])
    assert cli.main(["append", directory, more, "-q"]) == 0
    assert sharded.read_manifest(directory).num_mols == 700
    capsys.readouterr()
    assert cli.main(["info", directory, "-o", "json"]) == 0
    info = json.loads(capsys.readouterr().out)
    assert info["molecules"] == 700 and len(info["shards"]) == 3
    assert all(s["file_size"] == os.path.getsize(os.path.join(directory, s["file"]))
               for s in info["shards"])
    assert cli.main(["info", directory]) == 0
    assert "700" in capsys.readouterr().out
    query = hex_to_bits(rows[650][2])
    address = cluster.scheduler.address
    assert cli.main(["search", directory, query, "-t", "0.4", "-o", "json", "-q",
                     "--scheduler", address]) == 0
    out = json.loads(capsys.readouterr().out)
    expected = ranked([r[0] for r in rows[:700]],
                      tanimoto_scores(np.frombuffer(query.encode(), np.uint8) - ord("0"),
                                      bits_matrix([hex_to_bits(r[2]) for r in rows[:700]])),
                      0.4)
    assert [(h["id"], h["score"]) for h in out[0]["hits"]] == \
        [(i, float(str(np.float32(s)))) for i, s in expected]


def test_without_a_client_the_engine_runs_its_own_cluster(built, queries, oracle):
    with qelvarn.ShardedSearchEngine(built[0], n_workers=1) as e:
        assert e.batch_search(queries[:3], 0.6) == [oracle(q, 0.6) for q in queries[:3]]
        client = e.client
    assert client.status == "closed"


def test_two_writers_at_once_and_stale_counts_end_in_a_true_manifest(built, sample, tmp_path):
    import shutil
    directory = str(tmp_path / "db")
    shutil.copytree(built[0], directory)
    before = directory_state(directory)
    ids, smiles, bits = sample
    sources = []
    for w in range(2):
        src = str(tmp_path / f"w{w}.tsv")
        write_tsv(src, [(f"W{w}-{i}", smiles[3000 + i], "%0256x" % int(bits[3000 + i], 2))
                        for i in range(40 * w, 40 * w + 40)])
        sources.append(src)
    errors = []

    def write(src):
        try:
            sharded.append_sharded_db(directory, src)
        except Exception as exc:  # reported below
            errors.append(exc)
    # Counts that no longer match the shards (edited, or from an older writer).
    stale = json.load(open(os.path.join(directory, "manifest.json")))
    for s in stale["shards"]:
        s["molecules"] += 7
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump(stale, f)
    threads = [threading.Thread(target=write, args=(s,)) for s in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    after = directory_state(directory)
    assert set(after) == set(before) | {f"W{w}-{i}" for w in range(2) for i in range(40 * w, 40 * w + 40)}


def simulate_placement(counts, n, limit):
    """Where n new molecules should end up: each to the smallest shard below the limit
    (the first of equals), else to a new shard."""
    counts = list(counts)
    for _ in range(n):
        open_ = [k for k, c in enumerate(counts) if c < limit]
        if not open_:
            counts.append(0)
            open_ = [len(counts) - 1]
        counts[min(open_, key=lambda k: (counts[k], k))] += 1
    return counts


def new_rows(sample, start, n, prefix="N"):
    ids, smiles, bits = sample
    return [(f"{prefix}{i}", smiles[i], "%0256x" % int(bits[i], 2))
            for i in range(start, start + n)]


def test_appends_fill_the_smallest_shard_then_start_a_new_one(rows, sample, tmp_path, cluster):
    src = str(tmp_path / "base.tsv")
    write_tsv(src, rows[:300])
    directory = str(tmp_path / "db")
    sharded.create_sharded_db(directory, src, 2, processes=2, max_shard_molecules=200)
    before = directory_state(directory)
    counts = [list(before.values()).count(k) for k in range(2)]
    stored = list(rows[:300])
    # A duplicate of a stored identifier is refused wherever its first copy lives.
    first = new_rows(sample, 3000, 30)
    write_tsv(src, first + [rows[5]])
    report = sharded.append_sharded_db(directory, src)
    assert (report.stored, report.rejected) == (30, 1)
    where = directory_state(directory)
    expected = simulate_placement(counts, 30, 200)
    assert [list(where.values()).count(k) for k in range(len(expected))] == expected
    assert {k: where[k] for k in before} == before
    stored += first

    second = new_rows(sample, 3100, 130)
    write_tsv(src, second)
    sharded.append_sharded_db(directory, src)
    where = directory_state(directory)
    expected = simulate_placement(expected, 130, 200)
    assert len(expected) == 3
    assert [list(where.values()).count(k) for k in range(3)] == expected
    stored += second
    manifest = sharded.read_manifest(directory)
    assert [s["file"] for s in manifest.shards][2] == "shard-0002.h5"
    with qelvarn.SearchEngine(os.path.join(directory, "shard-0002.h5")) as shard:
        assert shard.num_mols == expected[2]

    # Searches see the new shard; updates and deletes find each identifier's shard.
    matrix = bits_matrix([hex_to_bits(r[2]) for r in stored])
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
        q = hex_to_bits(second[-1][2])
        assert e.search(q, 0.3) == ranked([r[0] for r in stored], tanimoto_scores(
            np.frombuffer(q.encode(), np.uint8) - ord("0"), matrix), 0.3)
        in_new, in_old = second[-1][0], rows[7][0]
        assert where[in_new] == 2 and where[in_old] < 2
        swapped = [(in_new, rows[7][1], rows[7][2]), (in_old, second[-1][1], second[-1][2]),
                   ("U-new", rows[8][1], rows[8][2])]
        write_tsv(src, swapped)
        report = sharded.update_sharded_db(directory, src)
        assert report.updated == 2
        after = directory_state(directory)
        assert {k: after[k] for k in where} == where
        # A new identifier in an update is placed as an append places it.
        assert after["U-new"] == 2 and expected[2] < 200
        assert (in_old, 1.0) in e.search(q, 1.0)
        assert (in_new, 1.0) in e.search(hex_to_bits(rows[7][2]), 1.0)
        assert e.num_mols == len(stored) + 1


def test_a_directory_of_format_1_is_searched_and_moved_to_format_2(built, rows, sample,
                                                                  tmp_path, cluster, oracle):
    import shutil
    directory = str(tmp_path / "db")
    shutil.copytree(built[0], directory)
    # Format 1: identifiers placed by a hash of their bytes, no identifier directory.
    path = os.path.join(directory, "manifest.json")
    manifest = json.load(open(path))
    old = {"format": manifest["format"], "version": 1, "fp_params": manifest["fp_params"],
           "mol_id_max_chars": manifest["mol_id_max_chars"],
           "routing": sharded.HASH_ROUTING, "shards": manifest["shards"]}
    json.dump(old, open(path, "w"))
    os.remove(os.path.join(directory, "identifiers.sqlite"))
    stored = rows[1200][0]
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
        q = hex_to_bits(rows[1200][2])
        assert e.search(qelvarn.StoredId(stored), 0.5) == oracle(q, 0.5)
        src = str(tmp_path / "new.tsv")
        write_tsv(src, new_rows(sample, 3000, 10))
        sharded.append_sharded_db(directory, src)
        assert json.load(open(path))["version"] == 2
        where = directory_state(directory)
        assert set(where) == {r[0] for r in rows} | {f"N{i}" for i in range(3000, 3010)}
        assert e.search(qelvarn.StoredId(stored), 0.5) == oracle(q, 0.5)


KILL_POINTS = {
    # Its first shard committed, the second inside its write (its journal in place).
    "inside the second shard": """
keep = sharded._ShardedWrite.keep_journal
calls = []
def patched(self, path):
    inner = keep(self, path)
    def kept():
        inner()
        calls.append(path)
        if len(calls) == 2:
            os.kill(os.getpid(), signal.SIGKILL)
    return kept
sharded._ShardedWrite.keep_journal = patched
""",
    # Every shard committed, the identifier directory not yet.
    "before the commit point": """
sharded.IdDirectory.apply = lambda *a: os.kill(os.getpid(), signal.SIGKILL)
""",
    # The old shards and a first new shard committed, a second new shard just made.
    "inside a new shard": """
create = sharded._create_shard
made = []
def patched(path, like):
    create(path, like)
    made.append(path)
    if len(made) == 2:
        os.kill(os.getpid(), signal.SIGKILL)
sharded._create_shard = patched
""",
    # The identifier directory committed, the kept journals and the manifest not yet seen to.
    "after the commit point": """
sharded._roll_forward = lambda *a: os.kill(os.getpid(), signal.SIGKILL)
""",
}


@pytest.mark.parametrize("point,recovered_by", [
    ("inside the second shard", "write"), ("inside a new shard", "search"),
    ("before the commit point", "search"),
    ("after the commit point", "search"), ("after the commit point", "write"),
    ("whenever a shard has committed", "write")])
def test_a_killed_writer_leaves_all_shards_or_none(built, rows, sample, tmp_path, cluster,
                                                   point, recovered_by):
    import shutil
    import subprocess
    import sys
    directory = str(tmp_path / "db")
    shutil.copytree(built[0], directory)
    # Shards of at most 400 molecules: the append fills every shard and starts two new ones.
    path = os.path.join(directory, "manifest.json")
    manifest = json.load(open(path))
    json.dump(dict(manifest, max_shard_molecules=400), open(path, "w"))
    before = directory_state(directory)
    digests = shard_digests(directory)
    new = new_rows(sample, N_DB, 600)
    src = str(tmp_path / "new.tsv")
    write_tsv(src, new)
    child = subprocess.Popen([sys.executable, "-c", "import os, signal, sys\n"
                              "from qelvarn import sharded\n" + KILL_POINTS.get(point, "")
                              + "\nsharded.append_sharded_db(sys.argv[1], sys.argv[2])",
                              directory, src])
    if point not in KILL_POINTS:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and child.poll() is None and not [
                n for n in os.listdir(directory) if n.endswith(".undo")]:
            time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
    child.wait(120)
    assert child.returncode == -signal.SIGKILL
    assert os.path.exists(os.path.join(directory, ".pending.json"))

    if recovered_by == "search":
        with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
            hits = e.search(hex_to_bits(new[0][2]), 1.0)
    else:
        sharded.append_sharded_db(directory, [("CCO", "after-kill")], progress=False)
    after = directory_state(directory)
    after.pop("after-kill", None)
    done = set(after) - set(before)
    if point == "after the commit point":
        assert done == {r[0] for r in new}
        assert len(sharded.read_manifest(directory).shards) == SHARDS + 2
    elif point != "whenever a shard has committed":
        assert not done
        if recovered_by == "search":
            # Rolled back to the very bytes the shards had.
            assert shard_digests(directory) == digests
    assert done in (set(), {r[0] for r in new})
    assert {k: after[k] for k in before} == before
    if recovered_by == "search":
        assert ((new[0][0], 1.0) in hits) == bool(done)


def test_a_search_during_a_write_sees_all_of_it(built, sample, tmp_path, cluster):
    import shutil
    import subprocess
    import sys
    directory = str(tmp_path / "db")
    shutil.copytree(built[0], directory)
    new = new_rows(sample, N_DB, 600)
    src = str(tmp_path / "new.tsv")
    write_tsv(src, new)
    paused = tmp_path / "paused"
    # The writer stops for a while with its first shard committed and its second written.
    child = subprocess.Popen([sys.executable, "-c", f"""
import sys, time
from qelvarn import sharded
keep = sharded._ShardedWrite.keep_journal
calls = []
def patched(self, path):
    inner = keep(self, path)
    def kept():
        inner()
        calls.append(path)
        if len(calls) == 2:
            open({str(paused)!r}, "w").close()
            time.sleep(3)
    return kept
sharded._ShardedWrite.keep_journal = patched
sharded.append_sharded_db(sys.argv[1], sys.argv[2])
""", directory, src])
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
        deadline = time.monotonic() + 60
        while not paused.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert paused.exists() and child.poll() is None
        hits = e.batch_search([hex_to_bits(r[2]) for r in new], 1.0)
        assert child.wait(60) == 0
    # The search waited for the write and saw every shard's part of it.
    assert all((r[0], 1.0) in h for r, h in zip(new, hits))
    where = directory_state(directory)
    assert len({where[r[0]] for r in new}) > 1


def test_fps_sources_keep_their_fingerprints(rows, tmp_path, cluster, oracle, queries):
    src = tmp_path / "mols.fps"
    with open(src, "w") as f:
        f.write("#FPS1\n#num_bits=1024\n")
        for mol_id, _, fp_hex in rows:
            bits = np.frombuffer(hex_to_bits(fp_hex).encode(), np.uint8) - ord("0")
            f.write(f"{np.packbits(bits, bitorder='little').tobytes().hex()}\t{mol_id}\n")
    directory = str(tmp_path / "db")
    report = sharded.create_sharded_db(directory, str(src), 3, processes=2)
    assert report.stored == len(rows)
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e:
        assert e.batch_search(queries, 0.5, 5) == [oracle(q, 0.5, 5) for q in queries]


def test_sdf_sources_keep_record_names_and_numbers(sample, tmp_path, cluster):
    Chem = pytest.importorskip("rdkit.Chem")
    ids, smiles, _ = sample
    src = str(tmp_path / "mols.sdf")
    writer = Chem.SDWriter(src)
    for i in range(60):
        mol = Chem.MolFromSmiles(smiles[i])
        # Every third record untitled: it is known by its number in the whole file.
        mol.SetProp("_Name", "" if i % 3 == 0 else ids[i])
        writer.write(mol)
    writer.close()
    directory = str(tmp_path / "db")
    sharded.create_sharded_db(directory, src, 2, processes=2)
    single = str(tmp_path / "one.h5")
    qelvarn.create_db(single, src, progress=False, workers=1)
    with qelvarn.ShardedSearchEngine(directory, client=cluster) as e, \
            qelvarn.SearchEngine(single) as one:
        queries = [qelvarn.StoredId("1"), qelvarn.StoredId(ids[1]), qelvarn.StoredId("58")]
        assert e.batch_search(queries, 0.2) == one.batch_search(queries, 0.2)
        assert e.num_mols == one.num_mols == 60
