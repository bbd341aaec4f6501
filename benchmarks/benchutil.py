"""Plumbing shared by the benchmarks: measured child processes, memory figures, context.

Every measured piece of work runs in a fresh Python process so that its peak resident
memory belongs to that piece alone. The child writes its figures as JSON to a
file named by the parent; its standard output (fd 1, where the native code reports) goes
through a pipe, and every line is stamped with the parent's monotonic clock on arrival and
kept in a log file. The stamps give per-line timings without touching the native code.
"""
import datetime
import json
import os
import pathlib
import platform
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent
OUT = ROOT / "out"

# The machine has two cores; sequential work goes to core 1 so that core 0 stays free for
# whatever else runs (a compiler, the parent process).
PINNED_CORE = "1"

NUMBER = re.compile(r"^[-+]?[\d,]*\.?\d+(e[-+]?\d+)?%?( \S+)?$")


def _status_mib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def peak_rss_mib():
    """Peak resident memory of this process image so far (VmHWM).

    getrusage's ru_maxrss is not used for this: Linux carries it over fork and exec, so a
    child reports at least the peak of the process that started it.
    """
    return _status_mib("VmHWM")


def ru_maxrss_mib():
    """getrusage(RUSAGE_SELF).ru_maxrss (Linux reports KiB); see peak_rss_mib."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def current_rss_mib():
    return _status_mib("VmRSS")


def cpu_seconds():
    """User + system CPU time of this process, all threads."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def write_result(path, result):
    pathlib.Path(path).write_text(json.dumps(result, indent=1))


def run_child(script, args, pinned, log_path, show=lambda line: False):
    """Run `python3 script args --result FILE` in a fresh process and return (result, lines).

    pinned: run it under `taskset -c 1`. lines: (seconds since start, text) for every line the
    child wrote to its standard output; they all go to log_path (unless it is None), and those
    for which show(text) holds are echoed here as well. The child's standard error passes
    through unchanged.
    """
    OUT.mkdir(exist_ok=True)
    fd, result_path = tempfile.mkstemp(suffix=".json", dir=OUT)
    os.close(fd)
    # An unpinned child gets every core even when the launcher itself was started pinned.
    cores = PINNED_CORE if pinned else f"0-{os.cpu_count() - 1}"
    cmd = ["taskset", "-c", cores] + [
        sys.executable, str(script), *args, "--result", result_path]
    load_before = os.getloadavg()[0]
    launcher_peak = ru_maxrss_mib()
    lines = []
    t0 = time.monotonic()
    with open(log_path or os.devnull, "w") as log, subprocess.Popen(
            cmd, stdout=subprocess.PIPE, text=True, bufsize=1) as proc:
        log.write("# " + " ".join(cmd[:-2]) + "\n")
        for text in proc.stdout:
            t = time.monotonic() - t0
            text = text.rstrip("\n")
            lines.append((t, text))
            log.write(f"{t:10.3f}  {text}\n")
            if show(text):
                print("      | " + text, flush=True)
    elapsed = time.monotonic() - t0
    try:
        if proc.returncode != 0:
            raise SystemExit(f"measured process failed (exit {proc.returncode}): {' '.join(cmd)}")
        result = json.loads(pathlib.Path(result_path).read_text())
    finally:
        os.unlink(result_path)
    result["process_seconds"] = elapsed
    # The child's ru_maxrss is at least this figure (see peak_rss_mib); the launcher is
    # kept small so that ru_maxrss and VmHWM of the child agree.
    result["launcher_ru_maxrss_mib"] = launcher_peak
    result["pinned_to_core"] = PINNED_CORE if pinned else None
    # A one-minute load average well above the number of busy threads we expect means
    # something else competed for the cores during the run.
    result["loadavg_1min_before"] = load_before
    result["loadavg_1min_after"] = os.getloadavg()[0]
    return result, lines


def context():
    """What the figures were measured on, for the JSON files."""
    import qelvarnLib

    cpu = ""
    try:
        with open("/proc/cpuinfo") as fh:
            cpu = next(line.split(":", 1)[1].strip() for line in fh
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
    except OSError:
        head = ""
    module = pathlib.Path(qelvarnLib.__file__)
    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "module": str(module),
        "module_built": datetime.datetime.fromtimestamp(module.stat().st_mtime).isoformat(
            timespec="seconds"),
        "git_head": head,
    }


def table(headers, rows, align=None):
    """Plain-text table; numbers right-aligned, text left-aligned."""
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    if align is None:
        # Columns of numbers (thousands separators, units after a space allowed) go right.
        align = [">" if all(NUMBER.match(r[i]) for r in cells[1:]) else "<"
                 for i in range(len(headers))]
    out = []
    for k, r in enumerate(cells):
        out.append("  ".join(f"{c:{align[i]}{widths[i]}}" for i, c in enumerate(r)).rstrip())
        if k == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)
