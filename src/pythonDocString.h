// Docstrings of the Python module, one constant per member.
#pragma once

namespace docstrings {

// A raw string literal. The currentmodule and autosummary directives are reStructuredText read by
// Sphinx, so the indentation inside it matters.
inline const char* module_doc = R"pbdoc(
        qelvarnLib
        ---------
        .. currentmodule:: qelvarnLib
        .. autosummary::
           :toctree: _generate
    )pbdoc";

}  // namespace docstrings

namespace docstrings {

// Docstring of FingerprintStore's fp_params_json property.
inline const char* fp_params_json = "input fingerprint parameters as JSON format.";
inline const char* info = "any additional information stored in the database file.";
inline const char* mol_id_max_chars = "maximum allowed length of molecule ID.";
inline const char* fp_bits_size = "size of fingerprint in bits.";
inline const char* inner_clustering_threshold = "inner clustering threshold.";
// Docstring shared by the num_mols properties of both FingerprintStore and FPSearchEngineBase.
inline const char* num_mols = "total number of molecules in the database.";

// Raw string literals keep the newlines and quotes as written. The Parameters and Returns headings
// with underlines follow the NumPy docstring layout.
inline const char* set_info = R"pbdoc(Sets the additional information in the HDF5 file associated with the FingerprintStore object.

The text is written to the root attributes of the file and may hold any
details about the stored data.

Parameters
----------
info : str
    The additional information to store.

Returns
-------
bool
    True when the information was set.
)pbdoc";

// The binding declares no py::arg, so Python callers pass the list positionally, and the name
// fingerprints exists only in this text.
inline const char* append_fingerprints = R"pbdoc(Appends new molecular fingerprint data to the HDF5 file.

The tuples are written to the datasets of the file: each fingerprint goes to
the popcount bin of its number of set bits and each molecule gets a record in
the molecule data table.

Parameters
----------
fingerprints : list[tuple[str, str, str]]
    Tuples of molecule ID, fingerprint (a string of 0 and 1) and SMILES.
)pbdoc";

// Bound to a call that takes no arguments, so this text lists none.
inline const char* perform_clustering_write = R"pbdoc(Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.

Clustering uses the stored inner clustering threshold and groups similar
fingerprints within their popcount; the cluster ids and compact fingerprints
are written to the datasets of the file.

Returns
-------
None
)pbdoc";

inline const char* redo_clustering_write = R"pbdoc(Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.

Parameters
----------
threshold : Float
    The inner clustering threshold for clustering molecular fingerprints.
)pbdoc";

// Docstring of FingerprintStore's magic_number_exists method.
inline const char* magic_number_exists = R"pbdoc(Checks if the magic number exists in the HDF5 file.

Reads the root attributes of the file; the magic number identifies the data
of the file as written by this library.

Returns
-------
bool
    True when the magic number exists, False otherwise.
)pbdoc";

// The bound lambda returns True whenever setMagicNumber does not throw, which matches the Returns
// section.
inline const char* set_magic_number = R"pbdoc(Sets the magic number in the HDF5 file.

Writes the magic number to the root attributes of the file.

Returns
-------
bool
    True on success.
)pbdoc";

// Also bound without py::arg, so id can only be passed positionally.
inline const char* get_smiles_for_id = R"pbdoc(Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.

Searches the molecular data for the ID and returns its SMILES. When the map of
molecule IDs has not been built yet, it is built in the background first (see
``build_mol_id_to_index_map()``).

Parameters
----------
id : str
    The molecule ID.

Returns
-------
str
    The SMILES string, or an empty string when the ID is not found.
)pbdoc";

inline const char* build_mol_id_to_index_map = R"pbdoc(Build the mapping of Molecule ID to index in molecule data table.

The map associates each molecule ID with its index in the molecule data table;
it is required to access SMILES by molecule ID.
)pbdoc";

// Docstring of build_mol_id_index_table, which is bound directly to the store's member function.
inline const char* build_mol_id_index_table = R"pbdoc(Build the serialized ``MolIdIndexTable`` in the HDF5 file.

The mapping is built through the molecule data table layer. In write or append
mode it is also stored in the file as ``MolIdIndexTable``, so that later uses
of the file load it faster; in read-only mode the in-memory map is built but
the serialized table is not written.
)pbdoc";

inline const char* update_fingerprints = R"pbdoc(Updates the molecular fingerprint data in the HDF5 file.

Takes tuples of molecule ID, fingerprint and SMILES and updates the
corresponding datasets of the file by comparing the existing fingerprints with
the new ones; molecules that are not stored yet are appended.

Parameters
----------
fingerprints : list[tuple[str, str, str]]
    Tuples of molecule ID, fingerprint (a string of 0 and 1) and SMILES.

Returns
-------
None
)pbdoc";

// Docstring of load_data_in_memory on FingerprintStore.
inline const char* load_data_in_memory = R"pbdoc(Loads the molecular fingerprint data into memory for efficient access.

The data is read from the HDF5 file into memory; this applies only to a file
opened read-only. It loads all cluster fingerprints, and the fingerprints too
for a full-memory search.
)pbdoc";

// Used by FingerprintStore.close; the engine's close uses engine_close instead.
inline const char* store_close = R"pbdoc(Closes the HDF5 file associated with the FingerprintStore object.

Frees the system resources of the file; later operations on the file fail.
Call it when the store is no longer needed.
)pbdoc";


// Docstring of the engine's fp_store property, which returns the store object the engine shares.
inline const char* fp_store = "FingerprintStore object";

inline const char* engine_close = R"pbdoc(The close method closes the fingerprint store file and releases any associated resources.

Call it when the engine is no longer needed, to free system resources.
)pbdoc";

// Docstring of _search, which is bound to the search overload without a metric argument; the
// metric variants carry their docstrings inline.
inline const char* search = R"pbdoc(The search method performs a single-query molecular similarity search using the Tanimoto coefficient.

Parameters
----------
query : str
    The query fingerprint string.
threshold : float
    The similarity threshold for filtering the results.
limits : int
    The maximum number of results to return.

Returns
-------
list[tuple[str, float]]
    Tuples of molecule id and similarity score, best first.
)pbdoc";

// Docstring of _batch_search, the batch counterpart bound to batchSearch without a metric.
inline const char* batch_search = R"pbdoc(The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.

Parameters
----------
queries : list[str]
    A list of query fingerprint strings.
threshold : float
    The similarity threshold for filtering the results.
limits : int
    The maximum number of results to return for each query.

Returns
-------
list[list[tuple[str, float]]]
    One list of (molecule id, similarity score) tuples per query.
)pbdoc";

}  // namespace docstrings
