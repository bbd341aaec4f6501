"""Fingerprints a build computes (in worker processes, appended packed) are RDKit's own, molecule
by molecule, read back with h5py; what RDKit refuses is refused for the same reason."""
import h5py
import pytest
from rdkit import Chem, rdBase
from rdkit.Chem import rdFingerprintGenerator as gen

import qelvarn
from molfiles import write_text
from oracles import read_geometry

# Molecules where reading shortcuts could go wrong: explicit and isotopic hydrogen atoms
# (removed by RDKit's reader), stereo centres and bonds, charges, metals, dummy atoms, and
# molecules RDKit refuses (valence, kekulisation, syntax).
TRICKY = [
    "[H]C([H])([H])O", "[2H]C", "[2H]", "[H+]", "[H][H]", "[HH]", "[H]/C=C/F",
    "C[C@H](N)O", "C[C@@H](N)O", "F/C=C/F", "F/C=C\\F", "F[C@](Cl)(Br)I",
    "C[C@@H]1CC[C@H](C)CC1", "[Hg+2]", "[Hf]", "[nH]1cccc1", "CC(=O)[O-].[Na+]",
    "O=[N+]([O-])c1ccccc1", "*C", "[Se]", "C1=CC=CC=C1", "N1C=CC=C1",
    "C(C)(C)(C)(C)C", "c1cccc1", "C1CC", "[C@H]1(F)(Cl)", "C[N+](C)(C)(C)C",
]

# fp_type, fp_size, options, and the same fingerprint made straight from RDKit's generators.
KINDS = {
    "morgan": ("morgan", None, None,
               gen.GetMorganGenerator(radius=2, fpSize=1024)),
    "morgan-chiral-2048": ("morgan", 2048, {"includeChirality": True},
                           gen.GetMorganGenerator(radius=2, fpSize=2048, includeChirality=True)),
    "morgan-features": ("morgan", None, {"useFeatures": True},
                        gen.GetMorganGenerator(
                            radius=2, fpSize=1024,
                            atomInvariantsGenerator=gen.GetMorganFeatureAtomInvGen())),
    "atompair": ("atompair", None, None,
                 gen.GetAtomPairGenerator(fpSize=1024, countSimulation=True)),
    "torsion": ("torsion", None, None,
                gen.GetTopologicalTorsionGenerator(fpSize=1024, countSimulation=True)),
    "rdkit-2048": ("rdkit", 2048, None, gen.GetRDKitFPGenerator(fpSize=2048)),
}


def stored_fingerprints(path):
    """{id: (SMILES, bit string)} from the molecule table and each record's stored array."""
    out = {}
    with h5py.File(path, "r") as f:
        id_words, fp_words, _ = read_geometry(f)
        bins = {}
        for rec in f["MoleculeDataTable"][()]:
            p = int(rec["popcount"])
            if p not in bins:
                bins[p] = f[f"popCountBins/popCountBin_{p}/cfpData"][()]
            start = int(rec["fpIndex"]) + id_words
            words = bins[p][start:start + fp_words]
            bits = "".join(format(int(w), "064b") for w in words)
            assert bits.count("1") == p
            out[rec["ID"].decode()] = (rec["SMILES"].decode(), bits)
    return out


@pytest.fixture(scope="module")
def records(sample):
    """More than one chunk of real molecules (so that worker processes run) with the tricky
    ones in the first chunk, at a chunk boundary and in the last chunk."""
    ids, smiles, _ = sample
    rows = [(ids[k], smiles[k]) for k in range(2300)]
    for at in (5, 1995, 2290):
        rows[at:at] = [(f"T{at}-{n}", s) for n, s in enumerate(TRICKY)]
    return rows


@pytest.mark.parametrize("kind", KINDS)
def test_computed_fingerprints_are_rdkits(tmp_path, records, kind):
    fp_type, fp_size, options, generator = KINDS[kind]
    source = write_text(tmp_path / "m.tsv",
                        "id\tsmiles\n" + "".join(f"{i}\t{s}\n" for i, s in records))
    report = qelvarn.create_db(tmp_path / "db.h5", source, fp_type=fp_type, fp_size=fp_size,
                               fp_options=options, workers=2, progress=False,
                               reject_file=tmp_path / "rejects.tsv")
    expected, refused = {}, {}
    with rdBase.BlockLogs():
        for mol_id, smi in records:
            mol = Chem.MolFromSmiles(smi)
            if mol is None:
                refused[mol_id] = ("invalid molecule", rdkit_objection(smi))
                continue
            bits = generator.GetFingerprint(mol).ToBitString()
            if "1" in bits:
                expected[mol_id] = (smi, bits)
            else:
                refused[mol_id] = ("empty fingerprint", None)
    assert stored_fingerprints(tmp_path / "db.h5") == expected
    assert report.stored == len(expected) and report.rejected == len(refused)
    assert len(refused) >= 9   # three of each refused tricky molecule
    # Each refusal says what RDKit says about that molecule.
    for line in (tmp_path / "rejects.tsv").read_text().splitlines()[1:]:
        _, mol_id, reason, detail, _ = line.split("\t")
        want_reason, want_detail = refused.pop(mol_id)
        assert reason == want_reason and detail == (want_detail or detail)
    assert not refused


def rdkit_objection(smiles):
    raw = Chem.MolFromSmiles(smiles, sanitize=False)
    if raw is None:
        return "SMILES syntax error"
    try:
        Chem.SanitizeMol(raw)
    except Exception as exc:
        return " ".join(str(exc).split())
    return "RDKit rejects it"
