// Leader clustering of the fingerprints inside each popcount bin.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib.h"

class FingerprintStore;

// The clusters of one bin while it is being clustered. Clusters are kept by
// list position; their OR fingerprints sit in one contiguous matrix so that
// the first-match search is a strided scan. Members are chained per cluster
// through `next`, one entry per slot of the bin's "cfpData".
struct BinClusters {
    static constexpr uint64_t kEnd = ~uint64_t(0);   // end of a member chain
    static constexpr uint64_t kSkip = kEnd - 1;      // a slot without set bits

    size_t fpWords = 0;
    std::vector<uint64_t> rows;      // K x fpWords: OR of the members' fingerprint words
    std::vector<uint32_t> rowPopcount;
    std::vector<uint64_t> numFps;
    std::vector<uint64_t> head, tail;
    std::vector<uint64_t> next;      // per slot: next member of its cluster, kEnd or kSkip

    size_t size() const { return numFps.size(); }
    uint64_t numMembers() const;
    void found(const uint64_t* fpWordsOfF, uint32_t popcount, uint64_t slot);
    void join(size_t position, const uint64_t* fpWordsOfF, uint64_t slot);
    void skip() { next.push_back(kSkip); }
    // Stable reorder by decreasing member count.
    void sortBySize();
};

// What an update changed in one bin: whole stored arrays that left it and
// that entered it.
struct BinChanges {
    std::vector<std::vector<uint64_t>> removed, added;
};

class InnerClusteringAgent {
   private:
    FingerprintStore* _fpstore;
    std::string _mode;
    bool _parallel;

   public:
    InnerClusteringAgent(FingerprintStore* fpstore, std::string mode, bool parallel);

    // Throws std::runtime_error unless mode is "memory", "disk" or "cuda".
    static void validateMode(const std::string& mode);

    bool performInnerClusteringAndWrite();
    bool reDoInnerClusteringInMemory(float threshold);
    void performInnerClusteringAfterUpdate(std::set<int> modifiedPopCounts);
    // The bins among `popcounts` whose clusters describe their arrays at the
    // store's threshold (asked before an update writes).
    std::set<int> clusteredBins(const std::set<int>& popcounts);
    // After an update: edits the clusters of the `clustered` bins by their
    // changes, clusters the other bins of `popcounts` in full.
    void updateClustersAfterUpdate(const std::set<int>& popcounts, const std::set<int>& clustered,
                                   const std::map<int, BinChanges>& changes);

   private:
    void _runDriver(const std::vector<int>& popCounts, bool onlyUnmarked);
    long _findPassingCluster(const BinClusters& clusters, const uint64_t* currentFP) const;
    // Both modes assign alike; they differ in where the writer finds the members.
    void _addFingerprintToCluster(uint64_t* currentFP, uint64_t slot, BinClusters& clusters);
    void _doInnerClustering(int popCount, H5::Group* popcountGroup);
    // The number of clusters after the edit; std::nullopt when the bin must be
    // clustered in full instead (nothing was written then).
    std::optional<uint64_t> _updateBinClusters(H5::Group* binGroup, const BinChanges& changes);
    void _doInnerClusteringCUDA(int popCount, H5::Group* popcountGroup);
    bool _writeClusters(H5::Group* popCountGroup, BinClusters& clusters,
                        const std::vector<uint64_t>& binData);
    bool _writeClustersDiskMemory(H5::Group* popCountGroup, BinClusters& clusters,
                                  uint64_t totalSize);
    // The bin's fresh, empty "clusters" group; null when the bin has no
    // clusters and its old group was deleted instead.
    std::unique_ptr<H5::Group> _replaceClustersGroup(H5::Group* popCountGroup,
                                                     const BinClusters& clusters);
    bool _writeClusterRowsAndIds(H5::Group* clustersGroup, H5::Group* popCountGroup,
                                 const BinClusters& clusters);
};
