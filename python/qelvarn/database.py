"""Building and growing databases from molecule files, lists and DataFrames."""
from __future__ import annotations

import collections
import contextlib
import csv
import itertools
import json
import os
import signal
import sys
import time
import warnings
from collections.abc import Callable, Generator, Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import numpy as np
import qelvarnLib

from . import _native, leftovers
from .fingerprints import (DEFAULT_FP_TYPE, EXTERNAL, FingerprintParams, Fingerprinter,
                           bits_to_words, canonical_smiles, decode_fingerprint,
                           external_fp_params, pack_on_bits, padded_size, parse_quietly,
                           parse_smiles, require_rdkit, words_to_bits)
from .readers import RawMolecule, ReadOptions, _Source, open_source

DEFAULT_MOL_ID_MAX_CHARS = 32
MAX_MOL_ID_CHARS = qelvarnLib.limits["max_mol_id_chars"]    # the identifier field, less its 0
MAX_SMILES_BYTES = qelvarnLib.limits["max_smiles_bytes"]    # the SMILES field, less its 0
DEFAULT_BATCH_SIZE = 10000
DEFAULT_CLUSTER_THRESHOLD = 0.15
# Records whose precomputed fingerprints are compared with RDKit's before a build trusts them.
FP_CHECK_RECORDS = 20

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def plural(n: int, word: str, words: str | None = None) -> str:
    return f"{n} {word if n == 1 else (words or word + 's')}"


@dataclass
class Reject:
    """A molecule that was not stored, and why."""
    position: str          # e.g. "line 12" or "record 3"
    mol_id: str | None
    reason: str            # a short category, e.g. "invalid molecule"
    detail: str            # what exactly was wrong
    text: str              # the SMILES given, or the SDF record's first line


@dataclass
class LoadReport:
    """The outcome of create_db, append_db or update_db."""
    database: str
    source: str
    action: str                     # "build", "append" or "update"
    read: int = 0                   # records read from the source
    stored: int = 0                 # molecules written to the database
    updated: int = 0                # of those, molecules that replaced a stored one (update)
    reasons: collections.Counter[str] = field(default_factory=collections.Counter)
    examples: list[Reject] = field(default_factory=list)   # the first few rejects
    reject_file: str | None = None
    num_mols: int = 0               # molecules in the database afterwards
    seconds: float = 0.0
    # Temporary files of killed builds of the same target, removed by this build.
    removed_leftovers: list[str] = field(default_factory=list)

    MAX_EXAMPLES = 10

    @property
    def rejected(self) -> int:
        return sum(self.reasons.values())

    @property
    def added(self) -> int:
        """Molecules that were not in the database before."""
        return self.stored - self.updated

    def summary(self) -> str:
        """One line saying what was stored and what was skipped."""
        if self.action == "update":
            what = f"{plural(self.updated, 'molecule')} updated and {self.added} added"
        else:
            verb = {"build": "stored", "append": "appended"}[self.action]
            what = f"{plural(self.stored, 'molecule')} {verb}"
        text = f"{self.database}: {what} from {self.source}"
        if self.rejected:
            why = ", ".join(f"{n} {reason}" for reason, n in self.reasons.most_common())
            text += f"; {self.rejected} skipped ({why})"
            text += (f", listed in {self.reject_file}" if self.reject_file
                     else "; save them with a reject file to see which")
        return text + f"; the database holds {plural(self.num_mols, 'molecule')}"


@dataclass(frozen=True)
class LoadOptions:
    """How molecules are checked, written and reported while a source is loaded."""
    canonical_smiles: bool = False
    batch_size: int = DEFAULT_BATCH_SIZE
    reject_file: str | None = None
    progress: bool = True
    native_policy: str = _native.QUIET
    workers: int = 1                 # processes that fingerprint molecules

    def check(self) -> None:
        if type(self.batch_size) is not int or self.batch_size < 1:
            raise ValueError(f"batch size must be a positive integer, got {self.batch_size!r}")
        if type(self.workers) is not int or self.workers < 1:
            raise ValueError(f"the number of worker processes must be a positive integer, "
                             f"got {self.workers!r}")


def is_hdf5_file(path: str) -> bool:
    """True when the file carries the HDF5 signature (at 0, 512, 1024, 2048, ...)."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as fh:
            offset = 0
            while offset + 8 <= size:
                fh.seek(offset)
                if fh.read(8) == _HDF5_SIGNATURE:
                    return True
                offset = 512 if offset == 0 else offset * 2
    except OSError:
        return False
    return False


def check_database_file(path: str) -> None:
    """Fail clearly before the native library meets a path that cannot be a database."""
    if not os.path.exists(path):
        raise qelvarnLib.FileNotFoundError(f"database not found: {path}")
    if os.path.isdir(path):
        raise IsADirectoryError(f"database path is a directory: {path}")
    if not is_hdf5_file(path):
        raise ValueError(f"{path} is not a qelvarn database (not an HDF5 file)")


def _check_new_database_path(path: str, overwrite: bool) -> None:
    if os.path.isdir(path):
        raise IsADirectoryError(f"database path is a directory: {path}")
    if os.path.exists(path) and not overwrite:
        raise FileExistsError(f"database already exists: {path} (use --force, or overwrite=True "
                              "in Python, to replace it)")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"directory does not exist: {parent}")


# ---------------------------------------------------------------- records, a chunk at a time

@dataclass(frozen=True)
class RecordRules:
    """What turns a raw record into a stored molecule; picklable, for worker processes."""
    fingerprint: FingerprintParams | None    # None: fingerprints come precomputed
    canonical: bool
    fp_encoding: str | None = None
    fp_bits: int = 0                          # size of precomputed fingerprints
    store_bits: int = 0                       # their stored size (whole 64-bit words)


@dataclass
class Prepared:
    """What a chunk of records prepares into, everything that does not depend on the other
    records: the fingerprints as rows of stored words (zero for a rejected record), the
    (reason, detail) of each rejected record by its index in the chunk, and the SMILES to
    store when they are not the records' own texts."""
    words: np.ndarray
    problems: dict[int, tuple[str, str]]
    smiles: list[str] | None = None


# The fingerprinter of the rules last used, kept between chunks (and in each worker).
_current: list[Any] = [None, None]

_EMPTY_FINGERPRINT = ("empty fingerprint", "no bit set, so no search could ever find the molecule")


def compute_chunk(texts: list[str], molblocks: list[bool] | None,
                  rules: RecordRules) -> Prepared:
    """Fingerprints made by RDKit from SMILES (or molfile blocks, where molblocks says so)."""
    assert rules.fingerprint is not None
    if _current[0] is not rules:
        _current[:] = [rules, Fingerprinter(rules.fingerprint)]
    fingerprinter: Fingerprinter = _current[1]
    chem, rdbase, _ = require_rdkit("compute fingerprints")
    stereo_blind = rules.fingerprint.ignores_stereo and not rules.canonical
    rewrite = rules.canonical or (molblocks is not None and any(molblocks))
    smiles_out = list(texts) if rewrite else None
    on_bits: list[Sequence[int]] = []
    problems: dict[int, tuple[str, str]] = {}
    with rdbase.BlockLogs():
        for i, text in enumerate(texts):
            block = molblocks is not None and molblocks[i]
            bits: Sequence[int] = ()
            if not text.strip():
                problems[i] = ("missing SMILES", "no SMILES given")
            else:
                mol, problem = parse_quietly(chem, text, block, stereo_blind)
                if mol is None:
                    problems[i] = ("invalid molecule", problem or "RDKit rejects it")
                else:
                    smiles = text
                    if smiles_out is not None and (rules.canonical or block):
                        smiles = smiles_out[i] = str(chem.MolToSmiles(mol))
                    bad = _smiles_problem(smiles)
                    if bad is not None:
                        problems[i] = bad
                    else:
                        bits = fingerprinter.on_bits(mol)
                        if not bits:
                            problems[i] = _EMPTY_FINGERPRINT
            on_bits.append(bits)
    return Prepared(pack_on_bits(on_bits, rules.fingerprint.fp_size), problems, smiles_out)


def _compute_records(records: list[RawMolecule], rules: RecordRules) -> Prepared:
    molblocks = [r.is_molblock for r in records]
    return compute_chunk([r.text for r in records], molblocks if any(molblocks) else None,
                         rules)


def _smiles_problem(smiles: str) -> tuple[str, str] | None:
    if "\0" in smiles:
        return ("invalid molecule", "the SMILES contains a NUL character")
    size = len(smiles) if smiles.isascii() else len(smiles.encode("utf-8"))
    if size > MAX_SMILES_BYTES:
        return ("SMILES too long", f"{size} bytes; at most {MAX_SMILES_BYTES} can be stored")
    return None


def precomputed_chunk(records: list[RawMolecule], rules: RecordRules) -> Prepared:
    """Fingerprints read from the records themselves."""
    strings: list[str] = []
    problems: dict[int, tuple[str, str]] = {}
    smiles_out: list[str] | None = [] if rules.canonical else None
    for i, raw in enumerate(records):
        bits, smiles, problem = _precomputed_record(raw, rules)
        strings.append(bits)
        if problem is not None:
            problems[i] = problem
        if smiles_out is not None:
            smiles_out.append(smiles)
    return Prepared(bits_to_words(strings, rules.store_bits), problems, smiles_out)


def _precomputed_record(raw: RawMolecule,
                        rules: RecordRules) -> tuple[str, str, tuple[str, str] | None]:
    """(bits, SMILES to store, None), or ("", text, (reason, detail)) for a record refused."""
    assert raw.fp is not None and rules.fp_encoding is not None

    def refused(reason: str, detail: str) -> tuple[str, str, tuple[str, str]]:
        return ("", raw.text, (reason, detail))

    if not raw.fp:
        return refused("missing fingerprint", "no fingerprint given")
    try:
        bits = decode_fingerprint(raw.fp, rules.fp_encoding)
    except ValueError as exc:
        return refused("invalid fingerprint", f"not {rules.fp_encoding}: {exc}")
    if rules.fp_bits < len(bits) < rules.fp_bits + 8 and "1" not in bits[rules.fp_bits:]:
        bits = bits[:rules.fp_bits]      # hex and base64 fill the last byte with zero bits
    if len(bits) != rules.fp_bits:
        return refused("invalid fingerprint", f"{len(bits)} bits; the others have {rules.fp_bits}")
    if "1" not in bits:
        return refused(*_EMPTY_FINGERPRINT)
    smiles = raw.text
    if smiles and rules.canonical:
        mol, problem = parse_smiles(smiles)
        if mol is None:
            return refused("invalid molecule", problem or "RDKit rejects it")
        smiles = canonical_smiles(mol)
    bad = _smiles_problem(smiles)
    if bad is not None:
        return refused(*bad)
    return (bits, smiles, None)


# ---------------------------------------------------------------- a whole source

# Stores a batch: identifiers, their fingerprints as rows of stored words, their SMILES.
WriteBatch = Callable[[list[str], np.ndarray, list[str]], None]


class _Loader:
    """Reads a source, prepares its records and hands valid molecules to `write` in batches."""

    def __init__(self, source: _Source, rules: RecordRules, mol_id_max_chars: int,
                 known_ids: set[str], options: LoadOptions, report: LoadReport,
                 count_known: bool = False) -> None:
        self.source = source
        self.rules = rules
        self.mol_id_max_chars = mol_id_max_chars
        self.known_ids = known_ids          # identifiers already in the database
        self.count_known = count_known      # update: known identifiers are counted, not refused
        self.seen: dict[str, int] = {}      # identifier -> position of its first good record
        self.options = options
        self.report = report

    def prepared(self) -> Generator[tuple[list[RawMolecule], Prepared], None, None]:
        """Every chunk of records with what it prepares into, in order; on several processes
        when RDKit has work to do and the source is larger than one chunk."""
        records = iter(self.source)
        rules = self.rules
        chunk = list(itertools.islice(records, CHUNK_RECORDS))
        if rules.fingerprint is None:
            while chunk:
                yield chunk, precomputed_chunk(chunk, rules)
                chunk = list(itertools.islice(records, CHUNK_RECORDS))
            return
        if len(chunk) == CHUNK_RECORDS and self.options.workers > 1:
            # The fork server loads RDKit meanwhile this process does the first chunk.
            context = _fork_server()
            yield chunk, _compute_records(chunk, rules)
            yield from _prepare_in_processes(context, records, rules, self.options.workers)
            return
        while chunk:
            yield chunk, _compute_records(chunk, rules)
            chunk = list(itertools.islice(records, CHUNK_RECORDS))

    def run(self, write: WriteBatch) -> None:
        reject_fh: IO[str] | None = None
        writer = None
        if self.options.reject_file is not None:
            reject_fh = open(self.options.reject_file, "w", newline="", encoding="utf-8")
            writer = csv.writer(reject_fh, delimiter="\t", lineterminator="\n")
            writer.writerow(["position", "id", "reason", "detail", "input"])
        bar = self._progress_bar()
        batch_size = self.options.batch_size
        # Molecules accepted and not yet written; their words in pieces, one per chunk.
        ids: list[str] = []
        smiles: list[str] = []
        pieces: list[np.ndarray] = []
        seen = self.seen
        try:
            # Closed here rather than whenever it is collected: a pipeline left early (an
            # error, a signal) waits for its workers while the exception unwinds, where a
            # second signal is raised like the first instead of being lost in a finalizer.
            with contextlib.closing(self.prepared()) as pipeline:
                for records, prepared in pipeline:
                    problems, texts = prepared.problems, prepared.smiles
                    kept: list[int] = []
                    for k, raw in enumerate(records):
                        refusal = self._refusal(raw.mol_id, problems.get(k))
                        if refusal is None:
                            kept.append(k)
                            mol_id = raw.mol_id
                            assert mol_id is not None
                            seen[mol_id] = raw.position
                            ids.append(mol_id)
                            smiles.append(raw.text if texts is None else texts[k])
                        else:
                            self._reject(raw, refusal, writer)
                    self.report.read += len(records)
                    if kept:
                        pieces.append(prepared.words if len(kept) == len(records)
                                      else prepared.words[kept])
                    while len(ids) >= batch_size:
                        words = np.concatenate(pieces) if len(pieces) > 1 else pieces[0]
                        self._write(write, ids[:batch_size], words[:batch_size],
                                    smiles[:batch_size])
                        ids, smiles = ids[batch_size:], smiles[batch_size:]
                        pieces = [words[batch_size:]] if ids else []
                    if bar is not None:
                        self._advance(bar, self.report.stored + len(ids))
            if ids:
                self._write(write, ids, np.concatenate(pieces), smiles)
            if bar is not None:
                self._advance(bar, self.report.stored)
        finally:
            if bar is not None:
                bar.close()
            if reject_fh is not None:
                reject_fh.close()

    def _write(self, write: WriteBatch, ids: list[str], words: np.ndarray,
               smiles: list[str]) -> None:
        write(ids, words, smiles)
        self.report.stored += len(ids)
        if self.count_known:
            self.report.updated += sum(1 for mol_id in ids if mol_id in self.known_ids)

    def _progress_bar(self) -> Any:
        # A bar redraws itself with carriage returns: only a terminal shows it as one line.
        if not self.options.progress or not _stderr_is_terminal():
            return None
        from tqdm import tqdm
        unit = self.source.progress_unit
        # delay: short jobs finish before any bar is drawn.
        return tqdm(total=self.source.total, unit=unit, unit_scale=True,
                    unit_divisor=1024 if unit == "B" else 1000,
                    desc=os.path.basename(self.source.path), delay=1.0, file=sys.stderr,
                    dynamic_ncols=True)

    def _advance(self, bar: Any, accepted: int) -> None:
        bar.update(max(0, self.source.done() - bar.n))
        # Strings, or tqdm would print the counts in scientific notation.
        bar.set_postfix(mols=str(accepted), rejected=str(self.report.rejected), refresh=False)

    def _reject(self, raw: RawMolecule, refusal: tuple[str, str], writer: Any) -> None:
        reason, detail = refusal
        self.report.reasons[reason] += 1
        if len(self.report.examples) >= LoadReport.MAX_EXAMPLES and writer is None:
            return
        shown = raw.text.split("\n", 1)[0].strip() if raw.is_molblock else raw.text
        if not shown and raw.fp is not None:
            shown = raw.fp
        reject = Reject(self.source.describe(raw.position), raw.mol_id, reason, detail, shown)
        if len(self.report.examples) < LoadReport.MAX_EXAMPLES:
            self.report.examples.append(reject)
        if writer is not None:
            writer.writerow([reject.position, reject.mol_id or "", reject.reason, reject.detail,
                             reject.text])

    def _refusal(self, mol_id: str | None,
                 problem: tuple[str, str] | None) -> tuple[str, str] | None:
        """Why a record is not stored, or None. The identifier is judged first, then the
        molecule."""
        if mol_id is None:
            return ("missing identifier", "the record has no identifier")
        if "\0" in mol_id:
            return ("invalid identifier", "the identifier contains a NUL character")
        size = len(mol_id) if mol_id.isascii() else len(mol_id.encode("utf-8"))
        if size > self.mol_id_max_chars:
            return ("identifier too long",
                    f"{size} bytes; this database allows {self.mol_id_max_chars}")
        if not self.count_known and mol_id in self.known_ids:
            return ("duplicate identifier", "already in the database (use update)")
        first = self.seen.get(mol_id)
        if first is not None:
            return ("duplicate identifier", f"first given at {self.source.describe(first)}")
        return problem


# Records sent to a worker process at a time, and chunks kept in flight per worker: enough
# to keep every worker busy while the main process writes a batch to the file.
CHUNK_RECORDS = 2000
CHUNKS_AHEAD = 3


def _fork_server() -> Any:
    """The multiprocessing context of the workers, its fork server started (not waited for).
    A fork server: workers start from a clean process, not from a copy of this one with its
    HDF5 state and threads."""
    import multiprocessing
    import multiprocessing.forkserver
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["qelvarn.database", "rdkit.Chem",
                                    "rdkit.Chem.rdFingerprintGenerator"])
    # Ctrl-C at a terminal reaches every process of the command. Started with SIGINT
    # blocked, the fork server and the workers it forks never receive it and leave it to
    # this process (a fork server interrupted while it loads RDKit prints a traceback and
    # starts no worker); here it only waits for the end of the start. The resource tracker
    # goes first: starting it unblocks SIGINT.
    import multiprocessing.resource_tracker
    multiprocessing.resource_tracker.ensure_running()
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        multiprocessing.forkserver.ensure_running()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    return context


def _prepare_in_processes(context: Any, records: Iterator[RawMolecule], rules: RecordRules,
                          workers: int) -> Iterator[tuple[list[RawMolecule], Prepared]]:
    import concurrent.futures
    pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context,
                                                  initializer=_worker_ignores_ctrl_c)
    window: collections.deque[tuple[list[RawMolecule], Any]] = collections.deque()
    try:
        while True:
            chunk = list(itertools.islice(records, CHUNK_RECORDS))
            if chunk:
                # Only the texts travel to the workers; the records stay here.
                molblocks = [r.is_molblock for r in chunk]
                with _signals_held():  # a submit may start a worker
                    future = pool.submit(compute_chunk, [r.text for r in chunk],
                                         molblocks if any(molblocks) else None, rules)
                window.append((chunk, future))
            if window and (not chunk or len(window) >= workers * CHUNKS_AHEAD):
                done, future = window.popleft()
                yield done, future.result()
            if not chunk and not window:
                return
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _worker_ignores_ctrl_c() -> None:
    """Ctrl-C at a terminal reaches every process of the command; the workers leave it to
    the main process, which stops them (a worker interrupted while it waits for work prints
    a traceback and breaks the pool). Workers of a fork server started here never receive
    it; this covers one that other code started."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """Ctrl-C and SIGTERM wait until the block ends. A worker process interrupted between
    its start and its registration by the pool is never stopped, and prints a traceback
    when its parent has gone."""
    caught: list[int] = []
    previous: dict[int, Any] = {}
    holding = True

    def hold(signum: int, frame: Any) -> None:
        if holding:
            caught.append(signum)
        else:
            # Putting the handlers back can itself be interrupted: one left behind acts as
            # the handler it replaced.
            _deliver_signal(signum, previous[signum], frame)

    try:
        for signum in (signal.SIGINT, signal.SIGTERM):
            # Noted before the switch, so that a signal between the two cannot leave a
            # handler that nothing puts back.
            handler = signal.getsignal(signum)
            if handler is None:  # installed outside Python: not ours to replace
                continue
            previous[signum] = handler
            try:
                signal.signal(signum, hold)
            except ValueError:  # not the main thread: signals are not ours to handle
                del previous[signum]
                break
        yield
    finally:
        holding = False
        for held, handler in previous.items():
            signal.signal(held, handler)
        if caught:
            _deliver_signal(caught[0], previous[caught[0]], None)


def _deliver_signal(signum: int, handler: Any, frame: Any) -> None:
    """What `handler`, a handler as signal.getsignal gives it, does on `signum`."""
    if callable(handler):
        handler(signum, frame)
    elif handler == signal.SIG_DFL:
        signal.signal(signum, signal.SIG_DFL)
        signal.raise_signal(signum)


def default_workers() -> int:
    """Processes for fingerprinting: one per core this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return max(1, os.cpu_count() or 1)


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _stored_ids(path: str, policy: str = _native.QUIET) -> set[str]:
    """Identifiers already in a database, to refuse appending them twice."""
    with _native.native_output(policy):
        store = qelvarnLib.FingerprintStore(path, mode="r")
        try:
            return set(store.mol_ids())
        finally:
            store.close()


# ---------------------------------------------------------------- fingerprint descriptions

def _rdkit_available() -> bool:
    try:
        require_rdkit("check fingerprints")
    except ImportError:
        return False
    return True


def _sample_matches(src: _Source, fingerprint: FingerprintParams, fp_bits: int) -> str | None:
    """None when the source's first fingerprints are those RDKit makes as described;
    otherwise where they are not. RDKit must be available."""
    fingerprinter = Fingerprinter(fingerprint)
    assert src.fp_encoding is not None
    compared = 0
    for position, smiles, fp_text in src.fp_sample(FP_CHECK_RECORDS):
        mol, _ = parse_smiles(smiles)
        if mol is None:
            continue
        try:
            given = decode_fingerprint(fp_text, src.fp_encoding)
        except ValueError:
            continue
        compared += 1
        if given + "0" * (fingerprint.fp_size - len(given)) != fingerprinter.bits(mol):
            return src.describe(position)
    return None if compared else "no record with a readable SMILES to compare"


def _precomputed_description(src: _Source, fp_type: str | None, fp_size: int | None,
                             radius: int | None, fp_options: dict[str, Any] | None) -> str:
    """fp_params for fingerprints read from the source: the user's description (checked
    against RDKit when it can be), the default Morgan fingerprint when they are exactly
    that, or a mark that they were made elsewhere."""
    assert src.fp_bits is not None
    fp_bits = src.fp_bits
    store_bits = padded_size(fp_bits)
    origin = src.fp_origin or src.path
    if fp_type is None and radius is None and not fp_options:
        if fp_size is not None and fp_size != store_bits:
            raise ValueError(f"the fingerprints of {origin} have {fp_bits} bits, not {fp_size}")
        if fp_bits == store_bits and _rdkit_available() and src.fp_sample(1):
            default = FingerprintParams.create(DEFAULT_FP_TYPE, store_bits)
            if _sample_matches(src, default, fp_bits) is None:
                return default.to_json()
        return external_fp_params(store_bits, origin, fp_bits, src.fp_type_text)
    fingerprint = FingerprintParams.create(fp_type, fp_size or store_bits, radius, fp_options)
    if fingerprint.fp_size != store_bits:
        raise ValueError(f"the fingerprints of {origin} have {fp_bits} bits but the "
                         f"description says {fingerprint.describe()}")
    if _rdkit_available():
        if src.fp_sample(1):
            where = _sample_matches(src, fingerprint, fp_bits)
            if where is not None:
                raise ValueError(f"the fingerprints of {origin} are not {fingerprint.describe()} "
                                 f"(RDKit makes another at {where}); describe them correctly, "
                                 "or leave the description out to store them as made elsewhere")
        return fingerprint.to_json()
    return fingerprint.to_json(rdkit_version="unknown")


# ---------------------------------------------------------------- build, append, update

def create_db(filename: str | os.PathLike[str], source: Any, *, fp_type: str | None = None,
              fp_size: int | None = None, radius: int | None = None,
              fp_options: dict[str, Any] | None = None, format: str | None = None,
              smiles_column: str | None = None, id_column: str | None = None,
              id_field: str | None = None, delimiter: str | None = None,
              fp_column: str | None = None, fp_encoding: str | None = None,
              mol_id_max_chars: int = DEFAULT_MOL_ID_MAX_CHARS, canonical_smiles: bool = False,
              cluster_threshold: float = DEFAULT_CLUSTER_THRESHOLD, cluster_mode: str = "memory",
              info: str | None = None, batch_size: int = DEFAULT_BATCH_SIZE,
              reject_file: str | os.PathLike[str] | None = None, overwrite: bool = False,
              progress: bool = True, verbose: bool = False, workers: int | None = None,
              _native_output: str | None = None) -> LoadReport:
    """Build a database from molecules.

    source: a file name, "-" for standard input, a list of SMILES or of (SMILES, identifier)
    pairs (a SMILES alone is known by its position, from 1), or a pandas DataFrame.
    Files: a SMILES file (``SMILES name`` per line; .smi, .smiles, .ism, .can), a CSV or TSV
    table with a header row (.csv, .tsv, .tab; the SMILES and identifier columns are found by
    name or given as smiles_column and id_column, the delimiter is found from the header
    unless given), an SDF (.sdf, .sd, .mol; identifiers from the record title or the data
    item named id_field) or chemfp's FPS format (.fps). Any of them may be gzip-compressed
    (with or without a .gz suffix); format overrides the guess from the name (standard input
    is recognised by its content).

    Fingerprints are computed with RDKit: Morgan (radius 2, 1024 bits) unless fp_type
    ("morgan", "rdkit", "atompair", "torsion", "pattern", "maccs"), fp_size, radius and
    fp_options (other generator parameters) say otherwise; their complete description is
    stored as the database's fp_params.

    Precomputed fingerprints are used as they are: those of an FPS file, and those of a
    table column named fp_column (or found by name: fp_hex, fp_bits, fp_base64, fingerprint,
    fp; fp_column="" computes them instead), written as fp_encoding ("hex", 4 bits per digit
    in bit order; "bits", 0/1; "base64" of the hex bytes), which is guessed from the column's
    name and content when not given. When fp_type describes them, the first records are
    checked against RDKit; without a description they are recorded as the default Morgan
    fingerprint when they are exactly that, and as made elsewhere otherwise (such a database
    is searched with bit strings, not SMILES). Sizes that are not a multiple of 64 bits are
    padded with zero bits.

    Stored SMILES are the input text, or RDKit canonical SMILES for SDF records and when
    canonical_smiles is set. Identifiers may have up to mol_id_max_chars bytes of UTF-8
    (at most 63).

    Molecules that cannot be stored (unreadable by RDKit, no or too long identifier,
    identifier seen before, SMILES longer than 1023 bytes, fingerprint without any bit) are
    skipped, counted in the returned LoadReport and, when reject_file is given, listed there
    as TSV. A progress bar is shown on a terminal's standard error for work longer than a
    second unless progress is False; verbose shows the native library's clustering messages.
    Molecules are fingerprinted by `workers` processes (default: one per available core)
    while the database is written; workers=1 does everything in this process.

    Returns a LoadReport. Fails when no molecule could be stored. A build that fails leaves
    no file behind, and a database it was to replace stays as it was.
    """
    filename = os.fspath(filename)
    read = ReadOptions(format, smiles_column, id_column, id_field, delimiter, fp_column,
                       fp_encoding)
    load = LoadOptions(canonical_smiles, batch_size,
                       None if reject_file is None else os.fspath(reject_file), progress,
                       _native_output or (_native.SHOW if verbose else _native.QUIET),
                       default_workers() if workers is None else workers)
    read.check()
    load.check()
    if type(mol_id_max_chars) is not int or not 1 <= mol_id_max_chars <= MAX_MOL_ID_CHARS:
        raise ValueError(f"the identifier limit must be 1 to {MAX_MOL_ID_CHARS} bytes, "
                         f"got {mol_id_max_chars!r}")
    if not 0.0 <= cluster_threshold <= 1.0:
        raise ValueError(f"the clustering threshold must be between 0 and 1, "
                         f"got {cluster_threshold}")
    if cluster_mode not in ("memory", "disk"):
        raise ValueError(f"the clustering mode must be 'memory' or 'disk', got {cluster_mode!r}")
    if fp_type is not None or radius is not None or fp_options or fp_size is not None:
        # Bad choices fail before any reading.
        FingerprintParams.create(fp_type, fp_size, radius, fp_options)
    started = time.monotonic()
    with open_source(source, read) as src:
        _check_new_database_path(filename, overwrite)
        if src.fp_bits is not None:
            fp_params = _precomputed_description(src, fp_type, fp_size, radius, fp_options)
            store_bits = padded_size(src.fp_bits)
            rules = RecordRules(None, canonical_smiles, src.fp_encoding, src.fp_bits, store_bits)
            if canonical_smiles:
                require_rdkit("write canonical SMILES")
        else:
            require_rdkit("build a database from molecules")
            fingerprint = FingerprintParams.create(fp_type, fp_size, radius, fp_options)
            fp_params, store_bits = fingerprint.to_json(), fingerprint.fp_size
            rules = RecordRules(fingerprint, canonical_smiles)
        if info is None:
            info = f"built from {os.path.basename(src.path)}"
        report = LoadReport(filename, src.path, "build", reject_file=load.reject_file)
        _build(filename, src, rules, fp_params, store_bits, info, mol_id_max_chars,
               float(cluster_threshold), cluster_mode, load, report, started)
    report.seconds = time.monotonic() - started
    return report


def _build(filename: str, src: _Source, rules: RecordRules, fp_params: str, store_bits: int,
           info: str, mol_id_max_chars: int, cluster_threshold: float, cluster_mode: str,
           load: LoadOptions, report: LoadReport, started: float) -> None:
    policy = load.native_policy
    # Built under another name and renamed when complete, so that a failure leaves no
    # half-built database and a database being replaced stays intact until then.
    building = leftovers.building_path(filename)
    report.removed_leftovers = leftovers.remove_interrupted_builds(filename)
    try:
        with _native.native_output(policy):
            store = qelvarnLib.FingerprintStore(building, mol_id_max_chars, "w", store_bits,
                                                fp_params, info, cluster_threshold, cluster_mode)
        try:
            loader = _Loader(src, rules, mol_id_max_chars, set(), load, report)

            def write(ids: list[str], words: np.ndarray, smiles: list[str]) -> None:
                with _native.native_output(policy):
                    store.append_packed(ids, words, smiles)

            loader.run(write)
            if report.stored == 0:
                raise ValueError(f"no molecule in {src.path} could be stored "
                                 f"({_reasons_text(report)})")
            _announce(load.progress, started,
                      f"clustering {plural(report.stored, 'molecule')} ...")
            with _native.native_output(policy):
                store.perform_clustering_write()
                store.build_mol_id_index_table()
                report.num_mols = store.num_mols
        finally:
            with _native.native_output(policy):
                store.close()
        os.replace(building, filename)
    except BaseException:
        if os.path.exists(building):
            os.remove(building)
        raise
    finally:
        # The half-built file's lock and journal are private to this build.
        for scrap in (qelvarnLib.lock_path(building), qelvarnLib.journal_path(building)):
            if os.path.exists(scrap):
                os.remove(scrap)


def _announce(progress: bool, started: float, text: str) -> None:
    # Clustering is one native call without a bar; on long jobs say that it is running.
    if progress and time.monotonic() - started > 1.0:
        print(text, file=sys.stderr, flush=True)


def _reasons_text(report: LoadReport) -> str:
    if not report.read:
        return "it holds no molecule"
    return ", ".join(f"{n} {reason}" for reason, n in report.reasons.most_common())


def warn_if_other_rdkit(stored_version: str | None, purpose: str) -> None:
    """Fingerprints of two RDKit versions may differ; say so when they are mixed."""
    if not stored_version or stored_version == "unknown":
        return
    installed = require_rdkit(purpose)[1].rdkitVersion
    if stored_version != installed:
        warnings.warn(f"the database was fingerprinted with RDKit {stored_version} and RDKit "
                      f"{installed} is installed; fingerprints of the two versions may differ",
                      RuntimeWarning, stacklevel=3)


@dataclass
class WriteTap:
    """For a caller that keeps other files in step with a write (a sharded directory): the
    identifiers the write stored, and a call made just before it commits."""
    stored: list[str] = field(default_factory=list)
    before_commit: Callable[[], None] | None = None


def _grow_db(action: str, filename: str | os.PathLike[str], source: Any, read: ReadOptions,
             load: LoadOptions, tap: WriteTap | None = None) -> LoadReport:
    filename = os.fspath(filename)
    read.check()
    load.check()
    policy = load.native_policy
    started = time.monotonic()
    with open_source(source, read) as src:
        check_database_file(filename)
        # Refuse before writing anything when this database's fingerprints cannot be reproduced.
        with _native.native_output(policy):
            probe = qelvarnLib.FingerprintStore(filename, mode="r")
            try:
                fp_params, id_limit, bits = (probe.fp_params_json, probe.mol_id_max_chars,
                                             probe.fp_bits_size)
            finally:
                probe.close()
        rules = _growing_rules(src, fp_params, bits, load.canonical_smiles, action)
        known = _stored_ids(filename, policy)
        report = LoadReport(filename, src.path, action, reject_file=load.reject_file)
        with _native.native_output(policy):
            store = qelvarnLib.FingerprintStore(filename, mode="a")
        try:
            # One transaction: every molecule of the file and their clustering, or nothing
            # (an error, Ctrl-C or SIGTERM rolls back; so does a crash, on the next open).
            store.begin_transaction()
            loader = _Loader(src, rules, id_limit, known, load, report,
                             count_known=action == "update")

            def write(ids: list[str], words: np.ndarray, smiles: list[str]) -> None:
                with _native.native_output(policy):
                    if action == "append":
                        store.append_packed(ids, words, smiles)
                    else:
                        # Rewrites known identifiers, adds the others, re-clusters the bins.
                        store.update_fingerprints(list(zip(ids, words_to_bits(words), smiles)))
                if tap is not None:
                    tap.stored.extend(ids)

            loader.run(write)
            if report.stored:
                if action == "append":
                    _announce(load.progress, started, "clustering the new molecules ...")
                with _native.native_output(policy):
                    if action == "append":
                        store.perform_clustering_write()
                    store.build_mol_id_index_table()
            if tap is not None and tap.before_commit is not None:
                tap.before_commit()
            with _native.native_output(policy):
                store.commit()
                report.num_mols = store.num_mols
        finally:
            # Closing with the transaction still open rolls it back.
            with _native.native_output(policy):
                store.close()
    report.seconds = time.monotonic() - started
    return report


def _growing_rules(src: _Source, fp_params: str, bits: int, canonical: bool,
                   action: str) -> RecordRules:
    """How records are prepared for an existing database, whose fingerprints they must match."""
    if src.fp_bits is not None:
        origin = src.fp_origin or src.path
        if padded_size(src.fp_bits) != bits:
            raise ValueError(f"the fingerprints of {origin} have {src.fp_bits} bits; this "
                             f"database's have {bits}")
        if canonical:
            require_rdkit("write canonical SMILES")
        # Fingerprints of another kind than the stored ones would make every score wrong.
        try:
            described = FingerprintParams.from_json(fp_params)
        except ValueError:
            described = None
        if described is not None and _rdkit_available() and src.fp_sample(1):
            where = _sample_matches(src, described, src.fp_bits)
            if where is not None:
                raise ValueError(f"the fingerprints of {origin} are not this database's "
                                 f"{described.describe()} (RDKit makes another at {where})")
        return RecordRules(None, canonical, src.fp_encoding, src.fp_bits, bits)
    require_rdkit(f"{action} molecules")
    fingerprint = FingerprintParams.from_json(fp_params)
    if fingerprint.fp_size != bits:
        raise ValueError(f"the database's description says {fingerprint.fp_size} bits but it "
                         f"stores {bits}")
    warn_if_other_rdkit(fingerprint.rdkit_version, f"{action} molecules")
    return RecordRules(fingerprint, canonical)


def append_db(filename: str | os.PathLike[str], source: Any, *, format: str | None = None,
              smiles_column: str | None = None, id_column: str | None = None,
              id_field: str | None = None, delimiter: str | None = None,
              fp_column: str | None = None, fp_encoding: str | None = None,
              canonical_smiles: bool = False, batch_size: int = DEFAULT_BATCH_SIZE,
              reject_file: str | os.PathLike[str] | None = None, progress: bool = True,
              verbose: bool = False, workers: int | None = None,
              _native_output: str | None = None, _tap: WriteTap | None = None) -> LoadReport:
    """Add molecules (a file, "-", a list or a DataFrame, as for create_db) to an existing
    database and cluster them.

    Fingerprints are made as the database's fp_params describe, or read from the source
    when it has them (they must have the database's size). Identifiers already in the
    database are rejected (use update_db to change stored molecules); otherwise molecules are
    read, rejected and reported as by create_db. Returns a LoadReport.
    """
    return _grow_db("append", filename, source,
                    ReadOptions(format, smiles_column, id_column, id_field, delimiter,
                                fp_column, fp_encoding),
                    LoadOptions(canonical_smiles, batch_size,
                                None if reject_file is None else os.fspath(reject_file),
                                progress,
                                _native_output or (_native.SHOW if verbose else _native.QUIET),
                                default_workers() if workers is None else workers), _tap)


def update_db(filename: str | os.PathLike[str], source: Any, *, format: str | None = None,
              smiles_column: str | None = None, id_column: str | None = None,
              id_field: str | None = None, delimiter: str | None = None,
              fp_column: str | None = None, fp_encoding: str | None = None,
              canonical_smiles: bool = False, batch_size: int = DEFAULT_BATCH_SIZE,
              reject_file: str | os.PathLike[str] | None = None, progress: bool = True,
              verbose: bool = False, workers: int | None = None,
              _native_output: str | None = None, _tap: WriteTap | None = None) -> LoadReport:
    """Rewrite stored molecules with the fingerprints and SMILES of a source.

    Identifiers already in the database get the new molecule; the others are added (the
    report's updated and added say how many of each). The bins touched are re-clustered
    after every batch, so large updates favour a large batch_size. Returns a LoadReport.
    """
    return _grow_db("update", filename, source,
                    ReadOptions(format, smiles_column, id_column, id_field, delimiter,
                                fp_column, fp_encoding),
                    LoadOptions(canonical_smiles, batch_size,
                                None if reject_file is None else os.fspath(reject_file),
                                progress,
                                _native_output or (_native.SHOW if verbose else _native.QUIET),
                                default_workers() if workers is None else workers), _tap)


def _float32_value(value: float) -> float:
    # The shortest decimal that reads back as the same single-precision number: 0.15, not
    # 0.15000000596046448.
    import numpy as np
    return float(str(np.float32(value)))


def _fp_params_value(text: str) -> Any:
    """A JSON description as the object it is; any other text as it is."""
    try:
        value = json.loads(text)
    except ValueError:
        return text
    return value if isinstance(value, dict) else text


def db_info(filename: str | os.PathLike[str],
            _native_output: str = _native.QUIET) -> dict[str, Any]:
    """A dict describing a database: counts, clustering, fingerprint description, file size.

    fp_params is the stored description as a dict when it is a JSON object (as qelvarn
    writes it), and as the stored text otherwise.
    """
    filename = os.fspath(filename)
    check_database_file(filename)
    with _native.native_output(_native_output):
        store = qelvarnLib.FingerprintStore(filename, mode="r")
        try:
            fp_params = store.fp_params_json
            bins = store.bin_summary()
            out: dict[str, Any] = {
                "file": filename,
                "file_size": os.path.getsize(filename),
                "molecules": store.num_mols,
                "fp_bits": store.fp_bits_size,
                "mol_id_max_chars": store.mol_id_max_chars,
                "cluster_threshold": _float32_value(store.inner_clustering_threshold),
                "fp_params": store.fp_params_json,
                "info": store.info,
            }
        finally:
            store.close()
    out.update(bins=len(bins), clustered_bins=sum(1 for b in bins if b[2]),
               clusters=sum(b[1] for b in bins))
    try:
        out["fingerprint"] = FingerprintParams.from_json(fp_params).describe()
    except ValueError:
        out["fingerprint"] = None
    out["fp_params"] = _fp_params_value(fp_params)
    if isinstance(out["fp_params"], dict) and out["fp_params"].get("type") == EXTERNAL:
        out["fingerprint"] = (f"{out['fp_bits']} bits made elsewhere "
                              f"({out['fp_params'].get('source', 'no description')})")
    return out
