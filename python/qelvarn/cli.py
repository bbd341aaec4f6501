"""The qelvarn command: build, append, update, search and describe databases."""
from __future__ import annotations

import argparse
import csv
import json
import logging
import math
import os
import signal
import sys
import time
import warnings
from collections.abc import Callable
from typing import Any, NoReturn

import numpy as np

from . import __version__, _native
from .check import check_db
from .database import (DEFAULT_BATCH_SIZE, DEFAULT_CLUSTER_THRESHOLD, DEFAULT_MOL_ID_MAX_CHARS,
                       MAX_MOL_ID_CHARS, append_db, create_db, db_info, update_db)
from .fingerprints import DEFAULT_FP_SIZE, DEFAULT_FP_TYPE, ENCODINGS, FINGERPRINT_TYPES
from .readers import FORMATS
from .sharded import DEFAULT_MAX_SHARD_MOLECULES
from .database import LoadReport, plural
from .query_files import BadQuery, read_queries
from .readers import ReadOptions
from .engine import METRICS, MODES, QUERY_ERRORS, QueryError, SearchEngine, StoredId, check_metric
from .molecules import EXPORT_FORMATS, FP_TEXTS, delete_db, export_db, get_molecules

PROG = "qelvarn"
EXAMPLES_SHOWN = 5


class _Parser(argparse.ArgumentParser):
    # One line on standard error instead of the usage text, as for every other error.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _CommandParser(_Parser):
    """A subcommand's parser: its positionals may stand on either side of its options
    (`get DB -o json ID` as well as `get DB ID -o json`)."""
    _intermixed = False

    def parse_known_args(self, args: Any = None, namespace: Any = None) -> Any:
        # parse_known_intermixed_args parses through parse_known_args itself.
        if self._intermixed:
            return super().parse_known_args(args, namespace)
        self._intermixed = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._intermixed = False


def _one_line(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror and exc.filename:
        text = f"{exc.filename}: {exc.strerror}"
    else:
        text = str(exc) or type(exc).__name__
    return " ".join(text.split())


def _fp_option(text: str) -> tuple[str, Any]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    try:
        return name, json.loads(value)
    except ValueError:
        return name, value


def _probability(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, got {text}")
    return value


def _int_at_least(minimum: int) -> Callable[[str], int]:
    """An argparse type for integers of at least `minimum`."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {text}")
        return value
    return parse


_positive = _int_at_least(1)
_non_negative = _int_at_least(0)


# ---------------------------------------------------------------- build, append, update

def _reader_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("reading molecules")
    g.add_argument("--format", choices=FORMATS,
                   help="format of SOURCE (default: from its name; .gz is read either way)")
    g.add_argument("--smiles-column", metavar="NAME",
                   help="CSV/TSV column of the SMILES (default: smiles, canonical_smiles, ...)")
    g.add_argument("--id-column", metavar="NAME",
                   help="CSV/TSV column of the identifiers (default: id, name, mol_id, ...)")
    g.add_argument("--id-field", metavar="NAME",
                   help="SDF data item holding the identifier (default: the record title)")
    g.add_argument("--delimiter", metavar="CHAR",
                   help="CSV/TSV field separator (default: found from the header row)")
    g.add_argument("--fp-column", metavar="NAME",
                   help="CSV/TSV column of precomputed fingerprints, used instead of computing "
                        "them (default: fp_hex, fp_bits, fp_base64, fingerprint or fp when "
                        "present; an empty NAME computes them from the SMILES)")
    g.add_argument("--fp-encoding", choices=ENCODINGS[:3],
                   help="how the fingerprint column is written (default: from its name and "
                        "content)")
    g.add_argument("--canonical-smiles", action="store_true",
                   help="store RDKit canonical SMILES instead of the input text "
                        "(SDF records always get canonical SMILES)")
    g.add_argument("--rejects", metavar="FILE",
                   help="write the skipped molecules and the reasons to FILE (TSV)")
    g.add_argument("--batch-size", type=_positive, default=DEFAULT_BATCH_SIZE, metavar="N",
                   help=f"molecules written per batch (default: {DEFAULT_BATCH_SIZE})")
    g.add_argument("-j", "--jobs", type=_positive, metavar="N",
                   help="processes that fingerprint molecules (default: one per core)")
    _output_options(p)


def _output_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("messages")
    g.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    g.add_argument("-q", "--quiet", action="store_true",
                   help="print only the result: no progress, no list of skipped molecules")
    g.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")


def _reader_kwargs(args: argparse.Namespace) -> dict[str, Any]:
    return dict(format=args.format, smiles_column=args.smiles_column, id_column=args.id_column,
                id_field=args.id_field, delimiter=args.delimiter, fp_column=args.fp_column,
                fp_encoding=args.fp_encoding,
                canonical_smiles=args.canonical_smiles, batch_size=args.batch_size,
                reject_file=args.rejects, progress=not (args.no_progress or args.quiet),
                workers=args.jobs,
                _native_output=_native.SILENT)


def _report(report: LoadReport, args: argparse.Namespace) -> int:
    for scrap in getattr(report, "removed_leftovers", []):
        print(f"qelvarn: removed {scrap}, left by an interrupted build", file=sys.stderr)
    print(report.summary())
    if report.rejected and not args.quiet and not report.reject_file:
        for r in report.examples[:EXAMPLES_SHOWN]:
            who = f", id {r.mol_id!r}" if r.mol_id else ""
            print(f"  skipped {r.position}{who}: {r.reason} ({r.detail})", file=sys.stderr)
        if report.rejected > EXAMPLES_SHOWN:
            print(f"  ... and {report.rejected - EXAMPLES_SHOWN} more; --rejects FILE lists all",
                  file=sys.stderr)
    return 0


def cmd_build(args: argparse.Namespace) -> int:
    options = dict(args.fp_option or [])
    if args.shards is not None:
        from . import sharded
        return _report(sharded.create_sharded_db(
            args.database, args.source, args.shards, fp_type=args.fp_type,
            fp_size=args.fp_size, radius=args.radius, fp_options=options,
            mol_id_max_chars=args.id_max_bytes, overwrite=args.force,
            max_shard_molecules=args.max_shard_molecules, **_reader_kwargs(args)), args)
    report = create_db(args.database, args.source, fp_type=args.fp_type, fp_size=args.fp_size,
                       radius=args.radius, fp_options=options,
                       mol_id_max_chars=args.id_max_bytes,
                       cluster_threshold=args.cluster_threshold, info=args.info,
                       overwrite=args.force, **_reader_kwargs(args))
    return _report(report, args)


def cmd_append(args: argparse.Namespace) -> int:
    if os.path.isdir(args.database):
        from . import sharded
        return _report(sharded.append_sharded_db(args.database, args.source,
                                                 **_reader_kwargs(args)), args)
    return _report(append_db(args.database, args.source, **_reader_kwargs(args)), args)


def cmd_update(args: argparse.Namespace) -> int:
    if os.path.isdir(args.database):
        from . import sharded
        return _report(sharded.update_sharded_db(args.database, args.source,
                                                 **_reader_kwargs(args)), args)
    return _report(update_db(args.database, args.source, **_reader_kwargs(args)), args)


# ---------------------------------------------------------------- search

def _score_value(score: float) -> float:
    # The shortest decimal that reads back as the same single-precision score.
    return float(str(np.float32(score)))


def _score_text(score: float) -> str:
    return f"{score:.4f}"


def _query_label(query: str) -> str:
    if set(query) <= {"0", "1"}:
        return f"bit string with {query.count('1')} bits set"
    return query


def _table(rows: list[list[str]], header: list[str]) -> str:
    widths = [max(len(header[i]), *(len(r[i]) for r in rows)) for i in range(len(header))]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    for r in rows:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(lines)


def _gather_queries(args: argparse.Namespace, engine: SearchEngine) -> list[tuple[str, Any]]:
    """(label, query) pairs: the arguments, the stored identifiers, the query file's records."""
    pairs = [(q, q) for q in args.queries]
    pairs += [(mol_id, StoredId(mol_id)) for mol_id in args.id or ()]
    if args.queries_file is not None:
        options = ReadOptions(args.format, args.smiles_column, args.id_column, args.id_field,
                              args.delimiter, args.fp_column, args.fp_encoding)
        pairs += list(read_queries(args.queries_file, options, engine.fp_bits))
    if not pairs:
        raise ValueError("nothing to search: give QUERY arguments, --id or --queries")
    return pairs


def _run_queries(engine: SearchEngine, pairs: list[tuple[str, Any]],
                 args: argparse.Namespace) -> list[Any]:
    results: list[Any] = [None] * len(pairs)
    todo = []
    for k, (_, query) in enumerate(pairs):
        if isinstance(query, BadQuery):
            results[k] = QueryError(query, ValueError(query.reason))
        else:
            todo.append(k)
    # Only a metric other than the default is passed on, so engines that search
    # Tanimoto alone keep working for the default.
    metric: dict[str, Any] = {}
    if args.metric != "tanimoto" or args.alpha is not None or args.beta is not None:
        metric = dict(metric=args.metric, alpha=args.alpha, beta=args.beta)
    if args.screen:
        metric = dict(screen=True)
    if len(todo) == 1:
        k = todo[0]
        try:
            results[k] = engine.search(pairs[k][1], args.threshold, args.limit,
                                       with_smiles=args.smiles, **metric)
        except QUERY_ERRORS as exc:
            results[k] = QueryError(pairs[k][1], exc)
    elif todo:
        answers = engine.batch_search([pairs[k][1] for k in todo], args.threshold, args.limit,
                                      with_smiles=args.smiles, **metric)
        for k, hits in zip(todo, answers):
            results[k] = hits
    for k, (label, query) in enumerate(pairs):
        if isinstance(results[k], QueryError) and isinstance(query, str) \
                and os.path.isfile(query):
            results[k] = QueryError(query, ValueError(
                f"{_one_line(results[k].error)}; to search with the molecules of a file, "
                f"use --queries {query}"))
    return results


def cmd_search(args: argparse.Namespace) -> int:
    # Contradictory options are the command's fault, not any query's.
    check_metric(args.metric, args.alpha, args.beta, args.screen)
    policy = _native.SILENT
    started = time.monotonic()
    with _native.native_output(policy):
        if os.path.isdir(args.database):
            from . import sharded
            engine: Any = sharded.open_engine(args.database, args.scheduler, args.mode)
        else:
            engine = SearchEngine(args.database, args.mode)
    try:
        pairs = _gather_queries(args, engine)
        with _native.native_output(policy):
            results = _run_queries(engine, pairs, args)
    finally:
        with _native.native_output(policy):
            engine.close()
    elapsed = time.monotonic() - started
    labels = [label for label, _ in pairs]
    failed = [(n, label, r) for n, (label, r) in enumerate(zip(labels, results), 1)
              if isinstance(r, QueryError)]
    if len(failed) == len(pairs):
        # Nothing could be searched: only the reasons, and a failure.
        for n, label, r in failed:
            where = f"query {n} ({label}): " if len(pairs) > 1 else ""
            print(f"{PROG}: error: {where}{_one_line(r.error)}", file=sys.stderr)
        return 1

    if args.output == "json":
        out = []
        for label, hits in zip(labels, results):
            entry = {"query": label, "hits": [
                dict(id=h[0], score=_score_value(h[1]), **({"smiles": h[2]} if args.smiles else {}))
                for h in hits]}
            if isinstance(hits, QueryError):
                entry["error"] = _one_line(hits.error)
            out.append(entry)
        json.dump(out, sys.stdout, indent=2)
        sys.stdout.write("\n")
    elif args.output == "csv":
        w = csv.writer(sys.stdout, lineterminator="\n")
        w.writerow(["query", "rank", "id", "score"] + (["smiles"] if args.smiles else [])
                   + ["error"])
        for label, hits in zip(labels, results):
            if isinstance(hits, QueryError):
                w.writerow([label, "", "", ""] + ([""] if args.smiles else [])
                           + [_one_line(hits.error)])
            for rank, h in enumerate(hits, 1):
                w.writerow([label, rank, h[0], _score_value(h[1])] + list(h[2:]) + [""])
    else:
        header = ["rank", "id", "score"] + (["smiles"] if args.smiles else [])
        for n, (label, hits) in enumerate(zip(labels, results), 1):
            if n > 1:
                print()
            if isinstance(hits, QueryError):
                print(f"query {n}: {_query_label(label)}: error: {_one_line(hits.error)}")
                continue
            count = plural(len(hits), "hit")
            where = "containing the query" if args.screen else \
                f"at threshold {args.threshold}" + \
                ("" if args.metric == "tanimoto" else f" ({args.metric})")
            print(f"query {n}: {_query_label(label)}: {count} {where}")
            if hits:
                rows = [[str(rank), h[0], _score_text(h[1])] + list(h[2:])
                        for rank, h in enumerate(hits, 1)]
                print(_table(rows, header))
    if failed:
        print(f"{PROG}: {len(failed)} of {plural(len(pairs), 'query', 'queries')} could not be searched",
              file=sys.stderr)
    if not args.quiet:
        print(f"searched {args.database} in {elapsed:.2f} s", file=sys.stderr)
    return 0


# ---------------------------------------------------------------- matrix and cluster

def _new_output(path: str, force: bool) -> None:
    if os.path.exists(path) and not force:
        raise FileExistsError(f"{path} already exists (use --force to replace it)")


def cmd_matrix(args: argparse.Namespace) -> int:
    from .matrix import save_npz
    check_metric(args.metric, args.alpha, args.beta, False)
    _new_output(args.output, args.force)
    started = time.monotonic()
    streamed = args.output.endswith((".h5", ".hdf5"))
    with _native.native_output(_native.SILENT):
        with SearchEngine(args.database, args.mode) as engine:
            kw: dict[str, Any] = dict(metric=args.metric, alpha=args.alpha, beta=args.beta)
            if streamed:
                # Each pair once, a part of rows at a time: for more pairs than memory holds.
                pairs = engine.write_similarity_matrix(args.output, args.threshold, **kw)
                molecules = engine.num_mols
            else:
                result = engine.similarity_matrix(args.threshold, distances=args.distances,
                                                  **kw)
                pairs = result.matrix.nnz // (2 if args.metric != "tversky" or
                                              args.alpha == args.beta else 1)
                molecules = len(result.ids)
                tmp = args.output + ".part"
                save_npz(tmp, result)
                os.replace(tmp, args.output)
    if not args.quiet:
        what = "pairs (each once)" if streamed or args.metric != "tversky" or \
            args.alpha == args.beta else "ordered pairs"
        print(f"{args.output}: {pairs:,} {what} at threshold {args.threshold} among "
              f"{plural(molecules, 'molecule')} in {time.monotonic() - started:.2f} s",
              file=sys.stderr)
    return 0


def cmd_cluster(args: argparse.Namespace) -> int:
    from .matrix import butina_clusters
    _new_output(args.output, args.force)
    started = time.monotonic()
    with _native.native_output(_native.SILENT):
        ids, clusters = butina_clusters(args.database, args.threshold, args.mode)
    tmp = args.output + ".part"
    with open(tmp, "w", newline="") as fh:
        w = csv.writer(fh, lineterminator="\n")
        w.writerow(["id", "cluster", "centroid"])
        for mol_id, label, centre in zip(ids, clusters.labels, clusters.centroid):
            w.writerow([mol_id, int(label), int(centre)])
    os.replace(tmp, args.output)
    if not args.quiet:
        print(f"{args.output}: {plural(len(clusters.clusters), 'cluster')} of "
              f"{plural(len(ids), 'molecule')} at threshold {args.threshold} in "
              f"{time.monotonic() - started:.2f} s", file=sys.stderr)
    return 0


# ---------------------------------------------------------------- info

def _size_text(n: int) -> str:
    if n < 1024:
        return f"{n} bytes"
    size = float(n)
    for unit in ("KiB", "MiB", "GiB"):
        size /= 1024
        if size < 1024 or unit == "GiB":
            break
    return f"{size:.1f} {unit} ({n} bytes)"


def cmd_info(args: argparse.Namespace) -> int:
    if os.path.isdir(args.database):
        from . import sharded
        info = sharded.sharded_info(args.database)
        if args.output == "text":
            print(f"directory         {info['directory']} (sharded, {len(info['shards'])} shards)")
            print(f"molecules         {info['molecules']}")
            print(f"fp_params         {json.dumps(info['fp_params'])}")
            print(f"identifier limit  {info['mol_id_max_chars']} bytes")
            print(f"routing           {info['routing']}")
            if "max_shard_molecules" in info:
                print(f"largest shard     {info['max_shard_molecules']} molecules")
            for s in info["shards"]:
                print(f"  {s['file']}  {s['molecules']} molecules, {_size_text(s['file_size'])}")
            return 0
    else:
        info = db_info(args.database, _native_output=_native.SILENT)
    if args.output == "json":
        json.dump(info, sys.stdout, indent=2)
        sys.stdout.write("\n")
        return 0
    unclustered = info["bins"] - info["clustered_bins"]
    rows = [
        ("file", info["file"]),
        ("file size", _size_text(info["file_size"])),
        ("molecules", str(info["molecules"])),
        ("fingerprint", info["fingerprint"] or f"{info['fp_bits']} bits, made elsewhere"),
        ("fp_params", (json.dumps(info["fp_params"]) if isinstance(info["fp_params"], dict)
                       else info["fp_params"]) or "(empty)"),
        ("popcount bins", f"{info['bins']}" + (f" ({unclustered} not clustered yet)"
                                              if unclustered else "")),
        ("clusters", str(info["clusters"])),
        ("cluster threshold", f"{info['cluster_threshold']:.6g}"),
        ("identifier limit", f"{info['mol_id_max_chars']} bytes"),
        ("info", info["info"] or "(empty)"),
    ]
    width = max(len(k) for k, _ in rows)
    for key, value in rows:
        print(f"{key.ljust(width)}  {value}")
    return 0


# ---------------------------------------------------------------- check

MAX_FAULTS_SHOWN = 20


def cmd_check(args: argparse.Namespace) -> int:
    report = check_db(args.database, repair=args.repair, _native_output=_native.SILENT)
    for fault in report.faults[:MAX_FAULTS_SHOWN]:
        print(f"{args.database}: {fault}")
    if len(report.faults) > MAX_FAULTS_SHOWN:
        print(f"{args.database}: ... and {len(report.faults) - MAX_FAULTS_SHOWN} more faults")
    print(report.summary())
    return 0 if report.ok else 1


# ---------------------------------------------------------------- delete, get, export

def _identifiers(args: argparse.Namespace) -> list[str]:
    """The ID arguments, then the lines of --ids-file (- for standard input)."""
    ids = list(args.ids)
    if args.ids_file is not None:
        fh = sys.stdin if args.ids_file == "-" else open(args.ids_file, encoding="utf-8")
        try:
            # One identifier per line, taken whole: identifiers may hold spaces.
            ids += [line.rstrip("\r\n") for line in fh if line.strip()]
        finally:
            if fh is not sys.stdin:
                fh.close()
    if not ids:
        raise ValueError("no identifier given: give ID arguments or --ids-file")
    return ids


def cmd_delete(args: argparse.Namespace) -> int:
    report = delete_db(args.database, _identifiers(args), _native_output=_native.SILENT)
    print(report.summary())
    # As search and get: a failure only when nothing asked for was there.
    return 0 if report.deleted or not report.missing else 1


def cmd_get(args: argparse.Namespace) -> int:
    ids = _identifiers(args)
    found = get_molecules(args.database, ids, _native_output=_native.SILENT)
    missing = [mol_id for mol_id, m in zip(ids, found) if m is None]
    if len(missing) == len(ids):
        for mol_id in missing:
            print(f"{PROG}: error: no molecule {mol_id!r} in {args.database}", file=sys.stderr)
        return 1
    column = f"fp_{args.fp_encoding}"
    if args.output == "json":
        out = []
        for mol_id, m in zip(ids, found):
            if m is None:
                out.append({"id": mol_id, "error": "not found"})
            else:
                out.append({"id": m.id, "smiles": m.smiles,
                            column: m.fingerprint(args.fp_encoding)})
        json.dump(out, sys.stdout, indent=2)
        sys.stdout.write("\n")
    elif args.output == "csv":
        w = csv.writer(sys.stdout, lineterminator="\n")
        w.writerow(["id", "smiles", column, "error"])
        for mol_id, m in zip(ids, found):
            if m is None:
                w.writerow([mol_id, "", "", "not found"])
            else:
                w.writerow([m.id, m.smiles, m.fingerprint(args.fp_encoding), ""])
    else:
        rows = [[mol_id, "(not found)", ""] if m is None else
                [m.id, m.smiles, m.fingerprint(args.fp_encoding)]
                for mol_id, m in zip(ids, found)]
        print(_table(rows, ["id", "smiles", column]))
    if missing:
        print(f"{PROG}: {len(missing)} of {plural(len(ids), 'identifier')} not found",
              file=sys.stderr)
    return 0


EXPORT_SUFFIXES = {".smi": "smiles", ".smiles": "smiles", ".csv": "csv", ".fps": "fps"}


def cmd_export(args: argparse.Namespace) -> int:
    out = None if args.file in (None, "-") else args.file
    fmt = args.output
    if fmt is None:
        suffix = os.path.splitext(out or "")[1].lower()
        fmt = EXPORT_SUFFIXES.get(suffix, "smiles") if out else "smiles"
        if out and suffix not in EXPORT_SUFFIXES:
            raise ValueError(f"cannot tell the format from the name {out}: give --output "
                             f"({', '.join(EXPORT_FORMATS)})")
    count = export_db(args.database, out, fmt, fp_encoding=args.fp_encoding,
                      _native_output=_native.SILENT)
    if out is not None and not args.quiet:
        print(f"{args.database}: {plural(count, 'molecule')} written to {out}", file=sys.stderr)
    return 0


# ---------------------------------------------------------------- parser

def _output_option(p: argparse.ArgumentParser, choices: tuple[str, ...], default: str) -> None:
    # -o/--output everywhere; -f is the older spelling, kept working but not shown.
    p.add_argument("-o", "--output", choices=choices, default=default,
                   help=f"output format (default: {default})")
    p.add_argument("-f", dest="output", choices=choices, help=argparse.SUPPRESS)


def _weight(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a number >= 0, got {text}")
    return value


def _metric_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--metric", choices=METRICS, default="tanimoto",
                   help="similarity measure (default: tanimoto)")
    p.add_argument("--alpha", type=_weight,
                   help="Tversky weight of the query's own bits (default: 1)")
    p.add_argument("--beta", type=_weight,
                   help="Tversky weight of the molecule's own bits (default: 1)")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Build molecule databases and search them by "
                     "Tanimoto similarity.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                parser_class=_CommandParser)

    p = sub.add_parser("build", help="build a database from a molecule file",
                       description="Build a database from a SMILES, CSV/TSV or SDF file "
                       "(optionally gzipped), computing fingerprints with RDKit.")
    p.add_argument("database", help="database file to create (HDF5)")
    p.add_argument("source", help="molecule file, or - for standard input")
    g = p.add_argument_group("fingerprints")
    g.add_argument("--fp-type", choices=list(FINGERPRINT_TYPES),
                   help=f"fingerprint kind (default: {DEFAULT_FP_TYPE}); with precomputed "
                        "fingerprints, what they are")
    g.add_argument("--radius", type=_non_negative,
                   help="Morgan radius (default: 2)")
    g.add_argument("--fp-size", type=_positive, metavar="BITS",
                   help=f"bits per fingerprint, a multiple of 64 (default: {DEFAULT_FP_SIZE}; "
                        "2048 for pattern; maccs is always 192)")
    g.add_argument("--fp-option", type=_fp_option, action="append", metavar="NAME=VALUE",
                   help="another RDKit generator parameter, e.g. includeChirality=true")
    g = p.add_argument_group("database")
    g.add_argument("--id-max-bytes", type=_positive, default=DEFAULT_MOL_ID_MAX_CHARS,
                   metavar="N", help="longest identifier, in bytes of UTF-8 (default: "
                   f"{DEFAULT_MOL_ID_MAX_CHARS}, at most {MAX_MOL_ID_CHARS}); longer ones are "
                   "skipped")
    g.add_argument("--cluster-threshold", type=_probability, default=DEFAULT_CLUSTER_THRESHOLD,
                   metavar="T", help=f"inner clustering threshold (default: "
                   f"{DEFAULT_CLUSTER_THRESHOLD})")
    g.add_argument("--info", help="free text stored with the database")
    g.add_argument("--force", action="store_true", help="replace DATABASE if it exists")
    g.add_argument("--shards", type=_positive, metavar="N",
                   help="build a sharded database: DATABASE is a directory of N shard files, "
                   "built in parallel and searched on a Dask cluster")
    g.add_argument("--max-shard-molecules", type=_positive, metavar="N",
                   default=DEFAULT_MAX_SHARD_MOLECULES,
                   help="with --shards: appends go to the smallest shard, and to a new shard "
                   "once every shard holds N molecules (default: %(default)s)")
    _reader_options(p)
    p.set_defaults(func=cmd_build)

    for name, func, text in (
            ("append", cmd_append, "add the molecules of a file to a database; identifiers "
             "already stored are skipped"),
            ("update", cmd_update, "rewrite stored molecules from a file; identifiers not yet "
             "stored are added")):
        p = sub.add_parser(name, help=text, description=text[0].upper() + text[1:] + ". "
                           "Fingerprints are made as the database describes.")
        p.add_argument("database", help="existing database file")
        p.add_argument("source", help="molecule file, or - for standard input")
        _reader_options(p)
        p.set_defaults(func=func)

    p = sub.add_parser("search", help="search a database by SMILES, bit string, stored "
                       "identifier or query file",
                       description="Search a database for molecules similar to each QUERY (a "
                       "SMILES or a bit string of 0/1, bit i first), each stored molecule named "
                       "by --id, and each molecule of the --queries file. A query that cannot "
                       "be searched is reported with the results of the others; the command "
                       "fails only when none could be searched.")
    p.add_argument("database", help="database file")
    p.add_argument("queries", nargs="*", metavar="QUERY", help="SMILES or bit string")
    p.add_argument("--id", action="append", metavar="ID",
                   help="search with the stored molecule ID (may be repeated)")
    p.add_argument("--queries", dest="queries_file", metavar="FILE",
                   help="molecule file of queries, in any format build reads (- for standard "
                        "input); each is labelled with its identifier")
    p.add_argument("-t", "--threshold", type=_probability, default=0.7,
                   help="least similarity (default: 0.7)")
    p.add_argument("-n", "--limit", type=_non_negative,
                   help="at most this many hits per query (default: all)")
    p.add_argument("--mode", choices=MODES, default="memory",
                   help="how the engine holds the database (default: memory)")
    _metric_options(p)
    p.add_argument("--screen", action="store_true",
                   help="substructure screen: the molecules that set every bit of the query "
                   "(score 1; no threshold, metric or weights)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="for a sharded database: the Dask scheduler to search on, e.g. "
                   "tcp://127.0.0.1:8786 (default: a local cluster started for the search)")
    _output_option(p, ("table", "csv", "json"), "table")
    p.add_argument("--smiles", action="store_true", help="show each hit's stored SMILES")
    p.add_argument("-q", "--quiet", action="store_true", help="do not report the search time")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    g = p.add_argument_group("reading the query file")
    g.add_argument("--format", choices=FORMATS,
                   help="format of the query file (default: from its name)")
    g.add_argument("--smiles-column", metavar="NAME", help="CSV/TSV column of the SMILES")
    g.add_argument("--id-column", metavar="NAME", help="CSV/TSV column of the query labels")
    g.add_argument("--id-field", metavar="NAME", help="SDF data item naming each query")
    g.add_argument("--delimiter", metavar="CHAR", help="CSV/TSV field separator")
    g.add_argument("--fp-column", metavar="NAME",
                   help="CSV/TSV column of query fingerprints (default: found by name)")
    g.add_argument("--fp-encoding", choices=ENCODINGS[:3],
                   help="how that column is written")
    p.set_defaults(func=cmd_search)

    p = sub.add_parser("matrix", help="every pair of a database above a similarity threshold",
                       description="Write every pair of molecules of DATABASE scoring at least "
                       "the threshold as a sparse matrix: to a .npz (the whole symmetric "
                       "matrix, read by scipy.sparse.load_npz, the identifiers under 'ids') or "
                       "to a .h5 file written a part at a time (each pair once, read by "
                       "qelvarn.read_similarity_matrix), for more pairs than memory holds.")
    p.add_argument("database", help="database file")
    p.add_argument("-t", "--threshold", type=_probability, default=0.7,
                   help="least similarity (default: 0.7)")
    p.add_argument("-o", "--output", required=True, metavar="FILE",
                   help="pairs.npz, or pairs.h5 to stream")
    _metric_options(p)
    p.add_argument("--distances", action="store_true",
                   help="store 1 - similarity (a .npz only)")
    p.add_argument("--mode", choices=MODES, default="memory",
                   help="how the engine holds the database (default: memory)")
    p.add_argument("--force", action="store_true", help="replace FILE if it exists")
    p.add_argument("-q", "--quiet", action="store_true", help="do not report the pairs")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_matrix)

    p = sub.add_parser("cluster", help="Taylor-Butina clusters of a whole database",
                       description="Cluster every molecule of DATABASE by Taylor-Butina "
                       "(sphere exclusion) at a Tanimoto threshold and write a CSV of id, "
                       "cluster (from 0, largest first as found) and centroid (1 or 0), "
                       "in identifier order. Ties fall as in RDKit's Butina.ClusterData on "
                       "the molecules in that order.")
    p.add_argument("database", help="database file")
    p.add_argument("-t", "--threshold", type=_probability, default=0.6,
                   help="least Tanimoto similarity of neighbours (default: 0.6)")
    p.add_argument("-o", "--output", required=True, metavar="FILE", help="clusters.csv")
    p.add_argument("--mode", choices=MODES, default="memory",
                   help="how the engine holds the database (default: memory)")
    p.add_argument("--force", action="store_true", help="replace FILE if it exists")
    p.add_argument("-q", "--quiet", action="store_true", help="do not report the clusters")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_cluster)

    p = sub.add_parser("info", help="describe a database",
                       description="Describe a database: molecules, popcount bins, clusters, "
                       "clustering threshold, fingerprint parameters, file size.")
    p.add_argument("database", help="database file")
    _output_option(p, ("text", "json"), "text")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("check", help="verify a whole database file",
                       description="Verify a whole database file: every checksum, every stored "
                       "fingerprint against its popcount bin, the molecule table against the "
                       "fingerprints, and the clusters against the fingerprints they cover. "
                       "Exits 1 when anything is wrong.")
    p.add_argument("database", help="database file")
    p.add_argument("--repair", action="store_true",
                   help="re-cluster the bins whose clusters are damaged while their "
                   "fingerprints are sound")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_check)

    def identifier_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("database", help="database file")
        p.add_argument("ids", nargs="*", metavar="ID", help="molecule identifier")
        p.add_argument("--ids-file", metavar="FILE",
                       help="more identifiers, one per line (- for standard input)")
        p.add_argument("-v", "--verbose", action="store_true",
                       help="show the native library's own messages (on standard error)")

    p = sub.add_parser("delete", help="delete molecules by identifier",
                       description="Delete the molecules of the given identifiers, all in one "
                       "transaction, and re-cluster their popcount bins. Identifiers that are "
                       "not stored are reported and skipped; the command fails only when none "
                       "of them was stored.")
    identifier_options(p)
    p.set_defaults(func=cmd_delete)

    p = sub.add_parser("get", help="show stored molecules by identifier",
                       description="Show the SMILES and fingerprint of each identifier's "
                       "molecule. Identifiers that are not stored are reported with the "
                       "others; the command fails only when none of them was stored.")
    identifier_options(p)
    _output_option(p, ("table", "csv", "json"), "table")
    p.add_argument("--fp-encoding", choices=FP_TEXTS, default="hex",
                   help="how fingerprints are written: hex (bit 0 the top bit of the first "
                   "digit), bits (0/1) or fps-hex (chemfp's byte order) (default: hex)")
    p.set_defaults(func=cmd_get)

    p = sub.add_parser("export", help="write every stored molecule as SMILES, CSV or FPS",
                       description="Write every stored molecule, in the order they were "
                       "stored: as a SMILES file (SMILES, tab, identifier), as CSV (id, smiles "
                       "and the fingerprint, which build reads back instead of computing it) "
                       "or as chemfp's FPS (fingerprints and identifiers).")
    p.add_argument("database", help="database file")
    p.add_argument("file", nargs="?", metavar="FILE",
                   help="file to write (default, or -: standard output); its suffix (.smi, "
                   ".csv, .fps) chooses the format unless --output does")
    p.add_argument("-o", "--output", choices=EXPORT_FORMATS,
                   help="format written (default: from FILE's suffix, else smiles)")
    p.add_argument("-f", dest="output", choices=EXPORT_FORMATS, help=argparse.SUPPRESS)
    p.add_argument("--fp-encoding", choices=("hex", "bits"), default="hex",
                   help="how the CSV fingerprint column is written (default: hex)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="do not report how many molecules were written")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_export)

    p = sub.add_parser("serve", help="serve databases over HTTP: a JSON API and a search page",
                       description="Serve databases over HTTP: a JSON API (documented at "
                       "/docs) and a search page at /. Each database is served under its file "
                       "name without the extension, and is loaded again when its file changes. "
                       "Needs the service extra: pip install 'qelvarn[service]'.")
    p.add_argument("databases", nargs="+", metavar="DB", help="database file")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: "
                   "127.0.0.1, this machine only)")
    p.add_argument("--port", type=_non_negative, default=8000, help="port (default: 8000)")
    p.add_argument("--mode", choices=("memory", "disk"), default="memory",
                   help="how the engines hold the databases (default: memory; disk keeps "
                   "the database locked against writers while serving)")
    p.add_argument("--max-results", type=_positive, default=1000, metavar="N",
                   help="most hits returned per query; more are cut and marked (default: 1000)")
    p.add_argument("--max-batch", type=_positive, default=100, metavar="N",
                   help="most queries per batch request (default: 100)")
    p.add_argument("--max-request-bytes", type=_positive, default=1 << 20, metavar="N",
                   help="largest request body (default: 1048576)")
    p.add_argument("--timeout", type=float, default=10.0, metavar="SECONDS",
                   help="longest time a request may search (default: 10)")
    p.add_argument("--workers", type=_positive, metavar="N",
                   help="searches run at once (default: the number of processors)")
    p.set_defaults(func=cmd_serve)
    return parser


def cmd_serve(args: argparse.Namespace) -> int:
    try:
        from .service import Limits, run
    except ImportError as exc:
        raise ImportError(f"the service needs FastAPI and uvicorn ({exc}); install them with: "
                          "pip install 'qelvarn[service]'") from None
    limits = Limits(max_results=args.max_results, max_batch=args.max_batch,
                    max_request_bytes=args.max_request_bytes, timeout=args.timeout)
    run(args.databases, host=args.host, port=args.port, mode=args.mode, limits=limits,
        workers=args.workers)
    return 0


class Terminated(KeyboardInterrupt):
    """SIGTERM, unwound like Ctrl-C so that writes roll back and scraps are removed."""


def _raise_terminated(signum: int, frame: object) -> None:
    raise Terminated()


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    # The native library's messages arrive through logging; -v shows them.
    shown_native = None
    if getattr(args, "verbose", False):
        shown_native = logging.StreamHandler(sys.stderr)
        shown_native.setFormatter(logging.Formatter("%(message)s"))
        _native.logger.addHandler(shown_native)
    level = _native.logger.level
    if shown_native is not None:
        _native.logger.setLevel(logging.INFO)
    # Warnings are held and shown once each, at the end.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        try:
            # Called without argv, main is the process's own command (the qelvarn script).
            return _run(args, owns_process=argv is None)
        finally:
            if shown_native is not None:
                _native.logger.removeHandler(shown_native)
                _native.logger.setLevel(level)
            shown = set()
            for w in caught:
                if str(w.message) not in shown:
                    shown.add(str(w.message))
                    print(f"{PROG}: warning: {w.message}", file=sys.stderr)


def _run(args: argparse.Namespace, owns_process: bool = False) -> int:
    previous = None
    try:
        previous = signal.signal(signal.SIGTERM, _raise_terminated)
    except ValueError:  # not the main thread: leave signals alone
        pass
    try:
        return args.func(args) or 0
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 143
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. piped into head); nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except Exception as exc:  # every failure ends as one line, never a traceback
        print(f"{PROG}: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    finally:
        if owns_process:
            _end_quietly_on_signals()
        elif previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _end_quietly_on_signals() -> None:
    """The command is over; its process only exits from here. SIGTERM and Ctrl-C now end
    it at once, as if no handler were installed, rather than raise where nothing catches
    them (the interpreter's exit would print a traceback). Its output is flushed after the
    switch: a signal during that flush has to end the process too."""
    try:
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_DFL)
    except ValueError:  # not the main thread: leave signals alone
        return
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        # The reader went away: what is left goes nowhere, and exit has nothing to report.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    sys.exit(main())
