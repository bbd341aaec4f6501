"""Damaged copies of a small real database, and a probe that opens them.

Every case is made from a sound file by h5py (deleted objects, wrong types,
absurd attributes) or by raw bytes (seeded byte flips inside a dataset's
stored data or elsewhere, truncations). `probe` opens a file the way users
do, each in a child process so that a crash is an outcome rather than the end
of the run; `judge` sorts an outcome into clean error / crash / wrong result.
"""
import json
import os
import random
import shutil
import subprocess
import sys

import h5py
import numpy as np

MODES = ("memory", "memory-stepped", "disk")
# Exceptions that are a clean refusal; anything else (or a signal) is not.
CLEAN = ("DamagedFileError", "RuntimeError", "FileNotFoundError", "OSError")


def _bins(f):
    return [int(p) for p in f["popCountArray"][()]]


def _clustered_bin(f):
    """A bin with at least two clusters."""
    for p in _bins(f):
        c = f[f"popCountBins/popCountBin_{p}"].get("clusters")
        if c is not None and len(c["clusterIDs"]) >= 2:
            return p
    raise AssertionError("no bin with two clusters")


def _retype(group, name, dtype):
    data = group[name][()]
    del group[name]
    group.create_dataset(name, data=data.astype(dtype))


def _set_attr(obj, name, value):
    del obj.attrs[name]
    obj.attrs[name] = value


def _edit_words(group, name, edit):
    words = group[name][()]
    edit(words)
    group[name][...] = words


def _structural_cases():
    """(name, edit(f, geometry)) pairs; geometry = (id words, fp words, CFPSize)."""
    def binpath(f):
        return f"popCountBins/popCountBin_{_clustered_bin(f)}"

    def row_word(index, value):
        def edit(f, g):
            def change(w):
                w[index] = value(w)
            _edit_words(f[binpath(f) + "/clusters"], "clusterFP", change)
        return edit

    def member_word(word, value):
        def edit(f, g):
            def change(w):
                w[word(g)] = value(w, g)
            _edit_words(f[binpath(f) + "/clusters"], "fpArrayInCluster", change)
        return edit

    cases = [
        ("molIdOffset 100", lambda f, g: _set_attr(f, "molIdOffset", np.int32(100))),
        ("molIdOffset -1", lambda f, g: _set_attr(f, "molIdOffset", np.int32(-1))),
        ("CFPSize 1", lambda f, g: _set_attr(f, "CFPSize", np.int32(1))),
        ("CFPSize 2^30", lambda f, g: _set_attr(f, "CFPSize", np.int32(2 ** 30))),
        ("fpSize 0", lambda f, g: _set_attr(f, "fpSize", np.int32(0))),
        ("fpSize huge", lambda f, g: _set_attr(f, "fpSize", np.int32(2 ** 31 - 1))),
        ("molIdMaxLength 1000", lambda f, g: _set_attr(f, "molIdMaxLength", np.int32(1000))),
        ("CFPPopCountIndex off by one",
         lambda f, g: _set_attr(f, "CFPPopCountIndex", np.int32(g[0] + g[1] - 1))),
        ("fpSize as a float", lambda f, g: _set_attr(f, "fpSize", np.float64(g[1]))),
        ("fpSize deleted", lambda f, g: f.attrs.__delitem__("fpSize")),
        ("threshold NaN", lambda f, g: _set_attr(f, "innerClusteringThreshold", np.float32("nan"))),
        ("threshold 5", lambda f, g: _set_attr(f, "innerClusteringThreshold", np.float32(5))),
        ("threshold a string", lambda f, g: _set_attr(f, "innerClusteringThreshold", "0.2")),
        ("bin marker 7", lambda f, g: _set_attr(f[binpath(f)], "innerClusteringThreshold",
                                                np.float32(7))),
        ("popCountArray deleted", lambda f, g: f.__delitem__("popCountArray")),
        ("popCountArray empty", lambda f, g: (f.__delitem__("popCountArray"),
                                             f.create_dataset("popCountArray", shape=(0,),
                                                              dtype=np.int32))),
        ("popCountArray float64", lambda f, g: _retype(f, "popCountArray", np.float64)),
        ("popCountArray unsorted", lambda f, g: _edit_words(
            f, "popCountArray", lambda w: w.__setitem__(slice(None), w[::-1]))),
        ("popCountArray beyond the bits", lambda f, g: _edit_words(
            f, "popCountArray", lambda w: w.__setitem__(-1, 100000))),
        ("bin renamed", lambda f, g: f.move(binpath(f), "popCountBins/popCountBin_9999")),
        ("bin deleted", lambda f, g: f.__delitem__(binpath(f))),
        ("extra bin group", lambda f, g: f.create_group("popCountBins/popCountBin_x")),
        ("cfpData deleted", lambda f, g: f.__delitem__(binpath(f) + "/cfpData")),
        ("cfpData int32", lambda f, g: _retype(f[binpath(f)], "cfpData", np.int32)),
        ("cfpData float64", lambda f, g: _retype(f[binpath(f)], "cfpData", np.float64)),
        ("cfpData 2-D", lambda f, g: (lambda grp, d: (grp.__delitem__("cfpData"),
                                                       grp.create_dataset("cfpData",
                                                                          data=d.reshape(-1, g[2]))))(
            f[binpath(f)], f[binpath(f) + "/cfpData"][()])),
        ("cfpData cut short", lambda f, g: f[binpath(f) + "/cfpData"].resize(
            (f[binpath(f) + "/cfpData"].shape[0] - 3,))),
        ("clusters deleted under a marker", lambda f, g: f.__delitem__(binpath(f) + "/clusters")),
        ("clusterIDs deleted", lambda f, g: f.__delitem__(binpath(f) + "/clusters/clusterIDs")),
        ("clusterFP deleted", lambda f, g: f.__delitem__(binpath(f) + "/clusters/clusterFP")),
        ("clusterFP int32", lambda f, g: _retype(f[binpath(f) + "/clusters"], "clusterFP", np.int32)),
        ("members float64", lambda f, g: _retype(f[binpath(f) + "/clusters"], "fpArrayInCluster",
                                                 np.float64)),
        ("members deleted", lambda f, g: f.__delitem__(binpath(f) + "/clusters/fpArrayInCluster")),
        ("clusterFP one row short", lambda f, g: f[binpath(f) + "/clusters/clusterFP"].resize(
            (f[binpath(f) + "/clusters/clusterFP"].shape[0] - g[2],))),
        ("members one array short", lambda f, g: f[binpath(f) + "/clusters/fpArrayInCluster"].resize(
            (f[binpath(f) + "/clusters/fpArrayInCluster"].shape[0] - g[2],))),
        ("row offset zero", row_word(0, lambda w: 0)),
        ("row offset not a multiple", row_word(0, lambda w: w[0] + 1)),
        ("row offset past the members", row_word(0, lambda w: 2 ** 40)),
        ("row popcount word absurd", lambda f, g: _edit_words(
            f[binpath(f) + "/clusters"], "clusterFP",
            lambda w: w.__setitem__(g[2] - 1, 2 ** 40))),
        ("member popcount word absurd", member_word(lambda g: g[2] - 1, lambda w, g: 2 ** 40)),
        ("member popcount word off by one",
         member_word(lambda g: g[2] - 1, lambda w, g: w[g[2] - 1] + 1)),
        ("member bit cleared", member_word(lambda g: g[0], lambda w, g: w[g[0]] & (w[g[0]] - np.uint64(1))
                                           if w[g[0]] else np.uint64(1))),
        ("MoleculeDataTable deleted", lambda f, g: f.__delitem__("MoleculeDataTable")),
        ("MoleculeDataTable popcount as float", lambda f, g: _retable(f)),
    ]
    return cases


def _retable(f):
    t = f["MoleculeDataTable"][()]
    dt = np.dtype([("ID", "S64"), ("popcount", "<f8"), ("fpIndex", "<u8"), ("SMILES", "S1024")])
    new = np.zeros(len(t), dtype=dt)
    for name in dt.names:
        new[name] = t[name]
    del f["MoleculeDataTable"]
    f.create_dataset("MoleculeDataTable", data=new)


def data_ranges(path):
    """(start, end, dataset) byte ranges of every dataset's stored data."""
    ranges = []
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if not isinstance(obj, h5py.Dataset):
                return
            if obj.chunks is None:
                offset = obj.id.get_offset()
                if offset is not None:
                    ranges.append((offset, offset + obj.id.get_storage_size(), name))
                return
            for i in range(obj.id.get_num_chunks()):
                info = obj.id.get_chunk_info(i)
                ranges.append((info.byte_offset, info.byte_offset + info.size, name))
        f.visititems(visit)
    return sorted(ranges)


def make_cases(base, workdir, flips=40, metadata_flips=40, truncations=6, seed=1):
    """Writes the damaged copies; yields (name, kind, path)."""
    with h5py.File(base, "r") as f:
        g = (int(f.attrs["molIdOffset"]), int(f.attrs["fpSize"]), int(f.attrs["CFPSize"]))
    os.makedirs(workdir, exist_ok=True)
    out = []
    for i, (name, edit) in enumerate(_structural_cases()):
        path = os.path.join(workdir, f"s{i:02d}.h5")
        shutil.copyfile(base, path)
        with h5py.File(path, "a") as f:
            edit(f, g)
        out.append((name, "structure", path))
    rng = random.Random(seed)
    size = os.path.getsize(base)
    ranges = data_ranges(base)
    in_data = np.zeros(size, dtype=bool)
    for start, end, _ in ranges:
        in_data[start:end] = True
    outside = np.flatnonzero(~in_data)
    for i in range(flips + metadata_flips):
        if i < flips:
            start, end, name = rng.choice(ranges)
            offset = rng.randrange(start, end)
            label = f"data flip in {name} at {offset}"
        else:
            offset = int(outside[rng.randrange(len(outside))])
            label = f"metadata flip at {offset}"
        path = os.path.join(workdir, f"f{i:03d}.h5")
        shutil.copyfile(base, path)
        with open(path, "r+b") as fh:
            fh.seek(offset)
            byte = fh.read(1)[0]
            fh.seek(offset)
            fh.write(bytes([byte ^ rng.randrange(1, 256)]))
        out.append((label, "data" if i < flips else "metadata", path))
    for i in range(truncations):
        keep = [0, 1000, size // 4, size // 2, size - 4096, size - 1][i % 6]
        path = os.path.join(workdir, f"t{i:02d}.h5")
        shutil.copyfile(base, path)
        os.truncate(path, keep)
        out.append((f"truncated to {keep} of {size} bytes", "truncation", path))
    return out


PROBE = r"""
import contextlib, hashlib, io, json, os, sys
import qelvarnLib as q
path, queries = sys.argv[1], json.loads(sys.argv[2])
out = {}
def err(e):
    return {"error": type(e).__name__, "message": str(e)}
def digest():
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()
for mode in ("r", "a"):
    before = digest()
    try:
        q.FingerprintStore(path, mode=mode).close()
        out["store_" + mode] = {"ok": True}
    except Exception as e:
        out["store_" + mode] = err(e)
        out["store_" + mode]["unchanged"] = digest() == before
for mode in ("memory", "memory-stepped", "disk"):
    try:
        e = q.FPSearchEngineBase(path, mode)
        res = [[e._search(qb, t, k) for qb in queries] for t, k in ((0.0, -1), (0.6, 3))]
        res.append(e._batch_search(queries, 0.5, -1))
        e.close()
        out[mode] = {"results": res}
    except Exception as e:
        out[mode] = err(e)
try:
    from qelvarn import cli
    text = io.StringIO()
    with contextlib.redirect_stderr(text), contextlib.redirect_stdout(text):
        rc = cli.main(["check", path])
    out["check"] = {"rc": rc, "output": text.getvalue()}
except Exception as e:
    out["check"] = err(e)
print(json.dumps(out))
"""


def probe(path, queries, timeout=120):
    """Runs the probe in a child; {'crash': ...} when it does not end normally."""
    env = dict(os.environ, HDF5_USE_FILE_LOCKING="FALSE")
    try:
        p = subprocess.run([sys.executable, "-c", PROBE, path, json.dumps(queries)],
                           capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"crash": "hang"}
    if p.returncode != 0:
        return {"crash": f"exit {p.returncode}", "stderr": p.stderr[-2000:]}
    return json.loads(p.stdout.strip().splitlines()[-1])


def judge(outcome, results_ok):
    """('crash' | 'wrong' | 'ok', problems or the number of clean refusals)."""
    if "crash" in outcome:
        return "crash", [outcome["crash"]]
    problems = []
    errors = 0
    for key in ("store_r", "store_a", *MODES):
        o = outcome[key]
        if "error" in o:
            if o["error"] not in CLEAN:
                problems.append(f"{key}: unclean {o['error']}: {o['message']}")
            elif key.startswith("store") and not o.get("unchanged", True):
                problems.append(f"{key}: a refused open changed the file")
            errors += 1
        elif key in MODES and not results_ok(o["results"]):
            problems.append(f"{key}: wrong results")
    check = outcome["check"]
    if "error" in check or "Traceback" in check["output"] or (
            check["rc"] != 0 and not check["output"].strip()):
        problems.append(f"check: {check}")
    return ("wrong" if problems else "ok"), problems if problems else errors
