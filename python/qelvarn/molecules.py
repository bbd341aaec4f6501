"""Stored molecules by identifier: deleting them, looking them up, exporting them all."""
from __future__ import annotations

import contextlib
import csv
import os
import sys
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import IO, NamedTuple

import qelvarnLib

from . import _native
from .database import check_database_file, plural
from .fingerprints import FingerprintParams

# Missing identifiers named in a summary; the report holds them all.
MISSING_SHOWN = 5
# Table rows read at a time while exporting.
EXPORT_BATCH = 10_000
EXPORT_FORMATS = ("smiles", "csv", "fps")
FP_TEXTS = ("hex", "bits", "fps-hex")


def fingerprint_text(bits: str, encoding: str = "hex") -> str:
    """A bit string written as `encoding`: "hex" (4 bits per digit, the first bit the top bit
    of the first digit, as the readers take a hex column), "bits" (0/1) or "fps-hex"
    (chemfp's: byte j holds bits 8j..8j+7, bit 8j its lowest)."""
    if encoding == "bits":
        return bits
    if encoding == "hex":
        return format(int(bits, 2), f"0{(len(bits) + 3) // 4}x")
    if encoding == "fps-hex":
        padded = bits + "0" * (-len(bits) % 8)
        return int(padded[::-1], 2).to_bytes(len(padded) // 8, "little").hex()
    raise ValueError(f"unknown fingerprint encoding {encoding!r}; choose one of "
                     f"{', '.join(FP_TEXTS)}")


class Molecule(NamedTuple):
    """A stored molecule."""
    id: str
    smiles: str
    bits: str       # the fingerprint as 0/1, bit 0 first

    def fingerprint(self, encoding: str = "hex") -> str:
        return fingerprint_text(self.bits, encoding)


@contextlib.contextmanager
def _read_store(filename: str, policy: str) -> Iterator[qelvarnLib.FingerprintStore]:
    check_database_file(filename)
    with _native.native_output(policy):
        store = qelvarnLib.FingerprintStore(filename, mode="r")
    try:
        yield store
    finally:
        with _native.native_output(policy):
            store.close()


def _id_list(ids: Iterable[str]) -> list[str]:
    if isinstance(ids, (str, bytes)):
        raise TypeError("ids must be a collection of identifiers, not one string")
    out = list(ids)
    for mol_id in out:
        if not isinstance(mol_id, str):
            raise TypeError(f"identifiers must be str, got {type(mol_id).__name__}")
    return out


@dataclass
class DeleteReport:
    """The outcome of delete_db."""
    database: str
    requested: int = 0                 # distinct identifiers asked for
    deleted: int = 0
    missing: list[str] = field(default_factory=list)   # asked for but not stored
    num_mols: int = 0                  # molecules in the database afterwards
    seconds: float = 0.0

    def summary(self) -> str:
        text = f"{self.database}: {plural(self.deleted, 'molecule')} deleted"
        if self.missing:
            shown = ", ".join(repr(m) for m in self.missing[:MISSING_SHOWN])
            more = (f" and {len(self.missing) - MISSING_SHOWN} more"
                    if len(self.missing) > MISSING_SHOWN else "")
            text += f"; {len(self.missing)} not found: {shown}{more}"
        return text + f"; the database holds {plural(self.num_mols, 'molecule')}"


def delete_db(filename: str | os.PathLike[str], ids: Iterable[str], *, verbose: bool = False,
              _native_output: str | None = None) -> DeleteReport:
    """Delete the molecules of these identifiers from a database, all in one transaction.

    Deleted molecules are never found again, and their identifiers may be appended anew.
    Identifiers that are not stored are skipped and listed in the report's `missing`
    (nothing fails for them); one given twice is deleted once. The popcount bins that
    lost molecules are re-clustered. Returns a DeleteReport.
    """
    filename = os.fspath(filename)
    wanted = _id_list(ids)
    check_database_file(filename)
    policy = _native_output or (_native.SHOW if verbose else _native.QUIET)
    started = time.monotonic()
    report = DeleteReport(filename, requested=len(dict.fromkeys(wanted)))
    with _native.native_output(policy):
        store = qelvarnLib.FingerprintStore(filename, mode="a")
        try:
            report.missing = store.delete_fingerprints(wanted)
            report.num_mols = store.num_mols
        finally:
            store.close()
    report.deleted = report.requested - len(report.missing)
    report.seconds = time.monotonic() - started
    return report


def get_molecules(filename: str | os.PathLike[str], ids: Iterable[str], *,
                  _native_output: str = _native.QUIET) -> list[Molecule | None]:
    """The stored molecule (identifier, SMILES, fingerprint bits) of each identifier, in the
    order given; None for an identifier that is not stored."""
    filename = os.fspath(filename)
    wanted = _id_list(ids)
    with _read_store(filename, _native_output) as store:
        with _native.native_output(_native_output):
            found = store.get_molecules(wanted)
    return [None if m is None else Molecule(m[0], m[2], m[1]) for m in found]


def iter_molecules(filename: str | os.PathLike[str], *,
                   _native_output: str = _native.QUIET) -> Iterator[Molecule]:
    """Every stored molecule, in the order of the molecule table. The database stays open,
    and writers wait, until the iteration ends (or the iterator is closed)."""
    filename = os.fspath(filename)
    with _read_store(filename, _native_output) as store:
        start = 0
        while True:
            with _native.native_output(_native_output):
                batch = store.read_molecules(start, EXPORT_BATCH)
            for mol_id, bits, smiles in batch:
                yield Molecule(mol_id, smiles, bits)
            if len(batch) < EXPORT_BATCH:
                return
            start += len(batch)


def _fps_header(filename: str, policy: str) -> list[str]:
    with _read_store(filename, policy) as store:
        bits, fp_params = store.fp_bits_size, store.fp_params_json
    lines = ["#FPS1", f"#num_bits={bits}"]
    try:
        lines.append(f"#type={FingerprintParams.from_json(fp_params).describe()}")
    except ValueError:
        pass  # made elsewhere: the type is not known
    from . import __version__
    lines.append(f"#software=qelvarn/{__version__}")
    return lines


def export_db(filename: str | os.PathLike[str], out: str | os.PathLike[str] | IO[str] | None = None,
              format: str = "smiles", *, fp_encoding: str = "hex",
              _native_output: str = _native.QUIET) -> int:
    """Write every stored molecule to `out` (a file name, an open text file, or standard
    output when None), in table order. Returns the number of molecules written.

    format: "smiles" (SMILES, a tab, the identifier; a SMILES file that build reads),
    "csv" (id, smiles and the fingerprint as fp_hex, or fp_bits with fp_encoding="bits":
    build reads the fingerprints back instead of computing them) or "fps" (chemfp's FPS:
    the fingerprints and identifiers, without SMILES).
    """
    filename = os.fspath(filename)
    if format not in EXPORT_FORMATS:
        raise ValueError(f"unknown export format {format!r}; choose one of "
                         f"{', '.join(EXPORT_FORMATS)}")
    if fp_encoding not in ("hex", "bits"):
        raise ValueError(f"the CSV fingerprint column is hex or bits, not {fp_encoding!r}")
    check_database_file(filename)
    header = _fps_header(filename, _native_output) if format == "fps" else []
    with contextlib.ExitStack() as stack:
        fh: IO[str]
        if out is None:
            fh = sys.stdout
        elif isinstance(out, (str, os.PathLike)):
            fh = stack.enter_context(open(out, "w", newline="", encoding="utf-8"))
        else:
            fh = out
        count = 0
        writer = csv.writer(fh, lineterminator="\n") if format == "csv" else None
        if writer is not None:
            writer.writerow(["id", "smiles", f"fp_{fp_encoding}"])
        for line in header:
            fh.write(line + "\n")
        for m in iter_molecules(filename, _native_output=_native_output):
            if writer is not None:
                writer.writerow([m.id, m.smiles, m.fingerprint(fp_encoding)])
            elif format == "fps":
                fh.write(f"{m.fingerprint('fps-hex')}\t{m.id}\n")
            else:
                fh.write(f"{m.smiles}\t{m.id}\n")
            count += 1
        fh.flush()
    return count
