"""Fingerprint descriptions and RDKit fingerprinting.

A database records how its fingerprints were made as a JSON text in its
``fp_params`` attribute, so that SMILES queries and later appends use exactly
the same generator. Every generator parameter is written out, defaults
included, so the description does not depend on the defaults of the RDKit
version that reads it.
"""
import json
from dataclasses import dataclass, field

# Generator function and every parameter we pass to it, with our defaults.
# fpSize is common to all and handled separately.
FINGERPRINT_TYPES = {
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
}

DEFAULT_FP_TYPE = "morgan"
DEFAULT_FP_SIZE = 1024

RDKIT_INSTALL_HINT = "install it with: pip install rdkit"


class RDKitNotAvailableError(ImportError):
    """RDKit is needed for this operation but cannot be imported."""


def require_rdkit(purpose):
    """Import RDKit's pieces we use, or fail with a message saying what to install."""
    try:
        from rdkit import Chem, rdBase
        from rdkit.Chem import rdFingerprintGenerator
    except ImportError as exc:
        raise RDKitNotAvailableError(f"RDKit is needed to {purpose} but cannot be imported "
                                     f"({exc}); {RDKIT_INSTALL_HINT}") from None
    return Chem, rdBase, rdFingerprintGenerator


def _check_value(name, value, default):
    # bool is a subclass of int, so compare the exact types.
    if type(value) is not type(default):
        raise ValueError(f"fingerprint parameter {name} must be {type(default).__name__}, "
                         f"got {value!r}")
    if isinstance(value, int) and not isinstance(value, bool) and value < 0:
        raise ValueError(f"fingerprint parameter {name} must not be negative, got {value}")


def check_fp_size(fp_size):
    if type(fp_size) is not int or fp_size < 64 or fp_size % 64:
        raise ValueError(f"fingerprint size must be a positive multiple of 64 bits, "
                         f"got {fp_size!r}")


@dataclass(frozen=True)
class FingerprintParams:
    """A complete description of one RDKit bit fingerprint."""
    fp_type: str
    fp_size: int
    params: dict = field(default_factory=dict)
    # The RDKit version that wrote a stored description; None for a new one.
    rdkit_version: str = field(default=None, compare=False)

    @classmethod
    def create(cls, fp_type=DEFAULT_FP_TYPE, fp_size=DEFAULT_FP_SIZE, radius=None, options=None):
        """Validate the choices and fill in every parameter not given."""
        if fp_type not in FINGERPRINT_TYPES:
            raise ValueError(f"unknown fingerprint type {fp_type!r}; choose one of "
                             f"{', '.join(FINGERPRINT_TYPES)}")
        check_fp_size(fp_size)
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

    def to_json(self, rdkit_version=None):
        """The text stored as the database's fp_params."""
        if rdkit_version is None:
            rdkit_version = require_rdkit("describe the fingerprint")[1].rdkitVersion
        return json.dumps({
            "type": self.fp_type,
            "generator": "rdkit.Chem.rdFingerprintGenerator." + FINGERPRINT_TYPES[self.fp_type][0],
            "fpSize": self.fp_size,
            "params": dict(sorted(self.params.items())),
            "rdkit_version": rdkit_version,
            "bit_order": "character i of the bit string is bit i (ExplicitBitVect.ToBitString)",
        }, sort_keys=False)

    @classmethod
    def from_json(cls, text):
        """Read an fp_params text; ValueError when it is not a fingerprint description."""
        not_ours = ValueError(
            "the database does not describe how its fingerprints were made (its fp_params "
            f"is {_shorten(text)!r}), so molecules cannot be fingerprinted for it")
        try:
            data = json.loads(text)
        except (TypeError, ValueError):
            raise not_ours from None
        if not isinstance(data, dict) or not isinstance(data.get("params"), dict) \
                or "type" not in data or "fpSize" not in data:
            raise not_ours
        try:
            checked = cls.create(data["type"], data["fpSize"], options=data["params"])
        except ValueError as exc:
            raise ValueError(f"the database's fingerprint description is not usable: {exc}") \
                from None
        return cls(checked.fp_type, checked.fp_size, checked.params, data.get("rdkit_version"))

    def describe(self):
        """A short human-readable summary, e.g. 'morgan radius=2, 1024 bits'."""
        defaults = FINGERPRINT_TYPES[self.fp_type][1]
        shown = [f"{k}={v}" for k, v in self.params.items()
                 if k in ("radius", "minPath", "maxPath") or v != defaults[k]]
        return f"{self.fp_type} {' '.join(shown)}".strip() + f", {self.fp_size} bits"


def _shorten(text, width=60):
    return text if len(text) <= width else text[:width - 3] + "..."


class Fingerprinter:
    """Turns RDKit molecules and SMILES into bit strings for one FingerprintParams."""

    def __init__(self, fingerprint):
        self.fingerprint = fingerprint
        self._chem, _, gen_module = require_rdkit("compute fingerprints")
        kwargs = dict(fingerprint.params)
        if kwargs.pop("useFeatures", False):
            kwargs["atomInvariantsGenerator"] = gen_module.GetMorganFeatureAtomInvGen()
        make = getattr(gen_module, FINGERPRINT_TYPES[fingerprint.fp_type][0])
        self._generator = make(fpSize=fingerprint.fp_size, **kwargs)

    def bits(self, mol):
        """The fingerprint of an RDKit molecule as a string of '0'/'1', bit i first."""
        return self._generator.GetFingerprint(mol).ToBitString()

    def bits_of_smiles(self, smiles):
        mol, problem = parse_smiles(smiles)
        if mol is None:
            raise ValueError(f"cannot read SMILES {_shorten(smiles)!r}: {problem}")
        return self.bits(mol)


def _sanitize_problem(chem, mol):
    try:
        chem.SanitizeMol(mol)
    except Exception as exc:  # RDKit raises several unrelated classes here
        return " ".join(str(exc).split()) or type(exc).__name__
    return "RDKit rejects it"


def _parse(what, parse, text, unreadable):
    """(molecule, None) or (None, reason). RDKit's own log lines are kept quiet."""
    chem, rdbase, _ = require_rdkit(what)
    with rdbase.BlockLogs():
        mol = parse(chem, text, True)
        if mol is not None:
            return mol, None
        # Parse again without sanitising only to tell a syntax error from a chemistry one.
        raw = parse(chem, text, False)
        if raw is None:
            return None, unreadable
        return None, _sanitize_problem(chem, raw)


def parse_smiles(smiles):
    return _parse("read SMILES", lambda chem, t, s: chem.MolFromSmiles(t, sanitize=s), smiles,
                  "SMILES syntax error")


def parse_molblock(block):
    """The molfile part of an SDF record."""
    return _parse("read SDF records", lambda chem, t, s: chem.MolFromMolBlock(t, sanitize=s),
                  block, "malformed molfile block")


def canonical_smiles(mol):
    chem, _, _ = require_rdkit("write SMILES")
    return chem.MolToSmiles(mol)
