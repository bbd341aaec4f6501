// Leader clustering of the fingerprints inside each popcount bin.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "h5_error.h"
#include "hdf5_lock.h"
#include "layout.h"
#include "lib.h"
#include "store_options.h"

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
    const qelvarn::Layout _layout;
    qelvarn::ClusterMode _mode;
    bool _parallel;

   public:
    InnerClusteringAgent(FingerprintStore* fpstore, qelvarn::Layout layout, qelvarn::ClusterMode mode,
                         bool parallel);

    // Called by the store under the HDF5 lock.
    void performInnerClusteringAndWrite(const qelvarn::Hdf5Lock& held);
    void reDoInnerClusteringInMemory(const qelvarn::Hdf5Lock& held, float threshold);
    void performInnerClusteringAfterUpdate(const qelvarn::Hdf5Lock& held,
                                           std::set<int> modifiedPopCounts);
    // The bins among `popcounts` whose clusters describe their arrays at the
    // store's threshold (asked before an update writes).
    std::set<int> clusteredBins(const qelvarn::Hdf5Lock& held, const std::set<int>& popcounts);
    // After an update: edits the clusters of the `clustered` bins by their
    // changes, clusters the other bins of `popcounts` in full.
    void updateClustersAfterUpdate(const qelvarn::Hdf5Lock& held, const std::set<int>& popcounts,
                                   const std::set<int>& clustered,
                                   const std::map<int, BinChanges>& changes);

   private:
    void _runDriver(const qelvarn::Hdf5Lock& held, const std::vector<int>& popCounts,
                    bool onlyUnmarked);
    // Position of the first cluster the array may join.
    std::optional<size_t> _findPassingCluster(const BinClusters& clusters,
                                              const uint64_t* currentFP) const;
    // Both modes assign alike; they differ in where the writer finds the members.
    void _addFingerprintToCluster(uint64_t* currentFP, uint64_t slot, BinClusters& clusters);
    void _doInnerClustering(int popCount, hid_t popcountGroup);
    // Continues the bin's clusters with the arrays appended since they were
    // made, when an append said which (see names.h); false, having written
    // nothing, when the bin must be clustered in full.
    bool _extendClusters(int popCount, hid_t popcountGroup);
    // The number of clusters after the edit; std::nullopt when the bin must be
    // clustered in full instead (nothing was written then).
    std::optional<uint64_t> _updateBinClusters(hid_t binGroup, const BinChanges& changes);
    void _doInnerClusteringCUDA(int popCount, hid_t popcountGroup);
    void _writeClusters(hid_t popCountGroup, BinClusters& clusters,
                        const std::vector<uint64_t>& binData);
    void _writeClustersDiskMemory(hid_t popCountGroup, BinClusters& clusters, uint64_t totalSize);
    // The bin's fresh, empty "clusters" group; none when the bin has no
    // clusters and its old group was deleted instead.
    std::optional<qelvarn::Hid> _replaceClustersGroup(hid_t popCountGroup,
                                                      const BinClusters& clusters);
    void _writeClusterRowsAndIds(hid_t clustersGroup, hid_t popCountGroup,
                                 const BinClusters& clusters);
};
