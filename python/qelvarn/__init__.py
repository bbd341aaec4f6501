"""qelvarn: build molecule databases and run Tanimoto similarity searches on them.

A pure-Python layer over the native module qelvarnLib:

- create_db / append_db / update_db: databases from SMILES, CSV/TSV, SDF or FPS files,
  standard input, lists or pandas DataFrames, with fingerprints computed by RDKit or read
  from the input;
- SearchEngine: searches by SMILES, RDKit molecule or bit vector, bit string, numpy array or
  stored identifier, with hits as lists, numpy arrays or pandas DataFrames;
- search: one search, opening and closing the database;
- SearchEngine.similarity_matrix / write_similarity_matrix, read_similarity_matrix: every
  pair above a threshold as a scipy sparse matrix, in memory or streamed to a file;
- butina, butina_clusters: Taylor-Butina clustering of a neighbour matrix or a database;
- db_info: what a database holds;
- delete_db, get_molecules, iter_molecules, export_db: stored molecules by identifier,
  all of them, or written out as SMILES, CSV or FPS;
- check_db: verify a whole database file (and re-cluster damaged clusters);
- ShardedSearchEngine: searches over a directory of shard databases on a Dask cluster
  (qelvarn.sharded builds and writes such directories).

The command line tool ``qelvarn`` offers the same (see ``qelvarn --help``).
"""
from importlib import metadata as _metadata

from qelvarnLib import DamagedFileError

from . import _native

from .check import CheckReport, check_db
from .database import (LoadReport, Reject, append_db, create_db, db_info, update_db)
from .fingerprints import (FINGERPRINT_TYPES, FingerprintParams, Fingerprinter,
                           RDKitNotAvailableError)
from .engine import METRICS, MODES, QueryError, SearchEngine, StoredId, search
from .matrix import (ButinaClusters, SimilarityMatrix, butina, butina_clusters,
                     read_similarity_matrix)
from .molecules import (DeleteReport, Molecule, delete_db, export_db, get_molecules,
                        iter_molecules)
from .stored import UnknownMoleculeError
from .sharded import ShardedSearchEngine

# The native library's messages go to the logger "qelvarn" from now on.
_native.install()

try:
    __version__ = _metadata.version("qelvarn")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "unknown"

__all__ = ["create_db", "append_db", "update_db", "delete_db", "DeleteReport", "db_info",
           "get_molecules", "iter_molecules", "export_db", "Molecule",
           "check_db", "CheckReport",
           "DamagedFileError", "SearchEngine", "LoadReport",
           "Reject", "FingerprintParams", "Fingerprinter", "RDKitNotAvailableError",
           "FINGERPRINT_TYPES", "MODES", "QueryError", "StoredId", "UnknownMoleculeError",
           "search", "ShardedSearchEngine", "METRICS", "SimilarityMatrix", "ButinaClusters",
           "butina", "butina_clusters", "read_similarity_matrix",
           "__version__"]
