"""Where the messages of the native library go.

qelvarnLib prints its progress lines and notes itself unless it is given a sink.
The package gives it one when it is imported: every line goes to the logger
"qelvarn" (progress lines at INFO, warnings and notes at WARNING), which is
silent unless the application configures logging (the command's -v does). The
process's standard output and error are never redirected, so concurrent calls
(the service's threads) do not disturb one another.
"""
from __future__ import annotations

import contextlib
import logging
import sys
import threading
from collections.abc import Iterator

import qelvarnLib

logger = logging.getLogger("qelvarn")
# Silent by default: without a handler of its own, logging would print warnings.
logger.addHandler(logging.NullHandler())

SHOW = "show"          # print this thread's messages as the library would
QUIET = "quiet"        # logging only
TO_STDERR = "stderr"   # print this thread's messages, all on standard error
SILENT = "silent"      # logging only

POLICIES = (SHOW, QUIET, TO_STDERR, SILENT)


# Threads inside a native_output block that prints: thread -> all on standard error.
_printing: dict[int, bool] = {}


def _to_logging(stream: str, line: str) -> None:
    all_to_stderr = _printing.get(threading.get_ident())
    if all_to_stderr is not None:
        out = sys.stdout if stream == "stdout" and not all_to_stderr else sys.stderr
        try:
            out.write(line + "\n")
            out.flush()
        except Exception:  # a closed or broken stream loses a progress line, nothing more
            pass
    logger.log(logging.INFO if stream == "stdout" else logging.WARNING, line)


def install() -> None:
    """Sends the native library's messages to the logger "qelvarn"."""
    qelvarnLib.set_message_sink(_to_logging)


@contextlib.contextmanager
def native_output(policy: str) -> Iterator[None]:
    """Native calls made by this thread inside the block show their messages as `policy`
    says (lines are handed over when each call returns); they reach the logger "qelvarn"
    in every case."""
    if policy not in POLICIES:
        raise ValueError(f"unknown native output policy {policy!r}")
    if policy in (QUIET, SILENT):
        yield
        return
    me = threading.get_ident()
    outer = _printing.get(me)
    _printing[me] = policy == TO_STDERR
    try:
        yield
    finally:
        if outer is None:
            del _printing[me]
        else:
            _printing[me] = outer
