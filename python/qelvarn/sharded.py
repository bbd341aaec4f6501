"""Sharded databases: one directory of ordinary database files, searched on a Dask cluster.

A sharded database is a directory holding "manifest.json", N shard files, each an ordinary
qelvarn database (open any of them with SearchEngine), and "identifiers.sqlite", the
identifier directory. The manifest records the format version, the fingerprint description
(fp_params), the identifier limit, the largest size a shard grows to, the shard files and
their molecule counts.

Every identifier lives in exactly one shard, and the identifier directory (an SQLite table,
identifier -> shard) says which: a writer finds an identifier's shard with one indexed
lookup, and a duplicate identifier is sent to the shard that holds its first copy, where
the shard's own duplicate check rejects it. New molecules go to the smallest shard, one at
a time, so an append fills the smallest shards up to the others; once every shard holds
max_shard_molecules, a new shard is started. Directories of format 1 placed identifiers by a
hash of their bytes; they are searched as they are, and their first write builds the
identifier directory and moves them to format 2.

A write (append, update, delete) is all-or-nothing across shards. It records its intent in
".pending.json" first; each shard commits on its own but keeps its rollback journal as
"<shard>.undo"; the identifier directory's transaction, which also records the write as
done, is the commit point. Whoever opens the directory next (a writer, or a search) finds
the intent and either drops the kept journals (the write was done) or rolls every shard back
with them (it was not). Searches hold the directory's lock shared, so a batch sees every
shard before a write or every shard after it.

Searches run on dask.distributed: each shard is searched by a task that a worker runs on
engines it keeps open across batches, and the per-shard hits are merged into the single
order every search uses (best score first, identifier bytes ascending among equal scores),
so the result is the one a single database holding every molecule would give.
"""
from __future__ import annotations

import concurrent.futures
import contextlib
import fcntl
import hashlib
import heapq
import json
import os
import shutil
import sqlite3
import tempfile
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator

import numpy as np

import qelvarnLib

from . import _native
from .database import (LoadReport, WriteTap, append_db, create_db, default_workers,
                       update_db)
from .engine import (SearchEngine, _check_threshold, _check_limit, batch_bits, check_batch,
                     check_metric, hits_array, hits_frame, query_fingerprinter, shaped)
from .fingerprints import Fingerprinter
from .molecules import DeleteReport, _id_list
from .readers import RawMolecule, ReadOptions, open_source
from .stored import StoredFingerprints, UnknownMoleculeError

MANIFEST = "manifest.json"
FORMAT = "qelvarn sharded database"
VERSION = 2
HASH_ROUTING = "blake2b-8 of the identifier's UTF-8 bytes, little-endian, modulo the shard count"
DIRECTORY_ROUTING = "identifier directory"
ID_DIRECTORY = "identifiers.sqlite"
# A shard past this size is not grown further: with 1,024-bit fingerprints a shard of
# 16 million molecules needs about 2.5 GB of memory, and two of them fit a modest machine.
DEFAULT_MAX_SHARD_MOLECULES = 16_000_000
_LOCK = ".manifest.lock"
_PENDING = ".pending.json"
_UNDO = ".undo"

Hit = tuple[Any, ...]


def is_sharded(path: str | os.PathLike[str]) -> bool:
    """True when path is a directory holding a sharded database's manifest."""
    return os.path.isfile(os.path.join(os.fspath(path), MANIFEST))


def shard_of(mol_id: str, shards: int) -> int:
    """The shard that holds (or will hold) an identifier."""
    digest = hashlib.blake2b(mol_id.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards


def shard_name(k: int) -> str:
    return f"shard-{k:04d}.h5"


# ---------------------------------------------------------------- manifest

@dataclass
class Manifest:
    fp_params: str
    mol_id_max_chars: int
    shards: list[dict[str, Any]] = field(default_factory=list)
    version: int = VERSION
    max_shard_molecules: int = DEFAULT_MAX_SHARD_MOLECULES

    @property
    def count(self) -> int:
        return len(self.shards)

    @property
    def num_mols(self) -> int:
        return sum(int(s["molecules"]) for s in self.shards)

    @property
    def routing(self) -> str:
        return HASH_ROUTING if self.version == 1 else DIRECTORY_ROUTING

    def to_json(self) -> dict[str, Any]:
        out = {"format": FORMAT, "version": self.version, "fp_params": self.fp_params,
               "mol_id_max_chars": self.mol_id_max_chars, "routing": self.routing}
        if self.version >= 2:
            out.update(directory=ID_DIRECTORY, max_shard_molecules=self.max_shard_molecules)
        out["shards"] = self.shards
        return out


def read_manifest(directory: str) -> Manifest:
    path = os.path.join(directory, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        raise FileNotFoundError(f"{directory} is not a sharded database: no {MANIFEST}") \
            from None
    except ValueError as exc:
        raise ValueError(f"{path} is not valid JSON: {exc}") from None
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise ValueError(f"{path} is not the manifest of a sharded database")
    version = data.get("version")
    if version not in (1, VERSION):
        raise ValueError(f"{path} has format version {version!r}; this qelvarn "
                         f"reads versions 1 to {VERSION}")
    shards = data.get("shards")
    if not isinstance(shards, list) or not shards or not all(
            isinstance(s, dict) and isinstance(s.get("file"), str)
            and os.path.basename(s["file"]) == s["file"] and isinstance(s.get("molecules"), int)
            for s in shards):
        raise ValueError(f"{path} lists no valid shards")
    if not isinstance(data.get("fp_params"), str) or type(data.get("mol_id_max_chars")) is not int:
        raise ValueError(f"{path} lacks the fingerprint description or the identifier limit")
    manifest = Manifest(data["fp_params"], data["mol_id_max_chars"], shards, version)
    if version >= 2:
        limit = data.get("max_shard_molecules")
        if data.get("routing") != DIRECTORY_ROUTING or type(limit) is not int or limit < 1:
            raise ValueError(f"{path} lacks its routing or the largest shard size")
        manifest.max_shard_molecules = limit
    return manifest


@contextlib.contextmanager
def _directory_lock(directory: str, shared: bool = False) -> Iterator[None]:
    # A writer holds it alone: a write touches shards, the identifier directory and the
    # manifest. Searches hold it shared, so that a batch never sees half of a write.
    with open(os.path.join(directory, _LOCK), "a") as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f.fileno(), fcntl.LOCK_UN)


def _recounted(directory: str) -> Manifest:
    """The manifest with every shard's count read from the shard itself."""
    manifest = read_manifest(directory)
    for shard in manifest.shards:
        shard["molecules"] = _count(os.path.join(directory, shard["file"]))
    return manifest


def _count(path: str) -> int:
    # Opening a shard also rolls back a write of its own that a killed process left.
    with _native.native_output(_native.QUIET):
        store = qelvarnLib.FingerprintStore(path, mode="r")
        try:
            return int(store.num_mols)
        finally:
            store.close()


def sharded_info(directory: str | os.PathLike[str]) -> dict[str, Any]:
    """A dict describing a sharded database: its manifest, with each shard's file size."""
    directory = os.fspath(directory)
    manifest = read_manifest(directory)
    shards = [dict(s, file_size=os.path.getsize(os.path.join(directory, s["file"])))
              for s in manifest.shards]
    try:
        fp_params: Any = json.loads(manifest.fp_params)
    except ValueError:
        fp_params = manifest.fp_params
    info = {"directory": directory, "version": manifest.version,
            "molecules": manifest.num_mols, "shards": shards, "fp_params": fp_params,
            "mol_id_max_chars": manifest.mol_id_max_chars, "routing": manifest.routing}
    if manifest.version >= 2:
        info["max_shard_molecules"] = manifest.max_shard_molecules
    return info


# ---------------------------------------------------------------- the identifier directory

class IdDirectory:
    """identifier -> shard, in the SQLite file "identifiers.sqlite" of a sharded directory.

    The table is keyed by identifier (a B-tree without row numbers), so finding the shards
    of k identifiers costs k indexed lookups. Every write's transaction also records the
    write's own name in the table "done": that row is what tells a later opener that the
    write was completed.
    """

    _CHUNK = 500  # identifiers per statement, under SQLite's limit of bound parameters

    def __init__(self, path: str, readonly: bool = False) -> None:
        if readonly:
            self.db = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True,
                                      isolation_level=None, check_same_thread=False)
        else:
            if not os.path.isfile(path):
                raise FileNotFoundError(f"the identifier directory {path} is missing")
            self.db = sqlite3.connect(path, isolation_level=None)
            # The commit of a write must survive a power cut, as the shards' commits do.
            self.db.execute("PRAGMA synchronous=FULL")

    @classmethod
    def create(cls, path: str) -> IdDirectory:
        sqlite3.connect(path).close()
        made = cls(path)
        made.db.executescript(
            "CREATE TABLE ids (id TEXT PRIMARY KEY, shard INTEGER NOT NULL) WITHOUT ROWID;"
            "CREATE TABLE done (txn TEXT PRIMARY KEY);")
        return made

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> IdDirectory:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def lookup(self, mol_ids: list[str]) -> dict[str, int]:
        """The shard of every identifier stored; the others are left out."""
        found: dict[str, int] = {}
        for i in range(0, len(mol_ids), self._CHUNK):
            chunk = mol_ids[i:i + self._CHUNK]
            marks = ",".join("?" * len(chunk))
            found.update(self.db.execute(f"SELECT id, shard FROM ids WHERE id IN ({marks})",
                                         chunk))
        return found

    def shard(self, mol_id: str) -> int | None:
        row = self.db.execute("SELECT shard FROM ids WHERE id = ?", (mol_id,)).fetchone()
        return None if row is None else int(row[0])

    def apply(self, txn: str, placed: Iterable[tuple[str, int]], removed: Iterable[str]) -> None:
        """One transaction: identifiers placed in shards, identifiers removed, and the write
        recorded as done."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            self.db.executemany("INSERT OR REPLACE INTO ids VALUES (?, ?)", placed)
            self.db.executemany("DELETE FROM ids WHERE id = ?", ((i,) for i in removed))
            self.db.execute("INSERT INTO done VALUES (?)", (txn,))
            self.db.execute("COMMIT")
        except BaseException:
            self.db.execute("ROLLBACK")
            raise

    def is_done(self, txn: str) -> bool:
        return self.db.execute("SELECT 1 FROM done WHERE txn = ?", (txn,)).fetchone() is not None

    def forget_done(self) -> None:
        self.db.execute("DELETE FROM done")


def _shard_ids(path: str) -> list[str]:
    import h5py
    with h5py.File(path, "r") as f:
        table = f.get(qelvarnLib.file_names["mol_table"])
        if table is None:
            return []
        raw = table.fields("ID")[()]
    return [bytes(i).split(b"\0", 1)[0].decode("utf-8", "replace") for i in raw]


def _build_id_directory(directory: str, manifest: Manifest) -> None:
    """Fills a new identifier directory from the shards' own molecule tables."""
    path = os.path.join(directory, ID_DIRECTORY)
    building = path + ".building"
    with contextlib.suppress(FileNotFoundError):
        os.remove(building)
    pairs = [(mol_id, k) for k, shard in enumerate(manifest.shards)
             for mol_id in _shard_ids(os.path.join(directory, shard["file"]))]
    # In key order, each insert lands at the end of the tree.
    pairs.sort()
    try:
        with IdDirectory.create(building) as ids:
            ids.db.execute("BEGIN")
            try:
                ids.db.executemany("INSERT INTO ids VALUES (?, ?)", pairs)
            except sqlite3.IntegrityError:
                ids.db.execute("ROLLBACK")
                raise ValueError(f"{directory} holds an identifier in two shards") from None
            ids.db.execute("COMMIT")
        os.replace(building, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(building)
        raise


def _upgraded(directory: str) -> Manifest:
    """The recounted manifest; a directory of format 1 first gets its identifier directory."""
    manifest = _recounted(directory)
    if manifest.version == 1:
        _build_id_directory(directory, manifest)
        manifest.version = VERSION
        _write_manifest(directory, manifest)
    return manifest


# ---------------------------------------------------------------- all-or-nothing writes

def _write_json(path: str, data: Any) -> None:
    # Written aside and renamed, so that a reader never sees half of it.
    fd, tmp = tempfile.mkstemp(prefix=".tmp.", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)
        raise


def _write_manifest(directory: str, manifest: Manifest) -> None:
    _write_json(os.path.join(directory, MANIFEST), manifest.to_json())


def _remove(*paths: str) -> None:
    for path in paths:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


class _ShardedWrite:
    """One write of several shards, all or nothing; the caller holds the directory's lock.

    begin() records the intent (the shards to touch and to create). Each shard's write
    commits on its own, but keep_journal() keeps that shard's rollback journal under
    another name. commit() is the identifier directory's transaction; after it the kept
    journals go. Until then, _recover() (or abort()) rolls every shard back with them.
    """

    def __init__(self, directory: str, manifest: Manifest, ids: IdDirectory) -> None:
        self.directory = directory
        self.manifest = manifest
        self.ids = ids
        self.txn = uuid.uuid4().hex
        self.touched: list[str] = []
        self.created: list[str] = []

    def path(self, name: str) -> str:
        return os.path.join(self.directory, name)

    def file_of(self, k: int) -> str:
        """The path of shard k, listed or created by this write."""
        if k < self.manifest.count:
            return self.path(self.manifest.shards[k]["file"])
        return self.path(self.created[k - self.manifest.count])

    def begin(self, touched: list[int], created: list[int]) -> None:
        self.touched = [self.manifest.shards[k]["file"] for k in touched]
        # New shards take the next places in the manifest, in order, under names no listed
        # shard has.
        listed = {s["file"] for s in self.manifest.shards}
        self.created = []
        for k in created:
            name = shard_name(k)
            while name in listed:
                name = f"shard-{k:04d}-{uuid.uuid4().hex[:8]}.h5"
            self.created.append(name)
        for name in self.created:
            # Not in the manifest: a leftover of an earlier failure.
            _remove(self.path(name), qelvarnLib.journal_path(self.path(name)))
        _write_json(self.path(_PENDING), {"txn": self.txn, "touched": self.touched,
                                          "created": self.created})

    def keep_journal(self, path: str) -> Callable[[], None]:
        def keep() -> None:
            journal = qelvarnLib.journal_path(path)
            _remove(path + _UNDO)
            # The same file under a second name: the shard's commit deletes only its own
            # name, and whatever the commit still journals is in it too.
            if os.path.exists(journal):
                os.link(journal, path + _UNDO)
        return keep

    def commit(self, placed: list[tuple[str, int]], removed: list[str]) -> None:
        self.ids.apply(self.txn, placed, removed)
        _roll_forward(self.directory, self.manifest, self.touched, self.created, self.ids)

    def abort(self) -> None:
        _roll_back(self.directory, self.touched, self.created)
        _write_manifest(self.directory, _recounted(self.directory))
        _remove(self.path(_PENDING))


def _roll_back(directory: str, touched: list[str], created: list[str]) -> None:
    for name in touched:
        path = os.path.join(directory, name)
        # A write of the shard's own that was cut short is undone by opening it; a
        # committed one by its kept journal, put back where opening finds it.
        _count(path)
        if os.path.exists(path + _UNDO):
            os.replace(path + _UNDO, qelvarnLib.journal_path(path))
            _count(path)
    for name in created:
        path = os.path.join(directory, name)
        _remove(path, qelvarnLib.journal_path(path), qelvarnLib.lock_path(path), path + _UNDO)


def _roll_forward(directory: str, manifest: Manifest, touched: list[str], created: list[str],
                  ids: IdDirectory) -> None:
    for name in touched + created:
        path = os.path.join(directory, name)
        _remove(path + _UNDO)
    listed = {s["file"] for s in manifest.shards}
    for name in created:
        if name not in listed:
            manifest.shards.append({"file": name, "molecules": 0})
    for shard in manifest.shards:
        if shard["file"] in touched or shard["file"] in created:
            shard["molecules"] = _count(os.path.join(directory, shard["file"]))
    _write_manifest(directory, manifest)
    _remove(os.path.join(directory, _PENDING))
    ids.forget_done()


def _sweep(directory: str) -> None:
    """Scratch files of writers that were killed; the caller holds the lock alone."""
    for name in os.listdir(directory):
        if name.startswith(".incoming."):
            shutil.rmtree(os.path.join(directory, name), ignore_errors=True)
        elif name.startswith(".tmp."):
            _remove(os.path.join(directory, name))


def _needs_recovery(directory: str) -> bool:
    return os.path.exists(os.path.join(directory, _PENDING))


def _recover(directory: str) -> None:
    """Completes or undoes a write that a killed writer left; the caller holds the lock."""
    try:
        with open(os.path.join(directory, _PENDING), encoding="utf-8") as f:
            intent = json.load(f)
    except FileNotFoundError:
        return
    except ValueError:
        # Never half-written (it is renamed into place): a damaged one is not ours to guess.
        raise ValueError(f"{os.path.join(directory, _PENDING)} is damaged") from None
    touched, created = list(intent["touched"]), list(intent["created"])
    with IdDirectory(os.path.join(directory, ID_DIRECTORY)) as ids:
        done = ids.is_done(intent["txn"])
        if done:
            _roll_forward(directory, read_manifest(directory), touched, created, ids)
    if not done:
        _roll_back(directory, touched, created)
        _write_manifest(directory, _recounted(directory))
        _remove(os.path.join(directory, _PENDING))
    _sweep(directory)


def _create_shard(path: str, like: str) -> None:
    """An empty shard with the description, identifier limit and clustering of another."""
    with _native.native_output(_native.QUIET):
        probe = qelvarnLib.FingerprintStore(like, mode="r")
        try:
            args = (int(probe.mol_id_max_chars), "w", int(probe.fp_bits_size),
                    probe.fp_params_json, probe.info, float(probe.inner_clustering_threshold))
        finally:
            probe.close()
        qelvarnLib.FingerprintStore(path, *args).close()


class _Placer:
    """Chooses each incoming molecule's shard: the one that holds its identifier, else the
    smallest shard below the size limit, else a new shard."""

    def __init__(self, manifest: Manifest, ids: IdDirectory) -> None:
        self.ids = ids
        self.limit = manifest.max_shard_molecules
        self.next_new = manifest.count
        self.seen: dict[str, int] = {}
        self.open = [(int(s["molecules"]), k) for k, s in enumerate(manifest.shards)
                     if int(s["molecules"]) < self.limit]
        heapq.heapify(self.open)

    def _smallest(self) -> int:
        if not self.open:
            self.open.append((0, self.next_new))
            self.next_new += 1
        count, k = heapq.heappop(self.open)
        if count + 1 < self.limit:
            heapq.heappush(self.open, (count + 1, k))
        return k

    def route(self, mol_ids: list[str | None]) -> list[int]:
        known = self.ids.lookup(list({i for i in mol_ids if i is not None and i not in self.seen}))
        out = []
        for mol_id in mol_ids:
            if mol_id is not None and mol_id in self.seen:
                out.append(self.seen[mol_id])
                continue
            k = known.get(mol_id) if mol_id is not None else None
            if k is None:
                k = self._smallest()
            if mol_id is not None:
                self.seen[mol_id] = k
            out.append(k)
        return out


# ---------------------------------------------------------------- splitting a source

_FP_COLUMNS = {"hex": "fp_hex", "bits": "fp_bits", "base64": "fp_base64"}


def _split(source: Any, read: ReadOptions, route: Callable[[list[str | None]], list[int]],
           directory: str) -> tuple[dict[int, str], dict[str, Any]]:
    """Writes each shard's records (route gives a chunk of identifiers their shards) to a
    file of its own in directory; returns the files by shard and the reader options that
    read them back."""
    with open_source(source, read) as src:
        records: Iterator[RawMolecule] = iter(src)
        first = next(records, None)
        if first is None:
            raise ValueError(f"no molecule in {src.path}")
        sdf = first.is_molblock
        encoding = src.fp_encoding if src.fp_bits is not None else None
        fps = encoding == "fps-hex"
        suffix = ".sdf" if sdf else ".fps" if fps else ".tsv"
        if fps:
            # FPS parts keep the source's header: its size and its own words for the kind.
            header = f"#FPS1\n#num_bits={src.fp_bits}\n"
            if src.fp_type_text:
                header += f"#type={src.fp_type_text}\n"
        elif not sdf:
            header = "smiles\tid" + (f"\t{_FP_COLUMNS[encoding]}" if encoding else "") + "\n"
        else:
            header = ""
        paths: dict[int, str] = {}
        outs: dict[int, Any] = {}
        try:
            for chunk in _chunks(_chain(first, records), _ROUTE_CHUNK):
                for raw, k in zip(chunk, route([raw.mol_id for raw in chunk])):
                    out = outs.get(k)
                    if out is None:
                        paths[k] = os.path.join(directory, f"part-{k:04d}{suffix}")
                        out = outs[k] = open(paths[k], "w", encoding="utf-8", newline="")
                        out.write(header)
                    if fps:
                        out.write(f"{raw.fp or ''}\t{raw.mol_id or ''}\n")
                    elif sdf:
                        lines = raw.text.split("\n")
                        if read.id_field is None and raw.mol_id is not None:
                            # Untitled records are known by their number in the whole source.
                            lines[0] = raw.mol_id
                        out.write("\n".join(lines).rstrip("\n") + "\n$$$$\n")
                    else:
                        cells = [raw.text, raw.mol_id or ""] + ([raw.fp or ""] if encoding else [])
                        if any("\t" in c or "\n" in c for c in cells):
                            raise ValueError(f"{src.describe(raw.position)}: a tab or line "
                                             "break inside a field cannot be split into shards")
                        out.write("\t".join(cells) + "\n")
        finally:
            for out in outs.values():
                out.close()
    if fps:
        kwargs: dict[str, Any] = {"format": "fps"}
    elif sdf:
        kwargs = {"format": "sdf", "id_field": read.id_field}
    else:
        kwargs = {"format": "tsv", "smiles_column": "smiles", "id_column": "id",
                  "delimiter": "\t",
                  "fp_column": _FP_COLUMNS[encoding] if encoding else "",
                  "fp_encoding": encoding}
    return paths, kwargs


_ROUTE_CHUNK = 5000


def _chunks(items: Iterator[RawMolecule], size: int) -> Iterator[list[RawMolecule]]:
    chunk: list[RawMolecule] = []
    for item in items:
        chunk.append(item)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _chain(first: RawMolecule, rest: Iterator[RawMolecule]) -> Iterator[RawMolecule]:
    yield first
    yield from rest


def _merge_reports(target: str, source: str, action: str, parts: list[LoadReport],
                   num_mols: int, seconds: float) -> LoadReport:
    report = LoadReport(target, source, action)
    for part in parts:
        report.read += part.read
        report.stored += part.stored
        report.updated += part.updated
        report.reasons.update(part.reasons)
        report.examples.extend(part.examples[:LoadReport.MAX_EXAMPLES - len(report.examples)])
    report.num_mols = num_mols
    report.seconds = seconds
    return report


# ---------------------------------------------------------------- build, append, update, delete

def _shard_options(kwargs: dict[str, Any], k: int) -> dict[str, Any]:
    """Options for writing shard k: no progress bar per shard, and a reject file of its own."""
    out = {n: v for n, v in kwargs.items() if n not in ("progress", "workers")}
    if out.get("reject_file") is not None:
        out["reject_file"] = f"{os.fspath(out['reject_file'])}.{shard_name(k)[:-3]}"
    return out


def _build_shard(path: str, part: str, kwargs: dict[str, Any]) -> LoadReport:
    try:
        return create_db(path, part, progress=False, workers=1, **kwargs)
    except ValueError as exc:
        if "could be stored" in str(exc) or "no molecule" in str(exc):
            raise _EmptyShard(str(exc)) from None
        raise


class _EmptyShard(ValueError):
    pass


def create_sharded_db(directory: str | os.PathLike[str], source: Any, shards: int, *,
                      fp_type: str | None = None, fp_size: int | None = None,
                      radius: int | None = None, fp_options: dict[str, Any] | None = None,
                      mol_id_max_chars: int | None = None, processes: int | None = None,
                      max_shard_molecules: int = DEFAULT_MAX_SHARD_MOLECULES,
                      overwrite: bool = False, **read_kwargs: Any) -> LoadReport:
    """Build a sharded database in directory from a molecule source (as create_db reads it).

    The molecules are split by identifier into `shards` parts, and each shard is built by a
    process of its own (at most `processes` at a time; default one per available core).
    A database file cannot be empty, so every shard must receive at least one storable
    molecule. Later appends grow the smallest shard, and start a new one once every shard
    holds max_shard_molecules. The directory appears complete or not at all.
    """
    directory = os.fspath(directory)
    if type(shards) is not int or shards < 1:
        raise ValueError(f"the number of shards must be a positive integer, got {shards!r}")
    if type(max_shard_molecules) is not int or max_shard_molecules < 1:
        raise ValueError("the largest shard size must be a positive integer, got "
                         f"{max_shard_molecules!r}")
    if os.path.exists(directory):
        if not overwrite and (not os.path.isdir(directory) or os.listdir(directory)):
            raise FileExistsError(f"{directory} exists; choose another name or overwrite it")
    started = time.monotonic()
    parent = os.path.dirname(os.path.abspath(directory))
    building = tempfile.mkdtemp(prefix=f".{os.path.basename(directory)}.", suffix=".building",
                                dir=parent)
    try:
        read = ReadOptions(**{k: read_kwargs.pop(k) for k in list(read_kwargs)
                              if k in ReadOptions.__dataclass_fields__})
        # A hash spreads the identifiers evenly; the identifier directory records where.
        by_shard, kwargs = _split(source, read, lambda ids: [
            0 if i is None else shard_of(i, shards) for i in ids], building)
        if len(by_shard) < shards:
            raise _EmptyShard(f"{shards} shards for so few molecules")
        parts = [by_shard[k] for k in range(shards)]
        kwargs.update(fp_type=fp_type, fp_size=fp_size, radius=radius, fp_options=fp_options,
                      **read_kwargs)
        if mol_id_max_chars is not None:
            kwargs["mol_id_max_chars"] = mol_id_max_chars
        files = [os.path.join(building, shard_name(k)) for k in range(shards)]
        workers = min(shards, processes or default_workers())
        with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
            futures = [pool.submit(_build_shard, path, part, _shard_options(kwargs, k))
                       for k, (path, part) in enumerate(zip(files, parts))]
            reports = [f.result() for f in futures]
        for part in parts:
            os.remove(part)
        with _native.native_output(_native.QUIET):
            probe = qelvarnLib.FingerprintStore(files[0], mode="r")
            try:
                manifest = Manifest(probe.fp_params_json, int(probe.mol_id_max_chars),
                                    max_shard_molecules=max_shard_molecules)
            finally:
                probe.close()
        manifest.shards = [{"file": shard_name(k), "molecules": int(r.num_mols)}
                           for k, r in enumerate(reports)]
        _build_id_directory(building, manifest)
        _write_manifest(building, manifest)
        if os.path.exists(directory):
            shutil.rmtree(directory)
        os.replace(building, directory)
    except _EmptyShard as exc:
        shutil.rmtree(building, ignore_errors=True)
        raise ValueError(f"a shard would hold no molecule ({exc}); use fewer shards, or "
                         "a plain database") from None
    except BaseException:
        shutil.rmtree(building, ignore_errors=True)
        raise
    return _merge_reports(directory, str(source) if isinstance(source, (str, os.PathLike))
                          else "objects", "build", reports, manifest.num_mols,
                          time.monotonic() - started)


def _grow_sharded(action: str, directory: str | os.PathLike[str], source: Any,
                  **kwargs: Any) -> LoadReport:
    directory = os.fspath(directory)
    started = time.monotonic()
    write_db = append_db if action == "append" else update_db
    reports = []
    with _directory_lock(directory):
        _recover(directory)
        _sweep(directory)
        manifest = _upgraded(directory)
        read = ReadOptions(**{k: kwargs.pop(k) for k in list(kwargs)
                              if k in ReadOptions.__dataclass_fields__})
        scratch = tempfile.mkdtemp(prefix=".incoming.", dir=directory)
        try:
            with IdDirectory(os.path.join(directory, ID_DIRECTORY)) as ids:
                parts, read_kwargs = _split(source, read, _Placer(manifest, ids).route, scratch)
                write = _ShardedWrite(directory, manifest, ids)
                write.begin([k for k in sorted(parts) if k < manifest.count],
                            [k for k in sorted(parts) if k >= manifest.count])
                try:
                    placed: list[tuple[str, int]] = []
                    for k in sorted(parts):
                        path = write.file_of(k)
                        if k >= manifest.count:
                            _create_shard(path, os.path.join(directory,
                                                             manifest.shards[0]["file"]))
                        # A new shard is undone by removing it: no journal to keep.
                        tap = WriteTap(before_commit=None if k >= manifest.count
                                       else write.keep_journal(path))
                        reports.append(write_db(path, parts[k], progress=False, **read_kwargs,
                                                **_shard_options(kwargs, k), _tap=tap))
                        placed.extend((mol_id, k) for mol_id in tap.stored)
                    write.commit(placed, [])
                except BaseException:
                    write.abort()
                    raise
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return _merge_reports(directory, str(source), action, reports, manifest.num_mols,
                          time.monotonic() - started)


def append_sharded_db(directory: str | os.PathLike[str], source: Any,
                      **kwargs: Any) -> LoadReport:
    """Add molecules to a sharded database: each new one goes to the smallest shard (a new
    shard once every shard is full). Identifiers already stored are rejected. Takes
    append_db's keyword arguments; all shards are written, or none."""
    return _grow_sharded("append", directory, source, **kwargs)


def update_sharded_db(directory: str | os.PathLike[str], source: Any,
                      **kwargs: Any) -> LoadReport:
    """Rewrite molecules of a sharded database by identifier, each in the shard that holds
    it; identifiers not stored yet are added as append_sharded_db adds them. Takes
    update_db's keyword arguments; all shards are written, or none."""
    return _grow_sharded("update", directory, source, **kwargs)


def _delete_in_shard(path: str, mol_ids: list[str], before_commit: Callable[[], None]) -> None:
    with _native.native_output(_native.QUIET):
        store = qelvarnLib.FingerprintStore(path, mode="a")
        try:
            store.begin_transaction()
            store.delete_fingerprints(mol_ids)
            before_commit()
            store.commit()
        finally:
            # Closing with the transaction still open rolls it back.
            store.close()


def delete_sharded(directory: str | os.PathLike[str], mol_ids: Iterable[str]) -> DeleteReport:
    """Delete molecules by identifier, each from the shard that holds it, all shards or
    none. Identifiers not stored are skipped and listed in the report's `missing`; one given
    twice is deleted once. Returns a DeleteReport, as delete_db does."""
    directory = os.fspath(directory)
    wanted = list(dict.fromkeys(_id_list(mol_ids)))
    started = time.monotonic()
    report = DeleteReport(directory, requested=len(wanted))
    with _directory_lock(directory):
        _recover(directory)
        manifest = _upgraded(directory)
        with IdDirectory(os.path.join(directory, ID_DIRECTORY)) as ids:
            where = ids.lookup(wanted)
            report.missing = [i for i in wanted if i not in where]
            by_shard: dict[int, list[str]] = {}
            for mol_id, k in where.items():
                by_shard.setdefault(k, []).append(mol_id)
            if by_shard:
                write = _ShardedWrite(directory, manifest, ids)
                write.begin(sorted(by_shard), [])
                try:
                    for k, batch in sorted(by_shard.items()):
                        path = os.path.join(directory, manifest.shards[k]["file"])
                        _delete_in_shard(path, batch, write.keep_journal(path))
                    write.commit([], list(where))
                except BaseException:
                    write.abort()
                    raise
    report.deleted = len(where)
    report.num_mols = manifest.num_mols
    report.seconds = time.monotonic() - started
    return report


# ---------------------------------------------------------------- search on Dask

# Engines a worker process keeps open across batches: path -> (file identity, engine, lock).
_ENGINES: dict[str, tuple[tuple[int, int, int], SearchEngine, threading.Lock]] = {}
_ENGINES_LOCK = threading.Lock()


def _file_identity(path: str) -> tuple[int, int, int]:
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_size


def _engine(path: str, mode: str) -> tuple[SearchEngine, threading.Lock]:
    identity = _file_identity(path)
    with _ENGINES_LOCK:
        held = _ENGINES.get(path)
        if held is not None and held[0] == identity and held[1].mode == mode:
            return held[1], held[2]
        # A write since the last batch changed the file: reopen so the next search sees it.
        engine = SearchEngine(path, mode)
        if held is not None:
            with held[2]:
                held[1].close()
        _ENGINES[path] = (identity, engine, threading.Lock())
        return engine, _ENGINES[path][2]


def _unpack(packed: bytes, count: int, bits: int) -> list[str]:
    rows = np.unpackbits(np.frombuffer(packed, dtype=np.uint8)).reshape(count, -1)[:, :bits]
    text = (rows + np.uint8(ord("0"))).tobytes().decode("ascii")
    return [text[i * bits:(i + 1) * bits] for i in range(count)]


def _search_shard(path: str, mode: str, packed: bytes, count: int, bits: int,
                  threshold: float, limit: int, with_smiles: bool,
                  metric: tuple[str, float, float] = ("tanimoto", 1.0, 1.0)
                  ) -> list[list[Hit]]:
    """Runs on a worker: one shard's hits for every query of a batch."""
    engine, lock = _engine(path, mode)
    queries = _unpack(packed, count, bits)
    name, alpha, beta = metric
    with lock:
        with _native.native_output(_native.QUIET):
            answers = (engine._batch_search(queries, threshold, limit) if name == "tanimoto"
                       else engine._batch_search_metric(queries, name, threshold, limit,
                                                        alpha, beta))
            out: list[list[Hit]] = []
            for hits in answers:
                # A batch answer is sorted but may hold more than the limit.
                hits = hits[:limit] if limit >= 0 else list(hits)
                out.append(engine._with_smiles(hits) if with_smiles else list(hits))
    return out


def _open_engines(paths: list[str], mode: str) -> int:
    for path in paths:
        _engine(path, mode)
    return len(paths)


def _order(hit: Hit) -> tuple[float, bytes]:
    return -hit[1], hit[0].encode("utf-8")


def merge_hits(per_shard: list[list[Hit]], limit: int | None) -> list[Hit]:
    """One query's hits from every shard in the single order of all searches; the first
    `limit` of them. Each shard's list must hold at least its own first `limit` hits."""
    merged = sorted((h for hits in per_shard for h in hits), key=_order)
    return merged[:limit] if limit is not None else merged


def open_engine(directory: str, scheduler: str | None, mode: str) -> ShardedSearchEngine:
    """A search engine on the scheduler at that address, or on a local cluster."""
    client = None
    if scheduler is not None:
        from dask.distributed import Client
        client = Client(scheduler)
    engine = ShardedSearchEngine(directory, client=client, mode=mode)
    if client is not None:
        engine._own_client = client
    return engine


class ShardedSearchEngine:
    """Tanimoto search over a sharded database, on a Dask cluster.

    client: a dask.distributed Client; without one, a local cluster of worker processes is
    started (and closed with the engine). Each worker opens its shards once and keeps them
    across searches; a shard changed by a write is reopened by the next search. Each search
    call waits for a write in progress and sees all of it or none of it (shards added by
    appends included). Queries take every form SearchEngine takes, and results are those of
    one database holding every molecule: the same hits, scores and order.
    """

    def __init__(self, directory: str | os.PathLike[str], client: Any = None,
                 mode: str = "memory", n_workers: int | None = None) -> None:
        from .engine import MODES
        if mode not in MODES:
            raise ValueError(f"unknown search mode {mode!r}; choose one of {', '.join(MODES)}")
        self.directory = os.path.abspath(os.fspath(directory))
        self.mode = mode
        manifest = read_manifest(self.directory)
        self.paths: list[str] = []
        self._stored: list[StoredFingerprints] = []
        self._ids: IdDirectory | None = None
        self._take(manifest)
        with _native.native_output(_native.QUIET):
            probe = qelvarnLib.FingerprintStore(self.paths[0], mode="r")
            try:
                self.fp_bits = int(probe.fp_bits_size)
            finally:
                probe.close()
        self._fp_params = manifest.fp_params
        self._fingerprinter: Fingerprinter | None = None
        self._own_cluster: Any = None
        self._own_client: Any = None
        if client is None:
            from dask.distributed import Client, LocalCluster
            workers = n_workers or min(len(self.paths), default_workers())
            # A batch is searched by the engine's own threads: share the cores out among the
            # workers rather than letting each start one thread per core.
            self._own_cluster = LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True,
                dashboard_address="127.0.0.1:0", host="127.0.0.1",
                env={"OMP_NUM_THREADS": str(max(1, default_workers() // workers))})
            client = Client(self._own_cluster)
        self.client = client
        self._placement: dict[str, str] = {}

    # -- life

    def close(self) -> None:
        if self._ids is not None:
            self._ids.close()
            self._ids = None
        if self._own_client is not None:
            self._own_client.close()
            self._own_client = None
        if self._own_cluster is not None:
            self.client.close()
            self._own_cluster.close()
            self._own_cluster = None

    def __enter__(self) -> ShardedSearchEngine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"ShardedSearchEngine({self.directory!r}, mode={self.mode!r})"

    @property
    def num_mols(self) -> int:
        with self._snapshot():
            return read_manifest(self.directory).num_mols

    # -- queries, made here as SearchEngine makes them

    def _molecule_fingerprinter(self) -> Fingerprinter:
        if self._fingerprinter is None:
            self._fingerprinter = query_fingerprinter(self._fp_params, self.fp_bits)
        return self._fingerprinter

    def _take(self, manifest: Manifest) -> None:
        """The shards of the manifest read now; identifiers are read again per search call,
        so that molecules written since are found."""
        self.version = manifest.version
        self.paths = [os.path.join(self.directory, s["file"]) for s in manifest.shards]
        for path in self.paths:
            if not os.path.isfile(path):
                raise FileNotFoundError(f"shard {path} of {self.directory} is missing")
        self._stored = [StoredFingerprints(p) for p in self.paths]
        if self.version >= 2 and self._ids is None:
            path = os.path.join(self.directory, ID_DIRECTORY)
            if not os.path.isfile(path):
                raise FileNotFoundError(f"the identifier directory {path} is missing")
            self._ids = IdDirectory(path, readonly=True)

    @contextlib.contextmanager
    def _snapshot(self) -> Iterator[None]:
        """Holds the directory still for one search call: no write runs meanwhile, and a
        write that a killed writer left half-done is completed or undone first."""
        try:
            lock = open(os.path.join(self.directory, _LOCK), "a")
        except OSError:
            # A directory this process cannot write to: nobody writes it through us either.
            self._take(read_manifest(self.directory))
            yield
            return
        with lock:
            fcntl.flock(lock.fileno(), fcntl.LOCK_SH)
            try:
                while _needs_recovery(self.directory):
                    fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
                    _recover(self.directory)
                    fcntl.flock(lock.fileno(), fcntl.LOCK_SH)
                self._take(read_manifest(self.directory))
                yield
            finally:
                fcntl.flock(lock.fileno(), fcntl.LOCK_UN)

    def stored_bits(self, mol_id: str) -> str:
        """The bit string stored for a molecule, read from the one shard that holds it."""
        if self._ids is not None:
            k = self._ids.shard(mol_id)
        else:
            k = shard_of(mol_id, len(self.paths))
        try:
            if k is None:
                raise KeyError(mol_id)
            return self._stored[k].bits(mol_id)
        except KeyError:
            raise UnknownMoleculeError(f"no molecule {mol_id!r} in {self.directory}") from None

    def query_bits(self, query: Any) -> str:
        """The bit string that a query stands for in this database."""
        # SearchEngine's conversion needs only fp_bits, the fingerprinter and stored_bits.
        return SearchEngine.query_bits(self, query)  # type: ignore[arg-type]

    # -- placement

    def _assign(self) -> dict[str, str]:
        """Shard -> worker: spread evenly over the workers alive now, keeping the shards of
        workers still alive where they are (their engines are open there)."""
        workers = sorted(self.client.scheduler_info()["workers"])
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        alive = set(workers)
        placement = {p: w for p, w in self._placement.items() if w in alive}
        load = {w: 0 for w in workers}
        for w in placement.values():
            load[w] += 1
        for path in self.paths:
            if path not in placement:
                w = min(workers, key=lambda w: (load[w], workers.index(w)))
                placement[path] = w
                load[w] += 1
        self._placement = placement
        return placement

    def warm_up(self) -> None:
        """Open every shard on its worker now rather than at the first search."""
        placement = self._assign()
        by_worker: dict[str, list[str]] = {}
        for path, w in placement.items():
            by_worker.setdefault(w, []).append(path)
        futures = [self.client.submit(_open_engines, paths, self.mode, workers=[w],
                                      allow_other_workers=True, pure=False)
                   for w, paths in by_worker.items()]
        self.client.gather(futures)

    # -- searching

    def _search_bits(self, queries: list[str], threshold: float, limit: int | None,
                     with_smiles: bool, metric: tuple[str, float, float]) -> list[list[Hit]]:
        count = len(queries)
        rows = np.frombuffer("".join(queries).encode("ascii"), dtype=np.uint8) \
            .reshape(count, self.fp_bits) - np.uint8(ord("0"))
        packed = np.packbits(rows, axis=1).tobytes()
        placement = self._assign()
        batch = uuid.uuid4().hex
        futures = [self.client.submit(
            _search_shard, path, self.mode, packed, count, self.fp_bits, threshold,
            _check_limit(limit), with_smiles, metric,
            key=f"qelvarn-shard-{k}-{batch}", workers=[placement[path]],
            allow_other_workers=True, retries=2)
            for k, path in enumerate(self.paths)]
        per_shard = self.client.gather(futures)
        return [merge_hits([shard[q] for shard in per_shard], limit) for q in range(count)]

    def search(self, query: Any, threshold: float = 0.7, limit: int | None = None,
               with_smiles: bool = False, output: str = "list", *, metric: str = "tanimoto",
               alpha: float | None = None, beta: float | None = None,
               screen: bool = False) -> Any:
        """Molecules at least `threshold` similar to the query, best first, at most `limit`
        of them; as SearchEngine.search, metrics and the screen included."""
        from .engine import _check_output
        _check_output(output)
        measure = check_metric(metric, alpha, beta, screen)
        threshold = _check_threshold(threshold)
        _check_limit(limit)
        with self._snapshot():
            bits = self.query_bits(query)
            hits = [] if limit == 0 else self._search_bits([bits], threshold, limit,
                                                           with_smiles, measure)[0]
        if output == "numpy":
            return hits_array(hits, with_smiles)
        if output == "pandas":
            return hits_frame([hits], with_smiles).drop(columns="query")
        return hits

    def batch_search(self, queries: Iterable[Any] | np.ndarray, threshold: float = 0.7,
                     limit: int | None = None, with_smiles: bool = False,
                     errors: str = "return", output: str = "list", *,
                     metric: str = "tanimoto", alpha: float | None = None,
                     beta: float | None = None, screen: bool = False) -> Any:
        """search() for many queries, sent to the shards as one batch; as
        SearchEngine.batch_search."""
        from .engine import _check_output
        _check_output(output)
        check_batch(queries, errors)
        measure = check_metric(metric, alpha, beta, screen)
        threshold = _check_threshold(threshold)
        _check_limit(limit)
        with self._snapshot():
            results, good = batch_bits(self.query_bits, queries, errors)
            answers = iter(self._search_bits(good, threshold, limit, with_smiles, measure)
                           if good and limit != 0 else [[] for _ in good])
        for k, slot in enumerate(results):
            if slot is None:
                results[k] = next(answers)
        return shaped(results, with_smiles, output)
