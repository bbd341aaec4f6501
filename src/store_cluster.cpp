/*
 * Each entry point takes the HDF5 lock, checks that the store is open and has a clustering agent,
 * and then runs that agent's work inside `_writeOp` under a named operation. The two
 * full-clustering calls set the known-identifier hashes aside during the write and restore them
 * afterwards, while `reclusterBins` validates its bins before writing anything.
 */
#include "fpstore.h"

#include <algorithm>
#include <vector>

#include "h5_utils.h"
#include "innerClustering.h"
#include "store_write_op.h"
#include "utils.h"
#include "messages.h"

// ---------------------------------------------------------------------------
// Clustering entry points

void FingerprintStore::performInnerClusteringAndWrite() {
    const Hdf5Lock held;
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        qelvarn::messages::out("Inner clustering not allowed!");
        return;
    }
    std::optional<qelvarn::KnownIdHashes> known = std::move(_knownIdHashes);
    _writeOp(held, "perform_clustering_write",
             [&] { _innerClusteringAgent->performInnerClusteringAndWrite(held); });
    // Clustering moves arrays, never identifiers.
    _knownIdHashes = std::move(known);
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    const Hdf5Lock held;
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        qelvarn::messages::out("Inner clustering not allowed!");
        return;
    }
    std::optional<qelvarn::KnownIdHashes> known = std::move(_knownIdHashes);
    _writeOp(held, "redo_clustering_write",
             [&] { _innerClusteringAgent->reDoInnerClusteringInMemory(held, threshold); });
    _knownIdHashes = std::move(known);
}

void FingerprintStore::reclusterBins(const std::vector<int>& popcounts) {
    const Hdf5Lock held;
    _ensureOpen();
    // Without an agent, this call throws, where the two calls above only print a message and
    // return.
    if (_innerClusteringAgent == nullptr) {
        throw std::runtime_error("Re-clustering needs a store opened in mode \"a\"");
    }
    // Every popcount is checked before `_writeOp` runs, so one unknown bin refuses the whole call.
    // `binary_search` relies on `_popCountBins` being kept in ascending order.
    for (int p : popcounts) {
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), p)) {
            throw std::invalid_argument("No popcount bin " + std::to_string(p) + " in the file");
        }
    }
    _writeOp(held, "recluster_bins", [&] {
        // The set drops repeated popcounts, so a request for {5, 5, 7} reclusters bins 5 and 7
        // once each.
        _innerClusteringAgent->performInnerClusteringAfterUpdate(
            held, std::set<int>(popcounts.begin(), popcounts.end()));
    });
}
