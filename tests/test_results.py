"""Hits in the forms users ask for, the one-call search, and the RDKit version warning."""
import json
import subprocess

import h5py
import numpy as np
import pytest
from rdkit import rdBase

import qelvarn
from molfiles import Oracle
from test_cli import QELVARN

N = 300


@pytest.fixture(scope="module")
def db(tmp_path_factory, sample):
    ids, smiles, _ = sample
    path = tmp_path_factory.mktemp("results") / "db.h5"
    qelvarn.create_db(path, list(zip(smiles[:N], ids[:N])), progress=False)
    return path


@pytest.fixture(scope="module")
def oracle(sample):
    return Oracle(sample[0][:N], sample[2][:N])


@pytest.mark.parametrize("with_smiles", [False, True])
def test_numpy_and_pandas_forms_hold_the_same_hits(db, sample, oracle, with_smiles):
    pd = pytest.importorskip("pandas")
    ids, smiles, bits = sample
    with qelvarn.SearchEngine(db) as e:
        listed = e.search(bits[5], 0.3, with_smiles=with_smiles)
        oracle.check(listed, bits[5], 0.3)
        array = e.search(bits[5], 0.3, with_smiles=with_smiles, output="numpy")
        assert array.dtype["score"] == np.float32 and array.dtype["id"].kind == "U"
        assert [tuple(r) for r in array.tolist()] == listed
        frame = e.search(bits[5], 0.3, with_smiles=with_smiles, output="pandas")
        assert list(frame.columns) == ["id", "score"] + (["smiles"] if with_smiles else [])
        assert list(frame.itertuples(index=False, name=None)) == listed
        empty = e.search(bits[5], 1.0, limit=0, output="numpy")
        assert empty.shape == (0,) and empty.dtype.names == ("id", "score")

        queries = [bits[1], "C1CC", smiles[2]]
        batch = e.batch_search(queries, 0.4, with_smiles=with_smiles, output="pandas")
        assert batch.attrs["errors"] == {1: "cannot read SMILES 'C1CC': SMILES syntax error"}
        listed = e.batch_search(queries, 0.4, with_smiles=with_smiles)
        for k in (0, 2):
            rows = batch[batch["query"] == k].drop(columns="query")
            assert list(rows.itertuples(index=False, name=None)) == listed[k]
        arrays = e.batch_search(queries, 0.4, with_smiles=with_smiles, output="numpy")
        assert isinstance(arrays[1], qelvarn.QueryError)
        assert [tuple(r) for r in arrays[2].tolist()] == listed[2]
        with pytest.raises(ValueError, match="output must be one of"):
            e.search(bits[5], output="dict")


def test_one_call_search(db, sample, oracle):
    ids, smiles, bits = sample
    got = qelvarn.search(db, smiles[8], 0.35, mode="disk")
    oracle.check(got, bits[8], 0.35)
    assert qelvarn.search(db, qelvarn.StoredId(ids[8]), 0.35, limit=2) == got[:2]


def test_other_rdkit_version_is_warned_about(tmp_path, db, sample):
    ids, smiles, bits = sample
    old = tmp_path / "old.h5"
    old.write_bytes(db.read_bytes())
    with h5py.File(old, "r+") as f:
        params = json.loads(f.attrs["fp_params"])
        params["rdkit_version"] = "2001.01.1"
        f.attrs["fp_params"] = json.dumps(params)
    with qelvarn.SearchEngine(old) as e:
        e.search(bits[0])                     # bit strings need no RDKit: no warning
        with pytest.warns(RuntimeWarning, match=f"RDKit 2001.01.1 and RDKit "
                                                f"{rdBase.rdkitVersion} is installed"):
            e.search(smiles[0])
    with pytest.warns(RuntimeWarning, match="RDKit 2001.01.1"):
        qelvarn.append_db(old, [("CCO", "ethanol")], progress=False)
    proc = subprocess.run([QELVARN, "search", old, smiles[0], "-o", "json"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0
    assert proc.stderr.splitlines()[-1].startswith("qelvarn: warning: the database was "
                                                   "fingerprinted with RDKit 2001.01.1")
    assert json.loads(proc.stdout)[0]["hits"][0]["id"] == ids[0]
