"""Writes are all or nothing (killed writer, failing disk, errors), and the database lock."""
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import qelvarn.leftovers
import qelvarnLib as q

import crashkit

HERE = pathlib.Path(__file__).resolve().parent
QELVARN = str(pathlib.Path(sys.executable).parent / "qelvarn")


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    path = tmp_path_factory.mktemp("base") / "base.h5"
    crashkit.make_base(path)
    return path


@pytest.fixture
def db(base, tmp_path):
    path = tmp_path / "db.h5"
    shutil.copy(base, path)
    return str(path)


@pytest.fixture(autouse=True)
def short_lock_wait():
    q.set_lock_timeout(0.3)
    yield
    q.set_lock_timeout(5)
    q._inject_write_failure(-1)


def run_op(store, op):
    if op == "append":
        # Appending and clustering what was appended: one transaction, as the command does.
        own = not store.in_transaction
        if own:
            store.begin_transaction()
        store.append_fingerprints(crashkit._batch("append"))
        store.perform_clustering_write()
        if own:
            store.commit()
    elif op == "update":
        store.update_fingerprints(crashkit._batch("update"))
    elif op == "recluster":
        store.redo_clustering_write(0.3)
    elif op == "delete":
        store.delete_fingerprints(crashkit._batch("delete"))
    else:
        store.set_info("changed")


def lock_is_free(path):
    import fcntl
    fd = os.open(q.lock_path(str(path)), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def full_state(path):
    import h5py
    st = crashkit.state(path)
    with h5py.File(path, "r") as f:
        st["info"] = f.attrs["info"]
    return st


@pytest.mark.parametrize("op", crashkit.OPS)
def test_killed_writer_leaves_the_state_before_or_after(tmp_path, base, op):
    shutil.copy(base, tmp_path / "base.h5")
    counts = crashkit.run(tmp_path, op, kills=3, seed=11)
    assert counts["other"] == 0, counts
    assert counts["before"] + counts["after"] == 3


@pytest.mark.parametrize("op", ["append", "update", "recluster", "delete", "set_info"])
def test_failing_writes_roll_back_and_the_store_stays_usable(db, tmp_path, op):
    before = full_state(db)
    done = tmp_path / "done.h5"
    shutil.copy(db, done)
    st = q.FingerprintStore(str(done), mode="a")
    run_op(st, op)
    st.close()
    after = full_state(done)
    assert after != before
    # Fail the n-th write of the operation, for n = 0, 1, 2, 4, ... until it gets through.
    n, failures = 0, 0
    while True:
        st = q.FingerprintStore(db, mode="a")
        q._inject_write_failure(n)
        try:
            run_op(st, op)
        except RuntimeError as exc:
            failures += 1
            assert "No space left on device" in str(exc)
            assert str(exc).endswith(("is as it was before, the store is still open",
                                      "rolled back to the start of the transaction, "
                                      "the store is still open"))
        else:
            break
        finally:
            q._inject_write_failure(-1)
        # Rolled back and reopened: the store still reads, and the file is as before.
        assert st.num_mols == len(before["mols"])
        st.close()
        assert not os.path.exists(q.journal_path(db))
        assert full_state(db) == before
        n = 2 * n if n else 1
    st.close()
    assert failures >= 2
    assert full_state(db) == after
    assert crashkit.search_matches_oracle(db, crashkit.state(db))


def test_transaction_groups_operations(db):
    before = full_state(db)
    st = q.FingerprintStore(db, mode="a")
    st.begin_transaction()
    assert st.in_transaction
    with pytest.raises(RuntimeError, match="already open"):
        st.begin_transaction()
    run_op(st, "append")
    run_op(st, "set_info")
    st.rollback()
    assert not st.in_transaction and st.num_mols == len(before["mols"])
    assert full_state(db) == before
    with pytest.raises(RuntimeError, match="No transaction is open"):
        st.commit()
    # Closing with a transaction open undoes it.
    st.begin_transaction()
    run_op(st, "append")
    st.close()
    assert full_state(db) == before
    # An error inside a transaction undoes all of it, the earlier operations included.
    st = q.FingerprintStore(db, mode="a")
    st.begin_transaction()
    run_op(st, "set_info")
    q._inject_write_failure(2)
    with pytest.raises(RuntimeError, match="rolled back to the start of the transaction"):
        run_op(st, "append")
    q._inject_write_failure(-1)
    assert not st.in_transaction
    st.close()
    assert full_state(db) == before
    st = q.FingerprintStore(db, mode="a")
    st.begin_transaction()
    run_op(st, "append")
    run_op(st, "set_info")
    st.commit()
    st.close()
    got = full_state(db)
    assert got["info"] == "changed" and len(got["mols"]) == len(before["mols"]) + 2000


def test_torn_journal_replays_only_complete_records(db, tmp_path):
    """A writer killed while it wrote the journal itself."""
    before = pathlib.Path(db).read_bytes()
    st = q.FingerprintStore(db, mode="a")
    st.begin_transaction()
    run_op(st, "update")
    raw = pathlib.Path(q.journal_path(db)).read_bytes()
    during = pathlib.Path(db).read_bytes()
    st.rollback()
    st.close()
    assert pathlib.Path(db).read_bytes() == before
    # The records, read independently: header of 4 words, then offset, length, bytes, checksum.
    records, pos = [], 32
    while pos < len(raw):
        off, length = struct.unpack_from("<QQ", raw, pos)
        records.append((pos, off, length))
        pos += 16 + length + 8
    assert pos == len(raw) and len(records) >= 2
    last, off, length = records[-1]
    # A record is complete before its range is overwritten: a torn one guards bytes that
    # still hold their old values.
    torn_file = bytearray(during.ljust(off + length, b"\0"))
    torn_file[off:off + length] = before[off:off + length]
    cases = [(torn_file, cut) for cut in (last + 8, last + 16 + length // 2, len(raw) - 1)]
    cases.append((during, len(raw)))
    cases.append((before, 20))  # a torn header: nothing was written yet
    for k, (content, cut) in enumerate(cases):
        victim = tmp_path / f"victim{k}.h5"
        victim.write_bytes(bytes(content))
        pathlib.Path(q.journal_path(str(victim))).write_bytes(raw[:cut])
        q.FingerprintStore(str(victim), mode="r").close()
        assert not os.path.exists(q.journal_path(str(victim)))
        assert victim.read_bytes() == before, cut


def test_failed_creation_leaves_nothing(tmp_path):
    path = str(tmp_path / "new.h5")
    q._inject_write_failure(1)
    with pytest.raises(RuntimeError, match="No space left on device"):
        q.FingerprintStore(path, 15, "w", 1024, "", "", 0.15, "memory", False)
    q._inject_write_failure(-1)
    assert sorted(os.listdir(tmp_path)) == ["new.h5.lock"]


def test_failed_overwrite_keeps_the_old_database(db):
    before = pathlib.Path(db).read_bytes()
    q._inject_write_failure(3)
    with pytest.raises(RuntimeError, match="No space left on device"):
        q.FingerprintStore(db, 15, "w", 1024, "", "", 0.15, "memory", False)
    q._inject_write_failure(-1)
    assert pathlib.Path(db).read_bytes() == before


# ---------------------------------------------------------------------------
# Two processes

HOLDER = r"""
import sys, qelvarnLib as q
kind, path = sys.argv[1], sys.argv[2]
if kind == "writer":
    h = q.FingerprintStore(path, mode="a")
else:
    h = q.FPSearchEngineBase(path, kind)
print("held", flush=True)
sys.stdin.readline()
if kind == "memory":
    # Loaded long ago; still finds SMILES, opening the file briefly.
    print(h.fp_store.get_smiles_for_id(sys.argv[3]), flush=True)
h.close()
"""


@pytest.fixture(params=["TRUE", "FALSE"], ids=["hdf5-locking", "no-hdf5-locking"])
def hdf5_locking(request, monkeypatch):
    monkeypatch.setenv("HDF5_USE_FILE_LOCKING", request.param)
    return request.param


def hold(kind, path, *extra):
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, kind, path, *extra],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            stderr=subprocess.DEVNULL)
    assert proc.stdout.readline() == "held\n"
    return proc


def release(proc):
    out, _ = proc.communicate("go\n", timeout=60)
    assert proc.returncode == 0
    return out


@pytest.mark.parametrize("kind, blocked, holder_is", [
    ("writer", ("r", "a", "memory", "disk"), "writer"),
    ("disk", ("a",), "reader"),
])
def test_lock_holder_blocks_with_a_clear_error(db, hdf5_locking, kind, blocked, holder_is):
    proc = hold(kind, db)
    try:
        for what in blocked:
            with pytest.raises(q.DatabaseLockedError) as err:
                if what in ("r", "a"):
                    q.FingerprintStore(db, mode=what)
                else:
                    q.FPSearchEngineBase(db, what)
            assert str(err.value) == f"database '{db}' is locked by another {holder_is}"
            assert isinstance(err.value, RuntimeError)
        if kind == "disk":
            # Readers share.
            q.FPSearchEngineBase(db, "disk").close()
    finally:
        release(proc)
    q.FingerprintStore(db, mode="a").close()


def test_memory_engine_does_not_block_writers(db, hdf5_locking):
    first_id = next(iter(sorted(crashkit.state(db)["mols"])))
    proc = hold("memory", db, first_id)
    try:
        st = q.FingerprintStore(db, mode="a")
        run_op(st, "update")
        st.close()
    finally:
        out = release(proc)
    assert out.strip() == crashkit.state(db)["mols"][first_id][0]


WRITER = r"""
import sys, qelvarnLib as q
sys.path.insert(0, sys.argv[3])
import crashkit
q.set_lock_timeout(60)
rows = crashkit.sample_rows()[crashkit.BASE_MOLS:]
part = int(sys.argv[2])
st = q.FingerprintStore(sys.argv[1], mode="a")
st.append_fingerprints([(f"w{part}_" + i[:9], b, s) for i, b, s in rows[part::2]])
st.perform_clustering_write()
st.close()
"""


def test_two_writers_take_turns(db, hdf5_locking):
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, db, str(k), str(HERE)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for k in (0, 1)]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
    st = crashkit.state(db)
    assert len(st["mols"]) == crashkit.BASE_MOLS + 2000
    assert crashkit.search_matches_oracle(db, st)


def test_a_waiting_opener_gets_the_lock_when_it_is_released(db):
    proc = hold("writer", db)
    q.set_lock_timeout(30)
    started = time.monotonic()

    def let_go():
        proc.stdin.write("go\n")
        proc.stdin.flush()

    threading.Timer(0.5, let_go).start()
    st = q.FingerprintStore(db, mode="r")
    assert time.monotonic() - started >= 0.5
    st.close()
    proc.communicate(timeout=60)
    assert proc.returncode == 0


def test_lock_timeout_setting():
    q.set_lock_timeout(2.5)
    assert q.get_lock_timeout() == 2.5
    with pytest.raises(ValueError):
        q.set_lock_timeout(-1)


# ---------------------------------------------------------------------------
# A real full disk


@pytest.fixture
def small_disk(tmp_path):
    mnt = tmp_path / "disk"
    mnt.mkdir()
    res = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mnt)],
                         capture_output=True, text=True)
    if res.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs: {res.stderr.strip() or res.returncode}")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_full_disk_keeps_the_last_committed_state(small_disk):
    path = str(small_disk / "db.h5")
    rows = crashkit.sample_rows()
    st = q.FingerprintStore(path, 15, "w", 1024, "", "", 0.15, "memory", False)
    st.append_fingerprints(rows[:500])
    st.perform_clustering_write()
    committed = crashkit.state(path)
    # Fill the disk from outside, then leave one megabyte free.
    ballast = small_disk / "ballast"
    with open(ballast, "wb") as fh:
        try:
            while True:
                fh.write(b"\0" * (1 << 20))
                fh.flush()
        except OSError:
            pass
    os.truncate(ballast, max(0, ballast.stat().st_size - (1 << 20)))
    err = None
    for k in range(100):
        batch = [(f"x{k}_{i}"[:15], b, s) for i, b, s in rows[500:1500]]
        try:
            # One transaction, as the command does: a failed clustering takes its append back.
            st.begin_transaction()
            st.append_fingerprints(batch)
            st.perform_clustering_write()
            st.commit()
        except RuntimeError as exc:
            err = exc
            break
        committed = crashkit.state(path)
    assert err is not None, "the disk never filled"
    assert "No space left on device" in str(err)
    st.close()
    assert not os.path.exists(q.journal_path(path))
    assert crashkit.state(path) == committed
    assert crashkit.search_matches_oracle(path, committed)


# ---------------------------------------------------------------------------
# The command


def smiles_source(path, n, prefix="s"):
    import gzip
    with gzip.open(crashkit.SAMPLE, "rt") as fh:
        next(fh)
        smiles = [line.split("\t")[1] for line in fh]
    path.write_text("".join(f"{s} {prefix}{i}\n" for i, s in enumerate(smiles[:n])))
    return path


@pytest.mark.parametrize("command", ["append", "build"])
@pytest.mark.parametrize("delay", [0.0, 0.2])  # as the workers start; once they run
def test_sigterm_rolls_back_the_command(tmp_path, command, delay):
    src = smiles_source(tmp_path / "m.smi", 5000)
    db = tmp_path / "db.h5"
    subprocess.run([QELVARN, "build", str(db), str(smiles_source(tmp_path / "a.smi", 50, "a")),
                    "--no-progress"], check=True, capture_output=True)
    before = full_state(db)
    target = db if command == "append" else tmp_path / "new.h5"
    args = [QELVARN, command, str(target), str(src), "--batch-size", "200", "--no-progress"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Wait until something has been written.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(p.name.endswith(".journal") for p in tmp_path.iterdir()):
            break
        time.sleep(0.01)
    time.sleep(delay)
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 143, err
    assert err.strip().splitlines() == ["qelvarn: terminated"]
    assert full_state(db) == before
    left = {p.name for p in tmp_path.iterdir()} - {"db.h5.lock"}
    assert sorted(left) == ["a.smi", "db.h5", "m.smi"]


# The command, its first library message sending it a signal. A signal that comes while a
# native call runs without the interpreter lock is handled at the first Python line after
# it, and that line is the message sink's when the call queued messages (clustering does).
SIGNALLED_IN_THE_SINK = r"""
import os, signal, sys
import qelvarnLib
from qelvarn import _native, cli
signum = int(sys.argv[1])
def sink(stream, line):
    if not sent:
        sent.append(line)
        os.kill(os.getpid(), signum)
    _native._to_logging(stream, line)
sent = []
qelvarnLib.set_message_sink(sink)
code = cli.main(sys.argv[2:])
assert sent, "no message came"
sys.exit(code)
"""


@pytest.mark.parametrize("command", ["append", "build"])
@pytest.mark.parametrize("signum, code, said", [
    (signal.SIGTERM, 143, "qelvarn: terminated"),
    (signal.SIGINT, 130, "qelvarn: interrupted"),
])
def test_a_signal_handled_in_the_message_sink_stops_the_command(tmp_path, command, signum,
                                                                code, said):
    db = tmp_path / "db.h5"
    subprocess.run([QELVARN, "build", str(db), str(smiles_source(tmp_path / "a.smi", 50, "a")),
                    "--no-progress"], check=True, capture_output=True)
    before = full_state(db)
    target = db if command == "append" else tmp_path / "new.h5"
    proc = subprocess.run([sys.executable, "-c", SIGNALLED_IN_THE_SINK, str(int(signum)),
                           command, str(target), str(smiles_source(tmp_path / "m.smi", 300)),
                           "--no-progress", "-j", "1"], capture_output=True, text=True,
                          timeout=120)
    assert (proc.returncode, proc.stderr.strip().splitlines()) == (code, [said]), proc.stderr
    assert full_state(db) == before
    left = {p.name for p in tmp_path.iterdir()} - {"db.h5.lock"}
    assert sorted(left) == ["a.smi", "db.h5", "m.smi"]
    assert lock_is_free(db)


@pytest.mark.parametrize("replacing", [False, True])
def test_a_build_killed_outright_is_explained_and_cleaned_up_by_the_next(tmp_path, replacing):
    """SIGKILL leaves the temporary file, its journal and lock: `check` names them and
    the next build of the same target removes them."""
    src = smiles_source(tmp_path / "m.smi", 5000)
    db = tmp_path / "db.h5"
    if replacing:
        subprocess.run([QELVARN, "build", str(db), str(smiles_source(tmp_path / "a.smi", 50, "a")),
                        "--no-progress"], check=True, capture_output=True)
    proc = subprocess.Popen([QELVARN, "build", str(db), str(src), "--batch-size", "200",
                             "--no-progress", "--force"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(p.name.endswith(".building.journal") for p in tmp_path.iterdir()):
            break
        time.sleep(0.01)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=60)
    scraps = sorted(p.name for p in tmp_path.iterdir() if ".building" in p.name)
    building = f".db.h5.{proc.pid}.building"
    # The journal comes first, so a kill right after it may leave no file yet; each batch is
    # written under a journal of its own, so a kill between two batches leaves the file alone.
    assert building in scraps or building + ".journal" in scraps
    assert set(scraps) <= {building, building + ".journal", building + ".lock"}
    checked = subprocess.run([QELVARN, "check", str(db)], capture_output=True, text=True)
    said = checked.stdout + checked.stderr
    assert building in said and "interrupted" in said
    assert checked.returncode == (0 if replacing else 1), said
    # A build still running keeps its files: only dead builds' files are removed.
    assert qelvarn.leftovers.remove_interrupted_builds(str(tmp_path / "other.h5")) == []
    rebuilt = subprocess.run([QELVARN, "build", str(db), str(smiles_source(tmp_path / "b.smi", 60,
                                                                             "b")),
                              "--no-progress", "--force"], capture_output=True, text=True)
    assert rebuilt.returncode == 0, rebuilt.stderr
    assert f"removed {tmp_path / building}, left by an interrupted build" in rebuilt.stderr
    assert not [p.name for p in tmp_path.iterdir() if ".building" in p.name]
    checked = subprocess.run([QELVARN, "check", str(db)], capture_output=True, text=True)
    assert checked.returncode == 0 and "interrupted" not in checked.stdout, checked.stdout
    assert q.FingerprintStore(str(db), mode="r").num_mols == 60


def test_the_files_of_a_running_build_are_not_leftovers(tmp_path):
    db = str(tmp_path / "db.h5")
    building = qelvarn.leftovers.building_path(db)
    st = q.FingerprintStore(building, mode="w")   # this process, and its lock held
    try:
        assert qelvarn.leftovers.interrupted_builds(db) == []
        # Another process's build, alive and holding its lock, is not one either.
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])
        try:
            theirs = str(tmp_path / f".db.h5.{child.pid}.building")
            pathlib.Path(theirs).write_bytes(b"")
            assert qelvarn.leftovers.interrupted_builds(db) == []
        finally:
            child.kill()
            child.wait()
        assert qelvarn.leftovers.interrupted_builds(db) == [theirs]
    finally:
        st.close()


def test_signals_wait_for_the_end_of_a_held_block():
    from qelvarn.database import _signals_held
    seen = []

    def handler(signum, frame):
        seen.append("handled")
        raise RuntimeError("terminated")

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        with pytest.raises(RuntimeError, match="terminated"):
            with _signals_held():
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(0.05)
                seen.append("block ended")
        assert seen == ["block ended", "handled"]
        assert signal.getsignal(signal.SIGTERM) is handler
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_a_hold_left_installed_acts_as_the_handler_it_replaced():
    """Putting the handlers back can be interrupted by the other signal; the one left behind
    must not swallow signals for the rest of the run."""
    from qelvarn.database import _signals_held
    seen = []
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: seen.append(signum))
    try:
        with _signals_held():
            left = signal.getsignal(signal.SIGTERM)
        signal.signal(signal.SIGTERM, left)
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.05)
        assert seen == [signal.SIGTERM]
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_a_signal_held_from_a_default_handler_ends_the_process_after_the_block():
    script = ("import os, signal, sys\n"
              "from qelvarn.database import _signals_held\n"
              "with _signals_held():\n"
              "    os.kill(os.getpid(), signal.SIGTERM)\n"
              "    print('block ended', flush=True)\n"
              "print('after the block', flush=True)\n")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (-signal.SIGTERM, "block ended\n", "")


def test_a_signal_while_a_stopped_load_waits_for_its_workers_is_raised(tmp_path, monkeypatch):
    """A load stopped by an exception (the first signal) waits for its workers; a second
    signal handled during that wait is raised from the load like the first, not reported
    as unraisable from a generator's finalizer."""
    import concurrent.futures
    from qelvarn import database
    from qelvarn.readers import open_source

    class First(BaseException):
        pass

    class Second(BaseException):
        pass

    real = concurrent.futures.ProcessPoolExecutor.shutdown

    def shutdown(pool, *args, **kwargs):
        real(pool, *args, **kwargs)
        raise Second()

    monkeypatch.setattr(concurrent.futures.ProcessPoolExecutor, "shutdown", shutdown)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    rules = database.RecordRules(database.FingerprintParams.create(), False)
    options = database.LoadOptions(batch_size=100, progress=False, workers=2)

    writes = []

    def write(ids, words, smiles):
        writes.append(len(ids))
        # The first chunk is fingerprinted here; the workers start with the second.
        if sum(writes) > database.CHUNK_RECORDS:
            raise First()

    with open_source(str(smiles_source(tmp_path / "m.smi", 3 * database.CHUNK_RECORDS))) as src:
        loader = database._Loader(src, rules, 20, set(), options,
                                  database.LoadReport("db.h5", src.path, "build"))
        with pytest.raises(Second):
            loader.run(write)
    assert unraisable == []


# Ctrl-C reaching the fork server as it starts (it loads RDKit for a second or more),
# before any worker exists; then whether the fork server and a worker can receive it at all.
CTRL_C_AT_THE_FORK_SERVER = r"""
import multiprocessing.forkserver, os, signal
from qelvarn import database
from qelvarn.fingerprints import FingerprintParams
from qelvarn.readers import RawMolecule

def blocks_ctrl_c(pid):
    with open(f"/proc/{pid}/status") as fh:
        mask = next(line for line in fh if line.startswith("SigBlk:")).split()[1]
    return bool(int(mask, 16) >> (signal.SIGINT - 1) & 1)

signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever this process inherited
context = database._fork_server()
server = multiprocessing.forkserver._forkserver._forkserver_pid
os.kill(server, signal.SIGINT)
rules = database.RecordRules(FingerprintParams.create(), False)
n = 3 * database.CHUNK_RECORDS
records = (RawMolecule(i, f"m{i}", "c1ccccc1O", False) for i in range(n))
pipeline = database._prepare_in_processes(context, records, rules, 2)
total = len(next(pipeline)[0])
workers = pipeline.gi_frame.f_locals["pool"]._processes
print(blocks_ctrl_c(server), all(blocks_ctrl_c(pid) for pid in workers))
print(total + sum(len(chunk) for chunk, _ in pipeline))
"""


def test_ctrl_c_never_reaches_the_fork_server_or_its_workers():
    proc = subprocess.run([sys.executable, "-c", CTRL_C_AT_THE_FORK_SERVER], capture_output=True,
                          text=True, timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True True\n6000\n", "")


def test_ctrl_c_at_the_terminal_is_left_to_the_main_process():
    """A terminal's Ctrl-C reaches the workers too: they ignore it, and the pipeline goes on
    (the main process decides to stop, and stops them)."""
    from qelvarn import database
    from qelvarn.fingerprints import FingerprintParams
    from qelvarn.readers import RawMolecule
    rules = database.RecordRules(FingerprintParams.create(), False)
    n = 6 * database.CHUNK_RECORDS
    records = (RawMolecule(i, f"m{i}", "c1ccccc1O", False) for i in range(n))
    pipeline = database._prepare_in_processes(database._fork_server(), records, rules, 2)
    try:
        done, prepared = next(pipeline)
        workers = list(pipeline.gi_frame.f_locals["pool"]._processes.values())
        for worker in workers:
            os.kill(worker.pid, signal.SIGINT)
        time.sleep(0.5)
        assert all(worker.is_alive() for worker in workers)
        try:
            total = len(done) + sum(len(chunk) for chunk, _ in pipeline)
        except BaseException as exc:  # a worker's KeyboardInterrupt comes back as a result
            pytest.fail(f"the pipeline broke: {exc!r}")
        assert total == n
    finally:
        pipeline.close()


# The command in its own process, signalled by itself once its work is over (its output
# written, the database closed): the process ends quietly, its output complete.
SIGNALLED_AFTER_THE_COMMAND = r"""
import os, signal, sys, time
from qelvarn import cli
signum = int(sys.argv[1])
sys.argv = ["qelvarn"] + sys.argv[2:]
code = cli.main()
os.kill(os.getpid(), signum)
time.sleep(10)
sys.exit(code)
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_after_the_command_ends_it_quietly_with_its_output(tmp_path, signum):
    db = tmp_path / "db.h5"
    subprocess.run([QELVARN, "build", str(db), str(smiles_source(tmp_path / "a.smi", 50, "a")),
                    "--no-progress"], check=True, capture_output=True)
    proc = subprocess.run([sys.executable, "-c", SIGNALLED_AFTER_THE_COMMAND, str(int(signum)),
                           "info", str(db)], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (-signum, "")
    assert "molecules          50" in proc.stdout


def test_a_pipeline_closed_early_stops_its_workers():
    """Closing the fingerprinting pipeline early (an error, a signal) stops its workers and
    leaves nothing for the interpreter to wait for at exit."""
    from qelvarn import database
    from qelvarn.fingerprints import FingerprintParams
    from qelvarn.readers import RawMolecule
    rules = database.RecordRules(FingerprintParams.create(), False)
    records = (RawMolecule(i, f"m{i}", "c1ccccc1O", False) for i in range(10 ** 6))
    pipeline = database._prepare_in_processes(database._fork_server(), records, rules, 2)
    done, prepared = next(pipeline)
    assert len(done) == database.CHUNK_RECORDS and prepared.words.shape[0] == len(done)
    workers = list(pipeline.gi_frame.f_locals["pool"]._processes.values())
    assert workers
    started = time.monotonic()
    pipeline.close()
    for worker in workers:
        worker.join(timeout=30)
        assert not worker.is_alive()
    assert time.monotonic() - started < 30
