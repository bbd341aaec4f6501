"""Append a million fingerprints to a new store, in batches of 100,000.

    python3 benchmarks/bench_append.py

Reports the time of each append_fingerprints call and their total, the size of the file, and
the peak resident memory of the process that did the appending. The data set (dataset.py) is
made or loaded first, in a process of its own, so that its cost stays out of the figures. Then
two fresh processes, each pinned to one core, load it from the cache and turn each batch into
the tuples append_fingerprints takes:
  - "appending": opens benchmarks/out/million_unclustered.h5 in mode "w", appends every
    batch, closes the store;
  - "data only": the same without the store, to show how much of the peak is the data itself.
The file is kept for bench_cluster.py. Results go to benchmarks/out/bench_append.json.
"""
import argparse
import os
import pathlib
import time

import benchutil
import dataset

STORE = benchutil.OUT / "million_unclustered.h5"
BATCH = 100_000


def prepare(args):
    """Make (or load) the cached million, so that the measured processes only load it."""
    t = time.perf_counter()
    ids, _, packed = dataset.million()
    benchutil.write_result(args.result, {"fingerprints": len(ids), "bits": int(packed.shape[1] * 8),
                                         "seconds": time.perf_counter() - t})


def child(args):
    """The measured process: load the cached million, then build and (maybe) append batches."""
    if args.append:
        import qelvarnLib

    t = time.perf_counter()
    ids, smiles, packed = dataset.million()
    res = {"load_seconds": time.perf_counter() - t,
           "rss_after_load_mib": benchutil.current_rss_mib(),
           "peak_after_load_mib": benchutil.peak_rss_mib(),
           "batches": []}

    store = None
    if args.append:
        t = time.perf_counter()
        store = qelvarnLib.FingerprintStore(str(args.path), mode="w")
        res["open_seconds"] = time.perf_counter() - t

    gen = dataset.batches(ids, smiles, packed, size=BATCH)
    while True:
        t = time.perf_counter()
        batch = next(gen, None)
        build = time.perf_counter() - t
        if batch is None:
            break
        row = {"fps": len(batch), "build_seconds": build,
               "rss_before_append_mib": benchutil.current_rss_mib()}
        if store is not None:
            c = benchutil.cpu_seconds()
            t = time.perf_counter()
            store.append_fingerprints(batch)
            row["append_seconds"] = time.perf_counter() - t
            row["append_cpu_seconds"] = benchutil.cpu_seconds() - c
        row["rss_after_mib"] = benchutil.current_rss_mib()
        row["peak_after_mib"] = benchutil.peak_rss_mib()
        res["batches"].append(row)
        del batch

    if store is not None:
        t = time.perf_counter()
        store.close()
        res["close_seconds"] = time.perf_counter() - t
    res["peak_rss_mib"] = benchutil.peak_rss_mib()
    res["ru_maxrss_mib"] = benchutil.ru_maxrss_mib()
    benchutil.write_result(args.result, res)


def main():
    # In a process of its own: this one must stay small, since a child's ru_maxrss starts
    # from the peak of the process that launched it.
    prep, _ = benchutil.run_child(__file__, ["--prepare"], pinned=False, log_path=None)
    print(f"data set: {prep['fingerprints']:,} fingerprints of {prep['bits']} bits "
          f"(made or loaded in {prep['seconds']:.1f} s, not part of any figure below)")

    runs = {}
    for name, extra in (("data only", []), ("appending", ["--append"])):
        print(f"running '{name}' process (taskset -c {benchutil.PINNED_CORE}) ...", flush=True)
        log = benchutil.OUT / f"bench_append_{name.replace(' ', '_')}.log"
        runs[name], _ = benchutil.run_child(__file__, ["--child", *extra, "--path", str(STORE)],
                                            pinned=True, log_path=log, show=lambda s: True)
    app, base = runs["appending"], runs["data only"]

    rows = []
    for k, (b, d) in enumerate(zip(app["batches"], base["batches"]), 1):
        rows.append([k, f"{b['fps']:,}", f"{b['build_seconds']:.2f}", f"{b['append_seconds']:.2f}",
                     f"{b['append_cpu_seconds']:.2f}", f"{b['rss_after_mib']:.0f}",
                     f"{d['rss_after_mib']:.0f}"])
    print()
    print("Per batch (build = making the tuples in Python, not measured as append time):")
    print(benchutil.table(["batch", "FPs", "build s", "append s", "append CPU s",
                           "RSS after MiB", "RSS data only MiB"], rows))

    appends = sum(b["append_seconds"] for b in app["batches"])
    total = app["open_seconds"] + appends + app["close_seconds"]
    n = sum(b["fps"] for b in app["batches"])
    size = os.path.getsize(STORE)
    per_batch = [b["append_seconds"] for b in app["batches"]]
    summary = {
        "fingerprints": n,
        "batch_size": BATCH,
        "append_seconds_total": appends,
        "open_append_close_seconds": total,
        "append_seconds_per_batch_mean": appends / len(per_batch),
        "append_seconds_per_batch_min": min(per_batch),
        "append_seconds_per_batch_max": max(per_batch),
        "fingerprints_per_second": n / appends,
        "file_bytes": size,
        "peak_rss_mib_appending_process": app["peak_rss_mib"],
        "ru_maxrss_mib_appending_process": app["ru_maxrss_mib"],
        "peak_rss_mib_data_only_process": base["peak_rss_mib"],
        "rss_mib_after_load": app["rss_after_load_mib"],
    }
    print()
    print(benchutil.table(["figure", "value"], [
        ["append_fingerprints, 10 calls", f"{appends:.1f} s  ({n / appends:,.0f} FPs/s)"],
        ["time per batch (mean / min / max)",
         f"{summary['append_seconds_per_batch_mean']:.2f} / {min(per_batch):.2f} / "
         f"{max(per_batch):.2f} s"],
        ["open + appends + close", f"{total:.1f} s"],
        ["making the tuples (not included above)",
         f"{sum(b['build_seconds'] for b in app['batches']):.1f} s"],
        ["file size", f"{size / 1e6:,.1f} MB  ({size / n:.0f} bytes per FP)"],
        ["peak RSS, appending process (VmHWM)", f"{app['peak_rss_mib']:,.0f} MiB"],
        ["  same, getrusage ru_maxrss", f"{app['ru_maxrss_mib']:,.0f} MiB"],
        ["peak RSS, same process without the store", f"{base['peak_rss_mib']:,.0f} MiB"],
        ["  difference (what appending adds at peak)",
         f"{app['peak_rss_mib'] - base['peak_rss_mib']:,.0f} MiB"],
        ["RSS once the data set is loaded", f"{app['rss_after_load_mib']:,.0f} MiB"],
    ], align=["<", "<"]))
    print("Peak RSS is the whole process (Python, the loaded data set, one batch of tuples and the")
    print("store); the data-only process shows how much of it the data alone accounts for.")
    print(f"(ru_maxrss of a child starts from its launcher's peak, here "
          f"{app['launcher_ru_maxrss_mib']:.0f} MiB, so it is only meaningful above that.)")
    print(f"Load average (1 min) before/after: {app['loadavg_1min_before']:.2f} / "
          f"{app['loadavg_1min_after']:.2f}; timings may carry noise from other work on the"
          " machine.")

    out = benchutil.OUT / "bench_append.json"
    benchutil.write_result(out, {"context": benchutil.context(), "store": str(STORE),
                                 "data_set_seconds": prep["seconds"],
                                 "summary": summary, "appending": app, "data_only": base})
    print(f"\nkept {STORE} for bench_cluster.py; results in {out}")


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--append", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--path", type=pathlib.Path, default=STORE, help=argparse.SUPPRESS)
    p.add_argument("--result", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.prepare:
        prepare(a)
    elif a.child:
        child(a)
    else:
        main()
