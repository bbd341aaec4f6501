import gzip
import pathlib

import numpy as np
import pytest

SAMPLE = pathlib.Path(__file__).resolve().parent.parent / "data" / "molecules-sample.tsv.gz"


def hex_to_bits(fp_hex):
    """Expand hex digits into the 0/1 text; bit 4k is the top bit of digit k."""
    return "".join(format(int(c, 16), "04b") for c in fp_hex)


def bits_matrix(bit_strings):
    """Fingerprints as a (n, nbits) uint8 matrix of 0/1, for numpy oracles."""
    return np.array([np.frombuffer(s.encode(), dtype=np.uint8) - ord("0") for s in bit_strings],
                    dtype=np.uint8)


def words_of(bit_string):
    """Independent packing: 64 characters per word, first character the top bit."""
    return [int(bit_string[i:i + 64], 2) for i in range(0, len(bit_string) - len(bit_string) % 64, 64)]


@pytest.fixture(scope="session")
def sample():
    """(ids, smiles, bit strings) of the real molecules shipped with the project."""
    ids, smiles, bits = [], [], []
    with gzip.open(SAMPLE, "rt") as fh:
        next(fh)
        for line in fh:
            mol_id, smi, fp_hex = line.rstrip("\n").split("\t")
            ids.append(mol_id)
            smiles.append(smi)
            bits.append(hex_to_bits(fp_hex))
    return ids, smiles, bits


@pytest.fixture
def native_prints():
    """The native module printing its messages itself, as it does unless the package
    (imported by other tests of the session) has given it a sink."""
    import qelvarnLib
    previous = qelvarnLib.set_message_sink(None)
    yield
    qelvarnLib.set_message_sink(previous)
