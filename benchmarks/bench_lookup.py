"""SMILES of many identifiers: one batched call against one call per identifier.

    python3 benchmarks/bench_lookup.py [--db out/search_moses.h5] [--ids 800] [--repeat 5]

The identifiers are drawn at random from the database (seeded); the identifier index is
loaded once before timing. Both ways take turns (batched, one by one, ...) in a process
pinned to one core, and must return the same SMILES. Medians with min-max, in ms.
"""
import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import time

import benchutil

OUT = pathlib.Path(__file__).resolve().parent / "out"


def child(db, count, repeat):
    import qelvarnLib
    st = qelvarnLib.FingerprintStore(db, mode="r")
    ids = st.mol_ids()
    asked = random.Random(12).sample(ids, count)
    st.get_smiles_for_ids(asked[:1])  # loads the identifier index
    batched, single = [], []
    for _ in range(repeat):
        s = time.perf_counter()
        got = st.get_smiles_for_ids(asked)
        batched.append(time.perf_counter() - s)
        s = time.perf_counter()
        one = [st.get_smiles_for_id(i) for i in asked]
        single.append(time.perf_counter() - s)
        if got != one or "" in got:
            raise SystemExit("the two ways disagree or miss a stored identifier")
    st.close()

    def spread(xs):
        ms = [x * 1000 for x in xs]
        return {"median": round(statistics.median(ms), 1), "min": round(min(ms), 1),
                "max": round(max(ms), 1)}
    return {"bench": "smiles_for_ids", "db": db, "molecules": len(ids), "ids": count,
            "repeat": repeat, "batched_ms": spread(batched), "one_by_one_ms": spread(single)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--db", default=str(OUT / "search_moses.h5"))
    p.add_argument("--ids", type=int, default=800)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--child", action="store_true")
    a = p.parse_args()
    if a.child:
        print(json.dumps(child(a.db, a.ids, a.repeat)))
        return
    cmd = ["taskset", "-c", benchutil.PINNED_CORE, sys.executable, __file__, "--child",
           "--db", a.db, "--ids", str(a.ids), "--repeat", str(a.repeat)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise SystemExit(out.stderr[-2000:])
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["load_average"] = os.getloadavg()[0]
    print(json.dumps(result))


if __name__ == "__main__":
    main()
