"""The Python side of the demo: search the sample database in a few ways.

Usage: python examples/demo.py [DATABASE]. Without a database, one is built
from the bundled sample first.
"""
import pathlib
import sys

import qelvarn

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "molecules-sample.tsv.gz"

# Well-known drugs; none of them is in the sample.
QUERIES = {
    "aspirin": "CC(=O)Oc1ccccc1C(=O)O",
    "caffeine": "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
    "paracetamol": "CC(=O)Nc1ccc(O)cc1",
    "celecoxib": "Cc1ccc(-c2cc(C(F)(F)F)nn2-c2ccc(S(N)(=O)=O)cc2)cc1",
}


def main():
    db = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "demo" / "sample.h5"
    if not db.exists():
        db.parent.mkdir(parents=True, exist_ok=True)
        print(qelvarn.create_db(db, SAMPLE).summary())

    with qelvarn.SearchEngine(db) as engine:
        print(f"{engine.num_mols} molecules in {db}")
        results = engine.batch_search(list(QUERIES.values()), threshold=0.4, limit=3,
                                      with_smiles=True)
        for name, hits in zip(QUERIES, results):
            print(f"\n{name} ({QUERIES[name]}): {len(hits)} best hits at Tanimoto >= 0.4")
            for mol_id, score, smiles in hits:
                print(f"  {mol_id}  {score:.3f}  {smiles}")

        # A bit string works as a query too, with or without RDKit.
        first_id, _, _ = results[0][0]
        bits = engine.query_bits(results[0][0][2])
        hits = engine.search(bits, threshold=0.99)
        print(f"\nbit string of {first_id} ({bits.count('1')} bits set) finds: "
              f"{', '.join(mol_id for mol_id, _ in hits)}")


if __name__ == "__main__":
    main()
