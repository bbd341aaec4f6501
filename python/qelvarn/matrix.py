"""Similarity matrices of a database and Taylor-Butina clustering on them."""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import qelvarnLib

if TYPE_CHECKING:
    import scipy.sparse

    from .engine import SearchEngine


def _scipy_sparse() -> Any:
    try:
        import scipy.sparse
    except ImportError as exc:
        raise ImportError(f"similarity matrices need scipy ({exc}); install it with: "
                          "pip install scipy") from None
    return scipy.sparse


class SimilarityMatrix(NamedTuple):
    """Pairs at or above a threshold as a sparse matrix, and who its columns are.

    matrix: a scipy CSR matrix of float32 scores (or distances, 1 - score), each row's
    columns ascending. A pair that is missing scored below the threshold; a stored
    distance of 0 (identical fingerprints) is kept as an explicit entry. ids: the
    identifier of each column; in a matrix of the database against itself the rows are the
    same molecules, with the diagonal left out.
    """
    matrix: scipy.sparse.csr_matrix
    ids: list[str]


def _csr(arrays: tuple[Any, Any, Any], shape: tuple[int, int], distances: bool) -> Any:
    sparse = _scipy_sparse()
    indptr, indices, data = arrays
    if distances:
        data = (np.float32(1.0) - data).astype(np.float32)
    return sparse.csr_matrix((data, indices, indptr), shape=shape)


def symmetric_from_triangle(upper: Any) -> Any:
    """The whole symmetric matrix from the pairs above its diagonal (each pair once)."""
    sparse = _scipy_sparse()
    full = sparse.csr_matrix(upper + upper.T)
    # A sum would drop explicit zeros (identical fingerprints at distance 0).
    if full.nnz != 2 * upper.nnz:
        coo = upper.tocoo()
        rows = np.concatenate([coo.row, coo.col])
        cols = np.concatenate([coo.col, coo.row])
        vals = np.concatenate([coo.data, coo.data])
        full = sparse.csr_matrix((vals, (rows, cols)), shape=upper.shape)
    full.sort_indices()
    return full


def similarity_matrix(engine: SearchEngine, threshold: float, queries: Any = None, *,
                      metric: str = "tanimoto", alpha: float | None = None,
                      beta: float | None = None, distances: bool = False) -> SimilarityMatrix:
    """See SearchEngine.similarity_matrix."""
    from .engine import _check_threshold, check_metric
    native_metric, a, b = check_metric(metric, alpha, beta, False)
    t = _check_threshold(threshold)
    ids = engine._matrix_ids()
    n = len(ids)
    if queries is not None:
        from .engine import check_batch
        check_batch(queries, "raise")
        bits = [engine.query_bits(x) for x in queries]
        arrays = engine._query_rows(bits, t, native_metric, a, b)
        return SimilarityMatrix(_csr(arrays, (len(bits), n), distances), ids)
    symmetric = native_metric != "tversky" or a == b
    if not symmetric:
        arrays = engine._similarity_rows(t, native_metric, a, b, 0, n, False)
        return SimilarityMatrix(_csr(arrays, (n, n), distances), ids)
    # Each pair is found once and mirrored: half the comparisons.
    upper = _csr(engine._similarity_rows(t, native_metric, a, b, 0, n, True), (n, n), distances)
    return SimilarityMatrix(symmetric_from_triangle(upper), ids)


def write_similarity_matrix(engine: SearchEngine, path: str | os.PathLike[str],
                            threshold: float, *, metric: str = "tanimoto",
                            alpha: float | None = None, beta: float | None = None,
                            rows_per_part: int = 20_000) -> int:
    """Streams the pairs of the database at or above `threshold` into an HDF5 file, a part
    of rows at a time, so that no more than one part's pairs is ever in memory.

    The file holds "ids" and, under the group "pairs", one CSR matrix of the pairs above the
    diagonal (each pair once): "indptr", "indices", "scores", with attributes "shape",
    "threshold", "metric", "alpha", "beta". read_similarity_matrix() loads it. Returns the
    number of pairs written.
    """
    import h5py
    from .engine import _check_threshold, check_metric
    native_metric, a, b = check_metric(metric, alpha, beta, False)
    if native_metric == "tversky" and a != b:
        raise ValueError("a streamed matrix holds each pair once, which needs a symmetric "
                         "metric; Tversky is symmetric only when alpha equals beta")
    if isinstance(rows_per_part, bool) or not isinstance(rows_per_part, int) \
            or rows_per_part < 1:
        raise ValueError(f"rows_per_part must be a positive integer, got {rows_per_part!r}")
    t = _check_threshold(threshold)
    ids = engine._matrix_ids()
    n = len(ids)
    target = os.fspath(path)
    tmp = target + ".part"
    total = 0
    try:
        with h5py.File(tmp, "w") as f:
            f.create_dataset("ids", data=np.array(ids, dtype=object),
                             dtype=h5py.string_dtype("utf-8"))
            g = f.create_group("pairs")
            g.attrs.update(shape=(n, n), threshold=t, metric=native_metric, alpha=a, beta=b)
            indptr = g.create_dataset("indptr", shape=(n + 1,), dtype=np.int64)
            indptr[0] = 0
            chunk = (1 << 16,)
            indices = g.create_dataset("indices", shape=(0,), maxshape=(None,), dtype=np.int32,
                                       chunks=chunk)
            scores = g.create_dataset("scores", shape=(0,), maxshape=(None,),
                                      dtype=np.float32, chunks=chunk)
            for start in range(0, n, rows_per_part):
                stop = min(start + rows_per_part, n)
                ptr, idx, val = engine._similarity_rows(t, native_metric, a, b, start, stop,
                                                        True)
                indptr[start + 1:stop + 1] = ptr[1:] + total
                indices.resize((total + len(idx),))
                scores.resize((total + len(val),))
                indices[total:] = idx
                scores[total:] = val
                total += len(idx)
        # A reader never sees a half-written file under the final name.
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return total


def read_similarity_matrix(path: str | os.PathLike[str], distances: bool = False,
                           symmetric: bool = True) -> SimilarityMatrix:
    """The matrix a write_similarity_matrix() file holds; with symmetric=False only the
    pairs above the diagonal, as stored."""
    import h5py
    with h5py.File(os.fspath(path), "r") as f:
        ids = [s.decode("utf-8") if isinstance(s, bytes) else s for s in f["ids"][()]]
        g = f["pairs"]
        shape = tuple(int(x) for x in g.attrs["shape"])
        arrays = (g["indptr"][()], g["indices"][()], g["scores"][()])
    upper = _csr(arrays, shape, distances)  # type: ignore[arg-type]
    return SimilarityMatrix(symmetric_from_triangle(upper) if symmetric else upper, ids)


def save_npz(path: str | os.PathLike[str], result: SimilarityMatrix) -> None:
    """A SimilarityMatrix as an .npz that scipy.sparse.load_npz reads, with the column
    identifiers beside it under "ids"."""
    m = result.matrix
    with open(os.fspath(path), "wb") as fh:
        np.savez_compressed(fh, format=np.array("csr"), shape=np.array(m.shape),
                            data=m.data, indices=m.indices, indptr=m.indptr,
                            ids=np.array(result.ids, dtype=np.str_))


def _stored_ids(path: str) -> list[str]:
    """Every identifier of the molecule table, those without set bits included."""
    import h5py
    with h5py.File(path, "r") as f:
        if "MoleculeDataTable" not in f:
            return []
        raw = f["MoleculeDataTable"].fields("ID")[()]
    return [bytes(i).split(b"\0", 1)[0].decode("utf-8", "replace") for i in raw]


class ButinaClusters(NamedTuple):
    """Taylor-Butina clusters: per molecule (in the matrix's order) its cluster number
    (0 for the first, largest-first as found) and whether it is the cluster's centroid;
    clusters lists each cluster's members, centroid first, the rest ascending."""
    labels: np.ndarray
    centroid: np.ndarray
    clusters: list[np.ndarray]


def butina(neighbours: Any) -> ButinaClusters:
    """Taylor-Butina (sphere exclusion) clustering of a symmetric neighbour matrix.

    neighbours: a square sparse matrix whose stored entries are the pairs within the
    threshold (a stored diagonal entry is ignored, a repeated one counts once). The order of choice is RDKit's Butina.ClusterData without
    reordering: molecules by falling neighbour count, ties by falling index; a molecule not
    yet taken becomes a centroid with its untaken neighbours (ascending index); molecules
    with no neighbour end as singletons in the same order. Memory is linear in the pairs.
    """
    sparse = _scipy_sparse()
    m = sparse.csr_matrix(neighbours)
    n = m.shape[0]
    if m.shape != (n, n):
        raise ValueError(f"a neighbour matrix must be square, got shape {m.shape}")
    if n > np.iinfo(np.int32).max:
        raise ValueError(f"a neighbour matrix holds at most {np.iinfo(np.int32).max} rows")
    if not m.has_canonical_format:
        # Members ascending within a row, each neighbour once; the caller's matrix is left
        # as it was.
        m = m.copy()
        m.sum_duplicates()
    labels, centroid, members, offsets = qelvarnLib._butina(
        m.indptr.astype(np.int64, copy=False), m.indices.astype(np.int32, copy=False))
    bounds = offsets.tolist()
    clusters = [members[a:b] for a, b in zip(bounds, bounds[1:])]
    return ButinaClusters(labels, centroid.view(bool), clusters)
    return ButinaClusters(labels, centroid, clusters)


def butina_clusters(database: SearchEngine | str | os.PathLike[str], threshold: float = 0.6,
                    mode: str = "memory",
                    order: list[str] | None = None) -> tuple[list[str], ButinaClusters]:
    """Taylor-Butina clusters of the whole database at a Tanimoto similarity threshold.

    Neighbours are the pairs scoring at least `threshold`. Molecules are taken in identifier
    order (bytes ascending), or in `order` (every identifier of the database once), and
    ties fall as RDKit's Butina.ClusterData breaks them for that list (with distances
    1 - similarity and distThresh 1 - threshold); molecules without set bits have no
    neighbours and stay singletons. Returns the identifiers in that order and the clusters
    over their positions. `database` is an open SearchEngine or the path of a database,
    opened in `mode` for the call.
    """
    from .engine import SearchEngine
    if not isinstance(database, SearchEngine):
        with SearchEngine(database, mode) as opened:
            return butina_clusters(opened, threshold, order=order)
    from .engine import _check_threshold
    t = _check_threshold(threshold)
    engine = database
    stored = _stored_ids(engine.filename)
    if order is None:
        ids = sorted(stored, key=lambda x: x.encode("utf-8"))
    else:
        ids = list(order)
        if sorted(ids) != sorted(stored):
            raise ValueError("order must name every molecule of the database once")
    position = {mol_id: k for k, mol_id in enumerate(ids)}
    if len(position) != len(ids):
        raise ValueError(f"{engine.filename} holds an identifier twice; clusters need "
                         "unique identifiers")
    del stored
    n = len(ids)
    found = engine._matrix_ids()
    where = np.fromiter((position[mol_id] for mol_id in found), dtype=np.int64, count=len(found))
    del position
    # Each pair once, then both ways round as (row * n + column) keys whose sort gives
    # the rows in order with their columns ascending: about 32 bytes a pair at the peak,
    # and no scores.
    indptr, upper, _ = engine._similarity_rows(t, "tanimoto", 1.0, 1.0, 0, len(found), True)
    first = np.repeat(where, np.diff(indptr))
    second = where[upper]
    del upper, indptr
    pairs = len(first)
    counts = np.bincount(first, minlength=n) + np.bincount(second, minlength=n)
    keys = np.empty(2 * pairs, dtype=np.int64)
    np.multiply(first, n, out=keys[:pairs])
    keys[:pairs] += second
    np.multiply(second, n, out=keys[pairs:])
    keys[pairs:] += first
    del first, second
    keys.sort()
    np.remainder(keys, n if n else 1, out=keys)
    columns = keys.astype(np.int32)
    del keys
    rows_ptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=rows_ptr[1:])
    sparse = _scipy_sparse()
    neighbours = sparse.csr_matrix((np.ones(len(columns), dtype=bool), columns, rows_ptr),
                                   shape=(n, n))
    return ids, butina(neighbours)
