"""Demo on the bundled sample: pack fingerprints and rank neighbours by Tanimoto."""
import gzip
import pathlib

import qelvarnLib

SAMPLE = pathlib.Path(__file__).resolve().parent.parent / "data" / "molecules-sample.tsv.gz"


def read_sample(limit):
    with gzip.open(SAMPLE, "rt") as fh:
        next(fh)
        for n, line in enumerate(fh):
            if n == limit:
                break
            mol_id, smiles, fp_hex = line.rstrip("\n").split("\t")
            bits = "".join(format(int(c, 16), "04b") for c in fp_hex)
            yield mol_id, smiles, bits


def main():
    mols = list(read_sample(2000))
    packed = [qelvarnLib.getCompactFingerPrintArray(bits) for _, _, bits in mols]
    query_id, query_smiles, _ = mols[0]
    query = packed[0]
    print(f"query {query_id}: {query_smiles}")
    print(f"  {len(query) - 1} words, popcount {query[-1]}")
    scores = []
    for (mol_id, smiles, _), arr in zip(mols[1:], packed[1:]):
        common = qelvarnLib.doBitwiseAndGetOnesCount(query[:-1], arr[:-1])
        scores.append((common / (query[-1] + arr[-1] - common), mol_id, smiles))
    scores.sort(reverse=True)
    print(f"5 nearest of {len(scores)} molecules:")
    for score, mol_id, smiles in scores[:5]:
        print(f"  {mol_id}  {score:.3f}  {smiles}")


if __name__ == "__main__":
    main()
