"""Sharded databases: one directory of ordinary database files, searched on a Dask cluster.

A sharded database is a directory holding "manifest.json" and N shard files, each an
ordinary qelvarn database (open any of them with SearchEngine). The manifest records the
format version, the fingerprint description (fp_params), the identifier limit, the shard
files and their molecule counts.

Every identifier lives in exactly one shard, chosen by a hash of its UTF-8 bytes (the first
8 bytes of BLAKE2b, little-endian, modulo the number of shards). A writer therefore finds an
identifier's shard without opening any other, and a duplicate identifier always meets its
first copy in the same shard, where the shard's own duplicate check rejects it.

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
import json
import os
import shutil
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator

import numpy as np

import qelvarnLib

from . import _native
from .database import LoadReport, append_db, create_db, default_workers, update_db
from .engine import (SearchEngine, _check_threshold, _check_limit, batch_bits, check_batch,
                     hits_array, hits_frame, query_fingerprinter, shaped)
from .fingerprints import Fingerprinter
from .readers import RawMolecule, ReadOptions, open_source
from .stored import StoredFingerprints, UnknownMoleculeError

MANIFEST = "manifest.json"
FORMAT = "qelvarn sharded database"
VERSION = 1
ROUTING = "blake2b-8 of the identifier's UTF-8 bytes, little-endian, modulo the shard count"
_LOCK = ".manifest.lock"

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

    @property
    def count(self) -> int:
        return len(self.shards)

    @property
    def num_mols(self) -> int:
        return sum(int(s["molecules"]) for s in self.shards)

    def to_json(self) -> dict[str, Any]:
        return {"format": FORMAT, "version": VERSION, "fp_params": self.fp_params,
                "mol_id_max_chars": self.mol_id_max_chars, "routing": ROUTING,
                "shards": self.shards}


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
    if data.get("version") != VERSION:
        raise ValueError(f"{path} has format version {data.get('version')!r}; this qelvarn "
                         f"reads version {VERSION}")
    shards = data.get("shards")
    if not isinstance(shards, list) or not shards or not all(
            isinstance(s, dict) and isinstance(s.get("file"), str)
            and os.path.basename(s["file"]) == s["file"] and isinstance(s.get("molecules"), int)
            for s in shards):
        raise ValueError(f"{path} lists no valid shards")
    if not isinstance(data.get("fp_params"), str) or type(data.get("mol_id_max_chars")) is not int:
        raise ValueError(f"{path} lacks the fingerprint description or the identifier limit")
    return Manifest(data["fp_params"], data["mol_id_max_chars"], shards)


def _write_manifest(directory: str, manifest: Manifest) -> None:
    # Written aside and renamed so that a reader never sees half a manifest.
    fd, tmp = tempfile.mkstemp(prefix=".manifest.", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(manifest.to_json(), f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(directory, MANIFEST))
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)
        raise


@contextlib.contextmanager
def _writer_lock(directory: str) -> Iterator[None]:
    # One writer of the whole directory at a time: a write touches shards and the manifest.
    with open(os.path.join(directory, _LOCK), "a") as f:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f.fileno(), fcntl.LOCK_UN)


def _recounted(directory: str) -> Manifest:
    """The manifest with every shard's count read from the shard itself: a writer killed
    between a shard's commit and the manifest's rewrite leaves an old count behind."""
    manifest = read_manifest(directory)
    for shard in manifest.shards:
        shard["molecules"] = _count(os.path.join(directory, shard["file"]))
    return manifest


def _count(path: str) -> int:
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
    return {"directory": directory, "version": VERSION, "molecules": manifest.num_mols,
            "shards": shards, "fp_params": fp_params,
            "mol_id_max_chars": manifest.mol_id_max_chars, "routing": ROUTING}


# ---------------------------------------------------------------- splitting a source

_FP_COLUMNS = {"hex": "fp_hex", "bits": "fp_bits", "base64": "fp_base64"}


def _split(source: Any, read: ReadOptions, shards: int, directory: str) -> tuple[list[str], dict[str, Any]]:
    """Writes each shard's records to a file of its own in directory; returns the files and
    the reader options that read them back."""
    with open_source(source, read) as src:
        records: Iterator[RawMolecule] = iter(src)
        first = next(records, None)
        if first is None:
            raise ValueError(f"no molecule in {src.path}")
        sdf = first.is_molblock
        encoding = src.fp_encoding if src.fp_bits is not None else None
        fps = encoding == "fps-hex"
        suffix = ".sdf" if sdf else ".fps" if fps else ".tsv"
        paths = [os.path.join(directory, f"part-{k:04d}{suffix}") for k in range(shards)]
        outs = [open(p, "w", encoding="utf-8", newline="") for p in paths]
        try:
            if fps:
                # FPS parts keep the source's header: its size and its own words for the kind.
                header = f"#FPS1\n#num_bits={src.fp_bits}\n"
                if src.fp_type_text:
                    header += f"#type={src.fp_type_text}\n"
                for out in outs:
                    out.write(header)
            elif not sdf:
                header = "smiles\tid" + (f"\t{_FP_COLUMNS[encoding]}" if encoding else "")
                for out in outs:
                    out.write(header + "\n")
            for raw in _chain(first, records):
                k = 0 if raw.mol_id is None else shard_of(raw.mol_id, shards)
                if fps:
                    outs[k].write(f"{raw.fp or ''}\t{raw.mol_id or ''}\n")
                elif sdf:
                    lines = raw.text.split("\n")
                    if read.id_field is None and raw.mol_id is not None:
                        # Untitled records are known by their number in the whole source.
                        lines[0] = raw.mol_id
                    outs[k].write("\n".join(lines).rstrip("\n") + "\n$$$$\n")
                else:
                    cells = [raw.text, raw.mol_id or ""] + ([raw.fp or ""] if encoding else [])
                    if any("\t" in c or "\n" in c for c in cells):
                        raise ValueError(f"{src.describe(raw.position)}: a tab or line break "
                                         "inside a field cannot be split into shards")
                    outs[k].write("\t".join(cells) + "\n")
        finally:
            for out in outs:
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
                      overwrite: bool = False, **read_kwargs: Any) -> LoadReport:
    """Build a sharded database in directory from a molecule source (as create_db reads it).

    The molecules are split by identifier into `shards` parts, and each shard is built by a
    process of its own (at most `processes` at a time; default one per available core).
    A database file cannot be empty, so every shard must receive at least one storable
    molecule. The directory appears complete or not at all.
    """
    directory = os.fspath(directory)
    if type(shards) is not int or shards < 1:
        raise ValueError(f"the number of shards must be a positive integer, got {shards!r}")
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
        parts, kwargs = _split(source, read, shards, building)
        if any(_part_is_empty(part) for part in parts):
            raise _EmptyShard(f"{len(parts)} shards for so few molecules")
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
                manifest = Manifest(probe.fp_params_json, int(probe.mol_id_max_chars))
            finally:
                probe.close()
        manifest.shards = [{"file": shard_name(k), "molecules": int(r.num_mols)}
                           for k, r in enumerate(reports)]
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
    with _writer_lock(directory):
        manifest = _recounted(directory)
        read = ReadOptions(**{k: kwargs.pop(k) for k in list(kwargs)
                              if k in ReadOptions.__dataclass_fields__})
        scratch = tempfile.mkdtemp(prefix=".incoming.", dir=directory)
        reports = []
        try:
            parts, read_kwargs = _split(source, read, manifest.count, scratch)
            write = append_db if action == "append" else update_db
            for k, part in enumerate(parts):
                if _part_is_empty(part):
                    continue
                path = os.path.join(directory, manifest.shards[k]["file"])
                reports.append(write(path, part, progress=False, **read_kwargs,
                                     **_shard_options(kwargs, k)))
                manifest.shards[k]["molecules"] = _count(path)
                # Each shard commits on its own; the manifest follows every commit so that
                # an interrupted write leaves it true for the shards already written.
                _write_manifest(directory, manifest)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return _merge_reports(directory, str(source), action, reports, manifest.num_mols,
                          time.monotonic() - started)


def _part_is_empty(part: str) -> bool:
    # A TSV part starts with its header line, an FPS part with "#" lines.
    skip = 1 if part.endswith(".tsv") else 0
    with open(part, encoding="utf-8") as f:
        for line in f:
            if skip:
                skip -= 1
            elif not (part.endswith(".fps") and line.startswith("#")):
                return False
    return True


def append_sharded_db(directory: str | os.PathLike[str], source: Any,
                      **kwargs: Any) -> LoadReport:
    """Add molecules to a sharded database; each goes to the shard its identifier hashes to.
    Identifiers already stored are rejected there. Takes append_db's keyword arguments."""
    return _grow_sharded("append", directory, source, **kwargs)


def update_sharded_db(directory: str | os.PathLike[str], source: Any,
                      **kwargs: Any) -> LoadReport:
    """Rewrite (or add) molecules of a sharded database by identifier, each in the one shard
    its identifier hashes to. Takes update_db's keyword arguments."""
    return _grow_sharded("update", directory, source, **kwargs)


def _native_delete(store: Any) -> Any:
    for name in ("delete_fingerprints", "delete_molecules", "delete_ids"):
        method = getattr(store, name, None)
        if callable(method):
            return method
    return None


def delete_available() -> bool:
    """Whether this build's database files can delete single molecules."""
    return any(hasattr(qelvarnLib.FingerprintStore, name)
               for name in ("delete_fingerprints", "delete_molecules", "delete_ids"))


def delete_sharded(directory: str | os.PathLike[str], mol_ids: Iterable[str]) -> int:
    """Delete molecules by identifier, each from the one shard that can hold it.
    Returns how many were deleted. Needs a build whose database files support deletion."""
    directory = os.fspath(directory)
    if not delete_available():
        raise NotImplementedError("this qelvarn cannot delete single molecules from a "
                                  "database file yet")
    with _writer_lock(directory):
        manifest = _recounted(directory)
        by_shard: dict[int, list[str]] = {}
        for mol_id in mol_ids:
            by_shard.setdefault(shard_of(mol_id, manifest.count), []).append(mol_id)
        deleted = 0
        for k, ids in sorted(by_shard.items()):
            path = os.path.join(directory, manifest.shards[k]["file"])
            before = _count(path)
            with _native.native_output(_native.QUIET):
                store = qelvarnLib.FingerprintStore(path, mode="a")
                try:
                    store.begin_transaction()
                    _native_delete(store)(ids)
                    store.commit()
                finally:
                    store.close()
            manifest.shards[k]["molecules"] = _count(path)
            deleted += before - manifest.shards[k]["molecules"]
            _write_manifest(directory, manifest)
    return deleted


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
                  threshold: float, limit: int, with_smiles: bool) -> list[list[Hit]]:
    """Runs on a worker: one shard's hits for every query of a batch."""
    engine, lock = _engine(path, mode)
    queries = _unpack(packed, count, bits)
    with lock:
        with _native.native_output(_native.QUIET):
            answers = engine._batch_search(queries, threshold, limit)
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
    across searches; a shard changed by a write is reopened by the next search. Queries take
    every form SearchEngine takes, and results are those of one database holding every
    molecule: the same hits, scores and order.
    """

    def __init__(self, directory: str | os.PathLike[str], client: Any = None,
                 mode: str = "memory", n_workers: int | None = None) -> None:
        from .engine import MODES
        if mode not in MODES:
            raise ValueError(f"unknown search mode {mode!r}; choose one of {', '.join(MODES)}")
        self.directory = os.path.abspath(os.fspath(directory))
        self.mode = mode
        manifest = read_manifest(self.directory)
        self.paths = [os.path.join(self.directory, s["file"]) for s in manifest.shards]
        for path in self.paths:
            if not os.path.isfile(path):
                raise FileNotFoundError(f"shard {path} of {self.directory} is missing")
        with _native.native_output(_native.QUIET):
            probe = qelvarnLib.FingerprintStore(self.paths[0], mode="r")
            try:
                self.fp_bits = int(probe.fp_bits_size)
            finally:
                probe.close()
        self._fp_params = manifest.fp_params
        self._fingerprinter: Fingerprinter | None = None
        self._stored = [StoredFingerprints(p) for p in self.paths]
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
        return read_manifest(self.directory).num_mols

    # -- queries, made here as SearchEngine makes them

    def _molecule_fingerprinter(self) -> Fingerprinter:
        if self._fingerprinter is None:
            self._fingerprinter = query_fingerprinter(self._fp_params, self.fp_bits)
        return self._fingerprinter

    def _forget_stored(self) -> None:
        # Identifiers are read once per search call, so molecules written since are found.
        self._stored = [StoredFingerprints(p) for p in self.paths]

    def stored_bits(self, mol_id: str) -> str:
        """The bit string stored for a molecule, read from the one shard that can hold it."""
        k = shard_of(mol_id, len(self.paths))
        try:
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
                     with_smiles: bool) -> list[list[Hit]]:
        count = len(queries)
        rows = np.frombuffer("".join(queries).encode("ascii"), dtype=np.uint8) \
            .reshape(count, self.fp_bits) - np.uint8(ord("0"))
        packed = np.packbits(rows, axis=1).tobytes()
        placement = self._assign()
        batch = uuid.uuid4().hex
        futures = [self.client.submit(
            _search_shard, path, self.mode, packed, count, self.fp_bits, threshold,
            _check_limit(limit), with_smiles,
            key=f"qelvarn-shard-{k}-{batch}", workers=[placement[path]],
            allow_other_workers=True, retries=2)
            for k, path in enumerate(self.paths)]
        per_shard = self.client.gather(futures)
        return [merge_hits([shard[q] for shard in per_shard], limit) for q in range(count)]

    def search(self, query: Any, threshold: float = 0.7, limit: int | None = None,
               with_smiles: bool = False, output: str = "list") -> Any:
        """Molecules at least `threshold` similar to the query, best first, at most `limit`
        of them; as SearchEngine.search."""
        from .engine import _check_output
        _check_output(output)
        self._forget_stored()
        bits = self.query_bits(query)
        threshold = _check_threshold(threshold)
        _check_limit(limit)
        hits = [] if limit == 0 else self._search_bits([bits], threshold, limit,
                                                       with_smiles)[0]
        if output == "numpy":
            return hits_array(hits, with_smiles)
        if output == "pandas":
            return hits_frame([hits], with_smiles).drop(columns="query")
        return hits

    def batch_search(self, queries: Iterable[Any] | np.ndarray, threshold: float = 0.7,
                     limit: int | None = None, with_smiles: bool = False,
                     errors: str = "return", output: str = "list") -> Any:
        """search() for many queries, sent to the shards as one batch; as
        SearchEngine.batch_search."""
        from .engine import _check_output
        _check_output(output)
        check_batch(queries, errors)
        threshold = _check_threshold(threshold)
        _check_limit(limit)
        self._forget_stored()
        results, good = batch_bits(self.query_bits, queries, errors)
        answers = iter(self._search_bits(good, threshold, limit, with_smiles)
                       if good and limit != 0 else [[] for _ in good])
        for k, slot in enumerate(results):
            if slot is None:
                results[k] = next(answers)
        return shaped(results, with_smiles, output)
