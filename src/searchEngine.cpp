#include "searchEngine.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "h5_utils.h"
#include "popcnt.h"
#include "utils.h"

namespace {

// The k best scores seen so far, for raising the pruning bound of a limited search.
class TopK {
   public:
    explicit TopK(int k) : k_(k > 0 ? static_cast<size_t>(k) : 0) { heap_.reserve(k_); }
    bool active() const { return k_ > 0; }
    bool full() const { return k_ > 0 && heap_.size() == k_; }
    float kth() const { return heap_.front(); }
    // True when the k-th best score rose.
    bool push(float s) {
        if (k_ == 0) return false;
        if (heap_.size() < k_) {
            heap_.push_back(s);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
            return heap_.size() == k_;
        }
        if (s <= heap_.front()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
        heap_.back() = s;
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
        return true;
    }

   private:
    size_t k_;
    std::vector<float> heap_;
};

}  // namespace

FPSearchEngine::FPSearchEngine(const std::string& filename, std::string mode) {
    if (!std::filesystem::exists(filename)) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    auto lock = utils::lockHdf5();
    std::unique_ptr<FingerprintStore> store(
        new FingerprintStore(filename, 15, "r", 0, "", "", 0.2f, "memory", false));
    _molIdMaxLength = store->_molIdMaxLength;
    _fpSize = static_cast<int>(store->_fpSize);
    _CFPSize = static_cast<int>(store->_CFPSize);
    _molIdOffset = static_cast<int>(store->_molIdOffset);
    _CFPPopCountIndex = static_cast<int>(store->_CFPPopCountIndex);
    _fpEndIndex = _molIdOffset + _fpSize;
    // Every read of a stored array relies on this geometry; a file that
    // breaks it would send the searches past the arrays.
    if (_fpSize < 1 || _molIdOffset < 1 || _CFPPopCountIndex != _fpEndIndex ||
        _CFPSize != _CFPPopCountIndex + 1 || _molIdMaxLength < 0 ||
        _molIdMaxLength + 1 > _molIdOffset * 8) {
        throw std::runtime_error("The geometry attributes of '" + filename +
                                 "' are inconsistent. Please rebuild the file!");
    }
    _mode = mode;
    if (mode == "disk") {
        _normal_search = &FPSearchEngine::_normal_search_disk;
        _batch_search = &FPSearchEngine::_normal_search_disk;
    } else if (mode == "memory-stepped") {
        _normal_search = &FPSearchEngine::_normal_search_memory_stepped;
        _batch_search = &FPSearchEngine::_normal_search_memory;
    } else {
        _normal_search = &FPSearchEngine::_normal_search_memory;
        _batch_search = &FPSearchEngine::_normal_search_memory;
    }
    if (store->getFileMode() == "r") {
        store->_populateDataInMemory(mode == "disk");
        if (mode == "disk") store->initH5GroupsMappingForPopCountBins();
    }
    const size_t entries = 128 * static_cast<size_t>(_fpSize) + 2;
    _div_lookup_table.resize(entries);
    _div_lookup_table[0] = 0.0f;
    for (size_t i = 1; i < entries; ++i) _div_lookup_table[i] = 1.0f / static_cast<float>(i);
    // In memory the engine needs neither the file nor its lock any more; the
    // store opens the file briefly when asked for SMILES.
    if (mode != "disk") store->detach();
    _fpStore = store.release();
}

FPSearchEngine::~FPSearchEngine() {
    auto lock = utils::lockHdf5();
    delete _fpStore;
    _fpStore = nullptr;
    _closedStore.reset();
}

void FPSearchEngine::close() {
    if (_fpStore == nullptr) return;
    auto lock = utils::lockHdf5();
    _fpStore->freeMemory();
    _fpStore->close();
    _closedStore.reset(_fpStore);
    _fpStore = nullptr;
}

void FPSearchEngine::_ensureOpen() const {
    if (_fpStore == nullptr) throw std::runtime_error("The search engine is closed");
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    _ensureOpen();
    return _fpStore->getNumberOfMolecules();
}

void FPSearchEngine::_validateQuery(const std::string& query) const {
    const size_t bits = static_cast<size_t>(_fpSize) * 64;
    if (!utils::isStrictBitString(query, bits)) {
        throw std::invalid_argument("A query fingerprint must be exactly " + std::to_string(bits) +
                                    " characters of 0 and 1");
    }
}

uint64_t* FPSearchEngine::prepareQuery(const std::string& query) {
    uint64_t* arr = new uint64_t[static_cast<size_t>(_CFPSize)]();
    try {
        utils::BitStrToCompactFPArray(query, "_", arr, _molIdOffset, _CFPSize);
    } catch (...) {
        delete[] arr;
        throw;
    }
    return arr;
}

std::vector<utils::dt_inner_clusters_fingerprints_maxscore> FPSearchEngine::filterPopcountBins(
    uint64_t queryPopcount, float threshold) {
    _ensureOpen();
    const int q = static_cast<int>(queryPopcount);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> kept;
    const std::vector<int>& bins = _fpStore->_popCountBins;
    const utils::dt_inner_clusters_fingerprints* records = _fpStore->_fp_inner_clusters_by_popcount;
    for (size_t i = 0; i < bins.size(); ++i) {
        const int p = bins[i];
        const float maxScore =
            static_cast<float>(std::min(p, q)) / static_cast<float>(std::max(p, q));
        if (maxScore >= threshold) {
            utils::dt_inner_clusters_fingerprints record{p, 0, nullptr, 0, nullptr};
            if (records != nullptr) record = records[i];
            kept.push_back({record, maxScore, std::max(p, q)});
        }
    }
    std::sort(kept.begin(), kept.end(), [q](const auto& a, const auto& b) {
        if (a.score != b.score) return a.score > b.score;
        return std::abs(a.inner_clusters_fingerprints.popCount - q) <
               std::abs(b.inner_clusters_fingerprints.popCount - q);
    });
    return kept;
}

uint32_t FPSearchEngine::minCommonBits(int p, int q, float threshold) const {
    // Scores rise with the common count c (the union p + q - c falls), so the
    // smallest passing c is found by bisection on the exact scoring formula.
    uint32_t lo = 0, hi = static_cast<uint32_t>(std::min(p, q)) + 1;
    const uint64_t up = static_cast<uint64_t>(p), uq = static_cast<uint64_t>(q);
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (_score(mid, up, uq) >= threshold) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// ---------------------------------------------------------------------------
// Single query

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    _ensureOpen();
    _validateQuery(query);
    if (std::isnan(threshold)) throw std::invalid_argument("The threshold must be a number");
    if (limits == 0) return {};
    if (threshold < 0.0f) threshold = 0.0f;
    std::unique_ptr<uint64_t[]> queryCFp(prepareQuery(query));
    return _runQuery(queryCFp.get(), threshold, limits, true, _normal_search);
}

SearchResults FPSearchEngine::_runQuery(uint64_t* queryCFp, float threshold, int limits, bool cut,
                                        NormalSearchFn routine) {
    const auto bins = filterPopcountBins(queryCFp[_CFPPopCountIndex], threshold);
    SearchScratch scratch;
    (this->*routine)(bins, queryCFp, threshold, limits, scratch);
    std::vector<Hit>& hits = scratch.hits;
    auto better = [](const Hit& a, const Hit& b) { return a.score > b.score; };
    if (cut && limits > 0 && hits.size() > static_cast<size_t>(limits)) {
        std::partial_sort(hits.begin(), hits.begin() + limits, hits.end(), better);
        hits.resize(static_cast<size_t>(limits));
    } else {
        std::sort(hits.begin(), hits.end(), better);
    }
    SearchResults results;
    results.reserve(hits.size());
    for (const Hit& h : hits) {
        results.emplace_back(
            utils::getMolIdFromCompactFPArray(const_cast<uint64_t*>(h.array), _molIdMaxLength),
            h.score);
    }
    return results;
}

template <typename OnHit>
void FPSearchEngine::_scanMembers(const uint64_t* members, size_t n, const uint64_t* qfp,
                                  uint64_t qp, const uint32_t& cmin, SearchScratch& scratch,
                                  OnHit&& onHit) {
    const size_t cfp = static_cast<size_t>(_CFPSize);
    std::vector<uint32_t>& counts = scratch.memberCounts;
    counts.resize(n);
    popcnt::and_popcount_strided(qfp, members + _molIdOffset, cfp, n,
                                 static_cast<size_t>(_fpSize), counts.data());
    for (size_t j = 0; j < n; ++j) {
        if (counts[j] < cmin) continue;
        const uint64_t* member = members + j * cfp;
        const float score = _score(counts[j], member[_CFPPopCountIndex], qp);
        scratch.hits.push_back({member, score});
        onHit(score);
    }
}

void FPSearchEngine::_normal_search_memory(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
    float threshold, int limits, SearchScratch& scratch) {
    if (limits == 0) return;
    if (limits > 0) {
        _best_first_memory(bins, queryCFp, threshold, limits, scratch);
        return;
    }
    const uint64_t qp = queryCFp[_CFPPopCountIndex];
    const uint64_t* qfp = queryCFp + _molIdOffset;
    const size_t cfp = static_cast<size_t>(_CFPSize);
    const size_t fpw = static_cast<size_t>(_fpSize);
    std::vector<uint32_t>& rowCounts = scratch.counts;
    for (const auto& bin : bins) {
        const utils::dt_inner_clusters_fingerprints& rec = bin.inner_clusters_fingerprints;
        if (rec.num_clusters == 0 || rec.fp == nullptr || rec.clusterFp == nullptr) continue;
        const int p = rec.popCount;
        const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(p), qp));
        const uint32_t cmin = minCommonBits(p, static_cast<int>(qp), threshold);
        if (cmin > most) continue;
        const size_t K = rec.num_clusters;
        const uint64_t* rows = rec.clusterFp;
        rowCounts.resize(K);
        popcnt::and_popcount_strided(qfp, rows + _molIdOffset, cfp, K, fpw, rowCounts.data());
        for (size_t cid = 0; cid < K; ++cid) {
            // A member shares no more bits with the query than its cluster's OR does.
            if (rowCounts[cid] < cmin) continue;
            const uint64_t start = cid == 0 ? 0 : rows[(cid - 1) * cfp];
            const size_t n = static_cast<size_t>((rows[cid * cfp] - start) / cfp);
            _scanMembers(rec.fp + start, n, qfp, qp, cmin, scratch, [](float) {});
        }
    }
}

void FPSearchEngine::_best_first_memory(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
    float threshold, int limits, SearchScratch& scratch) {
    const uint64_t qp = queryCFp[_CFPPopCountIndex];
    const uint64_t* qfp = queryCFp + _molIdOffset;
    const size_t cfp = static_cast<size_t>(_CFPSize);
    const size_t fpw = static_cast<size_t>(_fpSize);
    std::vector<uint32_t>& rowCounts = scratch.counts;

    // Clusters that can reach the threshold, with the best score any of their
    // members can have (the bin's popcount and the OR row bound it).
    struct Candidate {
        float bound;
        uint32_t bin;
        uint32_t cid;
        bool operator<(const Candidate& o) const { return bound < o.bound; }
    };
    std::vector<Candidate> candidates;
    TopK topk(limits);

    // Bins join the walk lazily, once no cluster already known promises more
    // than the best bin still left out; their rows are compared only then.
    const size_t nb = bins.size();
    std::vector<float> bestLeft(nb + 1, -1.0f);
    for (size_t bi = nb; bi-- > 0;) {
        const utils::dt_inner_clusters_fingerprints& rec = bins[bi].inner_clusters_fingerprints;
        float b = -1.0f;
        if (rec.num_clusters > 0 && rec.fp != nullptr && rec.clusterFp != nullptr) {
            const uint64_t p = static_cast<uint64_t>(rec.popCount);
            b = _score(static_cast<uint32_t>(std::min(p, qp)), p, qp);
        }
        bestLeft[bi] = std::max(b, bestLeft[bi + 1]);
    }
    auto expand = [&](size_t bi) {
        const utils::dt_inner_clusters_fingerprints& rec = bins[bi].inner_clusters_fingerprints;
        if (rec.num_clusters == 0 || rec.fp == nullptr || rec.clusterFp == nullptr) return;
        const int p = rec.popCount;
        const uint32_t most = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(p), qp));
        const float bound = topk.full() ? std::max(threshold, topk.kth()) : threshold;
        const uint32_t cmin = minCommonBits(p, static_cast<int>(qp), bound);
        if (cmin > most) return;
        const size_t K = rec.num_clusters;
        rowCounts.resize(K);
        popcnt::and_popcount_strided(qfp, rec.clusterFp + _molIdOffset, cfp, K, fpw,
                                     rowCounts.data());
        for (size_t cid = 0; cid < K; ++cid) {
            const uint32_t c = rowCounts[cid];
            if (c < cmin) continue;
            candidates.push_back({_score(std::min(c, most), static_cast<uint64_t>(p), qp),
                                  static_cast<uint32_t>(bi), static_cast<uint32_t>(cid)});
            std::push_heap(candidates.begin(), candidates.end());
        }
    };

    // Best bound first: the k-th best score rises fast and ends the walk as
    // soon as no cluster, known or not, can beat it.
    size_t nextBin = 0;
    while (true) {
        while (nextBin < nb &&
               (candidates.empty() || bestLeft[nextBin] > candidates.front().bound) &&
               !(topk.full() && bestLeft[nextBin] <= topk.kth()) &&
               bestLeft[nextBin] >= threshold) {
            expand(nextBin++);
        }
        if (candidates.empty()) break;
        std::pop_heap(candidates.begin(), candidates.end());
        const Candidate cand = candidates.back();
        candidates.pop_back();
        if (topk.full() && cand.bound <= topk.kth()) break;
        const utils::dt_inner_clusters_fingerprints& rec = bins[cand.bin].inner_clusters_fingerprints;
        const int p = rec.popCount;
        float bound = topk.full() ? std::max(threshold, topk.kth()) : threshold;
        uint32_t cmin = minCommonBits(p, static_cast<int>(qp), bound);
        const uint64_t* rows = rec.clusterFp;
        const uint64_t start = cand.cid == 0 ? 0 : rows[(cand.cid - 1) * cfp];
        const size_t n = static_cast<size_t>((rows[cand.cid * cfp] - start) / cfp);
        _scanMembers(rec.fp + start, n, qfp, qp, cmin, scratch, [&](float score) {
            if (topk.push(score) && topk.kth() > bound) {
                bound = topk.kth();
                cmin = minCommonBits(p, static_cast<int>(qp), bound);
            }
        });
    }
}

void FPSearchEngine::_normal_search_memory_stepped(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
    float threshold, int limits, SearchScratch& scratch) {
    _stepped_search(bins, queryCFp, threshold, limits, scratch, false);
}

void FPSearchEngine::_normal_search_disk(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
    float threshold, int limits, SearchScratch& scratch) {
    _stepped_search(bins, queryCFp, threshold, limits, scratch, true);
}

void FPSearchEngine::_stepped_search(
    const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
    float threshold, int limits, SearchScratch& scratch, bool fromDisk) {
    if (limits == 0) return;
    const uint64_t qp = queryCFp[_CFPPopCountIndex];
    const uint64_t* qfp = queryCFp + _molIdOffset;
    const size_t cfp = static_cast<size_t>(_CFPSize);
    const size_t fpw = static_cast<size_t>(_fpSize);
    PopcntCache bin_common_popcnt_cache = create_popcnt_clusters_cache(bins);
    ClustersDoneCache clusters_done = create_clusters_done_cache(bins);
    std::vector<uint8_t> rowsCounted(bins.size(), 0);
    const ThresholdBuffer thresholds_vec = generate_threshold_steps(threshold);
    // Clusters that cannot beat the k-th best hit are never worth a read.
    TopK topk(limits);
    // At least `limits` hits score t or more exactly when the k-th best does:
    // the heap answers in constant time what a count over all hits would.
    auto limit_filled_at = [&](float t) { return topk.full() && topk.kth() >= t; };

    bool havePrevious = false;
    float previous = 0.0f;
    for (const float running_threshold : thresholds_vec) {
        // Every hit at or above the previous running threshold has been found,
        // so enough of them settle the best hits exactly.
        if (havePrevious && limit_filled_at(previous)) return;
        for (size_t i = 0; i < bins.size(); ++i) {
            const auto& bin = bins[i];
            if (bin.score < running_threshold) break;
            if (limit_filled_at(bin.score)) break;
            const utils::dt_inner_clusters_fingerprints& rec = bin.inner_clusters_fingerprints;
            if (rec.num_clusters == 0 || rec.clusterFp == nullptr) continue;
            if (!fromDisk && rec.fp == nullptr) continue;
            const int p = rec.popCount;
            uint32_t scanAt = minCommonBits(p, static_cast<int>(qp), running_threshold);
            uint32_t hitAt = minCommonBits(p, static_cast<int>(qp), threshold);
            if (topk.full()) {
                // Members below the k-th best can neither be returned nor raise it.
                hitAt = std::max(hitAt, minCommonBits(p, static_cast<int>(qp), topk.kth()));
                scanAt = std::max(scanAt, hitAt);
            }
            const size_t K = rec.num_clusters;
            const uint64_t* rows = rec.clusterFp;
            uint32_t* counts = bin_common_popcnt_cache.view[i];
            uint8_t* done = clusters_done.view[i];
            if (!rowsCounted[i]) {
                popcnt::and_popcount_strided(qfp, rows + _molIdOffset, cfp, K, fpw, counts);
                rowsCounted[i] = 1;
            }
            // Runs of adjacent clusters to scan are read (or walked) as one block.
            size_t cid = 0;
            while (cid < K) {
                if (done[cid] || counts[cid] < scanAt) {
                    ++cid;
                    continue;
                }
                size_t last = cid;
                while (last + 1 < K && !done[last + 1] && counts[last + 1] >= scanAt) ++last;
                const uint64_t start = cid == 0 ? 0 : rows[(cid - 1) * cfp];
                const uint64_t end = rows[last * cfp];
                const uint64_t* members;
                if (fromDisk) {
                    uint64_t* block;
                    {
                        auto lock = utils::lockHdf5();
                        block = _fpStore->getFPsForCluster(p, start, end);
                    }
                    scratch.blocks.emplace_back(block);
                    members = block;
                } else {
                    members = rec.fp + start;
                }
                const size_t n = static_cast<size_t>((end - start) / cfp);
                _scanMembers(members, n, qfp, qp, hitAt, scratch, [&](float score) {
                    if (topk.push(score)) {
                        hitAt = std::max(hitAt, minCommonBits(p, static_cast<int>(qp), topk.kth()));
                        scanAt = std::max(scanAt, hitAt);
                    }
                });
                std::memset(done + cid, 1, last + 1 - cid);
                cid = last + 1;
            }
        }
        previous = running_threshold;
        havePrevious = true;
    }
}

// ---------------------------------------------------------------------------
// Batch

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                       float threshold, int limits) {
    _ensureOpen();
    for (const std::string& q : queries) _validateQuery(q);
    if (std::isnan(threshold)) throw std::invalid_argument("The threshold must be a number");
    std::vector<SearchResults> finalResults(queries.size());
    if (limits == 0 || queries.empty()) return finalResults;
    if (threshold < 0.0f) threshold = 0.0f;
    std::vector<std::unique_ptr<uint64_t[]>> queriesCFp;
    queriesCFp.reserve(queries.size());
    for (const std::string& q : queries) queriesCFp.emplace_back(prepareQuery(q));

    const long n = static_cast<long>(queries.size());
    if (_mode == "disk") {
        for (long i = 0; i < n; ++i) {
            finalResults[i] = _runQuery(queriesCFp[i].get(), threshold, limits, false, _batch_search);
        }
        return finalResults;
    }
    // Queries are independent, so a thread team over them returns exactly what
    // one thread would; the lists are sorted but not cut to the limit.
    std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (long i = 0; i < n; ++i) {
        try {
            finalResults[i] = _runQuery(queriesCFp[i].get(), threshold, limits, false, _batch_search);
        } catch (...) {
#pragma omp critical
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return finalResults;
}
