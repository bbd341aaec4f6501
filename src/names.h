// Every name and limit of the database file, in one place. The Python package
// reads them through the module (qelvarnLib.file_names / qelvarnLib.limits)
// rather than writing them again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvarn::names {

// Root attributes.
inline constexpr const char* kMagicKey = "magic-number";
inline constexpr const char* kMagicValue = "qelvarn-search-892167801775531034751912048751";
inline constexpr const char* kMolIdMaxLength = "molIdMaxLength";
inline constexpr const char* kFpSize = "fpSize";
inline constexpr const char* kCFPSize = "CFPSize";
inline constexpr const char* kCFPPopCountIndex = "CFPPopCountIndex";
inline constexpr const char* kMolIdOffset = "molIdOffset";
inline constexpr const char* kThreshold = "innerClusteringThreshold";  // root and per bin
inline constexpr const char* kFpParams = "fp_params";
inline constexpr const char* kInfo = "info";

// Datasets and groups.
inline constexpr const char* kPopCountArray = "popCountArray";
inline constexpr const char* kPopCountBins = "popCountBins";
inline constexpr const char* kBinPrefix = "popCountBin_";
inline constexpr const char* kCfpData = "cfpData";
inline constexpr const char* kClusters = "clusters";
inline constexpr const char* kClusterIds = "clusterIDs";
inline constexpr const char* kClusterFP = "clusterFP";
inline constexpr const char* kMembers = "fpArrayInCluster";
inline constexpr const char* kMolTable = "MoleculeDataTable";
inline constexpr const char* kMolIdIndexTable = "MolIdIndexTable";
// Attributes of a bin's "clusters" group, written when an append leaves a
// clustered bin: its clusters still cover the arrays before this slot, made
// at this threshold. Any clustering writes a fresh group without them.
inline constexpr const char* kClusteredSlots = "clusteredSlots";
inline constexpr const char* kClusteredAt = "clusteredThreshold";

// Files beside a database "<db>": its lock and, during a write, its rollback journal.
inline constexpr const char* kLockSuffix = ".lock";
inline constexpr const char* kJournalSuffix = ".journal";

}  // namespace qelvarn::names

namespace qelvarn::limits {

inline constexpr int kMaxMolIdChars = 63;          // the table's 64-byte id field
inline constexpr std::size_t kIdField = 64;
inline constexpr std::size_t kSmilesField = 1024;  // 1023 characters and a zero byte
// Widest fingerprint a file may declare (a million bits): bounds what its
// geometry can make us allocate.
inline constexpr std::uint64_t kMaxFpWords = 16384;
inline constexpr std::uint64_t kFpsPerClusterChunk = 1000;
// Stored arrays per chunk of a bin's cluster members (compressed; disk-mode
// searches decode a chunk to read a cluster, so chunks stay small).
inline constexpr std::uint64_t kFpsPerMemberChunk = 32;
// Records per chunk of the molecule table. A record of 1.1 kB makes a chunk of
// 1000 records 1.1 MB: rewriting one record (an update) inflates and deflates
// all of it. 64 records keep that cheap and still compress as well, since
// deflate's window is 32 kB. Files written with other chunks read the same.
inline constexpr std::uint64_t kTableChunkRecords = 64;
// Records per chunk of the saved identifier index (72 bytes each).
inline constexpr std::uint64_t kIndexChunkRecords = 1000;

}  // namespace qelvarn::limits
