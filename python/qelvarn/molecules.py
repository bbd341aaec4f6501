"""Stored molecules by identifier: deleting them, looking them up, exporting them all."""
from __future__ import annotations

import os
import time
from collections.abc import Iterable
from dataclasses import dataclass, field

import qelvarnLib

from . import _native
from .database import check_database_file, plural

# Missing identifiers named in a summary; the report holds them all.
MISSING_SHOWN = 5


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
