"""The temporary files of a build, and what a killed build leaves behind.

A build writes ".<name>.<pid>.building" beside its target (with that file's lock
and, while it writes, its journal) and renames it when complete. A build killed
outright leaves them there. They belong to no database: the next build of the
same target removes them, and `qelvarn check` names them.
"""
from __future__ import annotations

import fcntl
import os
import re

import qelvarnLib

SUFFIX = ".building"


def building_path(filename: str | os.PathLike[str]) -> str:
    """The temporary file this process builds `filename` in."""
    path = os.path.abspath(filename)
    return os.path.join(os.path.dirname(path),
                        f".{os.path.basename(path)}.{os.getpid()}{SUFFIX}")


def _process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _lock_free(building: str) -> bool:
    # A build holds its file's lock while it writes; a free lock means no writer.
    lock = qelvarnLib.lock_path(building)
    try:
        fd = os.open(lock, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(fd)
    return True


def interrupted_builds(filename: str | os.PathLike[str]) -> list[str]:
    """Temporary files of builds of `filename` whose process is gone, sorted.

    A build whose process is still running (or whose lock is held) is not one.
    Only its journal or lock being left counts too.
    """
    path = os.path.abspath(filename)
    directory, base = os.path.dirname(path), os.path.basename(path)
    pattern = re.compile(rf"\.{re.escape(base)}\.(\d+){re.escape(SUFFIX)}")
    scraps = (qelvarnLib.file_names["journal_suffix"], qelvarnLib.file_names["lock_suffix"])
    try:
        entries = os.listdir(directory)
    except OSError:
        return []
    found = set()
    for entry in entries:
        for scrap in ("",) + scraps:
            if scrap and not entry.endswith(scrap):
                continue
            m = pattern.fullmatch(entry[:len(entry) - len(scrap)] if scrap else entry)
            if m:
                found.add((int(m.group(1)), os.path.join(directory, m.group(0))))
    return sorted(b for pid, b in found
                  if pid != os.getpid() and not _process_alive(pid) and _lock_free(b))


def remove_interrupted_builds(filename: str | os.PathLike[str]) -> list[str]:
    """Removes what killed builds of `filename` left; the temporary files removed."""
    removed = []
    for building in interrupted_builds(filename):
        for p in (building, qelvarnLib.journal_path(building), qelvarnLib.lock_path(building)):
            try:
                os.remove(p)
            except FileNotFoundError:
                pass
        removed.append(building)
    return removed
