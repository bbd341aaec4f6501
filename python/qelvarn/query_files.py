"""Queries read from molecule files, for the search command."""
from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

from .fingerprints import decode_fingerprint, parse_molblock
from .readers import ReadOptions, open_source


class BadQuery:
    """A record of a query file that is no query; searching it reports the reason."""

    def __init__(self, reason: str) -> None:
        self.reason = reason


def read_queries(path: str | os.PathLike[str], options: ReadOptions,
                 fp_bits: int) -> Iterator[tuple[str, Any]]:
    """(label, query) for each record of a molecule file: the label is the record's
    identifier (or its position), the query a SMILES, an RDKit molecule, a bit string, or
    a BadQuery for a record that cannot be one."""
    with open_source(path, options) as src:
        for raw in src:
            label = raw.mol_id or src.describe(raw.position)
            if raw.fp is not None:
                try:
                    bits = decode_fingerprint(raw.fp, src.fp_encoding or "hex")
                except ValueError as exc:
                    yield label, BadQuery(f"fingerprint {raw.fp[:20]!r} is not "
                                          f"{src.fp_encoding}: {exc}")
                    continue
                # Fingerprints of a few bits less than the database's were padded when stored.
                if len(bits) < fp_bits and fp_bits - len(bits) < 64:
                    bits += "0" * (fp_bits - len(bits))
                yield label, bits
            elif raw.is_molblock:
                mol, problem = parse_molblock(raw.text)
                yield label, mol if mol is not None else BadQuery(f"cannot read the record: "
                                                                  f"{problem}")
            elif raw.text:
                yield label, raw.text
            else:
                yield label, BadQuery("no SMILES given")
