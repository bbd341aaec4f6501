"""Stored fingerprints looked up by identifier, read from the database file."""
from __future__ import annotations

import numpy as np


class UnknownMoleculeError(KeyError):
    """No molecule of that identifier is stored."""

    def __str__(self) -> str:
        # KeyError would quote its message.
        return str(self.args[0]) if self.args else ""


class StoredFingerprints:
    """The fingerprint of any stored molecule, by identifier.

    The molecule table's identifiers and positions are read once, on first use; each
    fingerprint is then one small read from its popcount bin.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self._where: dict[str, tuple[int, int]] | None = None

    def _index(self) -> dict[str, tuple[int, int]]:
        if self._where is None:
            import h5py
            with h5py.File(self.path, "r") as f:
                if "MoleculeDataTable" not in f:
                    self._where = {}
                    return self._where
                table = f["MoleculeDataTable"]
                ids = table.fields("ID")[()]
                popcounts = table.fields("popcount")[()]
                offsets = table.fields("fpIndex")[()]
            self._where = {bytes(i).split(b"\0", 1)[0].decode("utf-8", "replace"): (int(p), int(o))
                           for i, p, o in zip(ids, popcounts, offsets)}
        return self._where

    def __contains__(self, mol_id: str) -> bool:
        return mol_id in self._index()

    def bits(self, mol_id: str) -> str:
        """The bit string of a stored molecule; KeyError when there is none of that name."""
        popcount, offset = self._index()[mol_id]
        import h5py
        with h5py.File(self.path, "r") as f:
            id_words = int(f.attrs["molIdOffset"])
            fp_words = int(f.attrs["fpSize"])
            data = f[f"popCountBins/popCountBin_{popcount}/cfpData"]
            words = np.asarray(data[offset + id_words:offset + id_words + fp_words],
                               dtype=">u8")
        # The first bit of each 64-bit word is its most significant one.
        return (np.unpackbits(words.view(np.uint8)) + ord("0")).tobytes().decode("ascii")
