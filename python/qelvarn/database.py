"""Building and growing databases from molecule files."""
import collections
import csv
import os
import sys
import time
from dataclasses import dataclass, field

import qelvarnLib

from . import _native
from .fingerprints import (DEFAULT_FP_SIZE, DEFAULT_FP_TYPE, FingerprintParams, Fingerprinter,
                           canonical_smiles, parse_molblock, parse_smiles, require_rdkit)
from .readers import MoleculeSource

DEFAULT_MOL_ID_MAX_CHARS = 32
MAX_MOL_ID_CHARS = qelvarnLib.limits["max_mol_id_chars"]    # the identifier field, less its 0
MAX_SMILES_BYTES = qelvarnLib.limits["max_smiles_bytes"]    # the SMILES field, less its 0
_NAMES = qelvarnLib.file_names
DEFAULT_BATCH_SIZE = 10000
DEFAULT_CLUSTER_THRESHOLD = 0.15

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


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
    reasons: collections.Counter = field(default_factory=collections.Counter)
    examples: list = field(default_factory=list)   # the first few rejects
    reject_file: str | None = None
    num_mols: int = 0               # molecules in the database afterwards
    seconds: float = 0.0

    MAX_EXAMPLES = 10

    @property
    def rejected(self):
        return sum(self.reasons.values())

    def summary(self):
        """One line saying what was stored and what was skipped."""
        verb = {"build": "stored", "append": "appended", "update": "written"}[self.action]
        text = f"{self.database}: {self.stored} molecules {verb} from {self.source}"
        if self.rejected:
            why = ", ".join(f"{n} {reason}" for reason, n in self.reasons.most_common())
            text += f"; {self.rejected} skipped ({why})"
            text += (f", listed in {self.reject_file}" if self.reject_file
                     else "; save them with a reject file to see which")
        return text + f"; the database holds {self.num_mols} molecules"


def is_hdf5_file(path):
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


def check_database_file(path):
    """Fail clearly before the native library meets a path that cannot be a database."""
    if not os.path.exists(path):
        raise qelvarnLib.FileNotFoundError(f"database not found: {path}")
    if os.path.isdir(path):
        raise IsADirectoryError(f"database path is a directory: {path}")
    if not is_hdf5_file(path):
        raise ValueError(f"{path} is not a qelvarn database (not an HDF5 file)")


def _check_new_database_path(path, overwrite):
    if os.path.isdir(path):
        raise IsADirectoryError(f"database path is a directory: {path}")
    if os.path.exists(path) and not overwrite:
        raise FileExistsError(f"database already exists: {path} (allow overwriting to replace it)")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise FileNotFoundError(f"directory does not exist: {parent}")


def _check_batch_size(batch_size):
    if type(batch_size) is not int or batch_size < 1:
        raise ValueError(f"batch size must be a positive integer, got {batch_size!r}")


class _Loader:
    """Reads a source, fingerprints it and hands valid molecules to `write` in batches."""

    def __init__(self, source, fingerprinter, mol_id_max_chars, known_ids, canonical,
                 batch_size, report, reject_file, progress):
        self.source = source
        self.fingerprinter = fingerprinter
        self.mol_id_max_chars = mol_id_max_chars
        self.known_ids = known_ids          # identifiers already in the database
        self.seen = {}                      # identifier -> position of its first good record
        self.canonical = canonical
        self.batch_size = batch_size
        self.report = report
        self.reject_path = reject_file
        self.progress = progress

    def run(self, write):
        reject_fh = writer = None
        if self.reject_path is not None:
            reject_fh = open(self.reject_path, "w", newline="", encoding="utf-8")
            writer = csv.writer(reject_fh, delimiter="\t", lineterminator="\n")
            writer.writerow(["position", "id", "reason", "detail", "input"])
        bar = self._progress_bar()
        batch = []
        try:
            for n, raw in enumerate(self.source, 1):
                self.report.read += 1
                item = self._check(raw)
                if isinstance(item, Reject):
                    self._reject(item, writer)
                else:
                    batch.append(item)
                    if len(batch) >= self.batch_size:
                        write(batch)
                        self.report.stored += len(batch)
                        batch = []
                if bar is not None and n % 200 == 0:
                    self._advance(bar, self.report.stored + len(batch))
            if batch:
                write(batch)
                self.report.stored += len(batch)
            if bar is not None:
                self._advance(bar, self.report.stored)
        finally:
            if bar is not None:
                bar.close()
            if reject_fh is not None:
                reject_fh.close()

    def _progress_bar(self):
        if not self.progress:
            return None
        from tqdm import tqdm
        # delay: short jobs finish before any bar is drawn.
        return tqdm(total=self.source.total_bytes, unit="B", unit_scale=True, unit_divisor=1024,
                    desc=os.path.basename(self.source.path), delay=1.0, file=sys.stderr,
                    dynamic_ncols=True)

    def _advance(self, bar, accepted):
        bar.update(max(0, self.source.bytes_read() - bar.n))
        # Strings, or tqdm would print the counts in scientific notation.
        bar.set_postfix(mols=str(accepted), rejected=str(self.report.rejected), refresh=False)

    def _reject(self, reject, writer):
        self.report.reasons[reject.reason] += 1
        if len(self.report.examples) < LoadReport.MAX_EXAMPLES:
            self.report.examples.append(reject)
        if writer is not None:
            writer.writerow([reject.position, reject.mol_id or "", reject.reason, reject.detail,
                             reject.text])

    def _check(self, raw):
        """The (id, bits, smiles) tuple to store, or the Reject saying why not."""
        where = self.source.describe(raw.position)
        shown = raw.text.split("\n", 1)[0].strip() if raw.is_molblock else raw.text

        def reject(reason, detail):
            return Reject(where, raw.mol_id, reason, detail, shown)

        mol_id = raw.mol_id
        if mol_id is None:
            return reject("missing identifier", "the record has no identifier")
        if "\0" in mol_id:
            return reject("invalid identifier", "the identifier contains a NUL character")
        size = len(mol_id.encode("utf-8"))
        if size > self.mol_id_max_chars:
            return reject("identifier too long",
                          f"{size} bytes; this database allows {self.mol_id_max_chars}")
        if mol_id in self.known_ids:
            return reject("duplicate identifier", "already in the database (use update)")
        if mol_id in self.seen:
            return reject("duplicate identifier", f"first given at {self.seen[mol_id]}")
        if not raw.text.strip():
            return reject("missing SMILES", "no SMILES given")

        if raw.is_molblock:
            mol, problem = parse_molblock(raw.text)
        else:
            mol, problem = parse_smiles(raw.text)
        if mol is None:
            return reject("invalid molecule", problem)

        smiles = canonical_smiles(mol) if (self.canonical or raw.is_molblock) else raw.text
        if "\0" in smiles:
            return reject("invalid molecule", "the SMILES contains a NUL character")
        if len(smiles.encode("utf-8")) > MAX_SMILES_BYTES:
            return reject("SMILES too long", f"{len(smiles.encode('utf-8'))} bytes; at most "
                                             f"{MAX_SMILES_BYTES} can be stored")
        bits = self.fingerprinter.bits(mol)
        if "1" not in bits:
            return reject("empty fingerprint",
                          "no bit set, so no search could ever find the molecule")
        self.seen[mol_id] = where
        return (mol_id, bits, smiles)


def _stored_ids(path):
    """Identifiers already in a database, to refuse appending them twice."""
    import h5py
    with h5py.File(path, "r") as f:
        if _NAMES["mol_table"] not in f:
            return set()
        raw = f[_NAMES["mol_table"]].fields("ID")[()]
    return {bytes(v).split(b"\0", 1)[0].decode("utf-8", "replace") for v in raw}


def create_db(filename, source, *, fp_type=DEFAULT_FP_TYPE, fp_size=DEFAULT_FP_SIZE, radius=None,
              fp_options=None, format=None, smiles_column=None, id_column=None, id_field=None,
              delimiter=None, mol_id_max_chars=DEFAULT_MOL_ID_MAX_CHARS, canonical_smiles=False,
              cluster_threshold=DEFAULT_CLUSTER_THRESHOLD, cluster_mode="memory", info=None,
              batch_size=DEFAULT_BATCH_SIZE, reject_file=None, overwrite=False, progress=True,
              verbose=False, _native_output=None):
    """Build a database from a molecule file.

    source: a SMILES file (``SMILES name`` per line; .smi, .smiles, .ism, .can), a CSV or TSV
    table with a header row (.csv, .tsv, .tab; the SMILES and identifier columns are found by
    name or given as smiles_column and id_column) or an SDF (.sdf, .sd, .mol; identifiers from
    the record title or the data item named id_field). Any of them may be gzip-compressed
    (with or without a .gz suffix); format overrides the guess from the name.

    Fingerprints are computed with RDKit: Morgan (radius 2) with fp_size bits unless fp_type
    ("morgan", "rdkit", "atompair", "torsion"), radius and fp_options (other generator
    parameters) say otherwise; their complete description is stored as the database's
    fp_params. Stored SMILES are the input text, or RDKit canonical SMILES for SDF records and
    when canonical_smiles is set. Identifiers may have up to mol_id_max_chars bytes of UTF-8
    (at most 63).

    Molecules that cannot be stored (unreadable by RDKit, no or too long identifier,
    identifier seen before, SMILES longer than 1023 bytes, fingerprint without any bit) are
    skipped, counted in the returned LoadReport and, when reject_file is given, listed there
    as TSV. A progress bar is shown on standard error for work longer than a second unless
    progress is False; verbose shows the native library's clustering messages.

    Returns a LoadReport. Fails when no molecule could be stored. A build that fails leaves
    no file behind, and a database it was to replace stays as it was.
    """
    filename = os.fspath(filename)
    require_rdkit("build a database from molecules")
    fingerprint = FingerprintParams.create(fp_type, fp_size, radius, fp_options)
    if type(mol_id_max_chars) is not int or not 1 <= mol_id_max_chars <= MAX_MOL_ID_CHARS:
        raise ValueError(f"the identifier limit must be 1 to {MAX_MOL_ID_CHARS} bytes, "
                         f"got {mol_id_max_chars!r}")
    _check_batch_size(batch_size)
    if not 0.0 <= cluster_threshold <= 1.0:
        raise ValueError(f"the clustering threshold must be between 0 and 1, "
                         f"got {cluster_threshold}")
    if cluster_mode not in ("memory", "disk"):
        raise ValueError(f"the clustering mode must be 'memory' or 'disk', got {cluster_mode!r}")
    fingerprinter = Fingerprinter(fingerprint)
    policy = _native_output or (_native.SHOW if verbose else _native.QUIET)
    started = time.monotonic()
    with MoleculeSource(source, format, smiles_column, id_column, id_field, delimiter) as src:
        _check_new_database_path(filename, overwrite)
        if info is None:
            info = f"built from {os.path.basename(src.path)}"
        report = LoadReport(filename, src.path, "build",
                            reject_file=reject_file and os.fspath(reject_file))
        # Built under another name and renamed when complete, so that a failure leaves no
        # half-built database and a database being replaced stays intact until then.
        building = os.path.join(os.path.dirname(os.path.abspath(filename)),
                                f".{os.path.basename(filename)}.{os.getpid()}.building")
        try:
            with _native.native_output(policy):
                store = qelvarnLib.FingerprintStore(building, mol_id_max_chars, "w", fp_size,
                                                    fingerprint.to_json(), info,
                                                    float(cluster_threshold), cluster_mode)
            try:
                loader = _Loader(src, fingerprinter, mol_id_max_chars, set(), canonical_smiles,
                                 batch_size, report, report.reject_file, progress)

                def write(batch):
                    with _native.native_output(policy):
                        store.append_fingerprints(batch)

                loader.run(write)
                if report.stored == 0:
                    raise ValueError(f"no molecule in {src.path} could be stored "
                                     f"({_reasons_text(report)})")
                _announce(progress, started, f"clustering {report.stored} molecules ...")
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
    report.seconds = time.monotonic() - started
    return report


def _announce(progress, started, text):
    # Clustering is one native call without a bar; on long jobs say that it is running.
    if progress and time.monotonic() - started > 1.0:
        print(text, file=sys.stderr, flush=True)


def _reasons_text(report):
    if not report.read:
        return "it holds no molecule"
    return ", ".join(f"{n} {reason}" for reason, n in report.reasons.most_common())


def _grow_db(action, filename, source, format, smiles_column, id_column, id_field, delimiter,
             canonical_smiles, batch_size, reject_file, progress, verbose, native_policy):
    filename = os.fspath(filename)
    require_rdkit(f"{action} molecules")
    _check_batch_size(batch_size)
    policy = native_policy or (_native.SHOW if verbose else _native.QUIET)
    started = time.monotonic()
    with MoleculeSource(source, format, smiles_column, id_column, id_field, delimiter) as src:
        check_database_file(filename)
        # Refuse before writing anything when this database's fingerprints cannot be reproduced.
        with _native.native_output(policy):
            probe = qelvarnLib.FingerprintStore(filename, mode="r")
            try:
                fp_params, id_limit, bits = (probe.fp_params_json, probe.mol_id_max_chars,
                                             probe.fp_bits_size)
            finally:
                probe.close()
        fingerprint = FingerprintParams.from_json(fp_params)
        if fingerprint.fp_size != bits:
            raise ValueError(f"the database's description says {fingerprint.fp_size} bits but it "
                             f"stores {bits}")
        fingerprinter = Fingerprinter(fingerprint)
        known = _stored_ids(filename) if action == "append" else set()
        report = LoadReport(filename, src.path, action,
                            reject_file=reject_file and os.fspath(reject_file))
        with _native.native_output(policy):
            store = qelvarnLib.FingerprintStore(filename, mode="a")
        try:
            # One transaction: every molecule of the file and their clustering, or nothing
            # (an error, Ctrl-C or SIGTERM rolls back; so does a crash, on the next open).
            store.begin_transaction()
            loader = _Loader(src, fingerprinter, id_limit, known, canonical_smiles, batch_size,
                             report, report.reject_file, progress)

            def write(batch):
                with _native.native_output(policy):
                    if action == "append":
                        store.append_fingerprints(batch)
                    else:
                        # Rewrites known identifiers, adds the others, re-clusters the bins.
                        store.update_fingerprints(batch)

            loader.run(write)
            if report.stored:
                if action == "append":
                    _announce(progress, started, "clustering the new molecules ...")
                with _native.native_output(policy):
                    if action == "append":
                        store.perform_clustering_write()
                    store.build_mol_id_index_table()
            with _native.native_output(policy):
                store.commit()
                report.num_mols = store.num_mols
        finally:
            with _native.native_output(policy):
                # Closing with the transaction still open rolls it back.
                store.close()
    report.seconds = time.monotonic() - started
    return report


def append_db(filename, source, *, format=None, smiles_column=None, id_column=None, id_field=None,
              delimiter=None, canonical_smiles=False, batch_size=DEFAULT_BATCH_SIZE,
              reject_file=None, progress=True, verbose=False, _native_output=None):
    """Add the molecules of a file to an existing database and cluster them.

    Fingerprints are made as the database's fp_params describe. Identifiers already in the
    database are rejected (use update_db to change stored molecules); otherwise molecules are
    read, rejected and reported as by create_db. Returns a LoadReport.
    """
    return _grow_db("append", filename, source, format, smiles_column, id_column, id_field,
                    delimiter, canonical_smiles, batch_size, reject_file, progress, verbose,
                    _native_output)


def update_db(filename, source, *, format=None, smiles_column=None, id_column=None, id_field=None,
              delimiter=None, canonical_smiles=False, batch_size=DEFAULT_BATCH_SIZE,
              reject_file=None, progress=True, verbose=False, _native_output=None):
    """Rewrite stored molecules with the fingerprints and SMILES of a file.

    Identifiers already in the database get the new molecule; the others are added. The bins
    touched are re-clustered after every batch, so large updates favour a large batch_size.
    Returns a LoadReport.
    """
    return _grow_db("update", filename, source, format, smiles_column, id_column, id_field,
                    delimiter, canonical_smiles, batch_size, reject_file, progress, verbose,
                    _native_output)


def db_info(filename, _native_output=_native.QUIET):
    """A dict describing a database: counts, clustering, fingerprint description, file size."""
    import h5py
    filename = os.fspath(filename)
    check_database_file(filename)
    with _native.native_output(_native_output):
        store = qelvarnLib.FingerprintStore(filename, mode="r")
        try:
            out = {
                "file": filename,
                "file_size": os.path.getsize(filename),
                "molecules": store.num_mols,
                "fp_bits": store.fp_bits_size,
                "mol_id_max_chars": store.mol_id_max_chars,
                "cluster_threshold": store.inner_clustering_threshold,
                "fp_params": store.fp_params_json,
                "info": store.info,
            }
        finally:
            store.close()
    bins = clustered = clusters = 0
    with h5py.File(filename, "r") as f:
        threshold = f.attrs.get(_NAMES["threshold"])
        for group in (f[_NAMES["popcount_bins"]].values() if _NAMES["popcount_bins"] in f else ()):
            bins += 1
            c = group.get(_NAMES["clusters"])
            if c is not None and _NAMES["cluster_ids"] in c:
                clusters += c[_NAMES["cluster_ids"]].shape[0]
            if group.attrs.get(_NAMES["threshold"]) == threshold:
                clustered += 1
    out.update(bins=bins, clustered_bins=clustered, clusters=clusters)
    try:
        out["fingerprint"] = FingerprintParams.from_json(out["fp_params"]).describe()
    except ValueError:
        out["fingerprint"] = None
    return out
