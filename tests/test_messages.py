"""The native library's messages: printed by the plain module, sent to logging by the package."""
import json
import logging
import pathlib
import subprocess
import sys
import threading

import h5py
import pytest

import qelvarnLib as q

HERE = pathlib.Path(__file__).resolve().parent
QELVARN = str(pathlib.Path(sys.executable).parent / "qelvarn")
SMILES = ["CCO", "c1ccccc1", "CC(=O)O", "CCN", "c1ccncc1", "CCCC", "OCCO", "C1CCCCC1"]

PLAIN = r"""
import sys
import qelvarnLib as q
st = q.FingerprintStore(sys.argv[1], mode="w")
st.append_fingerprints([("a", "1" * 64 + "0" * 960, "C"), ("b", "1" * 65 + "0" * 959, "CC")])
st.append_fingerprints([])
st.perform_clustering_write()
st.get_smiles_for_id("nope")
st.close()
"""

# The package imported: nothing native on either stream by default; with a handler on the
# logger "qelvarn", every line arrives there (written to argv[2] as JSON).
PACKAGE = r"""
import json, logging, sys
import qelvarn, qelvarnLib
smiles = json.loads(sys.argv[3])
qelvarn.create_db(sys.argv[1], smiles, overwrite=True, progress=False)
qelvarnLib.FingerprintStore(sys.argv[1], mode="r").get_smiles_for_id("nope")
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])
logger = logging.getLogger("qelvarn")
logger.addHandler(Keep())
logger.setLevel(logging.INFO)
qelvarn.create_db(sys.argv[1], smiles, overwrite=True, progress=False)
qelvarnLib.FingerprintStore(sys.argv[1], mode="r").get_smiles_for_id("nope")
engine = qelvarn.SearchEngine(sys.argv[1])
engine.search(smiles[0], 0.1)
json.dump(records, open(sys.argv[2], "w"))
"""


def bins_of(path):
    with h5py.File(path, "r") as f:
        return sorted(int(k.split("_")[1]) for k in f["popCountBins"])


def test_plain_module_prints_its_texts(tmp_path):
    db = tmp_path / "plain.h5"
    proc = subprocess.run([sys.executable, "-c", PLAIN, str(db)], capture_output=True,
                          text=True, check=True)
    out = proc.stdout.splitlines()
    assert out[0] == "Performing inner clustering ..."
    assert out[1:3] == ["PopCount: 64; No. of FPs: 1; No. of clusters: 1",
                        "PopCount: 65; No. of FPs: 1; No. of clusters: 1"]
    assert out[3].startswith(" ... inner clustering done. Time taken: ")
    assert proc.stderr.splitlines() == ["Warning: No fingerprints to append!",
                                        "Molecule id 'nope' not found in molecule data table"]


def test_package_sends_messages_to_logging_and_nothing_to_the_streams(tmp_path):
    db, records = tmp_path / "pkg.h5", tmp_path / "records.json"
    proc = subprocess.run([sys.executable, "-c", PACKAGE, str(db), str(records),
                           json.dumps(SMILES)], capture_output=True, text=True, check=True)
    assert proc.stdout == ""
    assert proc.stderr == ""
    got = json.loads(records.read_text())
    info = [m for level, m in got if level == "INFO"]
    warnings = [m for level, m in got if level == "WARNING"]
    assert info[0] == "Performing inner clustering ..."
    popcounts = [int(m.split(";")[0].split()[1]) for m in info if m.startswith("PopCount: ")]
    assert popcounts == bins_of(db)
    assert "Molecule id 'nope' not found in molecule data table" in warnings
    assert {level for level, _ in got} == {"INFO", "WARNING"}


@pytest.mark.parametrize("verbose", [False, True])
def test_command_shows_native_messages_only_with_verbose(tmp_path, verbose):
    src = tmp_path / "m.smi"
    src.write_text("".join(f"{s} m{i}\n" for i, s in enumerate(SMILES)))
    cmd = [QELVARN, "build", str(tmp_path / "db.h5"), str(src), "--no-progress"]
    proc = subprocess.run(cmd + (["-v"] if verbose else []), capture_output=True, text=True,
                          check=True)
    assert "Performing inner clustering" not in proc.stdout
    assert "PopCount: " not in proc.stdout
    assert ("Performing inner clustering ..." in proc.stderr.splitlines()) == verbose


def test_concurrent_native_calls_deliver_every_line(tmp_path, sample):
    """Clustering runs without the interpreter lock in two threads at once; each line is
    delivered once, whole, through the Python sink."""
    ids, smiles, bits = sample
    lines, lock = [], threading.Lock()

    def sink(stream, line):
        with lock:
            lines.append((stream, line))

    paths = []
    for k in range(2):
        path = str(tmp_path / f"t{k}.h5")
        st = q.FingerprintStore(path, mode="w", cluster_parallel=True)
        st.append_fingerprints([(i, b, s) for i, b, s in
                                zip(ids[k::2], bits[k::2], smiles[k::2])])
        st.close()
        paths.append(path)
    previous = q.set_message_sink(sink)
    try:
        errors = []

        def cluster(path):
            try:
                st = q.FingerprintStore(path, mode="a", cluster_parallel=True)
                st.perform_clustering_write()
                st.close()
            except Exception as exc:  # reported below
                errors.append(exc)

        threads = [threading.Thread(target=cluster, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        q.set_message_sink(previous)
    assert errors == []
    assert all(stream == "stdout" for stream, _ in lines)
    texts = [line for _, line in lines]
    assert texts.count("Performing inner clustering ...") == 2
    popcounts = sorted(int(t.split(";")[0].split()[1]) for t in texts if t.startswith("PopCount: "))
    assert popcounts == sorted(bins_of(paths[0]) + bins_of(paths[1]))


def test_sink_must_be_callable():
    with pytest.raises(TypeError):
        q.set_message_sink(42)


class Stop(BaseException):
    """What a signal handler raises; it lands in the sink, the first Python code to run after
    a native call that released the interpreter lock."""


def _raising_sink(lines, raise_on):
    def sink(stream, line):
        lines.append(line)
        if len(lines) in raise_on:
            raise raise_on[len(lines)]
    return sink


def test_what_the_sink_raises_is_raised_by_the_call(tmp_path, sample, monkeypatch):
    """The call has done its work; it then raises the sink's first exception, after every
    line was delivered. A second exception of the same delivery is unraisable."""
    ids, smiles, bits = sample
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:300], bits[:300], smiles[:300])))
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    lines = []
    previous = q.set_message_sink(_raising_sink(lines, {1: Stop("first"), 3: Stop("second")}))
    try:
        with pytest.raises(Stop, match="first"):
            st.perform_clustering_write()
    finally:
        q.set_message_sink(previous)
    assert lines[0] == "Performing inner clustering ..."
    assert lines[-1].startswith(" ... inner clustering done.")
    assert [str(e) for e in unraisable] == ["second"]
    st.close()
    with h5py.File(path, "r") as f:
        assert all("clusters" in f[f"popCountBins/{k}"] for k in f["popCountBins"])


def test_what_the_sink_raises_replaces_the_error_of_a_failing_call(tmp_path, sample):
    """A look-up says "not found" for one identifier, then finds the file damaged: the
    sink's exception (an interrupt) is raised, not the damage; the next call's own error is
    its own."""
    ids, smiles, bits = sample
    path = str(tmp_path / "db.h5")
    st = q.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids[:50], bits[:50], smiles[:50])))
    st.build_mol_id_index_table()
    st.close()
    with h5py.File(path, "a") as f:
        index = f["MolIdIndexTable"]
        first, second = index[0], index[1]
        first["ID"], second["ID"] = second["ID"], first["ID"]
        index[0], index[1] = first, second
        swapped = first["ID"].decode()
    st = q.FingerprintStore(path, mode="r")
    lines = []
    previous = q.set_message_sink(_raising_sink(lines, {1: Stop("interrupted")}))
    try:
        with pytest.raises(Stop, match="interrupted"):
            st.get_smiles_for_ids(["nope", swapped])
        assert lines == ["Molecule id 'nope' not found in molecule data table"]
        with pytest.raises(q.DamagedFileError):
            st.get_smiles_for_ids([swapped])
    finally:
        q.set_message_sink(previous)
        st.close()
