"""Helpers for the tests of the qelvarn package: molecule files and expected hits."""
import gzip

import h5py
import numpy as np

from conftest import bits_matrix
from oracles import tanimoto_scores


def write_text(path, text):
    if str(path).endswith(".gz"):
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return path


def smiles_file(path, rows):
    """'SMILES<tab>id' lines, no header."""
    return write_text(path, "".join(f"{smi}\t{mol_id}\n" for mol_id, smi in rows))


def table_file(path, rows, delimiter):
    text = f"name{delimiter}other{delimiter}SMILES\n"
    text += "".join(f"{mol_id}{delimiter}x{delimiter}{smi}\n" for mol_id, smi in rows)
    return write_text(path, text)


def sdf_file(path, rows):
    """An SDF whose titles are the identifiers; an invalid SMILES becomes a broken record."""
    from rdkit import Chem
    blocks = []
    for mol_id, smi in rows:
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            block = f"{mol_id}\n  broken\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n"
        else:
            mol.SetProp("_Name", mol_id)
            block = Chem.MolToMolBlock(mol)
        blocks.append(f"{block}> <REG>\nR-{mol_id}\n\n$$$$\n")
    return write_text(path, "".join(blocks))


def stored_molecules(path):
    """{id: smiles} read straight from the molecule table."""
    with h5py.File(path, "r") as f:
        table = f["MoleculeDataTable"][()]
    return {bytes(r["ID"]).rstrip(b"\0").decode(): bytes(r["SMILES"]).rstrip(b"\0").decode()
            for r in table}


class Oracle:
    """Brute-force hits over a known set of (id, bit string) molecules."""

    def __init__(self, ids, bit_strings):
        self.ids = list(ids)
        self.matrix = bits_matrix(bit_strings)

    def hits(self, query_bits, threshold):
        """{id: score} of every molecule reaching the threshold."""
        scores = tanimoto_scores(bits_matrix([query_bits])[0], self.matrix)
        keep = np.flatnonzero(scores >= np.float32(threshold))
        return {self.ids[i]: float(scores[i]) for i in keep}

    def check(self, got, query_bits, threshold, limit=None):
        """got: (id, score, ...) tuples; must be the best `limit` oracle hits, best first."""
        expected = self.hits(query_bits, threshold)
        scores = [h[1] for h in got]
        assert scores == sorted(scores, reverse=True)
        assert all(expected[h[0]] == h[1] for h in got)
        assert len({h[0] for h in got}) == len(got)
        best = sorted(expected.values(), reverse=True)
        assert scores == (best if limit is None else best[:limit])
