"""Where the messages of the native library go.

qelvarnLib writes its progress lines straight to file descriptor 1 and its
notes (and HDF5's error stacks) to descriptor 2, bypassing sys.stdout and
sys.stderr. Redirecting the descriptors around a native call is the only way
to keep them out of data written to standard output.
"""
from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Iterator

SHOW = "show"          # leave both streams alone
QUIET = "quiet"        # drop progress lines, keep notes and warnings
TO_STDERR = "stderr"   # progress lines go to standard error
SILENT = "silent"      # drop everything

POLICIES = (SHOW, QUIET, TO_STDERR, SILENT)


@contextlib.contextmanager
def native_output(policy: str) -> Iterator[None]:
    if policy not in POLICIES:
        raise ValueError(f"unknown native output policy {policy!r}")
    if policy == SHOW:
        yield
        return
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):
            stream.flush()
    moves: list[tuple[int, int]] = []
    devnull = os.open(os.devnull, os.O_WRONLY) if policy in (QUIET, SILENT) else None
    try:
        if policy == TO_STDERR:
            moves.append((1, 2))
        else:
            assert devnull is not None
            moves.append((1, devnull))
            if policy == SILENT:
                moves.append((2, devnull))
        saved = []
        try:
            for fd, target in moves:
                saved.append((fd, os.dup(fd)))
                os.dup2(target, fd)
            yield
        finally:
            for fd, copy in reversed(saved):
                os.dup2(copy, fd)
                os.close(copy)
    finally:
        if devnull is not None:
            os.close(devnull)
