"""qelvarn: build molecule databases and run Tanimoto similarity searches on them.

A pure-Python layer over the native module qelvarnLib:

- create_db / append_db / update_db: databases from SMILES, CSV/TSV, SDF or FPS files,
  standard input, lists or pandas DataFrames, with fingerprints computed by RDKit or read
  from the input;
- SearchEngine: searches by SMILES, RDKit molecule or bit vector, bit string, numpy array or
  stored identifier, with hits as lists, numpy arrays or pandas DataFrames;
- search: one search, opening and closing the database;
- db_info: what a database holds;
- delete_db: delete stored molecules by identifier;
- check_db: verify a whole database file (and re-cluster damaged clusters);
- ShardedSearchEngine: searches over a directory of shard databases on a Dask cluster
  (qelvarn.sharded builds and writes such directories).

The command line tool ``qelvarn`` offers the same (see ``qelvarn --help``).
"""
from importlib import metadata as _metadata

from qelvarnLib import DamagedFileError

from .check import CheckReport, check_db
from .database import (LoadReport, Reject, append_db, create_db, db_info, update_db)
from .fingerprints import (FINGERPRINT_TYPES, FingerprintParams, Fingerprinter,
                           RDKitNotAvailableError)
from .engine import MODES, QueryError, SearchEngine, StoredId, search
from .molecules import DeleteReport, delete_db
from .stored import UnknownMoleculeError
from .sharded import ShardedSearchEngine

try:
    __version__ = _metadata.version("qelvarn")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "unknown"

__all__ = ["create_db", "append_db", "update_db", "delete_db", "DeleteReport", "db_info",
           "check_db", "CheckReport",
           "DamagedFileError", "SearchEngine", "LoadReport",
           "Reject", "FingerprintParams", "Fingerprinter", "RDKitNotAvailableError",
           "FINGERPRINT_TYPES", "MODES", "QueryError", "StoredId", "UnknownMoleculeError",
           "search", "ShardedSearchEngine",
           "__version__"]
