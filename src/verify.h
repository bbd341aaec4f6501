// Checks of what is read from a database file. A file is checked before its
// content steers anything: a size allocates memory, an offset indexes a block,
// a stored popcount indexes the score table. What fails a check is refused
// with a DamagedFileError naming the object and what is wrong with it.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "layout.h"
#include "word_chunks.h"

namespace qelvarn {

class DamagedFileError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

namespace verify {

// "database '<file>' is damaged: <object>: <what>"
[[noreturn]] void damaged(const std::string& file, const std::string& object,
                          const std::string& what);


// Everything below reads through HDF5's C interface on `loc` and throws
// DamagedFileError for content that breaks the layout; HDF5's own failures
// (a checksum, an unreadable chunk) are reported the same way, with HDF5's
// reason appended.

// A scalar integer (or float) attribute; absent when std::nullopt.
std::optional<long long> intAttribute(hid_t loc, const std::string& file,
                                      const std::string& object, const char* name);
std::optional<double> floatAttribute(hid_t loc, const std::string& file,
                                     const std::string& object, const char* name);
// A scalar string attribute (fixed or variable length); absent when std::nullopt.
std::optional<std::string> stringAttribute(hid_t loc, const std::string& file,
                                           const std::string& object, const char* name);

// Reads the layout attributes of the root group; each must be the one that
// the identifier limit and the fingerprint width imply.
Layout readLayout(hid_t root, const std::string& file);
// The clustering threshold of the root or a bin: a number in [0, 1].
float checkedThreshold(hid_t loc, const std::string& file, const std::string& object,
                       const char* name);

// Length in words of a word dataset (rank 1, unsigned 64-bit integers) whose
// length is a multiple of `multiple`.
uint64_t wordDatasetLength(hid_t loc, const char* name, const std::string& file,
                           const std::string& object, uint64_t multiple);

// The bin layout of an open file: "popCountArray" (sorted, in range) against
// the groups under "popCountBins", each bin's "cfpData", and the molecule
// table's presence and shape. Metadata only: no fingerprint is read.
struct BinsLayout {
    std::vector<int> popcounts;
    uint64_t slots = 0;  // stored arrays over all bins, blanked ones included
};
BinsLayout checkBinsLayout(hid_t root, const std::string& file, Layout g);

// The saved molecule table: a compound of the four record fields.
void checkMoleculeTable(hid_t root, const std::string& file, uint64_t slots);

// One bin's clusters, after "clusterIDs", "clusterFP" and "fpArrayInCluster"
// were found to be word datasets of consistent length.
struct ClustersLayout {
    uint64_t clusters = 0;
    uint64_t memberWords = 0;
};
// std::nullopt when the bin has no clusters (no group, or none in it).
std::optional<ClustersLayout> checkClustersLayout(hid_t bin, const std::string& file,
                                                  const std::string& binName, Layout g);

// Cluster rows: end offsets strictly increasing multiples of CFPSize ending at
// the members' length, popcount words that count the row's bits.
void checkClusterRows(const uint64_t* rows, uint64_t clusters, uint64_t memberWords,
                      Layout g, const std::string& file, const std::string& object);

// Member arrays of popcount bin `popcount`: each popcount word equals the bin
// and counts the array's bits. When `rows` is given, the n members are the
// block starting at word `firstWord` of the bin's members and each must lie
// within its cluster's OR row. `firstCluster`, when given, holds the cluster
// of the first member as an earlier check of the same block found it (or
// UINT64_MAX when unknown) and receives it: finding it walks rows spread
// over the bin, a cache miss a step.
void checkMembers(const uint64_t* members, uint64_t n, int popcount, Layout g,
                  const uint64_t* rows, uint64_t clusters, uint64_t firstWord,
                  const std::string& file, const std::string& object,
                  uint64_t* firstCluster = nullptr);

// Reads `count` words at `start` of a word dataset; HDF5's failure (a
// checksum mismatch, an unreadable chunk) becomes a DamagedFileError.
void readWords(hid_t dataset, uint64_t start, uint64_t count, uint64_t* out,
               const std::string& file, const std::string& object);
// The same through our own decoding of the dataset's chunks (its codec probed once).
void readWords(hid_t dataset, const chunks::WordCodec& codec, uint64_t start, uint64_t count,
               uint64_t* out, const std::string& file, const std::string& object);

}  // namespace verify
}  // namespace qelvarn
