"""Load test of `qelvarn serve` on loopback: requests per second and latency.

Starts the service on 127.0.0.1 (a free port) over the shared data set's database, then
runs N concurrent clients (one keep-alive connection each, asyncio) until a fixed number of
requests has been answered, for each workload: a threshold search at 0.7 and a top-10 search
(threshold 0). It prints requests/s, p50, p90 and p99 latency and the number of errors of
each round, repeated to show the spread, and stops the service. Nothing leaves the machine.

    python3 benchmarks/bench_service.py                  # 16 clients, 3 rounds of 4000
    python3 benchmarks/bench_service.py --clients 4 --requests 1000 --rounds 1

The database is built once from the data set's precomputed fingerprints and kept in
out/service_dev.h5. Server and clients share the machine's two cores (pinned with taskset
when it is available); the client costs CPU too, so the figures are a lower bound on what
the service alone could do.
"""
import argparse
import asyncio
import gzip
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"
DATA = pathlib.Path("/work/shared/data/molecules-dev.tsv.gz")
VENV_BIN = pathlib.Path(sys.executable).parent


def qelvarn_command():
    found = VENV_BIN / "qelvarn"
    return [str(found)] if found.exists() else [sys.executable, "-m", "qelvarn"]


def ensure_database(path, data):
    if path.exists():
        return
    OUT.mkdir(exist_ok=True)
    print(f"building {path} from {data} (once)", flush=True)
    subprocess.run([*qelvarn_command(), "build", str(path), str(data)], check=True,
                   stdout=subprocess.DEVNULL)


def sample_queries(data, n, kind):
    """Every k-th molecule of the set, as SMILES (those RDKit reads) or bit strings."""
    from rdkit import Chem, rdBase
    rdBase.DisableLog("rdApp.*")
    with gzip.open(data, "rt") as fh:
        next(fh)
        rows = [line.rstrip("\n").split("\t") for line in fh]
    step = max(1, len(rows) // n)
    picked = rows[::step][:n]
    if kind == "bits":
        return ["".join(format(int(c, 16), "04b") for c in r[2]) for r in picked]
    return [r[1] for r in picked if Chem.MolFromSmiles(r[1]) is not None]


def process_cpu_seconds(pid):
    """User + system CPU time of a process and its threads, from /proc."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def fetch(reader, writer, path):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = await reader.readexactly(length)
    return status, body


async def round_of(port, paths, clients, total):
    latencies = []
    errors = 0
    issued = 0

    async def client():
        nonlocal issued, errors
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            while issued < total:
                path = paths[issued % len(paths)]
                issued += 1
                t0 = time.perf_counter()
                status, body = await fetch(reader, writer, path)
                latencies.append(time.perf_counter() - t0)
                if status != 200 or not body.startswith(b"{"):
                    errors += 1
        finally:
            writer.close()

    started = time.perf_counter()
    await asyncio.wait_for(asyncio.gather(*(client() for _ in range(clients))), 600)
    elapsed = time.perf_counter() - started
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] * 1000

    return {"requests": len(latencies), "seconds": elapsed, "rps": len(latencies) / elapsed,
            "p50_ms": pct(50), "p90_ms": pct(90), "p99_ms": pct(99), "errors": errors}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--requests", type=int, default=4000, help="per round and workload")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", type=int, default=500, help="distinct query molecules")
    ap.add_argument("--workers", type=int, default=2, help="the service's search threads")
    ap.add_argument("--query-kind", choices=("smiles", "bits"), default="smiles",
                    help="send queries as SMILES (fingerprinted by the service) or bit strings")
    ap.add_argument("--data", type=pathlib.Path, default=DATA)
    ap.add_argument("--database", type=pathlib.Path, default=OUT / "service_dev.h5")
    args = ap.parse_args()

    ensure_database(args.database, args.data)
    smiles = sample_queries(args.data, args.queries, args.query_kind)
    name = args.database.stem
    port = free_port()
    taskset = ["taskset", "-c", "0,1"] if shutil.which("taskset") else []
    server = subprocess.Popen([*taskset, *qelvarn_command(), "serve", str(args.database),
                               "--host", "127.0.0.1", "--port", str(port),
                               "--workers", str(args.workers)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        started = time.monotonic()
        deadline = started + 300
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"the service did not start: {server.stderr.read()}")
                time.sleep(0.2)
        print(f"service up after {time.monotonic() - started:.1f} s; {args.clients} clients, "
              f"{args.workers} search threads, {len(smiles)} distinct {args.query_kind} "
              f"queries; load average before {os.getloadavg()[0]:.1f}", flush=True)
        workloads = {
            "t0.7": {"threshold": "0.7"},
            "top10": {"threshold": "0", "limit": "10"},
        }
        results = {}
        for label, extra in workloads.items():
            paths = [f"/api/databases/{name}/search?" +
                     urllib.parse.urlencode({"query": s, **extra}) for s in smiles]
            # Warm-up: fingerprinting and the first answers.
            asyncio.run(round_of(port, paths, args.clients, min(200, args.requests)))
            rounds = []
            for _ in range(args.rounds):
                cpu = process_cpu_seconds(server.pid)
                r = asyncio.run(round_of(port, paths, args.clients, args.requests))
                r["server_cpu_ms_per_request"] = ((process_cpu_seconds(server.pid) - cpu)
                                                  / r["requests"] * 1000)
                rounds.append(r)
            results[label] = rounds
            for k, r in enumerate(rounds):
                print(f"{label:6} round {k + 1}: {r['requests']} requests in {r['seconds']:.2f} s"
                      f" = {r['rps']:.0f}/s; p50 {r['p50_ms']:.1f} ms, p90 {r['p90_ms']:.1f} ms,"
                      f" p99 {r['p99_ms']:.1f} ms; errors {r['errors']}; server CPU "
                      f"{r['server_cpu_ms_per_request']:.2f} ms/request", flush=True)
            rps = [r["rps"] for r in rounds]
            p99 = [r["p99_ms"] for r in rounds]
            print(f"{label:6} median {statistics.median(rps):.0f}/s (range {min(rps):.0f}-"
                  f"{max(rps):.0f}), p99 median {statistics.median(p99):.1f} ms (range "
                  f"{min(p99):.1f}-{max(p99):.1f})", flush=True)
        rss = [line for line in pathlib.Path(f"/proc/{server.pid}/status").read_text()
               .splitlines() if line.startswith(("VmRSS", "VmHWM"))]
        print("service memory: " + ", ".join(" ".join(r.split()) for r in rss), flush=True)
        print(f"load average after {os.getloadavg()[0]:.1f}", flush=True)
        OUT.mkdir(exist_ok=True)
        (OUT / "bench_service.json").write_text(json.dumps(
            {"clients": args.clients, "workers": args.workers, "queries": len(smiles),
             "query_kind": args.query_kind, "load_average": os.getloadavg(),
             "results": results}, indent=2))
    finally:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
