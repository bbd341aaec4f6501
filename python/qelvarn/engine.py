"""The high-level search engine."""
from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

import qelvarnLib

from .database import check_database_file, warn_if_other_rdkit
from .fingerprints import FingerprintParams, Fingerprinter, require_rdkit
from .stored import StoredFingerprints, UnknownMoleculeError

MODES = ("memory", "memory-stepped", "disk")

Hit = tuple[str, float] | tuple[str, float, str]
OUTPUTS = ("list", "numpy", "pandas")


def _check_output(output: str) -> None:
    if output not in OUTPUTS:
        raise ValueError(f"output must be one of {', '.join(OUTPUTS)}; got {output!r}")
    if output == "pandas":
        try:
            import pandas  # noqa: F401
        except ImportError as exc:
            raise ImportError(f"hits as a DataFrame need pandas ({exc}); install it with: "
                              "pip install pandas") from None


def hits_array(hits: list[Hit], with_smiles: bool = False) -> np.ndarray:
    """Hits as a numpy structured array: id (str), score (float32), and smiles if asked."""
    id_width = max((len(h[0]) for h in hits), default=1)
    fields: list[tuple[str, Any]] = [("id", f"U{id_width}"), ("score", np.float32)]
    if with_smiles:
        width = max((len(h[2]) for h in hits), default=1)  # type: ignore[misc]
        fields.append(("smiles", f"U{width}"))
    return np.array([tuple(h) for h in hits], dtype=fields)


def hits_frame(results: list[list[Hit]], with_smiles: bool = False) -> Any:
    """Hits of one or more queries as one pandas DataFrame with a "query" column (the
    query's position, from 0); queries that failed are listed in ``attrs["errors"]``."""
    import pandas as pd
    columns: dict[str, list[Any]] = {"query": [], "id": [], "score": []}
    if with_smiles:
        columns["smiles"] = []
    errors = {}
    for k, hits in enumerate(results):
        if isinstance(hits, QueryError):
            errors[k] = hits.message
        for h in hits:
            columns["query"].append(k)
            columns["id"].append(h[0])
            columns["score"].append(h[1])
            if with_smiles:
                columns["smiles"].append(h[2])  # type: ignore[misc]
    frame = pd.DataFrame(columns)
    frame["score"] = frame["score"].astype(np.float32)
    frame.attrs["errors"] = errors
    return frame


@dataclass(frozen=True)
class StoredId:
    """A query that is a molecule of the database itself, named by its identifier."""
    mol_id: str


class QueryError(list[Any]):
    """batch_search's answer to a query that could not be searched: no hits, and why.

    It is an empty list, so code that walks the hits of every query needs no change;
    ``isinstance(result, QueryError)`` tells it apart, ``message`` says what was wrong and
    ``error`` holds the exception.
    """

    def __init__(self, query: Any, error: Exception) -> None:
        super().__init__()
        self.query = query
        self.error = error

    @property
    def message(self) -> str:
        return str(self.error)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, QueryError) and other.message == self.message

    __hash__ = None

    def __repr__(self) -> str:
        return f"QueryError({self.message!r})"


# What a query that cannot be searched raises; anything else is not the query's fault.
QUERY_ERRORS = (ValueError, TypeError, KeyError)


def query_fingerprinter(fp_params: str, fp_bits: int) -> Fingerprinter:
    """The fingerprinter that turns query molecules into a database's fingerprints."""
    try:
        stored = FingerprintParams.from_json(fp_params)
    except ValueError as exc:
        raise ValueError(f"{exc}; query it with bit strings instead") from None
    if stored.fp_size != fp_bits:
        raise ValueError(f"the database's description says {stored.fp_size} bits but "
                         f"it stores {fp_bits}")
    require_rdkit("fingerprint query molecules")
    warn_if_other_rdkit(stored.rdkit_version, "fingerprint query molecules")
    return Fingerprinter(stored)


def check_batch(queries: Any, errors: str) -> None:
    if isinstance(queries, str):
        raise TypeError("batch_search takes a list of queries; use search for one")
    if isinstance(queries, np.ndarray) and queries.ndim != 2:
        raise ValueError(f"an array of queries must be 2-D, got shape {queries.shape}")
    if errors not in ("return", "raise"):
        raise ValueError(f"errors must be 'return' or 'raise', got {errors!r}")


def batch_bits(query_bits: Any, queries: Iterable[Any] | np.ndarray,
               errors: str) -> tuple[list[Any], list[str]]:
    """One slot per query (None, or the QueryError of a query that cannot be searched) and
    the bit strings of the good queries, in order."""
    slots: list[Any] = []
    good: list[str] = []
    for query in queries:
        try:
            good.append(query_bits(query))
            slots.append(None)
        except QUERY_ERRORS as exc:
            if errors == "raise":
                raise
            slots.append(QueryError(query, exc))
    return slots, good


def shaped(results: list[Any], with_smiles: bool, output: str) -> Any:
    """Batch results in the form asked for: lists, numpy arrays or one DataFrame."""
    if output == "numpy":
        return [r if isinstance(r, QueryError) else hits_array(r, with_smiles)
                for r in results]
    if output == "pandas":
        return hits_frame(results, with_smiles)
    return results


def _check_threshold(threshold: Any) -> float:
    try:
        value = float(threshold)
    except (TypeError, ValueError):
        raise TypeError(f"the threshold must be a number, got {threshold!r}") from None
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"the threshold must be between 0 and 1, got {threshold}")
    return value


def _check_limit(limit: Any) -> int:
    """The native form of a limit: -1 for no limit."""
    if limit is None:
        return -1
    if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)):
        raise TypeError(f"the limit must be an integer or None, got {limit!r}")
    if limit < 0:
        raise ValueError(f"the limit must not be negative, got {limit}")
    return int(limit)


METRICS = ("tanimoto", "tversky", "dice")


def check_metric(metric: str, alpha: float | None, beta: float | None,
                  screen: bool) -> tuple[str, float, float]:
    """The native metric name and Tversky weights of a search's keywords."""
    if metric not in METRICS:
        raise ValueError(f"unknown metric {metric!r}; choose one of {', '.join(METRICS)}")
    if screen:
        if metric != "tanimoto" or alpha is not None or beta is not None:
            raise ValueError("screen=True is a substructure screen of its own; it takes no "
                             "metric, alpha or beta")
        return "substructure", 1.0, 1.0
    if metric != "tversky":
        if alpha is not None or beta is not None:
            raise ValueError("alpha and beta weigh a Tversky search; use metric='tversky'")
        return metric, 1.0, 1.0
    weights = []
    for name, value in (("alpha", alpha), ("beta", beta)):
        if value is None:
            value = 1.0
        if isinstance(value, bool) or not isinstance(value, (int, float, np.floating,
                                                            np.integer)):
            raise TypeError(f"{name} must be a number, got {value!r}")
        if not (np.isfinite(value) and value >= 0):
            raise ValueError(f"{name} must be a number >= 0, got {value}")
        weights.append(float(value))
    return metric, weights[0], weights[1]


class SearchEngine(qelvarnLib.FPSearchEngineBase):
    """Tanimoto search over a database, with queries in the forms users have at hand.

    A query is a bit string ("0"/"1", one character per bit, bit i first), an RDKit
    ExplicitBitVect, an RDKit molecule, a SMILES, or a 1-D numpy array of 0/1 (or bool).
    Molecules and SMILES are fingerprinted as the database's fp_params describe, which needs
    RDKit; the other forms do not.

    mode: "memory" (everything in memory), "memory-stepped" or "disk" (members read from the
    file when needed). Use it as a context manager, or call close().
    """

    def __init__(self, filename: str | os.PathLike[str], mode: str = "memory") -> None:
        path = os.fspath(filename)
        if mode not in MODES:
            raise ValueError(f"unknown search mode {mode!r}; choose one of {', '.join(MODES)}")
        check_database_file(path)
        super().__init__(path, mode)
        store = self.fp_store
        self.filename = path
        self.mode = mode
        self.fp_bits = store.fp_bits_size
        self._fp_params = store.fp_params_json
        self._fingerprinter: Fingerprinter | None = None
        self._stored = StoredFingerprints(path, store)

    def __enter__(self) -> SearchEngine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"SearchEngine({self.filename!r}, mode={self.mode!r})"

    def _molecule_fingerprinter(self) -> Fingerprinter:
        if self._fingerprinter is None:
            self._fingerprinter = query_fingerprinter(self._fp_params, self.fp_bits)
        return self._fingerprinter

    def stored_bits(self, mol_id: str) -> str:
        """The bit string stored for a molecule of this database."""
        try:
            return self._stored.bits(mol_id)
        except KeyError:
            raise UnknownMoleculeError(f"no molecule {mol_id!r} in {self.filename}") from None

    def query_bits(self, query: Any) -> str:
        """The bit string that a query stands for in this database."""
        n = self.fp_bits
        if isinstance(query, StoredId):
            return self.stored_bits(query.mol_id)
        if isinstance(query, str):
            if not query:
                raise ValueError("empty query")
            if set(query) <= {"0", "1"}:
                if len(query) != n:
                    raise ValueError(f"a bit-string query needs {n} characters of 0 and 1, "
                                     f"got {len(query)}")
                return query
            return self._molecule_fingerprinter().bits_of_smiles(query)
        if isinstance(query, np.ndarray):
            if query.ndim != 1 or query.shape[0] != n:
                raise ValueError(f"an array query needs shape ({n},), got {query.shape}")
            if query.dtype != np.bool_:
                if query.dtype.kind not in "iuf" or not np.isin(query, (0, 1)).all():
                    raise ValueError("an array query may only hold 0 and 1")
            chars = (query != 0).astype(np.uint8) + np.uint8(ord("0"))
            return chars.tobytes().decode("ascii")
        if hasattr(query, "ToBitString") and hasattr(query, "GetNumBits"):
            if query.GetNumBits() != n:
                raise ValueError(f"the bit vector has {query.GetNumBits()} bits; this "
                                 f"database's fingerprints have {n}")
            return query.ToBitString()
        if hasattr(query, "GetNumAtoms") and hasattr(query, "GetAtoms"):
            return self._molecule_fingerprinter().bits(query)
        raise TypeError(f"cannot search with a {type(query).__name__}; give a SMILES, a bit "
                        "string, an RDKit molecule or ExplicitBitVect, a numpy array of bits, "
                        "or a StoredId")

    def _with_smiles(self, hits: list[tuple[str, float]]) -> list[Hit]:
        # One opening of the file for all hits, not one per hit.
        smiles = self.fp_store.get_smiles_for_ids([mol_id for mol_id, _ in hits])
        return [(mol_id, score, s) for (mol_id, score), s in zip(hits, smiles)]

    def search(self, query: Any, threshold: float = 0.7, limit: int | None = None,
               with_smiles: bool = False, output: str = "list", *, metric: str = "tanimoto",
               alpha: float | None = None, beta: float | None = None,
               screen: bool = False) -> Any:
        """Molecules at least `threshold` similar to the query, best first.

        Returns a list of (id, score) tuples, or (id, score, smiles) with with_smiles; at most
        `limit` of them unless limit is None. StoredId(identifier) searches with a molecule
        of the database itself. output="numpy" gives the hits as a structured array (fields
        id, score as float32, smiles), output="pandas" as a DataFrame of those columns.

        metric: "tanimoto" (the default), "dice" (2c / (|q| + |m|)) or "tversky"
        (c / (alpha (|q| - c) + beta (|m| - c) + c), weights 1 unless given), with c the
        bits the query q and molecule m share. screen=True is a substructure screen
        instead: the molecules that set every bit of the query, each with score 1; the
        threshold does not apply. Ties are ordered by identifier under every metric.
        """
        _check_output(output)
        native_metric, a, b = check_metric(metric, alpha, beta, screen)
        bits = self.query_bits(query)
        t = _check_threshold(threshold)
        n = _check_limit(limit)
        raw = (self._search(bits, t, n) if native_metric == "tanimoto"
               else self._search_metric(bits, native_metric, t, n, a, b))
        hits: list[Hit] = self._with_smiles(raw) if with_smiles else list(raw)
        if output == "numpy":
            return hits_array(hits, with_smiles)
        if output == "pandas":
            return hits_frame([hits], with_smiles).drop(columns="query")
        return hits

    def batch_search(self, queries: Iterable[Any] | np.ndarray, threshold: float = 0.7,
                     limit: int | None = None, with_smiles: bool = False,
                     errors: Literal["return", "raise"] = "return",
                     output: str = "list", *, metric: str = "tanimoto",
                     alpha: float | None = None, beta: float | None = None,
                     screen: bool = False) -> Any:
        """search() for many queries at once: one result list per query, in order.

        queries: a list of queries of any form search() takes, or a 2-D numpy array whose
        rows are fingerprints.

        A query that cannot be searched (a SMILES RDKit cannot read, a bit string of the
        wrong length, an unknown StoredId) does not stop the others: its result is a
        QueryError, an empty list that says what was wrong. errors="raise" raises the
        first such error instead.

        output="numpy" gives one structured array per query (a QueryError stays as it is);
        output="pandas" one DataFrame of every hit with a "query" column (the query's
        position), whose attrs["errors"] maps the positions of failed queries to the reason.

        metric, alpha, beta and screen choose the similarity, as in search().
        """
        _check_output(output)
        check_batch(queries, errors)
        native_metric, a, b = check_metric(metric, alpha, beta, screen)
        threshold = _check_threshold(threshold)
        native_limit = _check_limit(limit)
        results, good = batch_bits(self.query_bits, queries, errors)
        if not good:
            found = []
        elif native_metric == "tanimoto":
            found = self._batch_search(good, threshold, native_limit)
        else:
            found = self._batch_search_metric(good, native_metric, threshold, native_limit, a, b)
        answers = iter(found)
        for k, slot in enumerate(results):
            if isinstance(slot, QueryError):
                continue
            # The batch answer is sorted but may hold more than the limit.
            hits = next(answers)
            hits = hits[:native_limit] if limit is not None else hits
            results[k] = self._with_smiles(hits) if with_smiles else list(hits)
        return shaped(results, with_smiles, output)

    def similarity_matrix(self, threshold: float = 0.7, queries: Any = None, *,
                          metric: str = "tanimoto", alpha: float | None = None,
                          beta: float | None = None, distances: bool = False) -> Any:
        """Every pair of the database scoring at least `threshold`, as a SimilarityMatrix
        (matrix: scipy CSR of float32 scores, ids: the column identifiers).

        Without queries the matrix is the database against itself, the diagonal left out;
        with queries (a list of any form search() takes), one row per query. Exact under
        every metric, computed on all cores, in memory proportional to the pairs found.
        distances=True stores 1 - score instead. For more pairs than fit in memory, use
        write_similarity_matrix().
        """
        from .matrix import similarity_matrix
        return similarity_matrix(self, threshold, queries, metric=metric, alpha=alpha,
                                 beta=beta, distances=distances)

    def write_similarity_matrix(self, path: str | os.PathLike[str], threshold: float = 0.7,
                                *, metric: str = "tanimoto", alpha: float | None = None,
                                beta: float | None = None, rows_per_part: int = 20_000) -> int:
        """Streams every pair at or above `threshold` (each pair once) into an HDF5 file,
        one part of rows at a time; read it back with qelvarn.read_similarity_matrix().
        Returns the number of pairs."""
        from .matrix import write_similarity_matrix
        return write_similarity_matrix(self, path, threshold, metric=metric, alpha=alpha,
                                       beta=beta, rows_per_part=rows_per_part)


def search(database: str | os.PathLike[str], query: Any, threshold: float = 0.7,
           limit: int | None = None, *, mode: str = "memory", with_smiles: bool = False,
           output: str = "list", metric: str = "tanimoto", alpha: float | None = None,
           beta: float | None = None, screen: bool = False) -> Any:
    """One search without keeping an engine: opens the database, searches, closes it.

    For many searches, open a SearchEngine once instead.
    """
    with SearchEngine(database, mode) as engine:
        return engine.search(query, threshold, limit, with_smiles=with_smiles, output=output,
                             metric=metric, alpha=alpha, beta=beta, screen=screen)
