"""Streaming readers for molecule files: SMILES lists, CSV/TSV tables and SDF.

Readers only split the file into records (identifier, SMILES or molfile text);
RDKit parsing happens in the loader, so a bad molecule becomes one reject and
never stops the reading. Gzip compression is recognised by content, the
format by the file name unless given.
"""
import csv
import gzip
import io
import os
import zlib
from dataclasses import dataclass

FORMATS = ("smiles", "csv", "tsv", "sdf")

_EXTENSIONS = {
    ".smi": "smiles", ".smiles": "smiles", ".ism": "smiles", ".can": "smiles",
    ".csv": "csv", ".tsv": "tsv", ".tab": "tsv",
    ".sdf": "sdf", ".sd": "sdf", ".mol": "sdf",
}

# Column names tried, in order and ignoring case, when none is given.
SMILES_COLUMNS = ("smiles", "canonical_smiles", "isomeric_smiles", "smi")
ID_COLUMNS = ("id", "mol_id", "molecule_id", "molid", "name", "identifier", "compound_id",
              "chembl_id", "title")

_GZIP_MAGIC = b"\x1f\x8b"


# What a damaged, truncated or wrongly encoded file raises while it is read.
_READ_ERRORS = (OSError, EOFError, UnicodeDecodeError, csv.Error, zlib.error)


class MoleculeFileError(ValueError):
    """A molecule file that cannot be read as a whole (as opposed to one bad molecule)."""


def _read_error(path, exc):
    if isinstance(exc, UnicodeDecodeError):
        why = f"not UTF-8 text ({exc.reason})"
    else:
        why = " ".join(str(exc).split()) or type(exc).__name__
    return MoleculeFileError(f"cannot read {path}: {why}")


@dataclass
class RawMolecule:
    """One record of a source file before RDKit has looked at it."""
    position: int        # line number (text formats) or record number (SDF), from 1
    mol_id: str | None   # None when the record has no identifier
    text: str            # a SMILES, or an SDF record
    is_molblock: bool


def detect_format(path):
    name = os.path.basename(os.fspath(path)).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    fmt = _EXTENSIONS.get(os.path.splitext(name)[1])
    if fmt is None:
        raise ValueError(f"cannot tell the format of {path} from its name; give the format "
                         f"({', '.join(FORMATS)})")
    return fmt


class MoleculeSource:
    """An open molecule file; iterate it for RawMolecule records.

    Opening checks what can be checked before any work is done: that the file
    exists, its format, and for tables that the named columns exist.
    """

    def __init__(self, path, format=None, smiles_column=None, id_column=None, id_field=None,
                 delimiter=None):
        self.path = os.fspath(path)
        if not os.path.exists(self.path):
            raise FileNotFoundError(f"molecule file not found: {self.path}")
        if os.path.isdir(self.path):
            raise IsADirectoryError(f"molecule file is a directory: {self.path}")
        self.format = format or detect_format(self.path)
        if self.format not in FORMATS:
            raise ValueError(f"unknown molecule file format {self.format!r}; choose one of "
                             f"{', '.join(FORMATS)}")
        if self.format != "sdf" and id_field is not None:
            raise ValueError("an SDF identifier field applies only to SDF files")
        if self.format not in ("csv", "tsv") and (smiles_column or id_column or delimiter):
            raise ValueError("columns and delimiters apply only to CSV/TSV files")
        self.unit = "record" if self.format == "sdf" else "line"
        self.total_bytes = os.path.getsize(self.path)
        self._id_field = id_field
        self._raw = open(self.path, "rb")
        try:
            compressed = self._raw.read(2) == _GZIP_MAGIC
            self._raw.seek(0)
            binary = gzip.GzipFile(fileobj=self._raw, mode="rb") if compressed else self._raw
            self._text = io.TextIOWrapper(binary, encoding="utf-8",
                                          newline="" if self.format in ("csv", "tsv") else None)
            if self.format in ("csv", "tsv"):
                try:
                    self._open_table(smiles_column, id_column, delimiter)
                except _READ_ERRORS as exc:
                    raise _read_error(self.path, exc) from exc
        except BaseException:
            self._raw.close()
            raise

    def bytes_read(self):
        """Bytes of the file (compressed, if it is) consumed so far, for progress bars."""
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return 0

    def close(self):
        self._raw.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __iter__(self):
        if self.format == "smiles":
            records = self._smiles_lines()
        elif self.format == "sdf":
            records = self._sdf_records()
        else:
            records = self._table_rows()
        try:
            yield from records
        except _READ_ERRORS as exc:
            raise _read_error(self.path, exc) from exc

    def describe(self, position):
        return f"{self.unit} {position}"

    # --- SMILES lists: "SMILES [name]" per line; '#' starts a comment line.
    def _smiles_lines(self):
        first = True
        for lineno, line in enumerate(self._text, 1):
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
    def _open_table(self, smiles_column, id_column, delimiter):
        if delimiter is None:
            delimiter = "," if self.format == "csv" else "\t"
        if len(delimiter) != 1:
            raise ValueError(f"the delimiter must be one character, got {delimiter!r}")
        self._reader = csv.reader(self._text, delimiter=delimiter)
        header = next(self._reader, None)
        if header is None:
            raise ValueError(f"{self.path} is empty: a header row naming the columns is needed")
        header = [h.strip() for h in header]
        self._smiles_index = self._find_column(header, smiles_column, SMILES_COLUMNS, "SMILES")
        self._id_index = self._find_column(header, id_column, ID_COLUMNS, "identifier")

    def _find_column(self, header, wanted, candidates, what):
        if wanted is not None:
            if wanted in header:
                return header.index(wanted)
            lowered = [h.lower() for h in header]
            if wanted.lower() in lowered:
                return lowered.index(wanted.lower())
            raise ValueError(f"{self.path} has no column {wanted!r} (columns: {', '.join(header)})")
        lowered = [h.lower() for h in header]
        for name in candidates:
            if name in lowered:
                return lowered.index(name)
        option = "smiles" if what == "SMILES" else "id"
        raise ValueError(f"cannot find the {what} column of {self.path} (columns: "
                         f"{', '.join(header)}); name it with {option}_column "
                         f"(--{option}-column)")

    def _table_rows(self):
        reader = self._reader
        for row in reader:
            if not any(cell.strip() for cell in row):
                continue
            smiles = row[self._smiles_index].strip() if self._smiles_index < len(row) else ""
            mol_id = row[self._id_index].strip() if self._id_index < len(row) else ""
            yield RawMolecule(reader.line_num, mol_id or None, smiles, False)

    # --- SDF: records end with a "$$$$" line.
    def _sdf_records(self):
        lines = []
        number = 0
        for line in self._text:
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

    def _sdf_record(self, number, lines):
        text = "".join(lines)
        if self._id_field is not None:
            mol_id = sdf_property(lines, self._id_field)
        else:
            # An untitled record is known by its record number.
            mol_id = (lines[0].strip() if lines else "") or str(number)
        return RawMolecule(number, mol_id or None, text, True)


def sdf_property(lines, name):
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
