"""Stored fingerprints looked up by identifier, through the native store."""
from __future__ import annotations

from typing import Any

import qelvarnLib


class UnknownMoleculeError(KeyError):
    """No molecule of that identifier is stored."""

    def __str__(self) -> str:
        # KeyError would quote its message.
        return str(self.args[0]) if self.args else ""


class StoredFingerprints:
    """The fingerprint of any stored molecule, by identifier.

    Looked up through `store` (an engine's store, which keeps its identifier index between
    look-ups) or, without one, through a read-only store opened for each look-up, so that
    no lock is held in between.
    """

    def __init__(self, path: str, store: Any = None) -> None:
        self.path = path
        self._store = store

    def _molecules(self, ids: list[str]) -> list[tuple[str, str, str] | None]:
        if self._store is not None:
            molecules: list[tuple[str, str, str] | None] = self._store.get_molecules(ids)
            return molecules
        store = qelvarnLib.FingerprintStore(self.path, mode="r")
        try:
            molecules = store.get_molecules(ids)
        finally:
            store.close()
        return molecules

    def __contains__(self, mol_id: str) -> bool:
        return self._molecules([mol_id])[0] is not None

    def bits(self, mol_id: str) -> str:
        """The bit string of a stored molecule; KeyError when there is none of that name."""
        molecule = self._molecules([mol_id])[0]
        if molecule is None:
            raise KeyError(mol_id)
        return molecule[1]
