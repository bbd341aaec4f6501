"""The search service: a JSON API and a search page over one or more databases.

Each database is served by one engine shared by every request. Searches run in a
thread pool (the native search releases the GIL), never on the event loop.

A served database follows its file: when the file changes (another process appended
or updated molecules), the next request starts loading it again in the background and
the old engine keeps answering until the new one is ready; POST .../reload does the
same and waits for it. A load is kept only when the database's shared lock shows that no
write was under way before it and none happened during it; otherwise it is tried again
later. The load reads through the library, under the shared lock a slice at a time, so
writers wait for one slice at most.
"""
from __future__ import annotations

import asyncio
import contextlib
import csv
import errno
import fcntl
import io
import json
import os
import threading
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import lru_cache
from importlib import resources
from typing import Any

import numpy as np
# Route signatures are read by FastAPI at run time, so the types they name live here.
from fastapi import Request

import qelvarnLib

from . import __version__
from .database import check_database_file, db_info
from .engine import MODES, QUERY_ERRORS, SearchEngine

METRICS = ("tanimoto",)
QUERY_TYPES = ("auto", "smiles", "bits", "id")
# How often a request may look at the file for changes.
CHANGE_CHECK_SECONDS = 0.25


@dataclass(frozen=True)
class Limits:
    """What one request may ask for."""
    max_results: int = 1000        # hits per query; more are cut and marked "truncated"
    max_batch: int = 100           # queries per batch request; more are refused
    max_request_bytes: int = 1 << 20   # body (and query string) size; more is refused
    timeout: float = 10.0          # seconds per request

    def __post_init__(self) -> None:
        for name in ("max_results", "max_batch", "max_request_bytes"):
            if getattr(self, name) < 1:
                raise ValueError(f"{name.replace('_', ' ')} must be at least 1")
        if not self.timeout > 0:
            raise ValueError("the time limit must be more than 0 seconds")


class StaleSnapshot(Exception):
    """The file changed since the snapshot was loaded, and it must read from the file."""


class ClientError(Exception):
    """A request the service cannot answer because of what it asked."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def database_name(path: str) -> str:
    """The name a database is served under: its file name without the extension."""
    return os.path.splitext(os.path.basename(path))[0]


def _signature(path: str) -> tuple[int, int, int]:
    st = os.stat(path)
    return (st.st_ino, st.st_size, st.st_mtime_ns)


@contextlib.contextmanager
def _shared_lock(path: str, wait: float) -> Iterator[bool]:
    """Holds the database's shared lock; yields False when a writer kept it past `wait`."""
    lock = qelvarnLib.lock_path(path)
    try:
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as exc:
        if exc.errno not in (errno.EACCES, errno.EROFS, errno.EPERM):
            raise
        try:
            fd = os.open(lock, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            # Read-only place without a lock file: nobody can write there either.
            yield True
            return
    try:
        deadline = time.monotonic() + wait
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    yield False
                    return
                time.sleep(0.01)
        yield True
    finally:
        os.close(fd)  # drops the lock


def _text(raw: Any) -> str:
    return bytes(raw).split(b"\0", 1)[0].decode("utf-8", "replace")


class Snapshot:
    """A database as loaded at one moment: its engine and its molecule table."""

    def __init__(self, path: str, mode: str, signature: tuple[int, int, int]) -> None:
        self.signature = signature
        self.engine = SearchEngine(path, mode)
        self.path = path
        ids: list[str] = []
        smiles: list[str] = []
        popcounts: list[int] = []
        # The table through the store, a slice at a time (a row comes with its bit
        # string), each slice under the database's shared lock held by the store: a
        # writer waits for one slice at most, and load_snapshot drops a load that a
        # write came between.
        step = 50_000
        start = 0
        while True:
            store = qelvarnLib.FingerprintStore(path, mode="r")
            try:
                part = store.read_molecules(start, step)
            finally:
                store.close()
            for mol_id, bits, smi in part:
                ids.append(mol_id)
                smiles.append(smi)
                popcounts.append(bits.count("1"))
            if len(part) < step:
                break
            start += step
        self.ids = ids
        self.smiles = smiles
        self.row = {mol_id: k for k, mol_id in enumerate(ids)}
        self.popcounts = np.asarray(popcounts, dtype=np.int64)
        self.fp_bits = self.engine.fp_bits

    @property
    def molecules(self) -> int:
        return len(self.ids)

    def stored_bits(self, mol_id: str) -> str:
        """The fingerprint of a stored molecule, read as this snapshot knows it."""
        # The store holds the shared lock while open: it waits for a writer as long
        # as the lock timeout says, then raises DatabaseLockedError.
        store = qelvarnLib.FingerprintStore(self.path, mode="r")
        try:
            if _signature(self.path) != self.signature:
                raise StaleSnapshot()
            found = store.get_molecules([mol_id])[0]
        finally:
            store.close()
        if found is None:
            raise StaleSnapshot()
        return found[1]

    def resolve(self, query: Any, kind: str) -> tuple[str, str]:
        """(bit string, what the query was taken for)."""
        if not isinstance(query, str):
            raise ClientError(400, "a query must be a string: a SMILES, a bit string or a "
                              "stored identifier")
        query = query.strip()
        if not query:
            raise ClientError(400, "empty query")
        if kind == "auto":
            if set(query) <= {"0", "1"}:
                kind = "bits"
            elif query in self.row:
                kind = "id"
            else:
                kind = "smiles"
        if kind == "id":
            if query not in self.row:
                raise ClientError(404, f"no molecule {query!r} in this database")
            return self.stored_bits(query), kind
        if kind == "bits" and not set(query) <= {"0", "1"}:
            raise ClientError(400, "a bit string may only hold 0 and 1")
        try:
            return self.engine.query_bits(query), kind
        except ImportError as exc:
            raise ClientError(501, f"this service cannot read SMILES: {exc}") from None
        except QUERY_ERRORS as exc:
            raise ClientError(400, str(exc) if kind == "bits" else
                              f"cannot search with {query!r}: {exc}") from None

    def close(self) -> None:
        self.engine.close()


def load_snapshot(path: str, mode: str, wait: float) -> Snapshot | None:
    """A snapshot of the file as its last write left it; None when a writer kept the lock
    past `wait` or wrote while it was read.

    Reading the molecule table takes seconds on a big database, longer than a writer
    waits for the lock, so the lock is held for one slice of it at a time: it is taken
    here to see that no write is under way before and none happened meanwhile (every
    write changes the file's size or time).
    """
    deadline = time.monotonic() + wait
    with _shared_lock(path, wait) as held:
        if not held:
            return None
        before = _signature(path)
    try:
        snap = Snapshot(path, mode, before)
    except Exception:
        if _signature(path) == before:
            raise  # the file itself is the problem, not a writer
        return None
    with _shared_lock(path, max(0.0, deadline - time.monotonic())) as held:
        if held and _signature(path) == before:
            return snap
    snap.close()
    return None


class ServedDatabase:
    """One database and the snapshot that requests search."""

    def __init__(self, path: str, mode: str, wait: float = 30.0) -> None:
        self.path = path
        self.name = database_name(path)
        self.mode = mode
        self._guard = threading.Lock()
        self._loading = threading.Lock()
        # Before anything else: taking the lock would leave a lock file beside a wrong path.
        check_database_file(path)
        deadline = time.monotonic() + wait
        while (snap := load_snapshot(path, mode, max(0.0, deadline - time.monotonic()))) is None:
            if time.monotonic() >= deadline:
                raise qelvarnLib.DatabaseLockedError(f"database {path!r} is being written; "
                                                     "it could not be loaded")
            time.sleep(0.05)
        self._snapshot = snap
        self._next_check = time.monotonic() + CHANGE_CHECK_SECONDS
        self.reloads = 0

    def current(self) -> Snapshot:
        """The snapshot to search; starts a background reload when the file has changed."""
        snap = self._snapshot
        now = time.monotonic()
        if now >= self._next_check:
            self._next_check = now + CHANGE_CHECK_SECONDS
            try:
                changed = _signature(self.path) != snap.signature
            except OSError:
                changed = False  # gone or being replaced: keep what we have
            if changed and not self._loading.locked():
                threading.Thread(target=self._reload_quietly, daemon=True).start()
        return snap

    def _reload_quietly(self) -> None:
        try:
            self.reload(wait=0.0)
        except Exception:
            pass  # the old snapshot keeps answering; the next check tries again

    def reload(self, wait: float = 10.0) -> bool:
        """Loads the file again if it changed; False when writers kept it busy past `wait`."""
        deadline = time.monotonic() + wait
        if not self._loading.acquire(timeout=wait):
            return False
        try:
            while True:
                if _signature(self.path) == self._snapshot.signature:
                    return True
                fresh = load_snapshot(self.path, self.mode,
                                      max(0.0, deadline - time.monotonic()))
                if fresh is not None:
                    with self._guard:
                        # The old engine is released when its last search drops it.
                        self._snapshot = fresh
                        self.reloads += 1
                    return True
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.05)
        finally:
            self._loading.release()

    def close(self) -> None:
        self._snapshot.close()


def _check_threshold(value: Any) -> float:
    if isinstance(value, bool):
        raise ClientError(400, f"the threshold must be a number, got {value!r}")
    try:
        threshold = float(value)
    except (TypeError, ValueError):
        raise ClientError(400, f"the threshold must be a number, got {value!r}") from None
    if not 0.0 <= threshold <= 1.0:
        raise ClientError(400, f"the threshold must be between 0 and 1, got {value}")
    return threshold


def _check_limit(value: Any) -> int | None:
    if value is None or value == "":
        return None
    if isinstance(value, bool):
        raise ClientError(400, f"the limit must be a whole number, got {value!r}")
    try:
        limit = int(value)
    except (TypeError, ValueError, OverflowError):
        raise ClientError(400, f"the limit must be a whole number, got {value!r}") from None
    if isinstance(value, float) and value != limit:
        raise ClientError(400, f"the limit must be a whole number, got {value!r}")
    if limit < 0:
        raise ClientError(400, f"the limit must not be negative, got {value}")
    return limit


def _check_metric(value: Any) -> str:
    metric = "tanimoto" if value is None else str(value).lower()
    if metric not in METRICS:
        raise ClientError(400, f"unknown metric {value!r}; this service knows "
                          f"{', '.join(METRICS)}")
    return metric


def _check_kind(value: Any) -> str:
    kind = "auto" if value is None else str(value)
    if kind not in QUERY_TYPES:
        raise ClientError(400, f"unknown query type {value!r}; choose one of "
                          f"{', '.join(QUERY_TYPES)}")
    return kind


@dataclass
class SearchRequest:
    threshold: float
    limit: int | None
    metric: str
    kind: str

    @classmethod
    def parse(cls, params: dict[str, Any]) -> SearchRequest:
        return cls(_check_threshold(params.get("threshold", 0.7)),
                   _check_limit(params.get("limit")), _check_metric(params.get("metric")),
                   _check_kind(params.get("type")))

    def native_limit(self, limits: Limits) -> tuple[int, bool]:
        """(hits to ask for, whether more than that means the answer was cut)."""
        if self.limit is not None and self.limit <= limits.max_results:
            return self.limit, False
        return limits.max_results + 1, True


def _hits(snap: Snapshot, raw: Sequence[tuple[str, float]], keep: int) -> list[dict[str, Any]]:
    out = []
    for mol_id, score in raw[:keep]:
        k = snap.row.get(mol_id)
        out.append({"id": mol_id, "score": float(score),
                    "smiles": snap.smiles[k] if k is not None else ""})
    return out


def _fresh(db: ServedDatabase, limits: Limits) -> Snapshot:
    """The snapshot after loading the changed file (an identifier's bits are read from
    the file, which must be the one the snapshot knows)."""
    if not db.reload(limits.timeout):
        raise qelvarnLib.DatabaseLockedError(f"database {db.name!r} is locked by a writer")
    return db.current()


def search_one(db: ServedDatabase, query: Any, req: SearchRequest,
               limits: Limits) -> dict[str, Any]:
    snap = db.current()
    try:
        bits, kind = snap.resolve(query, req.kind)
    except StaleSnapshot:
        snap = _fresh(db, limits)
        bits, kind = snap.resolve(query, req.kind)
    ask, may_cut = req.native_limit(limits)
    raw = snap.engine._search(bits, req.threshold, ask)
    keep = limits.max_results if may_cut else ask
    return {"database": db.name, "query": query, "query_type": kind,
            "threshold": req.threshold, "limit": req.limit, "metric": req.metric,
            "molecules": snap.molecules, "truncated": may_cut and len(raw) > keep,
            "count": min(len(raw), keep), "hits": _hits(snap, raw, keep)}


def search_batch(db: ServedDatabase, queries: list[Any], req: SearchRequest,
                 limits: Limits, deadline: float) -> dict[str, Any]:
    snap = db.current()
    ask, may_cut = req.native_limit(limits)
    keep = limits.max_results if may_cut else ask
    results: list[dict[str, Any]] = []
    pending: list[tuple[int, str]] = []
    for query in queries:
        try:
            try:
                bits, kind = snap.resolve(query, req.kind)
            except StaleSnapshot:
                # Queries resolved so far stay valid: they are bits, not positions.
                snap = _fresh(db, limits)
                bits, kind = snap.resolve(query, req.kind)
        except ClientError as exc:
            results.append({"query": query, "error": exc.message})
            continue
        results.append({"query": query, "query_type": kind})
        pending.append((len(results) - 1, bits))
    # A few queries per native call, so that a batch that runs out of time still
    # returns what it found, with the rest marked.
    step = 8
    for start in range(0, len(pending), step):
        chunk = pending[start:start + step]
        if time.monotonic() >= deadline:
            for k, _ in chunk:
                results[k]["error"] = "not searched: the request ran out of time"
                results[k]["truncated"] = True
            continue
        answers = snap.engine._batch_search([b for _, b in chunk], req.threshold, ask)
        for (k, _), raw in zip(chunk, answers):
            results[k].update(truncated=may_cut and len(raw) > keep,
                              count=min(len(raw), keep), hits=_hits(snap, raw, keep))
    return {"database": db.name, "threshold": req.threshold, "limit": req.limit,
            "metric": req.metric, "molecules": snap.molecules, "results": results}


def molecule(db: ServedDatabase, mol_id: str) -> dict[str, Any]:
    snap = db.current()
    k = snap.row.get(mol_id)
    if k is None:
        raise ClientError(404, f"no molecule {mol_id!r} in database {db.name!r}")
    return {"database": db.name, "id": mol_id, "smiles": snap.smiles[k],
            "popcount": int(snap.popcounts[k])}


def database_info(db: ServedDatabase) -> dict[str, Any]:
    snap = db.current()
    info = db_info(db.path)
    info.pop("file", None)  # where it lives on the server is not the client's business
    info.update(name=db.name, mode=db.mode, loaded_molecules=snap.molecules)
    return info


@lru_cache(maxsize=4096)
def depiction_svg(smiles: str, width: int = 240, height: int = 180) -> str:
    """An RDKit drawing of a molecule; a plain box saying so when it cannot be drawn."""
    from rdkit import Chem, rdBase
    from rdkit.Chem.Draw import rdMolDraw2D
    rdBase.DisableLog("rdApp.*")
    mol = Chem.MolFromSmiles(smiles) if smiles else None
    if mol is None:
        return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}">'
                f'<text x="50%" y="50%" text-anchor="middle" font-size="12">no depiction'
                '</text></svg>')
    drawer = rdMolDraw2D.MolDraw2DSVG(width, height)
    rdMolDraw2D.PrepareAndDrawMolecule(drawer, mol)
    drawer.FinishDrawing()
    return str(drawer.GetDrawingText())


def hits_csv(answer: dict[str, Any]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "score", "smiles"])
    for hit in answer["hits"]:
        writer.writerow([hit["id"], f"{hit['score']:.6f}", hit["smiles"]])
    return out.getvalue()


class _BodyTooLarge(Exception):
    pass


class LimitRequestSize:
    """ASGI middleware refusing request bodies (and query strings) over a size."""

    def __init__(self, app: Any, max_bytes: int) -> None:
        self.app = app
        self.max_bytes = max_bytes

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        length = dict(scope.get("headers") or ()).get(b"content-length")
        too_big = len(scope.get("query_string") or b"") > self.max_bytes
        if length is not None:
            try:
                too_big = too_big or int(length) > self.max_bytes
            except ValueError:
                too_big = True
        if too_big:
            await self._refuse(send)
            return
        seen = 0
        started = False

        async def counted_receive() -> Any:
            nonlocal seen
            message = await receive()
            if message["type"] == "http.request":
                seen += len(message.get("body", b""))
                if seen > self.max_bytes:
                    raise _BodyTooLarge()
            return message

        async def tracked_send(message: Any) -> None:
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, counted_receive, tracked_send)
        except _BodyTooLarge:
            if not started:
                await self._refuse(send)

    async def _refuse(self, send: Any) -> None:
        body = json.dumps({"detail": f"the request is larger than this service's limit of "
                                     f"{self.max_bytes} bytes"}).encode()
        await send({"type": "http.response.start", "status": 413,
                    "headers": [(b"content-type", b"application/json"),
                                (b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})


def _static_dir() -> str:
    return str(resources.files("qelvarn") / "web")


def _swagger_assets() -> str | None:
    """Swagger UI's files from the swagger-ui-py package, so that /docs works offline;
    None without it (FastAPI's page then loads them from a CDN)."""
    import importlib.util
    module = importlib.util.find_spec("swagger_ui")
    for where in (module.submodule_search_locations or []) if module else []:
        static = os.path.join(where, "static")
        if os.path.exists(os.path.join(static, "swagger-ui-bundle.js")):
            return static
    return None


def create_app(databases: Sequence[str | os.PathLike[str]], mode: str = "memory",
               limits: Limits | None = None, workers: int | None = None) -> Any:
    """The service's ASGI application for the given database files."""
    from fastapi import Body, FastAPI
    from fastapi.exceptions import RequestValidationError
    from fastapi.responses import FileResponse, JSONResponse, Response
    from fastapi.staticfiles import StaticFiles
    from starlette.exceptions import HTTPException as StarletteHTTPException

    if mode not in MODES:
        raise ValueError(f"unknown search mode {mode!r}; choose one of {', '.join(MODES)}")
    limits = limits or Limits()
    if not databases:
        raise ValueError("no database to serve")
    served: dict[str, ServedDatabase] = {}
    try:
        for path in databases:
            db = ServedDatabase(os.path.abspath(os.fspath(path)), mode)
            if db.name in served:
                db.close()
                raise ValueError(f"two databases would be served as {db.name!r}; rename one")
            served[db.name] = db
    except BaseException:
        for db in served.values():
            db.close()
        raise
    pool = ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 2,
                              thread_name_prefix="qelvarn-search")

    @contextlib.asynccontextmanager
    async def lifespan(app: Any) -> Any:
        yield
        pool.shutdown(wait=True)
        for db in served.values():
            db.close()

    swagger = _swagger_assets()
    app = FastAPI(title="qelvarn", version=__version__, lifespan=lifespan,
                  docs_url=None if swagger else "/docs",
                  description="Tanimoto similarity search over molecule databases.")
    if swagger:
        from fastapi.openapi.docs import get_swagger_ui_html

        @app.get("/docs", include_in_schema=False)
        async def docs() -> Any:
            return get_swagger_ui_html(openapi_url="/openapi.json", title="qelvarn API",
                                       swagger_js_url="/docs-assets/swagger-ui-bundle.js",
                                       swagger_css_url="/docs-assets/swagger-ui.css",
                                       swagger_favicon_url="/docs-assets/favicon-32x32.png")

        app.mount("/docs-assets", StaticFiles(directory=swagger), name="docs-assets")
    app.state.databases = served
    app.state.limits = limits

    def get_db(name: str) -> ServedDatabase:
        db = served.get(name)
        if db is None:
            raise ClientError(404, f"no database {name!r} here; this service has "
                              f"{', '.join(sorted(served))}")
        return db

    async def off_loop(func: Any, *args: Any) -> Any:
        loop = asyncio.get_running_loop()
        try:
            return await asyncio.wait_for(loop.run_in_executor(pool, func, *args),
                                          limits.timeout)
        except asyncio.TimeoutError:
            raise ClientError(408, f"the search took longer than this service's limit of "
                              f"{limits.timeout:g} s; raise the threshold or set a lower "
                              "limit") from None

    @app.exception_handler(ClientError)
    async def client_error(request: Request, exc: ClientError) -> JSONResponse:
        return JSONResponse({"detail": exc.message}, status_code=exc.status)

    @app.exception_handler(qelvarnLib.DatabaseLockedError)
    async def locked(request: Request, exc: Exception) -> JSONResponse:
        # A writer held the database longer than the lock timeout: not the client's
        # fault, and worth trying again.
        return JSONResponse({"detail": f"the database is being written; try again ({exc})"},
                            status_code=503, headers={"Retry-After": "1"})

    @app.exception_handler(RequestValidationError)
    async def bad_request(request: Request, exc: RequestValidationError) -> JSONResponse:
        problems = []
        for err in exc.errors():
            where = ".".join(str(p) for p in err.get("loc", ()) if p != "body")
            problems.append(f"{where}: {err.get('msg')}" if where else str(err.get("msg")))
        return JSONResponse({"detail": "; ".join(problems) or "bad request"}, status_code=400)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, exc: StarletteHTTPException) -> JSONResponse:
        return JSONResponse({"detail": exc.detail}, status_code=exc.status_code)

    async def run_search(name: str, params: dict[str, Any], fmt: str) -> Response:
        db = get_db(name)
        if "query" not in params or params["query"] is None:
            raise ClientError(400, "no query given")
        req = SearchRequest.parse(params)
        if fmt not in ("json", "csv"):
            raise ClientError(400, f"unknown format {fmt!r}; choose json or csv")
        answer = await off_loop(search_one, db, params["query"], req, limits)
        if fmt == "csv":
            headers = {"Content-Disposition": f'attachment; filename="{db.name}-hits.csv"',
                       "X-Qelvarn-Truncated": "true" if answer["truncated"] else "false"}
            return Response(hits_csv(answer), media_type="text/csv", headers=headers)
        return Response(json.dumps(answer), media_type="application/json")

    @app.get("/api/health", summary="Whether the service is up")
    async def health() -> Any:
        return {"status": "ok", "version": __version__,
                "databases": {name: db.current().molecules for name, db in served.items()}}

    @app.get("/api/limits", summary="What one request may ask for")
    async def get_limits() -> Any:
        return {"max_results": limits.max_results, "max_batch": limits.max_batch,
                "max_request_bytes": limits.max_request_bytes, "timeout": limits.timeout}

    @app.get("/api/databases", summary="The databases served")
    async def list_databases() -> Any:
        return [{"name": name, "molecules": db.current().molecules,
                 "fp_bits": db.current().fp_bits} for name, db in served.items()]

    @app.get("/api/databases/{name}", summary="Describe a database")
    async def describe(name: str) -> Any:
        db = get_db(name)
        return await off_loop(database_info, db)

    def query_parameter(name: str, text: str, required: bool = False) -> dict[str, Any]:
        return {"name": name, "in": "query", "required": required, "description": text,
                "schema": {"type": "string"}}

    # The parameters are read straight from the query string: FastAPI's per-parameter
    # validation costs more than the search itself at a high threshold. They are still
    # documented in the schema.
    @app.get("/api/databases/{name}/search",
             summary="Molecules similar to one query (SMILES, bit string or identifier)",
             openapi_extra={"parameters": [
                 query_parameter("query", "SMILES, bit string of 0/1 or stored identifier",
                                 True),
                 query_parameter("threshold", "least Tanimoto similarity, 0 to 1 (0.7)"),
                 query_parameter("limit", f"most hits (the service's limit, "
                                 f"{limits.max_results}, when not given)"),
                 query_parameter("metric", "tanimoto (the only one)"),
                 query_parameter("type", "what the query is: " + " | ".join(QUERY_TYPES)),
                 query_parameter("format", "json or csv")]})
    async def search_get(name: str, request: Request) -> Any:
        params = request.query_params
        return await run_search(name, {"query": params.get("query"),
                                       "threshold": params.get("threshold", "0.7"),
                                       "limit": params.get("limit"),
                                       "metric": params.get("metric"),
                                       "type": params.get("type")},
                                params.get("format", "json"))

    @app.post("/api/databases/{name}/search",
              summary="Molecules similar to one query, the parameters in a JSON body")
    async def search_post(name: str, body: dict[str, Any] = Body(
            ..., examples=[{"query": "CC(=O)Nc1ccc(O)cc1", "threshold": 0.7, "limit": 10}]),
            format: str = "json") -> Any:
        return await run_search(name, body, str(body.get("format", format)))

    @app.post("/api/databases/{name}/batch", summary="Many queries in one request")
    async def batch(name: str, body: dict[str, Any] = Body(
            ..., examples=[{"queries": ["CCO", "c1ccccc1O"], "threshold": 0.5}])) -> Any:
        db = get_db(name)
        queries = body.get("queries")
        if not isinstance(queries, list):
            raise ClientError(400, "a batch needs \"queries\", a list")
        if len(queries) > limits.max_batch:
            raise ClientError(413, f"{len(queries)} queries in one batch; this service takes "
                              f"at most {limits.max_batch}")
        req = SearchRequest.parse(body)
        # Leaves a little of the time for answering.
        deadline = time.monotonic() + limits.timeout * 0.9
        answer = await off_loop(search_batch, db, queries, req, limits, deadline)
        return Response(json.dumps(answer), media_type="application/json")

    @app.get("/api/databases/{name}/molecules/{mol_id:path}", summary="A molecule by identifier")
    async def get_molecule(name: str, mol_id: str) -> Any:
        return molecule(get_db(name), mol_id)

    @app.get("/api/databases/{name}/depiction", summary="An SVG drawing of a stored molecule",
             response_class=Response)
    async def depiction(name: str, id: str) -> Any:
        mol = molecule(get_db(name), id)
        try:
            svg = await off_loop(depiction_svg, mol["smiles"])
        except ImportError:
            raise ClientError(501, "this service cannot draw molecules: RDKit is not "
                              "installed") from None
        return Response(svg, media_type="image/svg+xml",
                        headers={"Cache-Control": "max-age=3600"})

    @app.post("/api/databases/{name}/reload",
              summary="Load the database file again if it changed")
    async def reload(name: str) -> Any:
        db = get_db(name)
        loop = asyncio.get_running_loop()
        done = await loop.run_in_executor(None, db.reload, limits.timeout)
        if not done:
            raise ClientError(409, "a writer holds the database; try again later")
        return {"database": name, "molecules": db.current().molecules}

    @app.get("/", include_in_schema=False)
    async def page() -> Any:
        return FileResponse(os.path.join(_static_dir(), "index.html"))

    app.mount("/static", StaticFiles(directory=_static_dir()), name="static")
    return LimitRequestSizeApp(app, limits.max_request_bytes)


class LimitRequestSizeApp(LimitRequestSize):
    """The application behind the size limit, still reachable as `.app` (and its state)."""

    @property
    def state(self) -> Any:
        return self.app.state


def run(databases: Sequence[str], host: str = "127.0.0.1", port: int = 8000,
        mode: str = "memory", limits: Limits | None = None, workers: int | None = None,
        log_level: str = "info") -> None:
    """Serves the databases until interrupted."""
    import uvicorn
    app = create_app(databases, mode, limits, workers)
    uvicorn.run(app, host=host, port=port, log_level=log_level, access_log=False)
