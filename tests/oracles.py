"""Independent reference implementations (numpy) for checking the native code."""
import h5py
import numpy as np


def popcount_rows(words):
    """Bits set per row of a (n, w) uint64 array."""
    return np.bitwise_count(words).sum(axis=1, dtype=np.int64)


def read_geometry(f):
    return int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"]), int(f.attrs["CFPSize"])


def leader_clustering(slots, id_words, fp_words, threshold):
    """Single-pass leader clustering of one bin, as (rows, member slot lists).

    Each non-empty slot joins the first cluster whose OR fingerprint passes
    c >= u * T in single precision, or founds one; after chunks 0, 10, 20, ...
    of 1000 slots the clusters are stably sorted by decreasing size.
    """
    t = np.float32(threshold)
    fp = slots[:, id_words:id_words + fp_words]
    pcs = slots[:, id_words + fp_words].astype(np.int64)
    rows = np.zeros((0, fp_words), dtype=np.uint64)
    members = []
    for start in range(0, len(slots), 1000):
        for s in range(start, min(start + 1000, len(slots))):
            if pcs[s] == 0:
                continue
            hit = -1
            if len(members):
                c = popcount_rows(rows & fp[s])
                u = popcount_rows(rows) + pcs[s] - c
                ok = c.astype(np.float32) >= u.astype(np.float32) * t
                if ok.any():
                    hit = int(np.argmax(ok))
            if hit < 0:
                rows = np.vstack([rows, fp[s][None, :]])
                members.append([s])
            else:
                rows[hit] |= fp[s]
                members[hit].append(s)
        if start % 10000 == 0 and members:
            order = sorted(range(len(members)), key=lambda i: -len(members[i]))
            rows = rows[order]
            members = [members[i] for i in order]
    return rows, members


def bin_datasets(path, popcount):
    """The cluster datasets of one bin as numpy arrays (None when absent)."""
    with h5py.File(path, "r") as f:
        g = f[f"popCountBins/popCountBin_{popcount}"]
        out = {"cfpData": g["cfpData"][()] if "cfpData" in g else None,
               "marker": g.attrs.get("innerClusteringThreshold")}
        c = g.get("clusters")
        for name in ("clusterIDs", "clusterFP", "fpArrayInCluster"):
            out[name] = c[name][()] if c is not None and name in c else None
        out["has_clusters"] = c is not None
    return out


def tanimoto_scores(query_bits, db_bits):
    """Scores of one 0/1 query row against a 0/1 matrix: c / u rounded once to
    single precision (the float64 quotient of such small integers rounds to
    the same float32), 0 for an empty pair."""
    c = (db_bits & query_bits).sum(axis=1, dtype=np.int64)
    u = db_bits.sum(axis=1, dtype=np.int64) + int(query_bits.sum()) - c
    q = np.zeros(len(u), dtype=np.float64)
    nz = u > 0
    q[nz] = c[nz] / u[nz]
    return q.astype(np.float32)


def ranked(ids, scores, threshold, limit=None):
    """(id, score) of the hits, score >= float32(threshold), best score first and
    identifier bytes ascending among equal scores; the first `limit` of them."""
    keep = np.flatnonzero(scores >= np.float32(threshold))
    hits = sorted(((ids[i], float(scores[i])) for i in keep),
                  key=lambda h: (-h[1], h[0].encode()))
    return hits if limit is None else hits[:limit]


def metric_scores(query_bits, db_bits, metric, alpha=1.0, beta=1.0):
    """Scores of one 0/1 query row against a 0/1 matrix under a metric:
    "tanimoto", "dice" (2c / (a + b)), "tversky" (c / (alpha (|q| - c) +
    beta (|m| - c) + c), alpha on the query's own bits) as float64 quotients
    rounded once to float32, 0 for a zero denominator; "substructure" 1.0
    where the molecule sets every bit of a non-empty query, else 0."""
    if metric == "tanimoto":
        return tanimoto_scores(query_bits, db_bits)
    c = (db_bits & query_bits).sum(axis=1, dtype=np.int64).astype(np.float64)
    m = db_bits.sum(axis=1, dtype=np.int64).astype(np.float64)
    qn = float(query_bits.sum())
    if metric == "substructure":
        return ((c == qn) & (qn > 0)).astype(np.float32)
    if metric == "dice":
        num, den = 2 * c, m + qn
    elif metric == "tversky":
        num, den = c, alpha * (qn - c) + beta * (m - c) + c
    else:
        raise ValueError(metric)
    out = np.zeros(len(c), dtype=np.float64)
    nz = den != 0
    out[nz] = num[nz] / den[nz]
    return out.astype(np.float32)


def metric_matrix(rows_bits, cols_bits, metric, alpha=1.0, beta=1.0):
    """metric_scores of every row of one 0/1 matrix against every row of another,
    with the common counts from one matrix product."""
    r = rows_bits.astype(np.float64)
    k = cols_bits.astype(np.float64)
    c = r @ k.T
    qn = r.sum(axis=1)[:, None]
    m = k.sum(axis=1)[None, :]
    if metric == "substructure":
        return ((c == qn) & (qn > 0)).astype(np.float32)
    if metric == "tanimoto":
        num, den = c, qn + m - c
    elif metric == "dice":
        num, den = 2 * c, qn + m
    elif metric == "tversky":
        num, den = c, alpha * (qn - c) + beta * (m - c) + c
    else:
        raise ValueError(metric)
    out = np.zeros(c.shape, dtype=np.float64)
    nz = den != 0
    out[nz] = num[nz] / den[nz]
    return out.astype(np.float32)
