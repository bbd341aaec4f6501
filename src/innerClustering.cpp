/*
 * Groups the fingerprints of each popcount bin into leader clusters and writes them back to the
 * bin's HDF5 group. `_runDriver` visits the bins and either extends the existing clusters or
 * reclusters the whole bin. A full clustering reads "cfpData" 1000 arrays at a time. Each array
 * with set bits joins the first cluster whose OR row passes the threshold test, or else starts a
 * new cluster, and the clusters are reordered by size at fixed chunk intervals. The writers then
 * replace the "clusters" group. They write the members in cluster order, then one row per cluster
 * holding its cumulative end offset, then the ids, and finally stamp the threshold marker.
 */
#include "innerClustering.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "fpstore.h"
#include "h5_utils.h"
#include "popcnt.h"
#include "utils.h"
#include "messages.h"
#include "names.h"

namespace {

// Arrays per read of "cfpData"; the sort schedule is also counted in these chunks.
const uint64_t kFpsPerChunk = 1000;
// Sorting runs after the chunks whose index is a multiple of kSortPeriod / kFpsPerChunk = 10, that
// is chunks 0, 10, 20 and so on.
const uint64_t kSortPeriod = 10000;
// Searches over at most this many clusters stay on one thread.
const size_t kParallelLimit = 1000;
// Rows per call to the strided AND-popcount. It is also how often a thread checks whether another
// thread has already found a lower match.
const size_t kScanBlock = 64;
// Member arrays are written in windows of at most this many bytes.
const uint64_t kWriteWindowBytes = 64ull << 20;

// Attribute on each bin group, and on the root, that holds the threshold the clusters were made
// with; `_runDriver` skips bins whose marker equals the current threshold.
const char* kMarker = "innerClusteringThreshold";
const char* kCfpData = "cfpData";

}  // namespace

// ---------------------------------------------------------------------------
// BinClusters

uint64_t BinClusters::numMembers() const {
    // Counts clustered members only; slots recorded by skip() belong to no cluster.
    return std::accumulate(numFps.begin(), numFps.end(), uint64_t(0));
}

// Starts a cluster at the end of the list, with the fingerprint as its row. `next` gains one entry
// per call, so `slot` must equal `next.size()` on entry; both callers number slots in that order.
void BinClusters::found(const uint64_t* fpWordsOfF, uint32_t popcount, uint64_t slot) {
    rows.insert(rows.end(), fpWordsOfF, fpWordsOfF + fpWords);
    rowPopcount.push_back(popcount);
    numFps.push_back(1);
    head.push_back(slot);
    tail.push_back(slot);
    next.push_back(kEnd);
}

// ORs the array into the row and recounts the whole row. For example, row 1100 | array 1010 gives
// 1110, popcount 3. The slot is then linked after the cluster's current tail.
void BinClusters::join(size_t position, const uint64_t* fpWordsOfF, uint64_t slot) {
    uint64_t* row = rows.data() + position * fpWords;
    uint32_t count = 0;
    for (size_t w = 0; w < fpWords; ++w) {
        row[w] |= fpWordsOfF[w];
        count += static_cast<uint32_t>(__builtin_popcountll(row[w]));
    }
    rowPopcount[position] = count;
    ++numFps[position];
    // The tail is an earlier slot, so its `next` entry already exists and its kEnd is overwritten
    // here.
    next[tail[position]] = slot;
    tail[position] = slot;
    next.push_back(kEnd);
}

// Only the per-cluster vectors are permuted. `next` is indexed by slot, not by position, so every
// member chain stays valid under the new order.
void BinClusters::sortBySize() {
    const size_t K = size();
    std::vector<size_t> order(K);
    std::iota(order.begin(), order.end(), 0);
    // Stable, so that memory and disk modes, which sort the same lists, agree.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return numFps[a] > numFps[b]; });
    std::vector<uint64_t> newRows(rows.size());
    std::vector<uint32_t> newPc(K);
    std::vector<uint64_t> newNum(K), newHead(K), newTail(K);
    for (size_t i = 0; i < K; ++i) {
        size_t o = order[i];
        std::memcpy(newRows.data() + i * fpWords, rows.data() + o * fpWords,
                    fpWords * sizeof(uint64_t));
        newPc[i] = rowPopcount[o];
        newNum[i] = numFps[o];
        newHead[i] = head[o];
        newTail[i] = tail[o];
    }
    rows.swap(newRows);
    rowPopcount.swap(newPc);
    numFps.swap(newNum);
    head.swap(newHead);
    tail.swap(newTail);
}

// ---------------------------------------------------------------------------
// Agent

InnerClusteringAgent::InnerClusteringAgent(FingerprintStore* fpstore, qelvarn::Layout layout,
                                           qelvarn::ClusterMode mode, bool parallel)
    : _fpstore(fpstore), _layout(layout), _mode(mode), _parallel(parallel) {}

std::optional<size_t> InnerClusteringAgent::_findPassingCluster(const BinClusters& clusters,
                                                                const uint64_t* currentFP) const {
    const size_t K = clusters.size();
    const size_t n = _layout.fpWords();
    const uint64_t* f = currentFP + _layout.idWords();
    // The popcount is taken from the array's stored popcount word, not recounted.
    const uint64_t pcF = currentFP[_layout.popcountIndex()];
    const float T = _fpstore->_innerClusteringThreshold;

    // First passing position in [lo, hi), or hi; c >= u * T in single precision.
    auto scan = [&](size_t lo, size_t hi, const std::atomic<size_t>* stopAt) -> size_t {
        uint32_t counts[kScanBlock];
        for (size_t b = lo; b < hi; b += kScanBlock) {
            // A block that starts above the best position found by another thread cannot hold a
            // lower match, so this thread gives up.
            if (stopAt != nullptr && b > stopAt->load(std::memory_order_relaxed)) return hi;
            const size_t m = std::min(kScanBlock, hi - b);
            popcnt::and_popcount_strided(f, clusters.rows.data() + b * n, n, m, n, counts);
            for (size_t j = 0; j < m; ++j) {
                const uint64_t c = counts[j];
                const uint64_t u = clusters.rowPopcount[b + j] + pcF - c;
                // Both sides are cast to float, so the outcome depends on single-precision
                // rounding of u * T.
                if (static_cast<float>(c) >= static_cast<float>(u) * T) return b + j;
            }
        }
        return hi;
    };

    if (K > kParallelLimit && _parallel) {
        // Each thread scans one contiguous range; the lowest passing position
        // wins, so the choice equals the sequential first match.
        std::atomic<size_t> best{K};
#pragma omp parallel
        {
            const size_t t = static_cast<size_t>(omp_get_thread_num());
            const size_t nt = static_cast<size_t>(omp_get_num_threads());
            // Contiguous split; for example, K = 2500 with 4 threads gives [0,625), [625,1250),
            // [1250,1875), [1875,2500).
            const size_t lo = K * t / nt, hi = K * (t + 1) / nt;
            const size_t found = scan(lo, hi, &best);
            if (found < hi) {
                size_t cur = best.load();
                // Only ever lowers `best`; a failed exchange reloads `cur`, and the loop stops
                // once another thread's value is already lower.
                while (found < cur && !best.compare_exchange_weak(cur, found)) {
                }
            }
        }
        if (best.load() < K) return best.load();
        return std::nullopt;
    }
    const size_t found = scan(0, K, nullptr);
    if (found < K) return found;
    return std::nullopt;
}

// The array's fingerprint words start after its id words. The cluster row stores only those words.
void InnerClusteringAgent::_addFingerprintToCluster(uint64_t* currentFP, uint64_t slot,
                                                    BinClusters& clusters) {
    const uint64_t* f = currentFP + _layout.idWords();
    if (const std::optional<size_t> j = _findPassingCluster(clusters, currentFP)) {
        clusters.join(*j, f, slot);
    } else {
        clusters.found(f, static_cast<uint32_t>(currentFP[_layout.popcountIndex()]), slot);
    }
}

// Full clustering of one bin. Both modes assign members identically, so the choice of mode affects
// memory use, not the result.
void InnerClusteringAgent::_doInnerClustering(int popCount, hid_t popcountGroup) {
    const uint64_t CFPSize = _layout.cfpWords();
    const uint64_t pcIndex = _layout.popcountIndex();
    const bool memoryMode = _mode == qelvarn::ClusterMode::Memory;
    const uint64_t totalSize = utils::sizeOfFingerPrintDatasetInH5(popcountGroup, kCfpData);
    // The dataset size is in words, so dividing by the array width gives the number of arrays
    // (slots).
    const uint64_t totalSlots = totalSize / CFPSize;
    const uint64_t chunkSize = CFPSize * kFpsPerChunk;

    BinClusters clusters;
    clusters.fpWords = _layout.fpWords();
    // Sized for one `next` entry per slot, which found, join and skip each append.
    clusters.next.reserve(totalSlots);
    // Memory mode keeps the whole bin, the members' only copy until writing;
    // disk mode keeps one chunk and reads the members again when writing.
    std::vector<uint64_t> binData(memoryMode ? totalSlots * CFPSize : 0);
    std::vector<uint64_t> chunk(memoryMode ? 0 : std::min(chunkSize, totalSlots * CFPSize));

    uint64_t slot = 0;
    uint64_t chunkCounter = 0;
    // `fpIndex` counts words read and `slot` counts arrays; the loop ends once every slot has been
    // seen.
    for (uint64_t fpIndex = 0; slot < totalSlots; chunkCounter += kFpsPerChunk) {
        const uint64_t slots = std::min(kFpsPerChunk, totalSlots - slot);
        // Memory mode reads straight into the bin buffer at the chunk's word offset, so slot s
        // lands at binData[s * CFPSize], which is where `_writeClusters` looks for it.
        uint64_t* base = memoryMode ? binData.data() + fpIndex : chunk.data();
        // Present: its length was just read.
        (void)utils::getFingerprintFromIndex(popcountGroup, kCfpData, fpIndex, slots * CFPSize, base);
        for (uint64_t i = 0; i < slots; ++i, ++slot) {
            uint64_t* arr = base + i * CFPSize;
            // Arrays with a zero popcount join no cluster and are never written as members.
            if (arr[pcIndex] == 0) {
                clusters.skip();
            } else {
                _addFingerprintToCluster(arr, slot, clusters);
            }
        }
        fpIndex += slots * CFPSize;
        // Because `chunkCounter` is still the chunk's start here, sorting happens after chunk 0
        // and then after every tenth chunk.
        if (chunkCounter % kSortPeriod == 0 && clusters.size() > 0) clusters.sortBySize();
    }

    if (memoryMode) {
        _writeClusters(popcountGroup, clusters, binData);
    } else {
        _writeClustersDiskMemory(popcountGroup, clusters, totalSize);
    }
    qelvarn::messages::out("PopCount: ", popCount, "; No. of FPs: ", totalSlots,
                           "; No. of clusters: ", clusters.size());
}

// Extension applies only when the existing clusters carry a covered-slot count and were made at
// the current threshold. Every check that fails returns before anything is written.
bool InnerClusteringAgent::_extendClusters(int popCount, hid_t popcountGroup) {
    namespace n = qelvarn::names;
    if (!utils::linkExists(popcountGroup, n::kClusters)) return false;
    qelvarn::Hid group = utils::createOrOpenGroup(popcountGroup, n::kClusters);
    const std::optional<unsigned long> covered =
        utils::get_scaler_attribute<unsigned long>(group.get(), n::kClusteredSlots);
    const std::optional<float> at = utils::get_scaler_attribute<float>(group.get(), n::kClusteredAt);
    // A missing threshold attribute compares unequal to the store's value, so the bin falls back
    // to full clustering.
    if (!covered || at != _fpstore->_innerClusteringThreshold) return false;
    const uint64_t CFPSize = _layout.cfpWords();
    const uint64_t fpWords = _layout.fpWords();
    const uint64_t idWords = _layout.idWords();
    const uint64_t pcIndex = _layout.popcountIndex();
    const uint64_t totalSlots = utils::sizeOfFingerPrintDatasetInH5(popcountGroup, kCfpData) / CFPSize;
    const uint64_t firstNew = *covered;
    if (firstNew > totalSlots) return false;
    std::vector<unsigned long> ends, binData;
    if (!utils::readDataSetFromH5(group.get(), _fpstore->_clustersFPGroupName, ends) ||
        !utils::readDataSetFromH5(group.get(), _fpstore->_fpArrayInClusterGroupName, binData)) {
        return false;
    }
    // Clusters that do not read as clusters are made again from the bin's arrays.
    if (ends.empty() || ends.size() % CFPSize != 0 || binData.size() % CFPSize != 0) return false;
    const uint64_t K = ends.size() / CFPSize;
    const uint64_t oldMembers = binData.size() / CFPSize;
    // Members can be fewer than the covered slots, because zero-popcount slots were dropped, but
    // never more.
    if (oldMembers > firstNew) return false;
    for (uint64_t m = 0; m < oldMembers; ++m) {
        // Every stored member must carry this bin's popcount.
        if (binData[m * CFPSize + pcIndex] != static_cast<uint64_t>(popCount)) return false;
    }

    // The clusters as the clustering left them: member m is slot m of the
    // members read, and each row is the OR of its members, recomputed.
    BinClusters clusters;
    clusters.fpWords = fpWords;
    clusters.next.reserve(oldMembers + (totalSlots - firstNew));
    uint64_t start = 0;
    for (uint64_t k = 0; k < K; ++k) {
        const uint64_t endWords = ends[k * CFPSize];
        // The ends must be multiples of CFPSize, strictly increasing and within the members read.
        // With CFPSize 10, for example, ends 30 and 50 give clusters [0,3) and [3,5).
        if (endWords % CFPSize != 0 || endWords / CFPSize <= start || endWords > binData.size()) {
            return false;
        }
        const uint64_t end = endWords / CFPSize;
        std::vector<uint64_t> row(fpWords, 0);
        for (uint64_t m = start; m < end; ++m) {
            const uint64_t* f = binData.data() + m * CFPSize + idWords;
            for (uint64_t w = 0; w < fpWords; ++w) row[w] |= f[w];
        }
        uint32_t count = 0;
        for (uint64_t w : row) count += static_cast<uint32_t>(__builtin_popcountll(w));
        clusters.rows.insert(clusters.rows.end(), row.begin(), row.end());
        clusters.rowPopcount.push_back(count);
        clusters.numFps.push_back(end - start);
        clusters.head.push_back(start);
        clusters.tail.push_back(end - 1);
        for (uint64_t m = start; m < end; ++m) {
            clusters.next.push_back(m + 1 < end ? m + 1 : BinClusters::kEnd);
        }
        start = end;
    }
    // The clusters must cover every member read, with no remainder.
    if (start != oldMembers) return false;

    // The appended arrays, in slot order, as a clustering of the whole bin
    // would meet them (sorting by size on the same chunks).
    binData.resize((oldMembers + totalSlots - firstNew) * CFPSize);
    if (totalSlots > firstNew) {
        (void)utils::getFingerprintFromIndex(popcountGroup, kCfpData, firstNew * CFPSize,
                                             (totalSlots - firstNew) * CFPSize,
                                             binData.data() + oldMembers * CFPSize);
    }
    for (uint64_t s = firstNew; s < totalSlots; ++s) {
        const uint64_t slot = oldMembers + (s - firstNew);
        uint64_t* arr = binData.data() + slot * CFPSize;
        if (arr[pcIndex] == 0) {
            clusters.skip();
        } else {
            _addFingerprintToCluster(arr, slot, clusters);
        }
        // Chunk boundaries and the sort schedule use whole-bin slot numbers. For example, s = 999
        // ends chunk 0 and sorts, s = 9999 ends chunk 9 and does not, and s = 10999 ends chunk 10
        // and sorts, matching `_doInnerClustering`.
        const bool chunkDone = (s + 1) % kFpsPerChunk == 0 || s + 1 == totalSlots;
        if (chunkDone && (s / kFpsPerChunk) % (kSortPeriod / kFpsPerChunk) == 0 &&
            clusters.size() > 0) {
            clusters.sortBySize();
        }
    }
    // Closed before `_writeClusters` deletes or replaces this same group.
    group.close("H5Gclose");
    _writeClusters(popcountGroup, clusters, binData);
    qelvarn::messages::out("PopCount: ", popCount, "; No. of FPs: ", totalSlots,
                           "; No. of clusters: ", clusters.size());
    return true;
}

// Always throws; requesting CUDA mode aborts the run at the first bin that is not skipped.
void InnerClusteringAgent::_doInnerClusteringCUDA(int, hid_t) {
    throw std::runtime_error("CUDA mode requested but binary is built without USE_CUDA");
}

// ---------------------------------------------------------------------------
// Writers

void InnerClusteringAgent::_writeClusterRowsAndIds(hid_t clustersGroup, hid_t popCountGroup,
                                                   const BinClusters& clusters) {
    // Each row carries its cumulative end in the first word, the OR words after the id words, and
    // the row popcount in the popcount word. Cluster sizes 3 and 2 with CFPSize 10 give ends 30
    // and 50.
    const size_t K = clusters.size();
    const uint64_t CFPSize = _layout.cfpWords();
    const uint64_t idWords = _layout.idWords();
    if (K > 0) {
        // All rows in one write: the same dataset as one append per cluster.
        std::vector<uint64_t> rows(K * CFPSize, 0);
        uint64_t end = 0;
        for (size_t i = 0; i < K; ++i) {
            uint64_t* row = rows.data() + i * CFPSize;
            // These offsets match the member dataset only because the writers emit members in the
            // same cluster order.
            end += clusters.numFps[i] * CFPSize;
            row[0] = end;
            std::memcpy(row + idWords, clusters.rows.data() + i * clusters.fpWords,
                        clusters.fpWords * sizeof(uint64_t));
            row[_layout.popcountIndex()] = clusters.rowPopcount[i];
        }
        utils::appendFingerPrintDatasetToH5(clustersGroup, _fpstore->_clustersFPGroupName,
                                            rows.data(), rows.size(), CFPSize);
    }
    // The ids run from 0 to K−1 by list position, and the dataset is written even when K is 0.
    std::vector<int> ids(K);
    std::iota(ids.begin(), ids.end(), 0);
    utils::addDataSetToH5(clustersGroup, _fpstore->_ClusterIdDataSetName, H5T_NATIVE_INT,
                          ids.data(), K);
    // The marker is stamped after the data, on the bin group.
    utils::set_scaler_attribute<float>(popCountGroup, kMarker, H5T_NATIVE_FLOAT,
                                       _fpstore->_innerClusteringThreshold);
}

// With zero clusters and an existing group, the group is deleted and the writers return without
// writing rows, ids or a marker. With zero clusters and no group, a fresh group is still opened
// and receives empty ids plus the marker.
std::optional<qelvarn::Hid> InnerClusteringAgent::_replaceClustersGroup(
    hid_t popCountGroup, const BinClusters& clusters) {
    const std::string& groupName = _fpstore->_clustersGroupName;
    // A bin that lost all its clusters loses its group (its marker stays).
    if (clusters.size() == 0 && utils::linkExists(popCountGroup, groupName)) {
        qelvarn::h5check(H5Ldelete(popCountGroup, groupName.c_str(), H5P_DEFAULT), "H5Ldelete");
        return std::nullopt;
    }
    return utils::removeAndOpenGroup(popCountGroup, groupName);
}

void InnerClusteringAgent::_writeClusters(hid_t popCountGroup, BinClusters& clusters,
                                          const std::vector<uint64_t>& binData) {
    std::optional<qelvarn::Hid> clustersGroup = _replaceClustersGroup(popCountGroup, clusters);
    if (!clustersGroup) return;
    const uint64_t CFPSize = _layout.cfpWords();
    // Arrays per flush, at least 1. For example, CFPSize 34 gives 67108864 / 272 = 246723 arrays.
    const uint64_t window = std::max<uint64_t>(1, kWriteWindowBytes / (CFPSize * 8));
    std::vector<uint64_t> buffer;
    buffer.reserve(std::min(window, clusters.numMembers()) * CFPSize);
    auto flush = [&]() {
        utils::appendFingerPrintDatasetToH5(clustersGroup->get(), _fpstore->_fpArrayInClusterGroupName,
                                            buffer.data(), buffer.size(), CFPSize);
        buffer.clear();
    };
    for (size_t i = 0; i < clusters.size(); ++i) {
        // Walks each member chain in cluster order and copies the member's whole stored array out
        // of `binData`.
        for (uint64_t s = clusters.head[i]; s != BinClusters::kEnd; s = clusters.next[s]) {
            buffer.insert(buffer.end(), binData.begin() + static_cast<long>(s * CFPSize),
                          binData.begin() + static_cast<long>((s + 1) * CFPSize));
            if (buffer.size() == window * CFPSize) flush();
        }
    }
    if (!buffer.empty()) flush();
    _writeClusterRowsAndIds(clustersGroup->get(), popCountGroup, clusters);
}

// Disk mode does not hold the bin in memory. It rereads "cfpData" once per output window and
// scatters each member into its output position.
void InnerClusteringAgent::_writeClustersDiskMemory(hid_t popCountGroup, BinClusters& clusters,
                                                    uint64_t totalSize) {
    std::optional<qelvarn::Hid> clustersGroup = _replaceClustersGroup(popCountGroup, clusters);
    if (!clustersGroup) return;
    const uint64_t CFPSize = _layout.cfpWords();
    const uint64_t N = clusters.numMembers();
    const std::string& membersName = _fpstore->_fpArrayInClusterGroupName;
    utils::createEmptyFpDataset(clustersGroup->get(), membersName, N * CFPSize, CFPSize);

    // Turn the member chains into each slot's position in the output, in
    // place: a chain's next link is read before it is overwritten.
    uint64_t ordinal = 0;
    for (size_t i = 0; i < clusters.size(); ++i) {
        uint64_t s = clusters.head[i];
        while (s != BinClusters::kEnd) {
            const uint64_t nxt = clusters.next[s];
            // After this loop `next` holds output positions instead of links, so the chains no
            // longer exist; only the row and id writing follows, and it does not read `next`.
            clusters.next[s] = ordinal++;
            s = nxt;
        }
    }
    const std::vector<uint64_t>& outputOf = clusters.next;

    // Fill the output window by window from sequential reads of "cfpData",
    // instead of one read and one write per member.
    const uint64_t totalSlots = totalSize / CFPSize;
    const uint64_t window = std::max<uint64_t>(1, kWriteWindowBytes / (CFPSize * 8));
    std::vector<uint64_t> chunk(std::min(kFpsPerChunk, totalSlots) * CFPSize);
    std::vector<uint64_t> buffer(std::min(window, N) * CFPSize);
    // Each window triggers a full pass over "cfpData"; a bin larger than one window is read
    // several times.
    for (uint64_t w0 = 0; w0 < N; w0 += window) {
        const uint64_t w1 = std::min(N, w0 + window);
        for (uint64_t s0 = 0; s0 < totalSlots; s0 += kFpsPerChunk) {
            const uint64_t slots = std::min(kFpsPerChunk, totalSlots - s0);
            // Present: clustering read it whole just before.
            (void)utils::getFingerprintFromIndex(popCountGroup, kCfpData, s0 * CFPSize,
                                                 slots * CFPSize, chunk.data());
            for (uint64_t i = 0; i < slots; ++i) {
                const uint64_t o = outputOf[s0 + i];
                // Slots recorded by skip() keep kSkip because no chain visits them.
                if (o == BinClusters::kSkip || o < w0 || o >= w1) continue;
                std::memcpy(buffer.data() + (o - w0) * CFPSize, chunk.data() + i * CFPSize,
                            CFPSize * sizeof(uint64_t));
            }
        }
        // Present: created above.
        (void)utils::updateFingerprintAtIndex(clustersGroup->get(), membersName, w0 * CFPSize,
                                              (w1 - w0) * CFPSize, buffer.data());
    }
    _writeClusterRowsAndIds(clustersGroup->get(), popCountGroup, clusters);
}

// ---------------------------------------------------------------------------
// Drivers

void InnerClusteringAgent::_runDriver(const qelvarn::Hdf5Lock&, const std::vector<int>& popCounts,
                                      bool onlyUnmarked) {
    qelvarn::messages::out("Performing inner clustering ...");
    const uint64_t start_time = static_cast<uint64_t>(utils::get_posix_clock_time());
    qelvarn::Hid binsGroup =
        utils::createOrOpenGroup(_fpstore->_root.get(), _fpstore->_popCountBinsGroupName);
    // Each bin in the list is either skipped, extended or clustered in full, in list order, all
    // under the caller's HDF5 lock.
    for (int p : popCounts) {
        qelvarn::Hid binGroup =
            utils::createOrOpenGroup(binsGroup.get(), FingerprintStore::_getPopCountGroupName(p));
        if (onlyUnmarked) {
            const std::optional<float> previousThreshold =
                utils::get_scaler_attribute<float>(binGroup.get(), kMarker);
            // A missing marker reads as nullopt, which never equals the threshold, so that bin is
            // processed.
            if (previousThreshold == _fpstore->_innerClusteringThreshold) continue;
        }
        if (_mode == qelvarn::ClusterMode::Cuda) {
            _doInnerClusteringCUDA(p, binGroup.get());
        } else if (onlyUnmarked && _mode == qelvarn::ClusterMode::Memory &&
                   _extendClusters(p, binGroup.get())) {
            // The appended arrays joined the clusters the bin had.
        } else {
            _doInnerClustering(p, binGroup.get());
        }
    }
    binsGroup.close("H5Gclose");
    const double minutes =
        (utils::get_posix_clock_time() - static_cast<double>(start_time)) / 60000.0;
    qelvarn::messages::out(" ... inner clustering done. Time taken: ", minutes, " mins.");
}

void InnerClusteringAgent::performInnerClusteringAndWrite(const qelvarn::Hdf5Lock& held) {
    // Covers every configured bin and skips the bins already marked at the current threshold.
    _runDriver(held, _fpstore->_popCountBins, true);
}

void InnerClusteringAgent::performInnerClusteringAfterUpdate(const qelvarn::Hdf5Lock& held,
                                                             std::set<int> modifiedPopCounts) {
    // Reclusters every listed bin in full, with no marker check and no extension.
    _runDriver(held, std::vector<int>(modifiedPopCounts.begin(), modifiedPopCounts.end()), false);
}

void InnerClusteringAgent::reDoInnerClusteringInMemory(const qelvarn::Hdf5Lock& held,
                                                       float threshold) {
    // The threshold is set first, so that both the marker checks and the clustering use the new
    // value; the root marker is written only after all bins have finished.
    _fpstore->_innerClusteringThreshold = threshold;
    performInnerClusteringAndWrite(held);
    utils::set_scaler_attribute<float>(_fpstore->_root.get(), kMarker, H5T_NATIVE_FLOAT, threshold);
}
