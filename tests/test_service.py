"""The HTTP service, through an in-process client, checked against a numpy oracle."""
import csv
import gzip
import io
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import warnings

import h5py
import numpy as np
import pytest

import qelvarnLib
from conftest import SAMPLE, bits_matrix, hex_to_bits
from oracles import ranked, tanimoto_scores

pytest.importorskip("fastapi")
pytest.importorskip("rdkit")
with warnings.catch_warnings():
    # This Starlette asks for its renamed httpx fork; httpx itself still works.
    warnings.simplefilter("ignore")
    from fastapi.testclient import TestClient  # noqa: E402

from qelvarn import service  # noqa: E402
from qelvarn.database import create_db  # noqa: E402

N_DB = 1500


def write_tsv(path, rows):
    with open(path, "w") as fh:
        fh.write("id\tsmiles\tfp_hex\n")
        for row in rows:
            fh.write("\t".join(row) + "\n")


@pytest.fixture(scope="module")
def rows():
    with gzip.open(SAMPLE, "rt") as fh:
        next(fh)
        return [line.rstrip("\n").split("\t") for line in fh]


@pytest.fixture(scope="module")
def corpus(rows, tmp_path_factory):
    """A database of real molecules, and the ids and 0/1 matrix of what it stores."""
    where = tmp_path_factory.mktemp("service")
    write_tsv(where / "src.tsv", rows[:N_DB])
    db = where / "mols.h5"
    create_db(db, str(where / "src.tsv"), progress=False)
    ids = [r[0] for r in rows[:N_DB]]
    matrix = bits_matrix([hex_to_bits(r[2]) for r in rows[:N_DB]])
    return str(db), ids, matrix, rows[:N_DB]


@pytest.fixture(scope="module")
def client(corpus):
    app = service.create_app([corpus[0]], limits=service.Limits(max_results=50, max_batch=5,
                                                                max_request_bytes=4000))
    with TestClient(app) as c:
        yield c


def oracle(corpus, bits, threshold, limit=None):
    _, ids, matrix, _ = corpus
    q = np.frombuffer(bits.encode(), dtype=np.uint8) - ord("0")
    return ranked(ids, tanimoto_scores(q, matrix), threshold, limit)


def same_hits(got, expected):
    """Scores equal in order; identifiers equal except among ties at the cut."""
    assert [h["score"] for h in got] == [s for _, s in expected]
    if expected:
        last = expected[-1][1]
        assert ({h["id"] for h in got if h["score"] > last + 1e-6}
                == {i for i, s in expected if s > last + 1e-6})


def rdkit_bits(smiles):
    from rdkit import Chem
    from rdkit.Chem import rdFingerprintGenerator
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    return gen.GetFingerprint(Chem.MolFromSmiles(smiles)).ToBitString()


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("kind", ["smiles", "bits", "id"])
@pytest.mark.parametrize("threshold,limit", [(0.4, None), (0.2, 7), (0.0, 50)])
def test_search_matches_oracle(client, corpus, method, kind, threshold, limit):
    _, ids, _, rows = corpus
    k = 123
    query = {"smiles": rows[k][1], "bits": hex_to_bits(rows[k][2]), "id": ids[k]}[kind]
    params = {"query": query, "threshold": threshold}
    if limit is not None:
        params["limit"] = limit
    if method == "GET":
        r = client.get("/api/databases/mols/search", params=params)
    else:
        r = client.post("/api/databases/mols/search", json=params)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["query_type"] == kind
    assert body["truncated"] is False
    # The sample's stored fingerprints are RDKit's Morgan bits of its SMILES.
    bits = rdkit_bits(rows[k][1]) if kind == "smiles" else hex_to_bits(rows[k][2])
    expected = oracle(corpus, bits, threshold, limit)
    same_hits(body["hits"], expected)
    assert body["count"] == len(body["hits"])
    smiles = {r[0]: r[1] for r in rows}
    assert all(h["smiles"] == smiles[h["id"]] for h in body["hits"])


def test_results_over_the_limit_are_cut_and_marked(client, corpus):
    _, ids, _, rows = corpus
    bits = hex_to_bits(rows[5][2])
    r = client.get("/api/databases/mols/search", params={"query": bits, "threshold": 0.0})
    body = r.json()
    assert r.status_code == 200 and body["truncated"] is True
    same_hits(body["hits"], oracle(corpus, bits, 0.0, 50))
    # A limit within the service's own is honoured and not marked.
    r = client.get("/api/databases/mols/search", params={"query": bits, "threshold": 0.0,
                                                         "limit": 50})
    assert r.json()["truncated"] is False and r.json()["count"] == 50


@pytest.mark.parametrize("request_args,status,words", [
    (("get", "/api/databases/mols/search", {"params": {"query": "C1CC(", "type": "smiles"}}),
     400, "C1CC("),
    (("get", "/api/databases/mols/search", {"params": {"query": "C1CC(("}}), 400, "C1CC(("),
    (("get", "/api/databases/mols/search", {"params": {"query": "0101"}}), 400, "1024"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "type": "bits"}}),
     400, "0 and 1"),
    (("get", "/api/databases/nope/search", {"params": {"query": "CCO"}}), 404, "mols"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "threshold": 1.5}}),
     400, "between 0 and 1"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "threshold": "x"}}),
     400, "number"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "threshold": "nan"}}),
     400, "between 0 and 1"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "limit": -1}}),
     400, "negative"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "limit": "2.5"}}),
     400, "whole number"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "metric": "dice"}}),
     400, "tanimoto"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "type": "inchi"}}),
     400, "auto"),
    (("get", "/api/databases/mols/search", {"params": {"query": "NOPE", "type": "id"}}),
     404, "NOPE"),
    (("get", "/api/databases/mols/search", {"params": {"query": "  "}}), 400, "empty"),
    (("get", "/api/databases/mols/search", {}), 400, "query"),
    (("post", "/api/databases/mols/search", {"json": {"threshold": 0.5}}), 400, "query"),
    (("post", "/api/databases/mols/search", {"json": {"query": 12}}), 400, "string"),
    (("post", "/api/databases/mols/search", {"json": {"query": "CCO", "limit": True}}),
     400, "whole number"),
    (("post", "/api/databases/mols/search", {"json": {"query": "CCO", "threshold": True}}),
     400, "number"),
    (("post", "/api/databases/mols/search", {"content": b'{"query": "CCO", "limit": 1e400}',
                                             "headers": {"content-type": "application/json"}}),
     400, "whole number"),
    (("post", "/api/databases/mols/search", {"json": ["CCO"]}), 400, ""),
    (("get", "/api/databases/mols/search", {"params": {"query": "C" * 5000}}), 413, "4000"),
    (("post", "/api/databases/mols/search", {"content": b"{not json",
                                             "headers": {"content-type": "application/json"}}),
     400, ""),
    (("post", "/api/databases/mols/search", {"json": {"query": "C" * 5000}}), 413, "4000"),
    (("post", "/api/databases/mols/batch", {"json": {"queries": ["CCO"] * 6}}), 413, "5"),
    (("post", "/api/databases/mols/batch", {"json": {"queries": "CCO"}}), 400, "list"),
    (("get", "/api/databases/mols/molecules/NOPE", {}), 404, "NOPE"),
    (("get", "/api/databases/mols/depiction", {"params": {"id": "NOPE"}}), 404, "NOPE"),
    (("get", "/api/databases/mols/search", {"params": {"query": "CCO", "format": "xml"}}),
     400, "csv"),
])
def test_client_faults_are_4xx_with_a_reason(client, request_args, status, words):
    method, url, kwargs = request_args
    r = getattr(client, method)(url, **kwargs)
    assert r.status_code == status, r.text
    assert words in r.json()["detail"]


def test_batch_answers_each_query_in_place(client, corpus):
    _, ids, _, rows = corpus
    queries = [rows[3][1], "C1CC((", ids[9], hex_to_bits(rows[11][2]), "1" * 3]
    r = client.post("/api/databases/mols/batch",
                    json={"queries": queries, "threshold": 0.3, "limit": 10})
    assert r.status_code == 200, r.text
    results = r.json()["results"]
    assert [res["query"] for res in results] == queries
    assert "error" in results[1] and "error" in results[4] and "1024" in results[4]["error"]
    for k, bits in ((0, rdkit_bits(rows[3][1])), (2, hex_to_bits(rows[9][2])),
                    (3, hex_to_bits(rows[11][2]))):
        assert "error" not in results[k]
        same_hits(results[k]["hits"], oracle(corpus, bits, 0.3, 10))


def test_a_batch_out_of_time_marks_what_it_did_not_search(corpus):
    db = service.ServedDatabase(corpus[0], "memory")
    try:
        req = service.SearchRequest.parse({"threshold": 0.5})
        answer = service.search_batch(db, ["CCO", "C1CC(("], req, service.Limits(),
                                      deadline=time.monotonic() - 1)
    finally:
        db.close()
    first, second = answer["results"]
    assert first["truncated"] is True and "time" in first["error"] and "hits" not in first
    assert "hits" not in second and "C1CC((" in second["error"]


def test_a_search_over_the_time_limit_is_refused(corpus, monkeypatch):
    real = service.search_one

    def slow(*args):
        time.sleep(0.5)  # as a search at a low threshold over a big database would be
        return real(*args)

    monkeypatch.setattr(service, "search_one", slow)
    app = service.create_app([corpus[0]], limits=service.Limits(timeout=0.1))
    with TestClient(app) as c:
        r = c.get("/api/databases/mols/search", params={"query": "CCO", "threshold": 0})
        assert r.status_code == 408 and "0.1 s" in r.json()["detail"]
        # The service answers the next request as usual.
        assert c.get("/api/health").status_code == 200


def test_molecule_depiction_and_csv(client, corpus):
    _, ids, _, rows = corpus
    r = client.get(f"/api/databases/mols/molecules/{ids[7]}")
    assert r.status_code == 200
    assert r.json()["smiles"] == rows[7][1] and r.json()["id"] == ids[7]
    assert r.json()["popcount"] == hex_to_bits(rows[7][2]).count("1")
    r = client.get("/api/databases/mols/depiction", params={"id": ids[7]})
    assert r.status_code == 200 and r.headers["content-type"].startswith("image/svg+xml")
    assert r.text.lstrip().startswith("<?xml") and "<path" in r.text
    params = {"query": ids[7], "threshold": 0.3, "limit": 20}
    r = client.get("/api/databases/mols/search", params={**params, "format": "csv"})
    assert r.status_code == 200 and r.headers["content-type"].startswith("text/csv")
    table = list(csv.DictReader(io.StringIO(r.text)))
    answer = client.get("/api/databases/mols/search", params=params).json()
    assert [(t["id"], float(t["score"]), t["smiles"]) for t in table] == \
        [(h["id"], pytest.approx(h["score"], abs=1e-6), h["smiles"]) for h in answer["hits"]]
    assert table[0]["id"] == ids[7]


def test_health_info_and_docs(client, corpus):
    assert client.get("/api/health").json()["databases"] == {"mols": N_DB}
    info = client.get("/api/databases/mols").json()
    assert info["molecules"] == N_DB and info["fp_bits"] == 1024
    assert corpus[0] not in str(info)  # no server path given out
    assert client.get("/api/databases").json() == [{"name": "mols", "molecules": N_DB,
                                                    "fp_bits": 1024}]
    schema = client.get("/openapi.json").json()
    assert "/api/databases/{name}/search" in schema["paths"]
    docs = client.get("/docs")
    assert docs.status_code == 200 and "/openapi.json" in docs.text
    if service._swagger_assets():  # installed with the service: the docs work offline too
        assert "cdn" not in docs.text
        assert client.get("/docs-assets/swagger-ui-bundle.js").status_code == 200
    page = client.get("/")
    assert page.status_code == 200 and "/static/app.js" in page.text
    assert "http" not in page.text.replace("http-equiv", "")  # everything served from here
    assert client.get("/static/app.js").status_code == 200


def test_paths_never_come_from_a_request(client):
    for url in ("/api/databases/..%2F..%2Fetc%2Fpasswd/search?query=CCO",
                "/api/databases/%2Fetc%2Fpasswd/search?query=CCO",
                "/static/..%2F..%2Fservice.py"):
        r = client.get(url)
        assert r.status_code == 404, url


@pytest.mark.parametrize("content", [None, b"not a database"])
def test_a_wrong_path_is_refused_and_left_alone(tmp_path, content):
    path = tmp_path / "wrong.h5"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises((FileNotFoundError, ValueError, OSError)):
        service.create_app([str(path)])
    assert sorted(p.name for p in tmp_path.iterdir()) == (["wrong.h5"] if content else [])


def test_database_names_must_differ(corpus, tmp_path):
    other = tmp_path / "mols.h5"
    shutil.copy(corpus[0], other)
    with pytest.raises(ValueError, match="mols"):
        service.create_app([corpus[0], str(other)])


def test_concurrent_searches_share_one_engine(client, corpus):
    _, _, _, rows = corpus
    expected = {k: oracle(corpus, hex_to_bits(rows[k][2]), 0.35) for k in range(0, 40, 5)}
    failures = []

    def worker(ks):
        for k in ks:
            r = client.get("/api/databases/mols/search",
                           params={"query": hex_to_bits(rows[k][2]), "threshold": 0.35})
            try:
                assert r.status_code == 200
                same_hits(r.json()["hits"], expected[k])
            except AssertionError as exc:
                failures.append(exc)

    threads = [threading.Thread(target=worker, args=(list(expected) * 3,)) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


APPENDER = """
import sys
from qelvarn.database import append_db
append_db(sys.argv[1], sys.argv[2], progress=False)
"""


def test_keeps_answering_while_another_process_appends(rows, tmp_path):
    """A second process appends; every search meanwhile succeeds, and the new molecules
    are found once it has finished."""
    write_tsv(tmp_path / "a.tsv", rows[:800])
    write_tsv(tmp_path / "b.tsv", rows[800:3000])
    db = tmp_path / "grow.h5"
    create_db(db, str(tmp_path / "a.tsv"), progress=False)
    new_id, new_bits = rows[2500][0], hex_to_bits(rows[2500][2])
    app = service.create_app([str(db)])
    with TestClient(app) as c:
        def search():
            r = c.get("/api/databases/grow/search", params={"query": new_bits, "limit": 3})
            assert r.status_code == 200, r.text
            return r.json()

        before = search()
        assert before["molecules"] == 800 and new_id not in [h["id"] for h in before["hits"]]
        writer = subprocess.Popen([sys.executable, "-c", APPENDER, str(db),
                                   str(tmp_path / "b.tsv")], stderr=subprocess.PIPE, text=True)
        answered = 0
        while writer.poll() is None:
            search()
            answered += 1
        err = writer.communicate()[1]
        assert writer.returncode == 0, err
        assert answered > 0
        # An identifier is looked up in the file as it is now, never at a stale position.
        r = c.get("/api/databases/grow/search", params={"query": rows[5][0], "type": "id",
                                                        "limit": 1})
        assert r.status_code == 200 and r.json()["molecules"] == 3000
        assert r.json()["hits"][0]["id"] == rows[5][0]
        deadline = time.monotonic() + 30
        while (after := search())["molecules"] != 3000 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert after["molecules"] == 3000
        assert after["hits"][0] == {"id": new_id, "score": 1.0, "smiles": rows[2500][1]}
        assert c.get(f"/api/databases/grow/molecules/{new_id}").status_code == 200
        # The file as an independent reader sees it agrees with the service.
        with h5py.File(db, "r") as f:
            assert f["MoleculeDataTable"].shape[0] == 3000
        assert c.post("/api/databases/grow/reload").json()["molecules"] == 3000


def test_snapshot_reads_the_table_under_the_database_lock(corpus, tmp_path, monkeypatch):
    """A writer that takes the file once the engine has loaded keeps the read of the
    molecule table (and of a stored fingerprint) out until it lets go: the read waits,
    and past the lock timeout it is refused instead of reading beneath the write."""
    db = str(tmp_path / "locked.h5")
    shutil.copy(corpus[0], db)
    writer = {}
    real_engine = service.SearchEngine

    def engine_then_writer(path, mode):
        engine = real_engine(path, mode)
        writer["store"] = qelvarnLib.FingerprintStore(path, mode="a")
        return engine

    monkeypatch.setattr(service, "SearchEngine", engine_then_writer)
    old_timeout = qelvarnLib.get_lock_timeout()
    qelvarnLib.set_lock_timeout(0.2)
    try:
        with pytest.raises(qelvarnLib.DatabaseLockedError, match="locked by another writer"):
            service.Snapshot(db, "memory", service._signature(db))
        writer.pop("store").close()
        monkeypatch.setattr(service, "SearchEngine", real_engine)
        snap = service.Snapshot(db, "memory", service._signature(db))
        assert snap.stored_bits(corpus[1][0]) == hex_to_bits(corpus[3][0][2])
        assert sorted(snap.ids) == sorted(corpus[1])
        assert {snap.ids[k]: snap.smiles[k] for k in range(len(snap.ids))} == \
            {r[0]: r[1] for r in corpus[3]}
        bits = {r[0]: hex_to_bits(r[2]) for r in corpus[3]}
        assert [int(p) for p in snap.popcounts] == [bits[i].count("1") for i in snap.ids]
        writer["store"] = qelvarnLib.FingerprintStore(db, mode="a")
        with pytest.raises(qelvarnLib.DatabaseLockedError, match="locked by another writer"):
            snap.stored_bits(corpus[1][0])
        snap.close()
    finally:
        qelvarnLib.set_lock_timeout(old_timeout)
        if "store" in writer:
            writer["store"].close()


def test_serve_command_answers_on_loopback_and_stops(corpus):
    import socket
    import urllib.request
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    qelvarn = [sys.executable, "-m", "qelvarn"]
    proc = subprocess.Popen([*qelvarn, "serve", corpus[0], "--port", str(port), "--max-results",
                             "3"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/limits") as r:
                    assert json.load(r)["max_results"] == 3
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
    finally:
        proc.terminate()
        err = proc.communicate(timeout=20)[1]
    assert proc.returncode in (0, 143), err


def test_a_writer_holding_the_lock_never_makes_a_500(corpus, tmp_path):
    import fcntl

    import qelvarnLib
    db = tmp_path / "held.h5"
    shutil.copy(corpus[0], db)
    _, ids, _, rows = corpus
    app = service.create_app([str(db)])
    before = qelvarnLib.get_lock_timeout()
    qelvarnLib.set_lock_timeout(0.2)
    try:
        with TestClient(app) as c, open(qelvarnLib.lock_path(str(db)), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # as a writer in the middle of a transaction
            os.utime(db)  # and its file has changed
            bits = hex_to_bits(rows[4][2])
            r = c.get("/api/databases/held/search", params={"query": bits, "threshold": 0.5})
            assert r.status_code == 200
            same_hits(r.json()["hits"], oracle(corpus, bits, 0.5))
            for url, params in (("/api/databases/held/search", {"query": ids[4], "type": "id"}),
                                ("/api/databases/held", {})):
                r = c.get(url, params=params)
                assert r.status_code == 503 and "try again" in r.json()["detail"]
                assert r.headers["retry-after"] == "1"
            fcntl.flock(lock, fcntl.LOCK_UN)
            r = c.get("/api/databases/held/search", params={"query": ids[4], "type": "id"})
            assert r.status_code == 200 and r.json()["hits"][0]["id"] == ids[4]
    finally:
        qelvarnLib.set_lock_timeout(before)


def test_two_databases_in_disk_mode(corpus, tmp_path):
    _, ids, _, rows = corpus
    other = tmp_path / "other.h5"
    shutil.copy(corpus[0], other)
    bits = hex_to_bits(rows[30][2])
    with TestClient(service.create_app([corpus[0], str(other)], mode="disk")) as c:
        assert [d["name"] for d in c.get("/api/databases").json()] == ["mols", "other"]
        for name in ("mols", "other"):
            r = c.get(f"/api/databases/{name}/search", params={"query": bits, "threshold": 0.3})
            assert r.status_code == 200
            same_hits(r.json()["hits"], oracle(corpus, bits, 0.3))
        r = c.get("/api/databases/third/search", params={"query": bits})
        assert r.status_code == 404 and "mols, other" in r.json()["detail"]


def test_a_reload_never_keeps_writers_waiting(rows, tmp_path, monkeypatch):
    """Reading a big molecule table takes longer than a writer waits for the lock; a
    writer that comes while the service reloads must still get in, and the snapshot read
    across its write is thrown away, never served."""
    write_tsv(tmp_path / "a.tsv", rows[:300])
    write_tsv(tmp_path / "b.tsv", rows[300:600])
    db = tmp_path / "slow.h5"
    create_db(db, str(tmp_path / "a.tsv"), progress=False)
    served = service.ServedDatabase(str(db), "memory")
    real_init = service.Snapshot.__init__
    reading = threading.Event()

    def slow_init(self, *args):
        real_init(self, *args)
        reading.set()
        time.sleep(3)  # a table as big as a writer's patience

    monkeypatch.setattr(service.Snapshot, "__init__", slow_init)
    try:
        os.utime(db)  # a change to load
        results = []
        loader = threading.Thread(target=lambda: results.append(served.reload(wait=0.0)))
        loader.start()
        assert reading.wait(10)
        writer = subprocess.run([sys.executable, "-c", APPENDER, str(db), str(tmp_path / "b.tsv")],
                                env={**os.environ, "QELVARN_LOCK_TIMEOUT": "1"},
                                capture_output=True, text=True, timeout=120)
        assert writer.returncode == 0, writer.stderr
        loader.join()
        # The load overlapped the write: discarded, the old snapshot still answers.
        assert results == [False] and served.current().molecules == 300
        monkeypatch.setattr(service.Snapshot, "__init__", real_init)
        assert served.reload(wait=10.0) and served.current().molecules == 600
    finally:
        served.close()
