"""Streaming readers for molecule sources: SMILES lists, CSV/TSV tables, SDF, chemfp's FPS
format, standard input, and Python lists or pandas DataFrames.

Readers only split the input into records (identifier, SMILES or molfile text, and a
precomputed fingerprint when the input has one); RDKit parsing happens in the loader, so a
bad molecule becomes one reject and never stops the reading. Gzip compression is recognised
by content, the format by the file name (by content for standard input) unless given.
"""
from __future__ import annotations

import csv
import gzip
import io
import itertools
import os
import re
import sys
import zlib
from collections.abc import Iterable, Iterator, Sized
from dataclasses import dataclass
from typing import IO, Any

from .fingerprints import ENCODINGS, decode_fingerprint, guess_encoding

FORMATS = ("smiles", "csv", "tsv", "sdf", "fps")
STDIN = "-"

_EXTENSIONS = {
    ".smi": "smiles", ".smiles": "smiles", ".ism": "smiles", ".can": "smiles",
    ".csv": "csv", ".tsv": "tsv", ".tab": "tsv",
    ".sdf": "sdf", ".sd": "sdf", ".mol": "sdf",
    ".fps": "fps",
}

# Column names tried, in order, when none is given. Header names are compared lower-cased,
# with spaces and hyphens read as underscores ("ChEMBL ID" is chembl_id).
SMILES_COLUMNS = ("smiles", "canonical_smiles", "isomeric_smiles", "smi")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "molid", "name", "identifier", "compound_id",
              "chembl_id", "title")
FP_COLUMNS = ("fp_hex", "fp_bits", "fp_base64", "fingerprint", "fp")
_DELIMITERS = (",", "\t", ";", "|")
# Lines read ahead to tell the format, the delimiter, the fingerprint size and which
# candidate identifier column is filled in.
_LOOKAHEAD = 200

_GZIP_MAGIC = b"\x1f\x8b"

# What a damaged, truncated or wrongly encoded file raises while it is read.
_READ_ERRORS = (OSError, EOFError, UnicodeDecodeError, csv.Error, zlib.error)


class MoleculeFileError(ValueError):
    """A molecule file that cannot be read as a whole (as opposed to one bad molecule)."""


def _read_error(path: str, exc: BaseException) -> MoleculeFileError:
    if isinstance(exc, UnicodeDecodeError):
        why = f"not UTF-8 text ({exc.reason})"
    else:
        why = " ".join(str(exc).split()) or type(exc).__name__
    return MoleculeFileError(f"cannot read {path}: {why}")


@dataclass
class RawMolecule:
    """One record of a source before RDKit has looked at it."""
    position: int        # line number (text formats), record number (SDF), item or row (lists)
    mol_id: str | None   # None when the record has no identifier
    text: str            # a SMILES, or an SDF record; may be empty when fp is given
    is_molblock: bool
    fp: str | None = None    # a precomputed fingerprint, as text in the source's encoding


@dataclass(frozen=True)
class ReadOptions:
    """How to read a molecule source; None means: find out from the source."""
    format: str | None = None
    smiles_column: str | None = None
    id_column: str | None = None
    id_field: str | None = None
    delimiter: str | None = None
    fp_column: str | None = None      # "" never reads fingerprints from a column
    fp_encoding: str | None = None

    def check(self) -> None:
        if self.format is not None and self.format not in FORMATS:
            raise ValueError(f"unknown molecule file format {self.format!r}; choose one of "
                             f"{', '.join(FORMATS)}")
        if self.fp_encoding is not None and self.fp_encoding not in ENCODINGS[:3]:
            raise ValueError(f"unknown fingerprint encoding {self.fp_encoding!r}; choose one "
                             f"of {', '.join(ENCODINGS[:3])}")
        if self.delimiter is not None and len(self.delimiter) != 1:
            raise ValueError(f"the delimiter must be one character, got {self.delimiter!r}")


def detect_format(path: str) -> str:
    name = os.path.basename(os.fspath(path)).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    fmt = _EXTENSIONS.get(os.path.splitext(name)[1])
    if fmt is None:
        raise ValueError(f"cannot tell the format of {path} from its name; give the format "
                         f"({', '.join(FORMATS)})")
    return fmt


def normalise_column(name: str) -> str:
    return re.sub(r"[\s\-]+", "_", name.strip().lower())


def sniff_format(lines: list[str]) -> str:
    """The format of text whose first lines these are (for input without a name)."""
    content = [line.rstrip("\r\n") for line in lines if line.strip()]
    if not content:
        return "smiles"
    first = content[0]
    if first.startswith("#FPS1") or first.startswith("#num_bits="):
        return "fps"
    if any(line == "$$$$" or line.startswith("M  END") or "V2000" in line or "V3000" in line
           for line in content):
        return "sdf"
    delimiter = sniff_delimiter(first, ",")
    columns = {normalise_column(c) for c in first.split(delimiter)}
    if columns & set(SMILES_COLUMNS) and len(columns) > 1:
        return "tsv" if delimiter == "\t" else "csv"
    return "smiles"


def sniff_delimiter(header: str, default: str) -> str:
    """The separator used most often in a header line, outside quotes."""
    unquoted = re.sub(r'"[^"]*"', "", header)
    counts = {d: unquoted.count(d) for d in _DELIMITERS}
    best = max(counts, key=lambda d: counts[d])
    return best if counts[best] else default


def _cell(value: Any) -> str:
    """A table cell as text; None and NaN (pandas' missing value) are empty."""
    if value is None or (isinstance(value, float) and value != value):
        return ""
    return str(value).strip()


class _Table:
    """Finds the columns of a table with a header row and turns its rows into records."""

    def __init__(self, where: str, header: list[str], rows: Iterator[tuple[int, list[str]]],
                 options: ReadOptions) -> None:
        self.where = where
        self.header = [h.strip() for h in header]
        self._normal = [normalise_column(h) for h in self.header]
        self._ahead = list(itertools.islice(rows, _LOOKAHEAD))
        self._rows = rows
        self.fp_index = self._fp_column(options.fp_column)
        self.fp_encoding: str | None = None
        self.fp_bits: int | None = None
        if self.fp_index is not None:
            self._fp_size(options.fp_encoding)
        self.smiles_index = self._find(options.smiles_column, SMILES_COLUMNS, "SMILES",
                                       "smiles_column", required=self.fp_index is None)
        self.id_index = self._find(options.id_column, ID_COLUMNS, "identifier", "id_column",
                                   required=True)

    def _option(self, name: str) -> str:
        return f"{name} (--{name.replace('_', '-')})"

    def _columns_text(self) -> str:
        return ", ".join(self.header)

    def _by_name(self, wanted: str) -> int | None:
        if wanted in self.header:
            return self.header.index(wanted)
        if normalise_column(wanted) in self._normal:
            return self._normal.index(normalise_column(wanted))
        return None

    def _filled(self, index: int) -> int:
        return sum(1 for _, row in self._ahead if index < len(row) and _cell(row[index]))

    def _named(self, wanted: str) -> int:
        index = self._by_name(wanted)
        if index is None:
            raise ValueError(f"{self.where} has no column {wanted!r} (columns: "
                             f"{self._columns_text()})")
        return index

    def _find(self, wanted: str | None, candidates: tuple[str, ...], what: str, option: str,
              required: bool) -> int | None:
        if wanted is not None:
            return self._named(wanted)
        present = [self._normal.index(c) for c in candidates if c in self._normal]
        if present:
            # A candidate that is mostly empty (a "Name" column beside "ChEMBL ID") loses to
            # a later one that is filled in.
            need = max(1, len(self._ahead) // 2)
            for index in present:
                if self._filled(index) >= need:
                    return index
            return max(present, key=self._filled)
        if not required:
            return None
        hint = f"name it with {self._option(option)}"
        if len(self.header) == 1 and any(d in self.header[0] for d in _DELIMITERS):
            hint = ("its fields seem to be separated by another character; give it with "
                    f"{self._option('delimiter')}, or {hint}")
        raise ValueError(f"cannot find the {what} column of {self.where} (columns: "
                         f"{self._columns_text()}); {hint}")

    def _fp_column(self, wanted: str | None) -> int | None:
        if wanted == "":
            return None
        if wanted is not None:
            return self._named(wanted)
        for name in FP_COLUMNS:
            if name in self._normal:
                return self._normal.index(name)
        return None

    def _fp_size(self, encoding: str | None) -> None:
        assert self.fp_index is not None
        index = self.fp_index
        first = next((_cell(row[index]) for _, row in self._ahead
                      if index < len(row) and _cell(row[index])), None)
        name = self.header[index]
        if first is None:
            raise ValueError(f"the fingerprint column {name!r} of {self.where} is empty; give "
                             f"another with {self._option('fp_column')}, or an empty name to "
                             "compute fingerprints from the SMILES")
        self.fp_encoding = encoding or guess_encoding(name, first)
        try:
            self.fp_bits = len(decode_fingerprint(first, self.fp_encoding))
        except ValueError as exc:
            raise ValueError(f"the first value of the fingerprint column {name!r} of "
                             f"{self.where} is not {self.fp_encoding} ({exc}); give the "
                             f"encoding with {self._option('fp_encoding')}") from None

    def fp_sample(self, count: int) -> list[tuple[int, str, str]]:
        """(position, SMILES, fingerprint text) of the first rows that have both."""
        si, fi = self.smiles_index, self.fp_index
        out = []
        for position, row in self._ahead:
            if si is None or fi is None or max(si, fi) >= len(row):
                break
            if _cell(row[si]) and _cell(row[fi]):
                out.append((position, _cell(row[si]), _cell(row[fi])))
                if len(out) == count:
                    break
        return out

    @property
    def fp_column(self) -> str | None:
        return None if self.fp_index is None else self.header[self.fp_index]

    def __iter__(self) -> Iterator[RawMolecule]:
        si, ii, fi = self.smiles_index, self.id_index, self.fp_index
        for position, row in itertools.chain(self._ahead, self._rows):
            if not any(_cell(c) for c in row):
                continue
            smiles = _cell(row[si]) if si is not None and si < len(row) else ""
            mol_id = _cell(row[ii]) if ii is not None and ii < len(row) else ""
            fp = (_cell(row[fi]) if fi < len(row) else "") if fi is not None else None
            yield RawMolecule(position, mol_id or None, smiles, False, fp)


class _Source:
    """What the loader needs from any source of molecules."""
    path: str = ""
    format: str = ""
    unit: str = "line"
    total: int | None = None          # for progress: bytes of a file, items of a list
    progress_unit: str = "B"
    fp_bits: int | None = None        # size of precomputed fingerprints, if the source has them
    fp_encoding: str | None = None
    fp_origin: str | None = None      # where the precomputed fingerprints come from
    fp_type_text: str | None = None   # the source's own words for their kind, if any

    def done(self) -> int:
        return 0

    def fp_sample(self, count: int) -> list[tuple[int, str, str]]:
        """The first records with both a SMILES and a precomputed fingerprint, unread."""
        table = getattr(self, "_table", None)
        return table.fp_sample(count) if table is not None else []

    def describe(self, position: int) -> str:
        return f"{self.unit} {position}"

    def close(self) -> None:
        pass

    def __enter__(self) -> _Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[RawMolecule]:
        raise NotImplementedError


class MoleculeSource(_Source):
    """An open molecule file, or standard input for "-"; iterate it for RawMolecule records.

    Opening checks what can be checked before any work is done: that the file exists, its
    format, and for tables that the named columns exist.
    """

    def __init__(self, path: str | os.PathLike[str], options: ReadOptions | None = None) -> None:
        options = options or ReadOptions()
        options.check()
        raw_path = os.fspath(path)
        self._stdin = raw_path == STDIN
        self.path = "standard input" if self._stdin else raw_path
        if not self._stdin:
            if not os.path.exists(raw_path):
                raise FileNotFoundError(f"molecule file not found: {raw_path}")
            if os.path.isdir(raw_path):
                raise IsADirectoryError(f"molecule file is a directory: {raw_path}")
        fmt = options.format or (None if self._stdin else detect_format(raw_path))
        self._check_options(fmt, options)
        self.total = None if self._stdin else os.path.getsize(raw_path)
        self._id_field = options.id_field
        self._raw: IO[bytes] = sys.stdin.buffer if self._stdin else open(raw_path, "rb")
        try:
            head = self._raw.peek(2)[:2]  # type: ignore[union-attr]
            binary: Any = (gzip.GzipFile(fileobj=self._raw, mode="rb")
                                 if head == _GZIP_MAGIC else self._raw)
            # utf-8-sig: a byte-order mark (as Excel writes) is not part of the first name.
            self._text = io.TextIOWrapper(binary, encoding="utf-8-sig", newline="")
            try:
                self._ahead = [line for line in itertools.islice(self._text, _LOOKAHEAD)]
                self.format = fmt or sniff_format(self._ahead)
                self._check_options(self.format, options)
                self._lines: Iterator[str] = itertools.chain(self._ahead, self._text)
                if self.format in ("csv", "tsv"):
                    self._open_table(options)
                elif self.format == "fps":
                    self._open_fps()
            except _READ_ERRORS as exc:
                raise _read_error(self.path, exc) from exc
        except BaseException:
            self.close()
            raise
        self.unit = "record" if self.format == "sdf" else "line"

    @staticmethod
    def _check_options(fmt: str | None, options: ReadOptions) -> None:
        if fmt is None:
            return
        if fmt != "sdf" and options.id_field is not None:
            raise ValueError("an SDF identifier field applies only to SDF files")
        if fmt not in ("csv", "tsv") and (options.smiles_column or options.id_column
                                          or options.delimiter or options.fp_column):
            raise ValueError("columns and delimiters apply only to CSV/TSV files")

    def done(self) -> int:
        """Bytes of the file (compressed, if it is) consumed so far, for progress bars."""
        if self._stdin:
            return 0
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return 0

    def close(self) -> None:
        if not self._stdin:
            self._raw.close()
        elif hasattr(self, "_text"):
            # Let go of standard input without closing it.
            self._text.detach()

    def __iter__(self) -> Iterator[RawMolecule]:
        if self.format == "smiles":
            records = self._smiles_lines()
        elif self.format == "sdf":
            records = self._sdf_records()
        elif self.format == "fps":
            records = self._fps_records()
        else:
            records = iter(self._table)
        try:
            yield from records
        except _READ_ERRORS as exc:
            raise _read_error(self.path, exc) from exc

    # --- SMILES lists: "SMILES [name]" per line; '#' starts a comment line.
    def _smiles_lines(self) -> Iterator[RawMolecule]:
        first = True
        for lineno, line in enumerate(self._lines, 1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            # Tab-separated names may contain spaces; otherwise the name is the second word.
            if "\t" in line:
                fields = [f.strip() for f in line.split("\t")]
            else:
                fields = line.split()
            smiles = fields[0]
            if first:
                first = False
                if smiles.lower() in SMILES_COLUMNS:
                    continue  # a header line
            name = fields[1].strip() if len(fields) > 1 else ""
            # A line without a name is known by its line number, as RDKit does.
            yield RawMolecule(lineno, name or str(lineno), smiles, False)

    # --- CSV/TSV with a header row.
    def _open_table(self, options: ReadOptions) -> None:
        delimiter = options.delimiter
        first = next((line for line in self._ahead if line.strip()), None)
        if first is None:
            raise ValueError(f"{self.path} is empty: a header row naming the columns is needed")
        if delimiter is None:
            delimiter = sniff_delimiter(first, "," if self.format == "csv" else "\t")
        reader = csv.reader(self._lines, delimiter=delimiter)
        header = next(reader)
        while not any(h.strip() for h in header):
            header = next(reader)

        def rows() -> Iterator[tuple[int, list[str]]]:
            for row in reader:
                yield reader.line_num, row

        self._table = _Table(self.path, header, rows(), options)
        self.fp_bits, self.fp_encoding = self._table.fp_bits, self._table.fp_encoding
        if self._table.fp_column is not None:
            self.fp_origin = f"column {self._table.fp_column} of {os.path.basename(self.path)}"

    # --- chemfp FPS: '#' header lines, then "hex<TAB>id[<TAB>...]" per line.
    def _open_fps(self) -> None:
        self.fp_encoding = "fps-hex"
        self.fp_origin = f"FPS file {os.path.basename(self.path)}"
        num_bits = None
        for line in self._ahead:
            if not line.startswith("#"):
                if line.strip() and num_bits is None:
                    num_bits = 4 * len(line.split("\t", 1)[0].strip())
                break
            key, _, value = line[1:].rstrip("\r\n").partition("=")
            if key == "num_bits":
                try:
                    num_bits = int(value)
                except ValueError:
                    raise ValueError(f"{self.path}: bad FPS header line {line.strip()!r}") \
                        from None
            elif key == "type" and value.strip():
                self.fp_type_text = value.strip()
        if not num_bits or num_bits < 1:
            raise ValueError(f"{self.path} holds no fingerprint")
        self.fp_bits = num_bits

    def _fps_records(self) -> Iterator[RawMolecule]:
        in_header = True
        for lineno, line in enumerate(self._lines, 1):
            line = line.rstrip("\r\n")
            if in_header and line.startswith("#"):
                continue
            in_header = False
            if not line.strip():
                continue
            fields = line.split("\t")
            mol_id = fields[1].strip() if len(fields) > 1 else ""
            yield RawMolecule(lineno, mol_id or None, "", False, fields[0].strip())

    # --- SDF: records end with a "$$$$" line.
    def _sdf_records(self) -> Iterator[RawMolecule]:
        lines: list[str] = []
        number = 0
        for line in self._lines:
            if line.rstrip("\r\n") == "$$$$":
                number += 1
                yield self._sdf_record(number, lines)
                lines = []
            else:
                lines.append(line)
        if any(line.strip() for line in lines):
            # The last record may lack its terminator.
            number += 1
            yield self._sdf_record(number, lines)

    def _sdf_record(self, number: int, lines: list[str]) -> RawMolecule:
        text = "".join(line.rstrip("\r\n") + "\n" for line in lines)
        if self._id_field is not None:
            mol_id = sdf_property(lines, self._id_field)
        else:
            # An untitled record is known by its record number.
            mol_id = (lines[0].strip() if lines else "") or str(number)
        return RawMolecule(number, mol_id or None, text, True)


class ObjectSource(_Source):
    """Molecules given as Python objects: a list of SMILES, of (SMILES, identifier) pairs,
    or a pandas DataFrame (whose columns are found as in a CSV file)."""

    def __init__(self, objects: Any, options: ReadOptions | None = None) -> None:
        options = options or ReadOptions()
        options.check()
        if options.format is not None or options.delimiter is not None \
                or options.id_field is not None:
            raise ValueError("format, delimiter and id_field apply only to files")
        self.progress_unit = "mol"
        self._count = 0
        self._table: _Table | None = None
        if _is_dataframe(objects):
            self.path, self.format, self.unit = "DataFrame", "dataframe", "row"
            self.total = len(objects)
            rows = ((n, list(values)) for n, values in
                    enumerate(objects.itertuples(index=False, name=None), 1))
            self._table = _Table("the DataFrame", [str(c) for c in objects.columns], rows,
                                 options)
            self.fp_bits, self.fp_encoding = self._table.fp_bits, self._table.fp_encoding
            if self._table.fp_column is not None:
                self.fp_origin = f"column {self._table.fp_column} of a DataFrame"
        else:
            if options.smiles_column or options.id_column or options.fp_column:
                raise ValueError("columns apply only to tables and DataFrames")
            if isinstance(objects, (str, bytes)) or not isinstance(objects, Iterable):
                raise TypeError("a molecule source is a file name, a list of SMILES or of "
                                f"(SMILES, identifier) pairs, or a DataFrame; got "
                                f"{type(objects).__name__}")
            self.path, self.format, self.unit = "list", "list", "item"
            self.total = len(objects) if isinstance(objects, Sized) else None
            self._items: Iterable[Any] = objects

    def done(self) -> int:
        return self._count

    def __iter__(self) -> Iterator[RawMolecule]:
        if self._table is not None:
            for raw in self._table:
                self._count = raw.position
                yield raw
            return
        for n, item in enumerate(self._items, 1):
            self._count = n
            if isinstance(item, str):
                # Known by its position, as an unnamed line of a SMILES file.
                yield RawMolecule(n, str(n), item.strip(), False)
            elif isinstance(item, (tuple, list)) and len(item) == 2:
                smiles, mol_id = _cell(item[0]), _cell(item[1])
                yield RawMolecule(n, mol_id or None, smiles, False)
            else:
                raise TypeError(f"item {n} of the list is a {type(item).__name__}; give a "
                                "SMILES or a (SMILES, identifier) pair")


def _is_dataframe(obj: Any) -> bool:
    return hasattr(obj, "columns") and hasattr(obj, "itertuples")


def open_source(source: Any, options: ReadOptions | None = None) -> _Source:
    """The right reader for a file name (or "-"), a list or a DataFrame."""
    if isinstance(source, (str, os.PathLike)):
        return MoleculeSource(source, options)
    return ObjectSource(source, options)


def sdf_property(lines: list[str], name: str) -> str | None:
    """First line of the value of data item <name> of an SDF record, or None."""
    in_data = False
    for i, line in enumerate(lines):
        if line.startswith("M  END"):
            in_data = True
        elif in_data and line.startswith(">"):
            start = line.find("<")
            end = line.find(">", start + 1)
            if start >= 0 and end > start and line[start + 1:end] == name:
                return lines[i + 1].strip() if i + 1 < len(lines) else ""
    return None
