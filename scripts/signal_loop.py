"""Stops `qelvarn append` or `build` with SIGTERM or Ctrl-C (SIGINT) at a random moment,
over and over, and checks what each run leaves behind.

A run is clean when the command said exactly "qelvarn: terminated" (SIGTERM) or
"qelvarn: interrupted" (SIGINT) and exited 143 or 130, or finished before the signal came
(exit 0, nothing on stderr); when the database opens and holds either the molecules it
had before or all the new ones (read with h5py); when its journal is gone, its lock is
free, no scrap of a build is left, and no process of the run is still alive.

    python scripts/signal_loop.py RUNS [--op append|build|both] [--signal TERM|INT|both]
        [--delay SECONDS] [--group] [--qelvarn PATH] [--workdir DIR] [--log FILE] [--seed N]

A run the signal reached only as the command was exiting, its work done, is killed by
it without a word (exit -15 or -2); that is clean, and counted apart. Every run that is
not clean is written to the log (stderr in full) and counted; the counts are printed at
the end. Long: run it at low priority (nice -n 10).
"""
from __future__ import annotations

import argparse
import collections
import fcntl
import gzip
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import crashkit  # noqa: E402

EXPECTED: dict[int, tuple[int, str]] = {signal.SIGTERM: (143, "qelvarn: terminated"),
                                          signal.SIGINT: (130, "qelvarn: interrupted")}


def write_sources(work: pathlib.Path) -> None:
    with gzip.open(crashkit.SAMPLE, "rt") as fh:
        next(fh)
        smiles = [line.split("\t")[1] for line in fh]
    (work / "m.smi").write_text("".join(f"{s} s{i}\n" for i, s in enumerate(smiles[:5000])))
    (work / "a.smi").write_text("".join(f"{s} a{i}\n" for i, s in enumerate(smiles[:50])))


def marked_processes(marker: str) -> list[int]:
    """Processes still alive that carry this run's marker in their environment."""
    found = []
    needle = f"QELVARN_SIGNAL_LOOP={marker}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as fh:
                if needle in fh.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def lock_is_free(path: pathlib.Path) -> bool:
    lock = pathlib.Path(str(path) + ".lock")
    if not lock.exists():
        return True
    fd = os.open(lock, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def one_run(qelvarn: str, work: pathlib.Path, op: str, signum: int, delay: float,
            marker: str, before: dict, after: dict, outcomes: list[str],
            group: bool = False) -> list[str]:
    """What was wrong with one run (empty when clean); a clean run's kind is added to
    `outcomes`."""
    import qelvarnLib
    db = work / "db.h5"
    for p in list(work.iterdir()):
        if p.name not in ("a.smi", "m.smi", "base.h5"):
            p.unlink() if p.is_file() else shutil.rmtree(p)
    shutil.copyfile(work / "base.h5", db)
    target = db if op == "append" else work / "new.h5"
    env = dict(os.environ, QELVARN_SIGNAL_LOOP=marker)
    proc = subprocess.Popen([qelvarn, op, str(target), str(work / "m.smi"), "--batch-size", "200",
                             "--no-progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, start_new_session=group)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(p.name.endswith(".journal") for p in work.iterdir()):
            break
        time.sleep(0.01)
    time.sleep(delay)
    if group:  # as a terminal's Ctrl-C or a service manager's stop: every process of it
        try:
            os.killpg(proc.pid, signum)
        except ProcessLookupError:
            pass
    else:
        proc.send_signal(signum)
    problems = []
    try:
        _, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        problems.append("hung: killed after 120 s")
    code, said = EXPECTED[signum]
    lines = err.strip().splitlines()
    finished = proc.returncode == 0 and not lines
    # Killed by the signal itself, silently: only right for a command that had finished
    # its work (checked below) and was on its way out.
    killed_late = proc.returncode == -signum and not lines
    if not (finished or killed_late) and (proc.returncode, lines) != (code, [said]):
        problems.append(f"exit {proc.returncode}, stderr:\n{err}")
    # Workers may take a moment to see their parent gone; more than that is a fault.
    for _ in range(50):
        alive = marked_processes(marker)
        if not alive:
            break
        time.sleep(0.1)
    if alive:
        problems.append(f"processes still alive: {alive}")
        for pid in alive:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    if not lock_is_free(target):
        problems.append("lock held")
    if op == "build" and [p.name for p in work.iterdir() if ".building" in p.name]:
        problems.append("build scraps left: "
                        + ", ".join(p.name for p in work.iterdir() if ".building" in p.name))
    if op == "build" and not target.exists():
        if finished:
            problems.append("finished, but no database")
        return problems
    try:
        qelvarnLib.FingerprintStore(str(target), mode="r").close()
    except Exception as exc:  # noqa: BLE001 - any failure to open is the finding
        problems.append(f"does not open: {exc}")
        return problems
    if os.path.exists(qelvarnLib.journal_path(str(target))):
        problems.append("journal left after opening")
    st = crashkit.state(target)
    if st["mols"] == after["mols"]:
        state = "new"
    elif op == "append" and st["mols"] == before["mols"]:
        state = "old"
    else:
        problems.append(f"a mix: {len(st['mols'])} molecules")
        return problems
    if (finished or killed_late) and state != "new":
        problems.append(f"exit {proc.returncode}, but the molecules are the old ones")
    if not problems:
        outcomes.append("killed while exiting" if killed_late else
                         "finished first" if finished else f"stopped, {state} molecules")
    # A signal may come after the commit (or the build's rename): the new molecules with
    # the command's "terminated" are then right.
    return problems


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("runs", type=int)
    ap.add_argument("--op", choices=["append", "build", "both"], default="append")
    ap.add_argument("--signal", choices=["TERM", "INT", "both"], default="TERM")
    ap.add_argument("--delay", type=float, default=0.6, help="the most to wait after the journal")
    ap.add_argument("--qelvarn", default=str(ROOT / ".venv" / "bin" / "qelvarn"))
    ap.add_argument("--workdir", default="/tmp/qelvarn-signal-loop")
    ap.add_argument("--log", default=None)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--group", action="store_true",
                    help="signal the command's whole process group, not only the command")
    args = ap.parse_args()
    # Started in the background by a shell, this process may ignore Ctrl-C, and so would
    # the commands it starts; a Python handler is reset to the default in them.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = random.Random(args.seed)
    work = pathlib.Path(args.workdir)
    work.mkdir(parents=True, exist_ok=True)
    log = open(args.log or work / "signal_loop.log", "a")
    write_sources(work)
    for p in work.glob("base.h5*"):
        p.unlink()
    subprocess.run([args.qelvarn, "build", str(work / "base.h5"), str(work / "a.smi"),
                    "--no-progress"], check=True, capture_output=True)
    before = crashkit.state(work / "base.h5")
    # The state a run that is not stopped reaches.
    full = {}
    for op in ("append", "build"):
        shutil.copyfile(work / "base.h5", work / "full.h5")
        target = work / ("full.h5" if op == "append" else "fullnew.h5")
        subprocess.run([args.qelvarn, op, str(target), str(work / "m.smi"), "--batch-size", "200",
                        "--no-progress"], check=True, capture_output=True)
        full[op] = crashkit.state(target)
        target.unlink()
    for p in work.glob("full*"):
        p.unlink()
    ops = ["append", "build"] if args.op == "both" else [args.op]
    sigs = ([signal.SIGTERM, signal.SIGINT] if args.signal == "both"
            else [getattr(signal, "SIG" + args.signal)])
    counts: collections.Counter[tuple[str, str, str]] = collections.Counter()
    for run in range(args.runs):
        op, signum = ops[run % len(ops)], sigs[(run // len(ops)) % len(sigs)]
        delay = rng.uniform(0.0, args.delay)
        outcomes: list[str] = []
        problems = one_run(args.qelvarn, work, op, signum, delay, f"{os.getpid()}-{run}",
                           before, full[op], outcomes, args.group)
        name = signal.Signals(signum).name
        counts[(op, name, "bad" if problems else "clean")] += 1
        for outcome in outcomes:
            counts[(op, name, outcome)] += 1
        if problems:
            log.write(f"=== run {run}: {op} {name} after {delay:.3f} s\n"
                      + "\n".join(problems) + "\n")
            log.flush()
            print(f"run {run}: {op} {name} after {delay:.3f} s: {problems[0].splitlines()[0]}",
                  flush=True)
        if (run + 1) % 25 == 0:
            print(f"{run + 1} runs, {counts_bad(counts)} bad", flush=True)
    for (op, name, outcome), n in sorted(counts.items()):
        print(f"{op} {name} {outcome}: {n}")
    return 1 if counts_bad(counts) else 0


def counts_bad(counts: collections.Counter[tuple[str, str, str]]) -> int:
    return sum(n for k, n in counts.items() if k[2] == "bad")


if __name__ == "__main__":
    sys.exit(main())
