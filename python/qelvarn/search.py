"""The high-level search engine."""
import os
import warnings

import numpy as np

import qelvarnLib

from .database import check_database_file
from .fingerprints import FingerprintParams, Fingerprinter, require_rdkit

MODES = ("memory", "memory-stepped", "disk")


def _check_threshold(threshold):
    try:
        value = float(threshold)
    except (TypeError, ValueError):
        raise TypeError(f"the threshold must be a number, got {threshold!r}") from None
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"the threshold must be between 0 and 1, got {threshold}")
    return value


def _check_limit(limit):
    """The native form of a limit: -1 for no limit."""
    if limit is None:
        return -1
    if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)):
        raise TypeError(f"the limit must be an integer or None, got {limit!r}")
    if limit < 0:
        raise ValueError(f"the limit must not be negative, got {limit}")
    return int(limit)


class SearchEngine(qelvarnLib.FPSearchEngineBase):
    """Tanimoto search over a database, with queries in the forms users have at hand.

    A query is a bit string ("0"/"1", one character per bit, bit i first), an RDKit
    ExplicitBitVect, an RDKit molecule, a SMILES, or a 1-D numpy array of 0/1 (or bool).
    Molecules and SMILES are fingerprinted as the database's fp_params describe, which needs
    RDKit; the other forms do not.

    mode: "memory" (everything in memory), "memory-stepped" or "disk" (members read from the
    file when needed). Use it as a context manager, or call close().
    """

    def __init__(self, filename, mode="memory"):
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
        self._fingerprinter = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"SearchEngine({self.filename!r}, mode={self.mode!r})"

    def _molecule_fingerprinter(self):
        if self._fingerprinter is None:
            try:
                stored = FingerprintParams.from_json(self._fp_params)
            except ValueError as exc:
                raise ValueError(f"{exc}; query it with bit strings instead") from None
            if stored.fp_size != self.fp_bits:
                raise ValueError(f"the database's description says {stored.fp_size} bits but "
                                 f"it stores {self.fp_bits}")
            rdkit_version = require_rdkit("fingerprint query molecules")[1].rdkitVersion
            self._fingerprinter = Fingerprinter(stored)
            if stored.rdkit_version and stored.rdkit_version != rdkit_version:
                warnings.warn(f"the database was fingerprinted with RDKit {stored.rdkit_version} "
                              f"and queries are with RDKit {rdkit_version}; fingerprints of the "
                              "two versions may differ", RuntimeWarning, stacklevel=4)
        return self._fingerprinter

    def query_bits(self, query):
        """The bit string that a query stands for in this database."""
        n = self.fp_bits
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
                        "string, an RDKit molecule or ExplicitBitVect, or a numpy array of bits")

    def _with_smiles(self, hits):
        smiles = self.fp_store.get_smiles_for_ids([mol_id for mol_id, _ in hits])
        return [(mol_id, score, s) for (mol_id, score), s in zip(hits, smiles)]

    def search(self, query, threshold=0.7, limit=None, with_smiles=False):
        """Molecules at least `threshold` similar to the query, best first.

        Returns a list of (id, score) tuples, or (id, score, smiles) with with_smiles; at most
        `limit` of them unless limit is None.
        """
        bits = self.query_bits(query)
        hits = self._search(bits, _check_threshold(threshold), _check_limit(limit))
        return self._with_smiles(hits) if with_smiles else hits

    def batch_search(self, queries, threshold=0.7, limit=None, with_smiles=False):
        """search() for many queries at once: one result list per query, in order.

        queries: a list of queries of any form search() takes, or a 2-D numpy array whose
        rows are fingerprints.
        """
        if isinstance(queries, str):
            raise TypeError("batch_search takes a list of queries; use search for one")
        if isinstance(queries, np.ndarray) and queries.ndim != 2:
            raise ValueError(f"an array of queries must be 2-D, got shape {queries.shape}")
        all_bits = [self.query_bits(q) for q in queries]
        threshold = _check_threshold(threshold)
        native_limit = _check_limit(limit)
        if not all_bits:
            return []
        results = self._batch_search(all_bits, threshold, native_limit)
        if limit is not None:
            # The batch answer is sorted but may hold more than the limit.
            results = [hits[:native_limit] for hits in results]
        if with_smiles:
            results = [self._with_smiles(hits) for hits in results]
        return results
