"""The qelvarn command: build, append, update, search and describe databases."""
import argparse
import csv
import json
import os
import signal
import sys
import time

import numpy as np

from . import __version__, _native
from .database import (DEFAULT_BATCH_SIZE, DEFAULT_CLUSTER_THRESHOLD, DEFAULT_MOL_ID_MAX_CHARS,
                       MAX_MOL_ID_CHARS, append_db, create_db, db_info, update_db)
from .fingerprints import DEFAULT_FP_SIZE, DEFAULT_FP_TYPE, FINGERPRINT_TYPES
from .readers import FORMATS
from .search import MODES, SearchEngine

PROG = "qelvarn"
EXAMPLES_SHOWN = 5


class _Parser(argparse.ArgumentParser):
    # One line on standard error instead of the usage text, as for every other error.
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _one_line(exc):
    if isinstance(exc, OSError) and exc.strerror and exc.filename:
        text = f"{exc.filename}: {exc.strerror}"
    else:
        text = str(exc) or type(exc).__name__
    return " ".join(text.split())


def _native_policy(args):
    return _native.TO_STDERR if args.verbose else _native.SILENT


def _fp_option(text):
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    try:
        return name, json.loads(value)
    except ValueError:
        return name, value


def _probability(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1, got {text}")
    return value


def _int_at_least(minimum):
    """An argparse type for integers of at least `minimum`."""
    def parse(text):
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

def _reader_options(p):
    g = p.add_argument_group("reading molecules")
    g.add_argument("--format", choices=FORMATS,
                   help="format of SOURCE (default: from its name; .gz is read either way)")
    g.add_argument("--smiles-column", metavar="NAME",
                   help="CSV/TSV column of the SMILES (default: smiles, canonical_smiles, ...)")
    g.add_argument("--id-column", metavar="NAME",
                   help="CSV/TSV column of the identifiers (default: id, name, mol_id, ...)")
    g.add_argument("--id-field", metavar="NAME",
                   help="SDF data item holding the identifier (default: the record title)")
    g.add_argument("--delimiter", metavar="CHAR", help="CSV/TSV field separator")
    g.add_argument("--canonical-smiles", action="store_true",
                   help="store RDKit canonical SMILES instead of the input text "
                        "(SDF records always get canonical SMILES)")
    g.add_argument("--rejects", metavar="FILE",
                   help="write the skipped molecules and the reasons to FILE (TSV)")
    g.add_argument("--batch-size", type=_positive, default=DEFAULT_BATCH_SIZE, metavar="N",
                   help=f"molecules written per batch (default: {DEFAULT_BATCH_SIZE})")
    _output_options(p)


def _output_options(p):
    g = p.add_argument_group("messages")
    g.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    g.add_argument("-q", "--quiet", action="store_true",
                   help="print only the result: no progress, no list of skipped molecules")
    g.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")


def _reader_kwargs(args):
    return dict(format=args.format, smiles_column=args.smiles_column, id_column=args.id_column,
                id_field=args.id_field, delimiter=args.delimiter,
                canonical_smiles=args.canonical_smiles, batch_size=args.batch_size,
                reject_file=args.rejects, progress=not (args.no_progress or args.quiet),
                _native_output=_native_policy(args))


def _report(report, args):
    print(report.summary())
    if report.rejected and not args.quiet and not report.reject_file:
        for r in report.examples[:EXAMPLES_SHOWN]:
            who = f", id {r.mol_id!r}" if r.mol_id else ""
            print(f"  skipped {r.position}{who}: {r.reason} ({r.detail})", file=sys.stderr)
        if report.rejected > EXAMPLES_SHOWN:
            print(f"  ... and {report.rejected - EXAMPLES_SHOWN} more; --rejects FILE lists all",
                  file=sys.stderr)
    return 0


def cmd_build(args):
    options = dict(args.fp_option or [])
    report = create_db(args.database, args.source, fp_type=args.fp_type, fp_size=args.fp_size,
                       radius=args.radius, fp_options=options,
                       mol_id_max_chars=args.id_max_bytes,
                       cluster_threshold=args.cluster_threshold, info=args.info,
                       overwrite=args.force, **_reader_kwargs(args))
    return _report(report, args)


def cmd_append(args):
    return _report(append_db(args.database, args.source, **_reader_kwargs(args)), args)


def cmd_update(args):
    return _report(update_db(args.database, args.source, **_reader_kwargs(args)), args)


# ---------------------------------------------------------------- search

def _score_value(score):
    # The shortest decimal that reads back as the same single-precision score.
    return float(str(np.float32(score)))


def _query_label(query):
    if set(query) <= {"0", "1"}:
        return f"bit string with {query.count('1')} bits set"
    return query


def _table(rows, header):
    widths = [max(len(header[i]), *(len(r[i]) for r in rows)) for i in range(len(header))]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip()]
    for r in rows:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(lines)


def cmd_search(args):
    policy = _native_policy(args)
    started = time.monotonic()
    with _native.native_output(policy):
        engine = SearchEngine(args.database, args.mode)
    try:
        with _native.native_output(policy):
            if len(args.queries) == 1:
                results = [engine.search(args.queries[0], args.threshold, args.limit,
                                         with_smiles=args.smiles)]
            else:
                results = engine.batch_search(args.queries, args.threshold, args.limit,
                                              with_smiles=args.smiles)
    finally:
        with _native.native_output(policy):
            engine.close()
    elapsed = time.monotonic() - started

    if args.output == "json":
        out = [{"query": q, "hits": [dict(id=h[0], score=_score_value(h[1]),
                                          **({"smiles": h[2]} if args.smiles else {}))
                                     for h in hits]}
               for q, hits in zip(args.queries, results)]
        json.dump(out, sys.stdout, indent=2)
        sys.stdout.write("\n")
    elif args.output == "csv":
        w = csv.writer(sys.stdout, lineterminator="\n")
        w.writerow(["query", "rank", "id", "score"] + (["smiles"] if args.smiles else []))
        for q, hits in zip(args.queries, results):
            for rank, h in enumerate(hits, 1):
                w.writerow([q, rank, h[0], _score_value(h[1])] + list(h[2:]))
    else:
        header = ["rank", "id", "score"] + (["smiles"] if args.smiles else [])
        for n, (q, hits) in enumerate(zip(args.queries, results), 1):
            if n > 1:
                print()
            count = f"{len(hits)} hit" + ("" if len(hits) == 1 else "s")
            print(f"query {n}: {_query_label(q)}: {count} at threshold {args.threshold}")
            if hits:
                rows = [[str(rank), h[0], f"{h[1]:.4f}"] + list(h[2:])
                        for rank, h in enumerate(hits, 1)]
                print(_table(rows, header))
        if not args.quiet:
            print(f"searched {args.database} in {elapsed:.2f} s", file=sys.stderr)
    return 0


# ---------------------------------------------------------------- info

def _size_text(n):
    size = float(n)
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{n} bytes" if unit == "bytes" else f"{size:.1f} {unit} ({n} bytes)"
        size /= 1024


def cmd_info(args):
    info = db_info(args.database, _native_output=_native_policy(args))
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
        ("fp_params", info["fp_params"] or "(empty)"),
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


# ---------------------------------------------------------------- parser

def build_parser():
    parser = _Parser(prog=PROG, description="Build molecule databases and search them by "
                     "Tanimoto similarity.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("build", help="build a database from a molecule file",
                       description="Build a database from a SMILES, CSV/TSV or SDF file "
                       "(optionally gzipped), computing fingerprints with RDKit.")
    p.add_argument("database", help="database file to create (HDF5)")
    p.add_argument("source", help="molecule file")
    g = p.add_argument_group("fingerprints")
    g.add_argument("--fp-type", choices=list(FINGERPRINT_TYPES), default=DEFAULT_FP_TYPE,
                   help=f"fingerprint kind (default: {DEFAULT_FP_TYPE})")
    g.add_argument("--radius", type=_non_negative,
                   help="Morgan radius (default: 2)")
    g.add_argument("--fp-size", type=_positive, default=DEFAULT_FP_SIZE, metavar="BITS",
                   help=f"bits per fingerprint, a multiple of 64 (default: {DEFAULT_FP_SIZE})")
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
        p.add_argument("source", help="molecule file")
        _reader_options(p)
        p.set_defaults(func=func)

    p = sub.add_parser("search", help="search a database by SMILES or bit string",
                       description="Search a database for molecules similar to each QUERY, a "
                       "SMILES or a bit string of 0/1 (bit i first).")
    p.add_argument("database", help="database file")
    p.add_argument("queries", nargs="+", metavar="QUERY", help="SMILES or bit string")
    p.add_argument("-t", "--threshold", type=_probability, default=0.7,
                   help="least Tanimoto similarity (default: 0.7)")
    p.add_argument("-n", "--limit", type=_non_negative,
                   help="at most this many hits per query (default: all)")
    p.add_argument("--mode", choices=MODES, default="memory",
                   help="how the engine holds the database (default: memory)")
    p.add_argument("-f", "--output", choices=("table", "csv", "json"), default="table",
                   help="output format (default: table)")
    p.add_argument("--smiles", action="store_true", help="show each hit's stored SMILES")
    p.add_argument("-q", "--quiet", action="store_true", help="do not report the search time")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_search)

    p = sub.add_parser("info", help="describe a database",
                       description="Describe a database: molecules, popcount bins, clusters, "
                       "clustering threshold, fingerprint parameters, file size.")
    p.add_argument("database", help="database file")
    p.add_argument("-f", "--output", choices=("text", "json"), default="text",
                   help="output format (default: text)")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show the native library's own messages (on standard error)")
    p.set_defaults(func=cmd_info)
    return parser


class Terminated(KeyboardInterrupt):
    """SIGTERM, unwound like Ctrl-C so that writes roll back and scraps are removed."""


def _raise_terminated(signum, frame):
    raise Terminated()


def main(argv=None):
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code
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
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
