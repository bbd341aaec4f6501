"""Fingerprint descriptions and RDKit fingerprinting.

A database records how its fingerprints were made as a JSON text in its
``fp_params`` attribute, so that SMILES queries and later appends use exactly
the same generator. Every generator parameter is written out, defaults
included, so the description does not depend on the defaults of the RDKit
version that reads it.
"""
from __future__ import annotations

import base64
import binascii
import itertools
import json
import re
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

# Generator function and every parameter we pass to it, with our defaults.
# fpSize is common to all and handled separately.
FINGERPRINT_TYPES: dict[str, tuple[str, dict[str, Any]]] = {
    "morgan": ("GetMorganGenerator", {
        "radius": 2, "includeChirality": False, "useBondTypes": True,
        "countSimulation": False, "includeRingMembership": True,
        "onlyNonzeroInvariants": False, "includeRedundantEnvironments": False,
        "useFeatures": False,
    }),
    "rdkit": ("GetRDKitFPGenerator", {
        "minPath": 1, "maxPath": 7, "useHs": True, "branchedPaths": True,
        "useBondOrder": True, "countSimulation": False, "numBitsPerFeature": 2,
    }),
    "atompair": ("GetAtomPairGenerator", {
        "minDistance": 1, "maxDistance": 30, "includeChirality": False, "use2D": True,
        "countSimulation": True,
    }),
    "torsion": ("GetTopologicalTorsionGenerator", {
        "torsionAtomCount": 4, "includeChirality": False, "countSimulation": True,
    }),
    # The two below are functions, not generators.
    "pattern": ("rdkit.Chem.PatternFingerprint", {"tautomerFingerprints": False}),
    "maccs": ("rdkit.Chem.rdMolDescriptors.GetMACCSKeysFingerprint", {}),
}

# Types whose bits depend on atoms, bonds, rings and aromaticity only (with includeChirality
# off): checked on the shared 245k set and MOSES to come out the same read either way.
_STEREO_BLIND = frozenset({"morgan", "atompair", "torsion", "rdkit"})

DEFAULT_FP_TYPE = "morgan"
DEFAULT_FP_SIZE = 1024
# MACCS has 167 keys (bit 0 unused); stored fingerprints are whole 64-bit words, so the keys
# are followed by zero bits, which change no Tanimoto score.
MACCS_BITS = 167
MACCS_FP_SIZE = 192
DEFAULT_FP_SIZES = {"pattern": 2048, "maccs": MACCS_FP_SIZE}
# The type of fingerprints made by other software and only described by the user.
EXTERNAL = "external"


def default_fp_size(fp_type: str) -> int:
    return DEFAULT_FP_SIZES.get(fp_type, DEFAULT_FP_SIZE)


def padded_size(bits: int) -> int:
    """The stored size of fingerprints of `bits` bits: whole 64-bit words."""
    return -(-bits // 64) * 64

RDKIT_INSTALL_HINT = "install it with: pip install rdkit"


class RDKitNotAvailableError(ImportError):
    """RDKit is needed for this operation but cannot be imported."""


def require_rdkit(purpose: str) -> tuple[Any, Any, Any]:
    """Import RDKit's pieces we use, or fail with a message saying what to install."""
    try:
        from rdkit import Chem, rdBase
        from rdkit.Chem import rdFingerprintGenerator
    except ImportError as exc:
        raise RDKitNotAvailableError(f"RDKit is needed to {purpose} but cannot be imported "
                                     f"({exc}); {RDKIT_INSTALL_HINT}") from None
    return Chem, rdBase, rdFingerprintGenerator


def _check_value(name: str, value: object, default: object) -> None:
    # bool is a subclass of int, so compare the exact types.
    if type(value) is not type(default):
        raise ValueError(f"fingerprint parameter {name} must be {type(default).__name__}, "
                         f"got {value!r}")
    if isinstance(value, int) and not isinstance(value, bool) and value < 0:
        raise ValueError(f"fingerprint parameter {name} must not be negative, got {value}")


def check_fp_size(fp_size: object) -> None:
    if type(fp_size) is not int or fp_size < 64 or fp_size % 64:
        raise ValueError(f"fingerprint size must be a positive multiple of 64 bits, "
                         f"got {fp_size!r}")


@dataclass(frozen=True)
class FingerprintParams:
    """A complete description of one RDKit bit fingerprint."""
    fp_type: str
    fp_size: int
    params: dict[str, Any] = field(default_factory=dict)
    # The RDKit version that wrote a stored description; None for a new one.
    rdkit_version: str | None = field(default=None, compare=False)

    @classmethod
    def create(cls, fp_type: str | None = DEFAULT_FP_TYPE, fp_size: int | None = None,
               radius: int | None = None,
               options: dict[str, Any] | None = None) -> FingerprintParams:
        """Validate the choices and fill in every parameter not given.

        fp_size None is the type's usual size: 1024 bits, 2048 for pattern, 192 for maccs.
        """
        fp_type = fp_type or DEFAULT_FP_TYPE
        if fp_type not in FINGERPRINT_TYPES:
            raise ValueError(f"unknown fingerprint type {fp_type!r}; choose one of "
                             f"{', '.join(FINGERPRINT_TYPES)}")
        if fp_size is None:
            fp_size = default_fp_size(fp_type)
        check_fp_size(fp_size)
        if fp_type == "maccs" and fp_size != MACCS_FP_SIZE:
            raise ValueError(f"MACCS keys have a fixed size: {MACCS_BITS} keys stored in "
                             f"{MACCS_FP_SIZE} bits, not {fp_size}")
        defaults = FINGERPRINT_TYPES[fp_type][1]
        params = dict(defaults)
        given = dict(options or {})
        if radius is not None:
            if "radius" not in defaults:
                raise ValueError(f"a radius applies to Morgan fingerprints, not to {fp_type!r}")
            if "radius" in given and given["radius"] != radius:
                raise ValueError("radius given twice with different values")
            given["radius"] = radius
        for name, value in given.items():
            if name == "fpSize":
                raise ValueError("give the fingerprint size as fp_size, not as an option")
            if name not in defaults:
                raise ValueError(f"unknown parameter {name!r} for {fp_type} fingerprints; "
                                 f"known: {', '.join(sorted(defaults))}")
            _check_value(name, value, defaults[name])
            params[name] = value
        return cls(fp_type, fp_size, params)

    def to_json(self, rdkit_version: str | None = None) -> str:
        """The text stored as the database's fp_params."""
        if rdkit_version is None:
            rdkit_version = require_rdkit("describe the fingerprint")[1].rdkitVersion
        maker = FINGERPRINT_TYPES[self.fp_type][0]
        return json.dumps({
            "type": self.fp_type,
            "generator": maker if "." in maker else "rdkit.Chem.rdFingerprintGenerator." + maker,
            "fpSize": self.fp_size,
            "params": dict(sorted(self.params.items())),
            "rdkit_version": rdkit_version,
            "bit_order": "character i of the bit string is bit i (ExplicitBitVect.ToBitString)",
        }, sort_keys=False)

    @classmethod
    def from_json(cls, text: str) -> FingerprintParams:
        """Read an fp_params text; ValueError when it is not a fingerprint description."""
        not_ours = ValueError(
            "the database does not describe how its fingerprints were made (its fp_params "
            f"is {_shorten(text)!r}), so molecules cannot be fingerprinted for it")
        try:
            data = json.loads(text)
        except (TypeError, ValueError):
            raise not_ours from None
        if isinstance(data, dict) and data.get("type") == EXTERNAL:
            raise ValueError("the database holds fingerprints made elsewhere "
                             f"({data.get('source') or 'no description given'}), so molecules "
                             "cannot be fingerprinted for it")
        if not isinstance(data, dict) or not isinstance(data.get("params"), dict) \
                or "type" not in data or "fpSize" not in data:
            raise not_ours
        try:
            checked = cls.create(data["type"], data["fpSize"], options=data["params"])
        except ValueError as exc:
            raise ValueError(f"the database's fingerprint description is not usable: {exc}") \
                from None
        return cls(checked.fp_type, checked.fp_size, checked.params, data.get("rdkit_version"))

    @property
    def ignores_stereo(self) -> bool:
        """True when no stereo label of a molecule can change its bits: then molecules may be
        read without RDKit's stereo perception (see parse_smiles_for_bits)."""
        return self.fp_type in _STEREO_BLIND and not self.params.get("includeChirality", False)

    def describe(self) -> str:
        """A short human-readable summary, e.g. 'morgan radius=2, 1024 bits'."""
        defaults = FINGERPRINT_TYPES[self.fp_type][1]
        shown = [f"{k}={v}" for k, v in self.params.items()
                 if k in ("radius", "minPath", "maxPath") or v != defaults[k]]
        return f"{self.fp_type} {' '.join(shown)}".strip() + f", {self.fp_size} bits"


def external_fp_params(fp_size: int, source: str, bits: int | None = None,
                       fp_type_text: str | None = None) -> str:
    """The fp_params of fingerprints read from the input rather than computed here."""
    data: dict[str, Any] = {"type": EXTERNAL, "fpSize": fp_size, "source": source}
    if bits is not None and bits != fp_size:
        data["bits"] = bits   # the fingerprints' own size before padding to whole words
    if fp_type_text:
        data["description"] = fp_type_text
    data["bit_order"] = "character i of the bit string is bit i"
    return json.dumps(data)


def _shorten(text: str, width: int = 60) -> str:
    return text if len(text) <= width else text[:width - 3] + "..."


class Fingerprinter:
    """Turns RDKit molecules and SMILES into bit strings for one FingerprintParams."""

    def __init__(self, fingerprint: FingerprintParams) -> None:
        self.fingerprint = fingerprint
        self._chem, _, gen_module = require_rdkit("compute fingerprints")
        kwargs = dict(fingerprint.params)
        size = fingerprint.fp_size
        self.size = size
        if fingerprint.fp_type == "maccs":
            from rdkit.Chem import rdMolDescriptors
            self._vector = rdMolDescriptors.GetMACCSKeysFingerprint
        elif fingerprint.fp_type == "pattern":
            pattern = self._chem.PatternFingerprint
            self._vector = lambda mol: pattern(mol, fpSize=size, **kwargs)
        else:
            if kwargs.pop("useFeatures", False):
                kwargs["atomInvariantsGenerator"] = gen_module.GetMorganFeatureAtomInvGen()
            make = getattr(gen_module, FINGERPRINT_TYPES[fingerprint.fp_type][0])
            self._vector = make(fpSize=size, **kwargs).GetFingerprint
        # MACCS keys are followed by zero bits up to the stored size.
        self._pad = "0" * (size - MACCS_BITS) if fingerprint.fp_type == "maccs" else ""

    def bits(self, mol: Any) -> str:
        """The fingerprint of an RDKit molecule as a string of '0'/'1', bit i first."""
        return self._vector(mol).ToBitString() + self._pad

    def on_bits(self, mol: Any) -> Sequence[int]:
        """The positions of the bits set in the fingerprint of an RDKit molecule."""
        return self._vector(mol).GetOnBits()

    def bits_of_smiles(self, smiles: str) -> str:
        mol, problem = parse_smiles(smiles)
        if mol is None:
            raise ValueError(f"cannot read SMILES {_shorten(smiles)!r}: {problem}")
        return self.bits(mol)


def pack_on_bits(on_bits: Sequence[Sequence[int]], size: int) -> np.ndarray:
    """Fingerprints given by their set bits as rows of 64-bit words, as the store keeps
    them: bit i of a fingerprint is bit 63 - i % 64 of word i // 64."""
    rows = len(on_bits)
    counts = np.fromiter(map(len, on_bits), dtype=np.intp, count=rows)
    columns = np.fromiter(itertools.chain.from_iterable(on_bits), dtype=np.intp,
                          count=int(counts.sum()))
    matrix = np.zeros((rows, size), dtype=np.uint8)
    matrix[np.repeat(np.arange(rows), counts), columns] = 1
    return np.packbits(matrix, axis=1).view(">u8").astype(np.uint64)


def bits_to_words(bit_strings: Sequence[str], size: int) -> np.ndarray:
    """Bit strings of at most `size` bits (zero bits follow) as rows of stored words."""
    raw = b"".join(int(b + "0" * (size - len(b)), 2).to_bytes(size // 8, "big")
                   for b in bit_strings)
    return np.frombuffer(raw, dtype=">u8").reshape(len(bit_strings), size // 64) \
        .astype(np.uint64)


def words_to_bits(words: np.ndarray) -> list[str]:
    """Rows of stored words as bit strings, bit 0 first."""
    rows = np.unpackbits(words.astype(">u8").view(np.uint8), axis=1) + ord("0")
    width = rows.shape[1]
    text = rows.tobytes().decode("ascii")
    return [text[k:k + width] for k in range(0, len(text), width)]


# An explicit hydrogen atom ([H], [2H], [H+], ...), which RDKit's SMILES reader removes;
# a hydrogen count ([nH], [CH2]) or He, Hf, Hg, Ho, Hs are not one.
_H_ATOM = re.compile(r"\[[0-9]*H(?![efgos])")


def parse_quietly(chem: Any, text: str, molblock: bool = False,
                  stereo_blind: bool = False) -> tuple[Any, str | None]:
    """As parse_smiles (parse_molblock when molblock), with RDKit's logs already blocked by
    the caller.

    stereo_blind: the molecule is only fingerprinted, by a fingerprint that ignores
    stereochemistry. RDKit's SMILES reader sanitises, removes explicit hydrogen atoms and
    perceives stereo; without hydrogen atoms to remove, sanitising alone accepts and rejects
    the same molecules (with the same reasons) and gives the same atoms, bonds, rings and
    aromaticity, all that such a fingerprint sees. Stereo perception, about a third of the
    reading time, is then skipped.
    """
    if molblock:
        return _parse_quietly(chem, lambda t, s: chem.MolFromMolBlock(t, sanitize=s), text,
                              "malformed molfile block")
    if not stereo_blind or _H_ATOM.search(text):
        return _parse_quietly(chem, lambda t, s: chem.MolFromSmiles(t, sanitize=s), text,
                              "SMILES syntax error")
    mol = chem.MolFromSmiles(text, _RAW_PARAMS[0] or _raw_params(chem))
    if mol is None:
        return None, "SMILES syntax error"
    problem = _sanitize_problem(chem, mol)
    return (mol, None) if problem is None else (None, problem)


_RAW_PARAMS: list[Any] = [None]


def _raw_params(chem: Any) -> Any:
    params = chem.SmilesParserParams()
    params.sanitize = False
    params.removeHs = False
    _RAW_PARAMS[0] = params
    return params


def _sanitize_problem(chem: Any, mol: Any) -> str | None:
    """Sanitises mol in place; what RDKit objects to, or None."""
    try:
        chem.SanitizeMol(mol)
    except Exception as exc:  # RDKit raises several unrelated classes here
        return " ".join(str(exc).split()) or type(exc).__name__
    return None


def _parse(what: str, parse: Any, text: str, unreadable: str) -> tuple[Any, str | None]:
    """(molecule, None) or (None, reason). RDKit's own log lines are kept quiet."""
    chem, rdbase, _ = require_rdkit(what)
    with rdbase.BlockLogs():
        return _parse_quietly(chem, lambda t, s: parse(chem, t, s), text, unreadable)


def _parse_quietly(chem: Any, parse: Any, text: str,
                   unreadable: str) -> tuple[Any, str | None]:
    mol = parse(text, True)
    if mol is not None:
        return mol, None
    # Parse again without sanitising only to tell a syntax error from a chemistry one.
    raw = parse(text, False)
    if raw is None:
        return None, unreadable
    return None, _sanitize_problem(chem, raw) or "RDKit rejects it"


def parse_smiles(smiles: str) -> tuple[Any, str | None]:
    return _parse("read SMILES", lambda chem, t, s: chem.MolFromSmiles(t, sanitize=s), smiles,
                  "SMILES syntax error")


def parse_molblock(block: str) -> tuple[Any, str | None]:
    """The molfile part of an SDF record."""
    return _parse("read SDF records", lambda chem, t, s: chem.MolFromMolBlock(t, sanitize=s),
                  block, "malformed molfile block")


def canonical_smiles(mol: Any) -> str:
    chem, _, _ = require_rdkit("write SMILES")
    return str(chem.MolToSmiles(mol))


# ---------------------------------------------------------------- precomputed fingerprints
# Three text forms of a fingerprint, each read into the bit string ("0"/"1", bit i first):
# "bits" is that string itself; "hex" has 4 bits per digit, bit 4k the top bit of digit k
# (the bit string written in hexadecimal); "base64" encodes the same bytes as "hex".
# chemfp's FPS hex is different: byte j holds bits 8j..8j+7 with bit 8j its lowest bit.
ENCODINGS = ("bits", "hex", "base64", "fps-hex")
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def _int_to_bits(value: int, nbits: int) -> str:
    return format(value, "b").zfill(nbits)


def decode_fingerprint(text: str, encoding: str) -> str:
    """The bit string of one fingerprint text; ValueError when it is not of that form."""
    if encoding == "bits":
        if not text or text.strip("01"):
            raise ValueError("not a string of 0 and 1")
        return text
    if encoding == "hex":
        if not text or not _HEX_DIGITS.issuperset(text):
            raise ValueError("not hexadecimal")
        return _int_to_bits(int(text, 16), 4 * len(text))
    if encoding == "base64":
        try:
            raw = base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            raise ValueError("not base64") from None
        if not raw:
            raise ValueError("empty")
        return _int_to_bits(int.from_bytes(raw, "big"), 8 * len(raw))
    if encoding == "fps-hex":
        if not text or len(text) % 2 or not _HEX_DIGITS.issuperset(text):
            raise ValueError("not hexadecimal bytes")
        return _int_to_bits(int.from_bytes(bytes.fromhex(text), "little"), 4 * len(text))[::-1]
    raise ValueError(f"unknown fingerprint encoding {encoding!r}; choose one of "
                     f"{', '.join(ENCODINGS[:3])}")


def guess_encoding(column: str, value: str) -> str:
    """The encoding of a fingerprint column, from its name or else its first value."""
    name = column.lower()
    for hint, encoding in (("hex", "hex"), ("base64", "base64"), ("b64", "base64"),
                           ("bits", "bits"), ("bitstring", "bits")):
        if hint in name:
            return encoding
    if value and not value.strip("01") and len(value) % 64 == 0:
        return "bits"
    if value and _HEX_DIGITS.issuperset(value):
        return "hex"
    return "base64"
