"""Verifying a whole database file, and re-clustering bins whose clusters are damaged.

The native library checks what it reads when it opens a file; this goes
further and reads everything: every chunk (which verifies its checksum), every
stored array against its popcount bin, the molecule table against the arrays,
and the clusters against the arrays they must cover.
"""
import os
import re
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import qelvarnLib

from . import _native, leftovers

BLOCK_RECORDS = 100_000


@dataclass
class Fault:
    object: str
    message: str

    def __str__(self) -> str:
        return f"{self.object}: {self.message}"


@dataclass
class CheckReport:
    """What check_db found. `ok` is true when the file has no fault."""
    path: str
    molecules: int = 0
    bins: int = 0
    clusters: int = 0
    unclustered_bins: list[int] = field(default_factory=list)
    unchecksummed: list[str] = field(default_factory=list)  # datasets written before checksums
    faults: list[Fault] = field(default_factory=list)
    damaged_bins: list[int] = field(default_factory=list)   # clusters damaged, arrays sound
    # Temporary files that killed builds of this database left beside it.
    leftovers: list[str] = field(default_factory=list)
    repaired_bins: list[int] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.faults

    def fault(self, obj: str, message: str) -> None:
        self.faults.append(Fault(obj, message))

    def summary(self) -> str:
        if self.ok:
            text = (f"{self.path}: ok: {self.molecules} molecules, {self.bins} popcount bins, "
                    f"{self.clusters} clusters")
            if self.unclustered_bins:
                text += f"; {len(self.unclustered_bins)} bins not clustered yet"
            if self.unchecksummed:
                text += f"; {len(self.unchecksummed)} datasets without checksums (older file)"
        else:
            n = len(self.faults)
            text = f"{self.path}: damaged: {n} fault{'s' if n != 1 else ''}"
            if self.damaged_bins and not self.repaired_bins:
                text += (f"; the clusters of {len(self.damaged_bins)} bins can be rebuilt "
                         "with --repair")
        if self.repaired_bins:
            text += f"; re-clustered {len(self.repaired_bins)} bins"
        if self.leftovers:
            names = ", ".join(os.path.basename(p) for p in self.leftovers)
            text += (f"; an interrupted build left {names} beside it "
                     "(the next build removes it)")
        return text


def _read(report: CheckReport, dset: Any, name: str, sel: Any = ()) -> Any:
    """The dataset's data; a fault (and None) when HDF5 cannot read it."""
    try:
        return dset[sel] if sel != () else dset[()]
    except (OSError, ValueError, TypeError, KeyError) as exc:
        report.fault(name, f"unreadable ({_first_line(exc)})")
        return None


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


def _check_table(report: CheckReport, f: Any,
                 geometry: tuple[int, int, int]
                 ) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """Record fields (ID, popcount, fpIndex) of every molecule; None when unreadable."""
    table = f["MoleculeDataTable"] if "MoleculeDataTable" in f else None
    if table is None:
        return np.zeros(0, dtype="S64"), np.zeros(0, np.int64), np.zeros(0, np.uint64)
    if "MoleculeDataTable" not in report.unchecksummed and not table.fletcher32:
        report.unchecksummed.append("MoleculeDataTable")
    n = table.shape[0]
    ids: list[np.ndarray] = []
    pcs: list[np.ndarray] = []
    idx: list[np.ndarray] = []
    for start in range(0, n, BLOCK_RECORDS):
        block = _read(report, table, "MoleculeDataTable", np.s_[start:start + BLOCK_RECORDS])
        if block is None:
            return None
        ids.append(block["ID"])
        pcs.append(block["popcount"].astype(np.int64))
        idx.append(block["fpIndex"].astype(np.uint64))
        # SMILES must read back as text.
        for row, smiles in enumerate(block["SMILES"]):
            try:
                smiles.decode("utf-8")
            except UnicodeDecodeError:
                report.fault("MoleculeDataTable", f"record {start + row} has a SMILES that is "
                             "not UTF-8")
    all_ids = np.concatenate(ids) if ids else np.zeros(0, dtype="S64")
    uniq, counts = np.unique(all_ids, return_counts=True)
    for dup in uniq[counts > 1][:5]:
        report.fault("MoleculeDataTable", f"identifier {dup.decode(errors='replace')!r} is "
                     "stored more than once")
    return (all_ids, np.concatenate(pcs) if pcs else np.zeros(0, np.int64),
            np.concatenate(idx) if idx else np.zeros(0, np.uint64))


def _id_bytes(slots: np.ndarray, id_words: int) -> np.ndarray:
    return slots[:, :id_words].copy().view(np.uint8).reshape(len(slots), -1)


def _check_bin(report: CheckReport, group: Any, p: int, geometry: tuple[int, int, int],
               records: Any, threshold: float) -> bool:
    """Checks one bin; returns True when its clusters are damaged but its arrays sound."""
    id_words, fp_words, cfp = geometry
    name = f"popCountBins/popCountBin_{p}"
    data = group["cfpData"]
    if not data.fletcher32:
        report.unchecksummed.append(f"{name}/cfpData")
    words = _read(report, data, f"{name}/cfpData")
    if words is None:
        return False
    slots = words.reshape(-1, cfp)
    fp = slots[:, id_words:id_words + fp_words]
    stored = slots[:, -1]
    bits = np.bitwise_count(fp).sum(axis=1, dtype=np.int64)
    arrays_sound = True
    bad = np.flatnonzero((stored.astype(np.int64) != bits) | ((stored != 0) & (stored != p)))
    for s in bad[:5]:
        report.fault(f"{name}/cfpData", f"slot {s} has popcount word {int(stored[s])} and "
                     f"{int(bits[s])} bits in bin {p}")
    arrays_sound &= len(bad) == 0

    # The table against the arrays: each record points at its own array.
    rec_ids, rec_slots = records
    referenced = np.zeros(len(slots), dtype=bool)
    if len(rec_slots):
        out = rec_slots >= len(slots)
        for i in np.flatnonzero(out)[:5]:
            report.fault("MoleculeDataTable", f"record of {rec_ids[i].decode(errors='replace')!r}"
                         f" points past the arrays of bin {p}")
        arrays_sound &= not out.any()
        ok = ~out
        rs, ri = rec_slots[ok].astype(np.int64), rec_ids[ok]
        uniq, counts = np.unique(rs, return_counts=True)
        for s in uniq[counts > 1][:5]:
            report.fault(f"{name}/cfpData", f"slot {s} is claimed by several records")
        referenced[rs] = True
        idb = _id_bytes(slots[rs], id_words)
        for k in range(len(rs)):
            want = ri[k][:idb.shape[1]]
            have = idb[k].tobytes()
            if have[:len(want)] != want or (len(want) < len(have) and have[len(want)] != 0):
                held = have.split(b"\0")[0].decode(errors="replace")
                report.fault(f"{name}/cfpData", f"slot {rs[k]} holds {held!r}, not "
                             f"{want.decode(errors='replace')!r} as the table says")
                arrays_sound = False
                if len(report.faults) > 50:
                    break
        if p == 0:
            live = referenced
        else:
            live = stored != 0
            for s in np.flatnonzero(referenced & ~live)[:5]:
                report.fault(f"{name}/cfpData", f"slot {s} is blank but a record points at it")
                arrays_sound = False
    else:
        live = stored != 0 if p else np.zeros(len(slots), dtype=bool)
    orphans = np.flatnonzero(live & ~referenced)
    for s in orphans[:5]:
        report.fault(f"{name}/cfpData", f"slot {s} holds an array that no record points at")
    arrays_sound &= len(orphans) == 0

    marker = group.attrs.get("innerClusteringThreshold")
    if marker is None:
        report.unclustered_bins.append(p)
        return False
    clusters_ok = _check_clusters(report, group, name, p, geometry, slots[stored != 0] if p else
                                  slots[:0])
    return arrays_sound and not clusters_ok


def _check_clusters(report: CheckReport, group: Any, name: str, p: int,
                    geometry: tuple[int, int, int], live_slots: np.ndarray) -> bool:
    """True when the clusters cover the live arrays exactly, rows being their OR."""
    id_words, fp_words, cfp = geometry
    before = len(report.faults)
    c = group.get("clusters")
    if c is None:
        if len(live_slots):
            report.fault(f"{name}/clusters", f"missing while the bin holds {len(live_slots)} "
                         "fingerprints")
        return len(report.faults) == before
    try:
        ids = _read(report, c["clusterIDs"], f"{name}/clusters/clusterIDs")
        k = 0 if ids is None else len(ids)
        rows = _read(report, c["clusterFP"], f"{name}/clusters/clusterFP") if k else \
            np.zeros(0, np.uint64)
        members = _read(report, c["fpArrayInCluster"], f"{name}/clusters/fpArrayInCluster") \
            if k else np.zeros(0, np.uint64)
    except (KeyError, TypeError) as exc:
        report.fault(f"{name}/clusters", f"incomplete ({_first_line(exc)})")
        return False
    if ids is None or rows is None or members is None:
        return False
    for dname in ("clusterFP", "fpArrayInCluster"):
        if dname in c and not c[dname].fletcher32:
            report.unchecksummed.append(f"{name}/clusters/{dname}")
    if not np.array_equal(ids, np.arange(k)):
        report.fault(f"{name}/clusters/clusterIDs", "is not 0, 1, ... in order")
    if rows.size != k * cfp or members.size % cfp:
        report.fault(f"{name}/clusters", f"{rows.size} row words and {members.size} member "
                     f"words for {k} clusters")
        return False
    rows = rows.reshape(-1, cfp)
    members = members.reshape(-1, cfp)
    report.clusters += k
    ends = rows[:, 0].astype(np.int64) if k else np.zeros(0, np.int64)
    starts = np.concatenate([[0], ends[:-1]]) if k else ends
    if k and (np.any(ends <= starts) or np.any((ends - starts) % cfp) or ends[-1] != members.size):
        report.fault(f"{name}/clusters/clusterFP", "member offsets are not increasing "
                     "multiples of the array size ending at the members")
        return False
    # Rows are the OR of their members.
    mfp = members[:, id_words:id_words + fp_words]
    owner = np.repeat(np.arange(k), ((ends - starts) // cfp).astype(np.int64))
    if k:
        ors = np.zeros((k, fp_words), dtype=np.uint64)
        np.bitwise_or.at(ors, owner, mfp)
        wrong = np.flatnonzero(np.any(ors != rows[:, id_words:id_words + fp_words], axis=1))
        for i in wrong[:5]:
            report.fault(f"{name}/clusters/clusterFP", f"row {i} is not the OR of its members")
        pcw = rows[:, -1].astype(np.int64)
        bad = np.flatnonzero(pcw != np.bitwise_count(rows[:, id_words:id_words + fp_words])
                             .sum(axis=1, dtype=np.int64))
        for i in bad[:5]:
            report.fault(f"{name}/clusters/clusterFP", f"row {i} has a wrong popcount word")
    # Members are the live arrays, each exactly once.
    def ordered(a: np.ndarray) -> np.ndarray:
        return a[np.lexsort(a.T[::-1])] if len(a) else a
    if len(members) != len(live_slots) or not np.array_equal(ordered(members),
                                                             ordered(live_slots)):
        report.fault(f"{name}/clusters/fpArrayInCluster",
                     f"{len(members)} members do not cover the bin's {len(live_slots)} "
                     "fingerprints exactly once")
    return len(report.faults) == before


def check_db(path: str, repair: bool = False, _native_output: str = _native.QUIET) -> CheckReport:
    """Verify a whole database file; with repair, re-cluster bins whose clusters are damaged.

    Returns a CheckReport. Reading every chunk verifies its checksum (files
    written before checksums were added have none; the report lists them).
    """
    from .database import check_database_file

    scraps = leftovers.interrupted_builds(path)
    if scraps and not os.path.exists(path):
        names = ", ".join(os.path.basename(p) for p in scraps)
        raise qelvarnLib.FileNotFoundError(
            f"database not found: {path} (a build of it was interrupted and left {names}; "
            "build it again)")
    check_database_file(path)  # a missing path or a file of another kind is no database
    report = CheckReport(str(path), leftovers=scraps)
    # The native checks of the layout come first: the rest relies on them. The store stays
    # open while the file is read, so that its shared lock keeps writers out meanwhile.
    try:
        with _native.native_output(_native_output):
            store = qelvarnLib.FingerprintStore(str(path), mode="r")
    except qelvarnLib.DatabaseLockedError:
        raise  # busy, not damaged
    except (RuntimeError, OSError, ValueError) as exc:
        report.fault("file", _first_line(exc))
        return report
    try:
        _check_file(report, path)
        _check_native_clusters(report, path, _native_output)
    finally:
        with _native.native_output(_native_output):
            store.close()
    if repair and report.damaged_bins:
        with _native.native_output(_native_output):
            store = qelvarnLib.FingerprintStore(str(path), mode="a")
            try:
                store.recluster_bins(report.damaged_bins)
            finally:
                store.close()
        repaired = check_db(path, repair=False, _native_output=_native_output)
        repaired.repaired_bins = list(report.damaged_bins)
        return repaired
    return report


def _check_file(report: CheckReport, path: str) -> None:
    import h5py
    try:
        f = h5py.File(path, "r")
    except OSError as exc:
        report.fault("file", _first_line(exc))
        return
    with f:
        geometry = (int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"]), int(f.attrs["CFPSize"]))
        threshold = float(f.attrs["innerClusteringThreshold"])
        bins = [int(p) for p in f["popCountArray"][()]] if "popCountArray" in f else []
        report.bins = len(bins)
        table = _check_table(report, f, geometry)
        if table is None:
            return
        ids, pcs, idx = table
        report.molecules = len(ids)
        cfp = geometry[2]
        misplaced = np.flatnonzero((idx % cfp != 0) | ~np.isin(pcs, bins))
        for i in misplaced[:5]:
            report.fault("MoleculeDataTable", f"record {i} points at word {int(idx[i])} of "
                         f"bin {int(pcs[i])}, which is no array")
        sound = np.ones(len(ids), dtype=bool)
        sound[misplaced] = False
        for p in bins:
            mine = sound & (pcs == p)
            records = (ids[mine], (idx[mine] // cfp).astype(np.int64))
            if _check_bin(report, f[f"popCountBins/popCountBin_{p}"], p, geometry, records,
                          threshold):
                report.damaged_bins.append(p)
        _check_index(report, f, ids)


def _check_native_clusters(report: CheckReport, path: str, policy: str) -> None:
    """Every bin's cluster datasets as the search engine opens them: a damaged object
    header that h5py's own HDF5 still reads can be refused by the library's."""
    try:
        with _native.native_output(policy):
            qelvarnLib.FPSearchEngineBase(str(path), "disk").close()
    except (RuntimeError, OSError, ValueError) as exc:
        text = _first_line(exc)
        hit = re.search(r"popCountBins/popCountBin_(\d+)/clusters\b", text)
        if hit is None:
            report.fault("file", text)
            return
        # The engine stops at the first damaged bin; rebuilding its clusters lets the
        # check after a repair look further.
        p = int(hit.group(1))
        report.fault(f"popCountBins/popCountBin_{p}/clusters", text.split(": ", 1)[-1])
        if p not in report.damaged_bins:
            report.damaged_bins.append(p)


def _check_index(report: CheckReport, f: Any, ids: np.ndarray) -> None:
    if "MolIdIndexTable" not in f:
        return
    if not f["MolIdIndexTable"].fletcher32:
        report.unchecksummed.append("MolIdIndexTable")
    index = _read(report, f["MolIdIndexTable"], "MolIdIndexTable")
    if index is None or len(index) != len(ids):
        return  # a stale index is rebuilt when it is next needed
    rows = index["index"].astype(np.int64)
    if np.any(rows >= len(ids)) or not np.array_equal(ids[np.minimum(rows, len(ids) - 1)],
                                                       index["ID"]):
        report.fault("MolIdIndexTable", "maps identifiers to rows that do not hold them")
