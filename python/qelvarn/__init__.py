"""qelvarn: build molecule databases and run Tanimoto similarity searches on them.

A pure-Python layer over the native module qelvarnLib:

- create_db / append_db / update_db: databases from SMILES, CSV/TSV or SDF files, with
  fingerprints computed by RDKit;
- SearchEngine: searches by SMILES, RDKit molecule or bit vector, bit string or numpy array;
- db_info: what a database holds;
- check_db: verify a whole database file (and re-cluster damaged clusters).

The command line tool ``qelvarn`` offers the same (see ``qelvarn --help``).
"""
from importlib import metadata as _metadata

from qelvarnLib import DamagedFileError

from .check import CheckReport, check_db
from .database import (LoadReport, Reject, append_db, create_db, db_info, update_db)
from .fingerprints import (FINGERPRINT_TYPES, FingerprintParams, Fingerprinter,
                           RDKitNotAvailableError)
from .search import MODES, QueryError, SearchEngine, StoredId
from .stored import UnknownMoleculeError

try:
    __version__ = _metadata.version("qelvarn")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "unknown"

__all__ = ["create_db", "append_db", "update_db", "db_info", "check_db", "CheckReport",
           "DamagedFileError", "SearchEngine", "LoadReport",
           "Reject", "FingerprintParams", "Fingerprinter", "RDKitNotAvailableError",
           "FINGERPRINT_TYPES", "MODES", "QueryError", "StoredId", "UnknownMoleculeError",
           "__version__"]
