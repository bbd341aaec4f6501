#include "fpstore.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "h5_utils.h"
#include "innerClustering.h"
#include "store_write_op.h"
#include "utils.h"

// ---------------------------------------------------------------------------
// Clustering entry points

void FingerprintStore::performInnerClusteringAndWrite() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _writeOp("perform_clustering_write",
             [&] { _innerClusteringAgent->performInnerClusteringAndWrite(); });
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _writeOp("redo_clustering_write",
             [&] { _innerClusteringAgent->reDoInnerClusteringInMemory(threshold); });
}

void FingerprintStore::reclusterBins(const std::vector<int>& popcounts) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        throw std::runtime_error("Re-clustering needs a store opened in mode \"a\"");
    }
    for (int p : popcounts) {
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), p)) {
            throw std::invalid_argument("No popcount bin " + std::to_string(p) + " in the file");
        }
    }
    _innerClusteringAgent->performInnerClusteringAfterUpdate(
        std::set<int>(popcounts.begin(), popcounts.end()));
}
