#include "searchEngine.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <hdf5.h>

#include "popcnt.h"
#include "search_threads.h"
#include "utils.h"

using qelvarn::search::BinView;
using qelvarn::search::Hit;
using qelvarn::search::HitOrder;
using qelvarn::search::MetricKind;
using qelvarn::search::MetricSpec;
using qelvarn::search::Tanimoto;

// What one query's walk collects. In the disk mode hits point at copies of
// their identifiers, since the member words they were found in may leave the
// cache before the walk ends.
struct FPSearchEngine::Scratch {
    std::vector<Hit> hits;
    std::vector<uint32_t> rowCounts;
    // Members of one block of folds that pass, and their bounds.
    std::vector<uint32_t> laneIds, laneCounts;
    // Bucket counts of the disk top-k walk's counting sort.
    std::vector<uint32_t> counts;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    std::vector<uint64_t> units;
    std::vector<const uint64_t*> unitWords;
    // The words of the members of one block that pass its folds.
    std::vector<const uint64_t*> arrays;
    std::vector<std::unique_ptr<uint64_t[]>> idBlocks;
    size_t idUsed = 0;

    // A copy of the `idWords` identifier words at `array`, kept until the end.
    const uint64_t* keepId(const uint64_t* array, size_t idWords) {
        constexpr size_t kBlockWords = 4096;
        if (idBlocks.empty() || idUsed + idWords > kBlockWords) {
            idBlocks.emplace_back(new uint64_t[std::max(kBlockWords, idWords)]);
            idUsed = 0;
        }
        uint64_t* out = idBlocks.back().get() + idUsed;
        std::copy(array, array + idWords, out);
        idUsed += idWords;
        return out;
    }
};

namespace {

const char* const kClosed = "The search engine is closed";

}  // namespace

SearchMode FPSearchEngine::parseMode(const std::string& mode) {
    if (mode == "disk") return SearchMode::Disk;
    if (mode == "memory-stepped") return SearchMode::MemoryStepped;
    return SearchMode::Memory;
}

FPSearchEngine::FPSearchEngine(const std::string& filename, SearchMode mode) : _mode(mode) {
    if (!std::filesystem::exists(filename)) {
        throw FileNotFoundException("Database file not found: '" + filename + "'");
    }
    qelvarn::StoreOptions options;
    options.filename = filename;
    options.mode = qelvarn::StoreMode::Read;
    auto store = std::make_shared<FingerprintStore>(options);
    // Taken after the store exists, so that a failure below releases it
    // before the store (whose destructor takes it again) goes.
    const Hdf5Lock held;
    // Checked when the store read it: every read of a stored array relies on it.
    const qelvarn::Layout layout = store->_lay();
    _molIdMaxLength = layout.molIdMaxLength();
    _layout = {layout.cfpWords(), layout.idWords(), layout.fpWords(), layout.popcountIndex()};
    _order = HitOrder{static_cast<size_t>(_molIdMaxLength) + 1};
    // The memory modes read the cluster rows first and then the members one
    // bin at a time, each copied into the packed index and released at once:
    // the load never holds the stored arrays and their packed copy whole.
    store->_populateDataInMemory(held, true);
    if (mode == SearchMode::Disk) store->_initH5GroupsMappingForPopCountBins(held);
    const utils::dt_inner_clusters_fingerprints* records = store->_fp_inner_clusters_by_popcount;
    _bins.reserve(store->_popCountBins.size());
    for (size_t i = 0; i < store->_popCountBins.size(); ++i) {
        BinView v;
        v.popcount = static_cast<uint32_t>(store->_popCountBins[i]);
        if (records != nullptr) {
            const utils::dt_inner_clusters_fingerprints& r = records[i];
            v.numClusters = r.num_clusters;
            v.rows = r.clusterFp;
            v.members = r.fp;
        }
        _bins.push_back(v);
    }
    // Folds spare the disk mode most of its reads; the memory modes keep
    // theirs in the packed index, beside the members.
    if (mode == SearchMode::Disk) {
        _cache = &store->_memberCache(held);
        _buildFolds(held, *store);
        // A cache that holds every member never evicts: no order to keep up.
        _cache->setOrdered(_bestFirst);
        _unitArrays.assign(_bins.size(), 0);
        for (size_t i = 0; i < _bins.size(); ++i) {
            if (!_bins[i].usable()) continue;
            _unitArrays[i] = static_cast<uint32_t>(
                store->_memberUnitWords(held, static_cast<int>(_bins[i].popcount)) /
                _layout.stride);
        }
        // Folding read every bin whole; give those buffers back.
        H5garbage_collect();
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
    if (mode != SearchMode::Disk) {
        _packed = qelvarn::search::PackedIndex::sized(_bins, _layout);
        for (size_t i = 0; i < _bins.size(); ++i) {
            if (!_bins[i].usable()) continue;
            utils::dt_inner_clusters_fingerprints loaded{};
            struct Release {
                utils::dt_inner_clusters_fingerprints& r;
                ~Release() { utils::free_dt_inner_clusters_fingerprints(r); }
            } release{loaded};
            store->_populateClustersInMemory(held, static_cast<int>(_bins[i].popcount), &loaded,
                                             false);
            // A bin whose members are not loaded stays empty: never searched.
            if (loaded.fp == nullptr) continue;
            BinView v = _bins[i];
            v.numClusters = loaded.num_clusters;
            v.rows = loaded.clusterFp;
            v.members = loaded.fp;
            _packed.fill(i, v);
        }
        _packed.finish();
        // The packed copy replaces the store's blocks.
        for (BinView& v : _bins) v.rows = v.members = nullptr;
        store->freeMemory();
        // In memory the engine needs neither the file nor its lock any more;
        // the store opens the file briefly when asked for SMILES.
        store->_detach(held);
        // HDF5 keeps the buffers of the reads in free lists of its own.
        H5garbage_collect();
#ifdef __GLIBC__
        // The released blocks lie between live allocations of the heap, where
        // the allocator would keep them resident; hand their pages back.
        malloc_trim(0);
#endif
    }
    _store = std::move(store);
}

namespace {

// The disk mode's folds are at most 512 bits: wider ones would bound barely
// better than the fingerprints themselves, at their cost.
constexpr size_t kMaxFoldWords = 8;

// Words of `count` folds of `bits` bits kept sliced (SlicedRows): full blocks,
// then a last one only as wide as its members need.
size_t slicedWords(size_t count, size_t bits) {
    const size_t full = count / popcnt::kSliceLanes, rest = count % popcnt::kSliceLanes;
    return full * bits * popcnt::kSliceWords + bits * ((rest + 63) / 64);
}

// Block k of folds of `bits` bits kept as SlicedRows lays them out: the full
// blocks side by side, a partial last one after them.
const uint64_t* foldBlock(const qelvarn::search::SlicedRows& rows, size_t k, size_t bits) {
    return k < rows.full() ? rows.base + k * popcnt::kSliceWords
                           : rows.base + rows.full() * bits * popcnt::kSliceWords;
}

// Asks for the cache lines of `n` words at `words`, to be read soon.
inline void fetchWords(const uint64_t* words, size_t n) {
    for (size_t w = 0; w < n; w += 8) __builtin_prefetch(words + w);
    __builtin_prefetch(words + n - 1);
}

// Sets lanes [from, to) of a block's lane mask (eight words; from < to):
// whole words at once, as a run of cluster members often spans several.
void setLanes(uint64_t* mask, uint32_t from, uint32_t to) {
    const uint32_t first = from / 64, last = (to - 1) / 64;
    const uint64_t head = ~uint64_t{0} << (from % 64);
    const uint64_t tail = ~uint64_t{0} >> (63 - (to - 1) % 64);
    if (first == last) {
        mask[first] |= head & tail;
        return;
    }
    mask[first] |= head;
    for (uint32_t w = first + 1; w < last; ++w) mask[w] = ~uint64_t{0};
    mask[last] |= tail;
}

}  // namespace

void FPSearchEngine::_buildFolds(const Hdf5Lock& held, FingerprintStore& store) {
    const size_t stride = _layout.stride, fpWords = _layout.fpWords;
    size_t memberBytes = 0;
    for (const BinView& b : _bins) {
        if (!b.usable()) continue;
        memberBytes += b.memberEnd(b.numClusters - 1, stride) * sizeof(uint64_t);
    }
    // Narrow fingerprints fold onto themselves, bit for bit. A member let
    // through costs a decode when the cache cannot hold every member, and a
    // cache miss on its words when it can, while a query counts only the
    // columns its own bits land on however wide the fold: on 245,000
    // molecules held whole, top-100 took 1.15 times as long with 256 bits.
    const size_t widest = std::clamp<size_t>(fpWords, 1, kMaxFoldWords);
    _bestFirst = _cache->budget() < memberBytes;
    _foldWords = widest;
    const size_t bits = _foldWords * 64;
    size_t total = 0;
    for (const BinView& b : _bins) {
        if (!b.usable()) continue;
        total += slicedWords(b.memberEnd(b.numClusters - 1, stride) / stride, bits) +
                 slicedWords(b.numClusters, bits);
    }
    // The disk mode keeps no members: each bin is read once to rank the bits
    // by frequency (every fourth member is enough), then again to fold it by
    // the map balanced on them, whose bound lets far fewer members through
    // (and so far fewer reads) than the plain fold.
    auto eachBin = [&](auto&& use) {
        for (BinView& b : _bins) {
            if (!b.usable()) continue;
            const size_t n = b.memberEnd(b.numClusters - 1, stride) / stride;
            std::unique_ptr<uint64_t, FreeDeleter> read;
            const uint64_t* members = b.members;
            if (members == nullptr) {
                read.reset(
                    store._getFPsForCluster(held, static_cast<int>(b.popcount), 0, n * stride));
                members = read.get();
            }
            use(b, members, n);
        }
    };
    std::vector<uint64_t> bitCounts(fpWords * 64, 0);
    eachBin([&](BinView&, const uint64_t* members, size_t n) {
        for (size_t j = 0; j < n; j += 4) {
            const uint64_t* fp = members + j * stride + _layout.fpOffset;
            for (size_t w = 0; w < fpWords; ++w) {
                for (uint64_t x = fp[w]; x != 0; x &= x - 1) {
                    ++bitCounts[w * 64 + static_cast<size_t>(__builtin_ctzll(x))];
                }
            }
        }
    });
    _foldMap = qelvarn::search::FoldMap::balanced(bitCounts, bits);
    _foldData = qelvarn::search::allocateAligned(total, true);
    _foldSlotCounts.assign(bits, 0);
    uint64_t* out = _foldData.get();
    uint64_t fold[kMaxFoldWords];
    // The folds of a bin lie as the memory modes' members do (SlicedRows), so
    // that a walk reads each column of consecutive blocks from one run. A
    // block is sliced in a buffer first and its columns then copied to their
    // places: setting bits straight in the bin's columns would touch a far
    // cache line for nearly every bit. Returns the first word past them.
    std::vector<uint64_t> buffer;
    auto sliceFolds = [&](uint64_t* at, size_t n, auto&& fingerprint, bool countSlots) {
        const qelvarn::search::SlicedRows rows{at, static_cast<uint32_t>(n)};
        for (size_t k = 0; k < rows.numBlocks(); ++k) {
            const size_t width = rows.width(k), first = k * popcnt::kSliceLanes;
            buffer.assign(bits * width, 0);
            for (size_t lane = 0; lane < rows.lanes(k); ++lane) {
                _foldMap.fold(fingerprint(first + lane), fpWords, fold);
                for (size_t w = 0; w < _foldWords; ++w) {
                    for (uint64_t x = fold[w]; x != 0; x &= x - 1) {
                        const size_t slot = w * 64 + static_cast<size_t>(__builtin_ctzll(x));
                        buffer[slot * width + lane / 64] |= uint64_t{1} << (lane % 64);
                        if (countSlots) ++_foldSlotCounts[slot];
                    }
                }
            }
            uint64_t* to = at + (foldBlock(rows, k, bits) - at);
            const size_t columns = rows.stride(k);
            for (size_t slot = 0; slot < bits; ++slot) {
                std::memcpy(to + slot * columns, buffer.data() + slot * width, width * 8);
            }
        }
        return at + slicedWords(n, bits);
    };
    eachBin([&](BinView& b, const uint64_t* members, size_t n) {
        b.folds = out;
        _foldBlocks += qelvarn::search::SlicedRows{out, static_cast<uint32_t>(n)}.numBlocks();
        out = sliceFolds(
            out, n, [&](size_t m) { return members + m * stride + _layout.fpOffset; }, true);
        // The cluster ORs folded by the same map bound their members as the
        // members' own folds do (a fold of an OR covers its members' folds),
        // and are read a column at a time like them.
        b.clusterFolds = out;
        out = sliceFolds(
            out, b.numClusters, [&](size_t c) { return b.rows + c * stride + _layout.fpOffset; },
            false);
    });
}

FPSearchEngine::~FPSearchEngine() {
    std::unique_lock<std::shared_mutex> guard(_lifecycle);
    _bins.clear();
    // The store's destructor takes the HDF5 lock itself when this was its last owner.
    _store.reset();
}

void FPSearchEngine::close() {
    std::unique_lock<std::shared_mutex> guard(_lifecycle);
    if (!_store) return;
    // Closed from here on, even if closing the file fails. A Python reference
    // obtained from fp_store keeps the (closed) store alive; otherwise it goes
    // at the end of this call, once the HDF5 lock is released.
    std::shared_ptr<FingerprintStore> store = std::move(_store);
    _bins.clear();
    _foldData.reset();
    _unitArrays = {};
    _cache = nullptr;
    _packed = {};
    const Hdf5Lock held;
    store->freeMemory();
    store->_close(held);
}

std::shared_ptr<FingerprintStore> FPSearchEngine::store() const {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    return _store;
}

void FPSearchEngine::_ensureOpen() const {
    if (!_store) throw std::runtime_error(kClosed);
}

uint64_t FPSearchEngine::getNumberOfMolecules() {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    _ensureOpen();
    return _store->getNumberOfMolecules();
}

void FPSearchEngine::_validateQuery(const std::string& query) const {
    const size_t bits = _layout.fpWords * 64;
    if (!utils::isStrictBitString(query, bits)) {
        throw std::invalid_argument("A query fingerprint must be exactly " + std::to_string(bits) +
                                    " characters of 0 and 1");
    }
}

std::vector<uint64_t> FPSearchEngine::_prepareQuery(const std::string& query) const {
    std::vector<uint64_t> arr(_layout.stride, 0);
    utils::BitStrToCompactFPArray(query, "_", arr.data(), static_cast<int>(_layout.fpOffset),
                                  static_cast<int>(_layout.stride));
    return arr;
}

template <typename Metric>
std::vector<FPSearchEngine::Reach> FPSearchEngine::_reachableBins(uint32_t q, float threshold,
                                                                  const Metric& metric) const {
    std::vector<Reach> kept;
    for (const BinView& bin : _bins) {
        if (bin.popcount == 0 && q == 0) continue;
        const float bound = metric.binBound(bin.popcount, q);
        if (bound >= threshold) kept.push_back({&bin, bound});
    }
    // Best bound first, then the popcount nearest the query's.
    std::sort(kept.begin(), kept.end(), [q](const Reach& a, const Reach& b) {
        if (a.bound != b.bound) return a.bound > b.bound;
        const auto da = std::abs(static_cast<long>(a.bin->popcount) - static_cast<long>(q));
        const auto db = std::abs(static_cast<long>(b.bin->popcount) - static_cast<long>(q));
        return da < db;
    });
    return kept;
}

std::vector<utils::dt_inner_clusters_fingerprints_maxscore> FPSearchEngine::filterPopcountBins(
    uint64_t queryPopcount, float threshold) {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    _ensureOpen();
    const uint32_t q = static_cast<uint32_t>(queryPopcount);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> out;
    for (const Reach& r : _reachableBins(q, threshold, Tanimoto{})) {
        const BinView& b = *r.bin;
        utils::dt_inner_clusters_fingerprints rec{static_cast<int>(b.popcount), b.numClusters,
                                                  const_cast<uint64_t*>(b.rows), 0,
                                                  const_cast<uint64_t*>(b.members)};
        out.push_back({rec, r.bound, static_cast<int>(std::max(b.popcount, q))});
    }
    return out;
}

// ---------------------------------------------------------------------------
// One query

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits) {
    return search(query, threshold, limits, MetricSpec{});
}

namespace {

// The weights of a Tversky search; a negative weight would let the score fall
// as common bits rise, which no bound of the walks allows for.
void checkMetric(const MetricSpec& m) {
    if (m.kind != MetricKind::Tversky) return;
    if (!std::isfinite(m.alpha) || !std::isfinite(m.beta) || m.alpha < 0 || m.beta < 0) {
        throw std::invalid_argument("The Tversky weights alpha and beta must be numbers >= 0");
    }
}

// The screen asks only for containment, whatever threshold comes with it.
float effectiveThreshold(const MetricSpec& m, float threshold) {
    return m.kind == MetricKind::Substructure ? 1.0f : std::max(threshold, 0.0f);
}

}  // namespace

SearchResults FPSearchEngine::search(const std::string& query, float threshold, int limits,
                                     const MetricSpec& metric) {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    _ensureOpen();
    _validateQuery(query);
    checkMetric(metric);
    if (std::isnan(threshold)) throw std::invalid_argument("The threshold must be a number");
    if (limits == 0) return {};
    const std::vector<uint64_t> prepared = _prepareQuery(query);
    return qelvarn::search::withMetric(metric, [&](const auto& m) {
        return _runQuery(prepared, effectiveThreshold(metric, threshold), limits, m);
    });
}

template <typename Metric>
SearchResults FPSearchEngine::_runQuery(const std::vector<uint64_t>& queryCFp, float threshold,
                                        int limits, const Metric& metric) {
    // Only the disk walk filters by folds, made with the engine's map.
    const uint64_t* fp = queryCFp.data() + _layout.fpOffset;
    DiskQuery fold;
    if (_mode == SearchMode::Disk) {
        _foldMap.forEachSlot(fp, _layout.fpWords, [&](uint32_t slot) { fold.cols.push_back(slot); });
        std::stable_sort(fold.cols.begin(), fold.cols.end(), [&](uint32_t a, uint32_t b) {
            return _foldSlotCounts[a] < _foldSlotCounts[b];
        });
    }
    const Query q{fp, static_cast<uint32_t>(queryCFp[_layout.popcountIndex]), &fold};
    const std::vector<Reach> bins = _reachableBins(q.popcount, threshold, metric);
    Scratch scratch;
    if (_mode != SearchMode::Disk) {
        _collectPacked(bins, q, threshold, limits, scratch, metric);
    } else if (limits > 0 && _bestFirst) {
        _collectBestFirst(bins, q, threshold, static_cast<size_t>(limits), scratch, metric);
    } else if (limits > 0) {
        _collectFirst(bins, q, threshold, static_cast<size_t>(limits), scratch, metric);
    } else {
        _collectAll(bins, q, threshold, scratch, metric);
        std::sort(scratch.hits.begin(), scratch.hits.end(), _order);
    }
    SearchResults results;
    results.reserve(scratch.hits.size());
    for (const Hit& h : scratch.hits) {
        results.emplace_back(
            utils::getMolIdFromCompactFPArray(const_cast<uint64_t*>(h.array), _molIdMaxLength),
            h.score);
    }
    return results;
}

template <typename OnBlock>
void FPSearchEngine::_filterFolds(const BinView& bin, uint32_t n, const Query& q,
                                  const uint32_t& cmin, Scratch& s, const KeptCounts* kept,
                                  OnBlock&& onBlock) const {
    constexpr uint32_t kLanes = popcnt::kSliceLanes;
    const qelvarn::search::SlicedRows rows{bin.folds, n};
    const size_t bits = _foldWords * 64;
    const std::vector<uint32_t>& cols = q.fold->cols;
    s.laneIds.resize(kLanes);
    s.laneCounts.resize(kLanes);
    const auto& runs = s.runs;
    size_t r = 0;
    uint64_t mask[popcnt::kSliceWords];
    while (r < runs.size() && runs[r].first >= runs[r].second) ++r;
    uint32_t k = r < runs.size() ? runs[r].first / kLanes : 0;
    while (r < runs.size()) {
        // The lanes of block k that lie in runs; r moves to the first run
        // that reaches past it.
        const uint32_t first = k * kLanes, end = std::min(n, first + kLanes);
        std::fill(std::begin(mask), std::end(mask), 0);
        while (r < runs.size()) {
            const uint32_t from = std::max(runs[r].first, first), to = std::min(runs[r].second, end);
            if (from < to) setLanes(mask, from - first, to - first);
            if (runs[r].second > end) break;
            ++r;
        }
        const uint32_t next = r < runs.size() ? std::max(k + 1, runs[r].first / kLanes) : k;
        const bool more = next != k && next * kLanes < n;
        size_t found;
        if (kept == nullptr) {
            found = popcnt::sliced_filter(foldBlock(rows, k, bits), rows.stride(k), rows.width(k),
                                          rows.lanes(k), cols.data(), cols.size(), cmin,
                                          more ? foldBlock(rows, next, bits) : nullptr,
                                          more ? rows.stride(next) : 0, s.laneIds.data(),
                                          s.laneCounts.data());
        } else {
            // The next block's kept count, if any, is read soon too.
            if (more && kept->done[next] != 0) {
                fetchWords(kept->states + next * kept->words, kept->words);
            }
            found = popcnt::sliced_resume(
                foldBlock(rows, k, bits), rows.stride(k), rows.width(k), rows.lanes(k),
                cols.data(), cols.size(), cmin, kept->states + k * kept->words, kept->done + k,
                more ? foldBlock(rows, next, bits) : nullptr, more ? rows.stride(next) : 0,
                more ? kept->done[next] : 0, s.laneIds.data(), s.laneCounts.data());
        }
        size_t inRuns = 0;
        for (size_t t = 0; t < found; ++t) {
            const uint32_t lane = s.laneIds[t];
            if (((mask[lane / 64] >> (lane % 64)) & 1) == 0) continue;
            s.laneIds[inRuns] = first + lane;
            s.laneCounts[inRuns++] = s.laneCounts[t];
        }
        if (inRuns > 0) onBlock(s.laneIds.data(), s.laneCounts.data(), inRuns);
        if (!more) break;
        k = next;
    }
}

// Calls onCandidate(array, common) for the members of bin i in the runs
// s.runs whose common bits with the query reach `cmin` (re-read after each
// call). The members' folds are counted first, a block at a time, and only
// the units of the file holding members that pass are read: pinned in the
// cache for the block, compared in place, released.
template <typename OnCandidate>
void FPSearchEngine::_scanDisk(size_t i, uint32_t n, const Query& q, const uint32_t& cmin,
                               Scratch& s, OnCandidate&& onCandidate) {
    const BinView& bin = _bins[i];
    const int popcount = static_cast<int>(bin.popcount);
    const uint32_t perUnit = _unitArrays[i];
    const size_t stride = _layout.stride, fpOffset = _layout.fpOffset, fpWords = _layout.fpWords;
    // Releases the units pinned for a block, also when a read fails.
    struct Pins {
        qelvarn::ChunkCache& cache;
        int popcount;
        Scratch& s;
        ~Pins() { cache.releaseMany(popcount, s.units.data(), s.unitWords.data(), s.units.size()); }
    };
    _filterFolds(bin, n, q, cmin, s, [&](const uint32_t* passing, const uint32_t*, size_t np) {
        // Members pass in ascending order: a division per unit, not per member.
        s.units.clear();
        uint64_t unitEnd = 0;
        for (size_t t = 0; t < np; ++t) {
            if (passing[t] < unitEnd) continue;
            const uint64_t unit = passing[t] / perUnit;
            s.units.push_back(unit);
            unitEnd = (unit + 1) * perUnit;
        }
        s.unitWords.assign(s.units.size(), nullptr);
        const Pins pins{*_cache, popcount, s};
        _cache->pinMany(popcount, s.units.data(), s.units.size(), s.unitWords.data());
        for (size_t u = 0; u < s.units.size(); ++u) {
            if (s.unitWords[u] != nullptr) continue;
            // A miss: read under the HDF5 lock, never while holding the cache's.
            std::vector<uint64_t> words;
            {
                const Hdf5Lock held;
                words = _store->_readMemberUnit(held, popcount, s.units[u]);
            }
            s.unitWords[u] = _cache->insertPinned(popcount, s.units[u], std::move(words));
        }
        // The members' units follow in step.
        s.arrays.resize(np);
        size_t u = 0;
        uint64_t unitStart = s.units[0] * perUnit;
        for (size_t t = 0; t < np; ++t) {
            const uint32_t member = passing[t];
            while (member >= unitStart + perUnit) unitStart = s.units[++u] * perUnit;
            s.arrays[t] = s.unitWords[u] + size_t{member - unitStart} * stride;
        }
        // Their words lie all over the cache and a count waits on each
        // miss: a few members ahead are fetched meanwhile.
        constexpr size_t kAhead = 8;
        for (size_t t = 0; t < std::min(np, kAhead); ++t) fetchWords(s.arrays[t] + fpOffset, fpWords);
        for (size_t t = 0; t < np; ++t) {
            if (t + kAhead < np) fetchWords(s.arrays[t + kAhead] + fpOffset, fpWords);
            const uint64_t* array = s.arrays[t];
            const auto common = static_cast<uint32_t>(
                bitwise_and_popcount(q.fp, array + fpOffset, fpWords));
            if (common >= cmin) onCandidate(array, common);
        }
    });
}

const uint64_t* FPSearchEngine::_pinUnit(int popcount, uint64_t unit) {
    if (const uint64_t* words = _cache->pin(popcount, unit)) return words;
    std::vector<uint64_t> read;
    {
        // A miss: read under the HDF5 lock, never while holding the cache's.
        const Hdf5Lock held;
        read = _store->_readMemberUnit(held, popcount, unit);
    }
    return _cache->insertPinned(popcount, unit, std::move(read));
}

template <typename Metric>
void FPSearchEngine::_collectAll(const std::vector<Reach>& bins, Query q, float threshold,
                                 Scratch& s, const Metric& metric) {
    const size_t stride = _layout.stride;
    double prunedShare = 1.0;
    for (const Reach& r : bins) {
        const BinView& bin = *r.bin;
        if (!bin.usable()) continue;
        const size_t i = static_cast<size_t>(r.bin - _bins.data());
        const uint32_t p = bin.popcount;
        const uint32_t cmin = metric.minCommon(p, q.popcount, threshold);
        if (cmin > std::min(p, q.popcount)) continue;
        auto onCandidate = [&](const uint64_t* array, uint32_t common) {
            const float score = metric.score(common, p, q.popcount);
            if (score >= threshold) s.hits.push_back({score, s.keepId(array, _layout.fpOffset)});
        };
        // Cluster ORs first while they pay: a member shares no more bits with
        // the query than its cluster's OR, and runs of passing neighbours are
        // scanned at once. A low threshold lets most ORs through, and their
        // whole rows then cost more than the members' folds they spare.
        const auto n = static_cast<uint32_t>(bin.memberEnd(bin.numClusters - 1, stride) / stride);
        s.runs.clear();
        if (cmin > 0 && prunedShare > _clusterCost(bin, n)) {
            prunedShare = _clusterRuns(bin, q, cmin, n, s);
        } else {
            s.runs.push_back({0, n});
        }
        _scanDisk(i, n, q, cmin, s, onCandidate);
    }
}

namespace {

// How long a query walks alone before automatic threading calls in a helper:
// waking one takes some 10 microseconds on an idle core (far more when the
// other cores are busy), and the helper's first bin costs more than the
// caller's next one would. On the 245k set, queries of 0.1-0.2 ms gained
// nothing from a helper; on MOSES, threshold walks of 0.5-1 ms did.
constexpr auto kHelpAfter = std::chrono::microseconds(200);

// Member blocks a top-k may walk (summed over the bins it can reach) from
// which automatic threading calls its helpers in at the start, as a set
// threads setting always does: on MOSES (3,800 blocks) a top-k walk reads
// nearly all of them in 0.3-1 ms, on the 245k set (480) in 0.05-0.2 ms. A
// threshold's walk is no such measure: its cluster ORs may spare most blocks
// (MOSES t0.7 takes 0.06 ms over some 2,000).
constexpr size_t kHelpAtOnceBlocks = 1024;

// Blocks of members (512 each) in one part of a bin that threads claim. A
// thread's parts do not follow each other in memory, so each starts its
// column streams cold: on MOSES top-10, parts of 16 blocks cost two threads
// 15-20% more CPU time than parts of 128, which still split its biggest bins
// (up to 274 blocks) and leave no big piece to the end. The first part of each
// thread is shorter, since a top-k counts it whole to find its first floor
// (the rest is filtered against that floor): 16 blocks, 8,192 members.
constexpr uint32_t kPartBlocks = 128;
constexpr uint32_t kFirstPartBlocks = 16;

}  // namespace

template <typename Metric>
void FPSearchEngine::_collectPacked(const std::vector<Reach>& bins, Query q, float threshold,
                                    int limits, Scratch& s, const Metric& metric) {
    namespace qs = qelvarn::search;
    std::vector<qs::BinReach> reach;
    reach.reserve(bins.size());
    for (const Reach& r : bins) {
        reach.push_back({static_cast<uint32_t>(r.bin - _bins.data()), r.bound});
    }
    const qs::PackedQuery pq{q.fp, q.popcount};
    const size_t idWords = _packed.idWords();
    const qelvarn::QueryThreads threads = qelvarn::threadsForQuery();
    const auto k = static_cast<size_t>(std::max(limits, 0));
    if (threads.threads <= 1 || reach.empty()) {
        qs::WalkScratch ws;
        if (limits > 0) {
            qs::TopK<Hit, HitOrder> top(k, _order);
            qs::walkTopK(_packed, reach, pq, threshold, ws, top, metric);
            s.hits = top.take();
            return;
        }
        qs::walkThreshold(_packed, reach, pq, threshold, ws, metric,
                          [&](const qs::PackedBin& b, uint32_t m, float score) {
                              s.hits.push_back({score, b.ids + size_t{m} * idWords});
                          });
        std::sort(s.hits.begin(), s.hits.end(), _order);
        return;
    }
    // Several threads share the query. Its bins are cut into parts, best
    // bound first, and each thread claims the next part in turn: so they can
    // share the query's own bin, which a top-k counts whole until it holds k
    // hits (each thread counts only its first part whole, and filters the rest
    // with the floor found), and no big bin is left to one thread at the end.
    // Each thread keeps its own hits (a top-k its own heap, the threads
    // passing each other their k-th best to prune with), merged in the one
    // order at the end.
    std::vector<qs::BinPart> work;
    work.reserve(reach.size() + 8);
    size_t blocks = 0;
    const auto first = static_cast<size_t>(threads.threads);
    for (const qs::BinReach& r : reach) {
        const auto n = static_cast<uint32_t>(_packed.bins()[r.bin].numBlocks());
        blocks += n;
        for (uint32_t from = 0; from < n;) {
            const uint32_t size = work.size() < first ? kFirstPartBlocks : kPartBlocks;
            work.push_back({r.bin, r.bound, from, std::min(from + size, n)});
            from = std::min(from + size, n);
        }
    }
    const size_t parts = std::min(static_cast<size_t>(threads.threads), work.size());
    qelvarn::SharedList<qs::BinPart> shared(work);
    using Claims = qelvarn::SharedList<qs::BinPart>::Claims;
    qs::SharedFloor floor;
    // Each thread's hits on cache lines of their own, as the threads add to them.
    struct alignas(64) Found {
        std::vector<Hit> hits;
    };
    std::vector<Found> found(std::max<size_t>(parts, 1));
    auto walk = [&](size_t t, const Claims& claims) {
        qs::WalkScratch ws;
        if (limits > 0) {
            qs::TopK<Hit, HitOrder> top(k, _order);
            qs::walkTopK(_packed, claims, pq, threshold, ws, top, metric, &floor);
            found[t].hits = top.take();
            return;
        }
        qs::walkThreshold(_packed, claims, pq, threshold, ws, metric,
                          [&](const qs::PackedBin& b, uint32_t m, float score) {
                              found[t].hits.push_back({score, b.ids + size_t{m} * idWords});
                          });
    };
    auto helper = [&](size_t t) { walk(t, Claims(shared)); };
    qelvarn::Helpers helpers;
    // A set number of threads calls the helpers in at once. Automatic
    // threading does so for a long top-k, or when a helper is awake from the
    // last query (then calling it in costs nothing); else only once the walk
    // has run long enough for help to pay.
    const bool atOnce = !threads.automatic ||
                        (limits > 0 && blocks >= kHelpAtOnceBlocks) || qelvarn::helpersAwake();
    if (atOnce && parts > 1) helpers.start(parts, helper);
    struct CallIn {
        qelvarn::Helpers& helpers;
        decltype(helper)& task;
        size_t parts;
        std::chrono::steady_clock::time_point began;
        bool tried;
        unsigned claims = 0;
    } callIn{helpers, helper, parts, std::chrono::steady_clock::now(), atOnce || parts < 2};
    walk(0, Claims(
                shared,
                [](void* ctx) {
                    auto& c = *static_cast<CallIn*>(ctx);
                    if (c.tried) return;
                    // The clock is read at every fourth claim: parts can be
                    // many and quick.
                    if ((++c.claims & 3) != 0 ||
                        std::chrono::steady_clock::now() - c.began < kHelpAfter) {
                        return;
                    }
                    c.tried = true;
                    c.helpers.start(c.parts, c.task);
                },
                &callIn));
    helpers.finish();
    size_t total = 0;
    for (const Found& f : found) total += f.hits.size();
    s.hits.clear();
    s.hits.reserve(total);
    for (const Found& f : found) s.hits.insert(s.hits.end(), f.hits.begin(), f.hits.end());
    std::sort(s.hits.begin(), s.hits.end(), _order);
    if (limits > 0 && s.hits.size() > k) s.hits.resize(k);
}

double FPSearchEngine::_clusterCost(const BinView& bin, uint32_t n) const {
    return static_cast<double>(bin.numClusters) / static_cast<double>(n);
}

// Appends to s.runs the runs of bin's members whose cluster ORs, folded,
// bound their common bits with the query at cmin or more; returns the share
// of its n members ruled out.
double FPSearchEngine::_clusterRuns(const BinView& bin, const Query& q, uint32_t cmin, uint32_t n,
                                   Scratch& s) const {
    constexpr uint32_t kLanes = popcnt::kSliceLanes;
    const size_t stride = _layout.stride;
    const size_t k = bin.numClusters, bits = _foldWords * 64;
    const qelvarn::search::SlicedRows rows{bin.clusterFolds, static_cast<uint32_t>(k)};
    const std::vector<uint32_t>& cols = q.fold->cols;
    s.rowCounts.assign(k, 0);
    s.laneIds.resize(kLanes);
    s.laneCounts.resize(kLanes);
    for (size_t b = 0; b < rows.numBlocks(); ++b) {
        const bool more = b + 1 < rows.numBlocks();
        const size_t found = popcnt::sliced_filter(
            foldBlock(rows, b, bits), rows.stride(b), rows.width(b), rows.lanes(b), cols.data(),
            cols.size(), cmin, more ? foldBlock(rows, b + 1, bits) : nullptr,
            more ? rows.stride(b + 1) : 0, s.laneIds.data(), s.laneCounts.data());
        for (size_t t = 0; t < found; ++t) s.rowCounts[b * kLanes + s.laneIds[t]] = s.laneCounts[t];
    }
    uint64_t passing = 0;
    qelvarn::search::forEachPassingRun(s.rowCounts.data(), k, cmin, [&](size_t c, size_t last) {
        const auto from = static_cast<uint32_t>(bin.memberBegin(c, stride) / stride);
        const auto to = static_cast<uint32_t>(bin.memberEnd(last, stride) / stride);
        passing += to - from;
        s.runs.push_back({from, to});
    });
    return 1.0 - static_cast<double>(passing) / n;
}

// The disk mode's top-k walk: the memory modes' order (bins by falling bound,
// ended at the first whose bound falls below the k-th best; cluster ORs
// first while they pay), over the folds kept in memory and members read
// through the cache. When the cache cannot hold every member, a member read
// may cost a unit decoded whole, so each bin's members are read best bound
// first: those that can still reach the floor are sorted by falling bound,
// the first units read hold the likeliest hits and raise the floor before
// the weaker members are read, and the bin ends at the first member whose
// bound falls below the floor. A unit read has every member compared that
// can still reach the floor and is not read again. When the cache holds
// every member a read is a look-up, and the members go in file order.
template <typename Metric>
void FPSearchEngine::_collectFirst(const std::vector<Reach>& bins, Query q, float threshold,
                                   size_t limit, Scratch& s, const Metric& metric) {
    using qelvarn::search::scoreFloor;
    qelvarn::search::TopK<Hit, HitOrder> top(limit, _order);
    const size_t stride = _layout.stride;
    double prunedShare = 1.0;
    for (const Reach& r : bins) {
        const float floor = scoreFloor(top, threshold);
        if (r.bound < floor) break;
        const BinView& bin = *r.bin;
        if (!bin.usable()) continue;
        const size_t i = static_cast<size_t>(r.bin - _bins.data());
        const uint32_t p = bin.popcount;
        uint32_t cmin = metric.minCommon(p, q.popcount, floor);
        if (cmin > std::min(p, q.popcount)) continue;
        auto onCandidate = [&](const uint64_t* array, uint32_t common) {
            Hit h{metric.score(common, p, q.popcount), array};
            if (h.score < threshold || (top.full() && !_order(h, top.last()))) return;
            h.array = s.keepId(array, _layout.fpOffset);
            if (top.offer(h) && top.full()) {
                cmin = metric.minCommon(p, q.popcount, scoreFloor(top, threshold));
            }
        };
        const size_t k = bin.numClusters;
        const auto n = static_cast<uint32_t>(bin.memberEnd(k - 1, stride) / stride);
        // The runs of members that their cluster ORs let through.
        s.runs.clear();
        if (top.full() && cmin > 0 && prunedShare > _clusterCost(bin, n)) {
            prunedShare = _clusterRuns(bin, q, cmin, n, s);
        } else {
            s.runs.push_back({0, n});
        }
        _scanDisk(i, n, q, cmin, s, onCandidate);
    }
    s.hits = top.take();
}

// The disk mode's top-k walk when the cache cannot hold every member, so
// that a member read may cost a unit of the file decoded whole: members are
// read best bound first, across bins. A bin is opened by bounding its
// members' folds and sorting those that can still reach the floor by falling
// bound; the members waiting in all opened bins are read best bound first,
// so the first units read hold the likeliest hits and raise the floor before
// weaker members are read. A unit read has every member compared exactly,
// and is not read again. Once k hits are held, the next bin (by falling
// bound) opens as soon as it may hold a member better than the best waiting:
// reading one bin out before opening the next read twice the units the final
// floor asks for (a MOSES top-100 read 500 where 240 hold every member
// bounded above it).
//
// A bin opened early has a low floor to bound against, and most of its
// members would wait in vain. So a bin bounds only the members that may come
// near the best key waiting elsewhere (see bandFloor); the others stay
// deferred behind the best bound they may have, and are bounded again, after
// the cluster ORs while those pay, against the floor of the moment their
// turn comes. A bin opened before k hits are held has no floor at all: its
// bounds are counted whole, and only the best of them wait (a few times k).
// The walk ends when neither a waiting or deferred member nor an unopened bin
// can reach the k-th best.
template <typename Metric>
void FPSearchEngine::_collectBestFirst(const std::vector<Reach>& bins, Query q, float threshold,
                                       size_t limit, Scratch& s, const Metric& metric) {
    using qelvarn::search::scoreFloor;
    qelvarn::search::TopK<Hit, HitOrder> top(limit, _order);
    const size_t stride = _layout.stride;
    struct Open {
        size_t bin;
        uint32_t popcount, perUnit, n;
        size_t unitAt, next, end;
        size_t keptAt;  // its first block in the kept counts
        // Members bounded below `deferred` (none when 0) still wait to be
        // bounded against a floor.
        uint32_t deferred;
        float key;  // best score the next waiting member can reach
        // Whether its blocks keep their counts: only a bin that defers
        // members is bounded again, and keeping costs a store per block.
        bool keep;
    };
    // Kept by the thread between queries: a query far from everything bounds
    // and sorts nearly every member, and fresh pages each time would cost it
    // more than the sort. waiting[i] is a member, bounds[i] its fold bound.
    //
    // Each opened bin's blocks keep their counts (see KeptCounts) from one
    // bound to the next: a bin is bounded again at lower floors as the walk
    // goes on, and counting its blocks afresh each time counted a MOSES
    // top-100's blocks 2.2 times over. Sized for every block at once, before
    // the walk, so that the kept counts never move.
    struct Buffers {
        std::vector<uint32_t> waiting, sorted;
        std::vector<uint16_t> bounds, sortedBounds;
        std::vector<uint64_t> unitsDone;
        std::vector<uint64_t> keptStates;
        std::vector<uint32_t> keptDone;
    };
    // Found once: each use of a thread_local in this module is a call.
    thread_local Buffers buffers;
    std::vector<uint32_t>&waiting = buffers.waiting, &sorted = buffers.sorted;
    std::vector<uint16_t>&bounds = buffers.bounds, &sortedBounds = buffers.sortedBounds;
    std::vector<uint64_t>&unitsDone = buffers.unitsDone, &keptStates = buffers.keptStates;
    std::vector<uint32_t>& keptDone = buffers.keptDone;
    const size_t stateWords = popcnt::sliced_state_words(q.fold->cols.size());
    if (keptStates.size() < _foldBlocks * stateWords + popcnt::kSliceWords) {
        keptStates.resize(_foldBlocks * stateWords + popcnt::kSliceWords);
    }
    if (keptDone.size() < _foldBlocks) keptDone.resize(_foldBlocks);
    // On a line of their own: a count is a few whole lines.
    uint64_t* const states = keptStates.data() + (-reinterpret_cast<uintptr_t>(keptStates.data()) /
                                                  sizeof(uint64_t) % popcnt::kSliceWords);
    size_t blocksOpened = 0;
    waiting.clear();
    bounds.clear();
    unitsDone.clear();
    std::vector<Open> open;
    std::vector<size_t> heap;  // opened bins with members waiting, best key first
    auto before = [&](size_t a, size_t b) { return open[a].key < open[b].key; };
    auto keyOf = [&](const Open& o) {
        if (o.next < o.end) return metric.bound(bounds[o.next], o.popcount, q.popcount);
        return o.deferred > 0 ? metric.bound(o.deferred - 1, o.popcount, q.popcount) : -1.0f;
    };
    double prunedShare = 1.0;
    auto membersOf = [&](const BinView& bin) {
        return static_cast<uint32_t>(bin.memberEnd(bin.numClusters - 1, stride) / stride);
    };
    auto orsPay = [&](const BinView& bin, uint32_t cmin) {
        return top.full() && cmin > 0 && prunedShare > _clusterCost(bin, membersOf(bin));
    };
    const uint32_t most = q.popcount;
    // Appends the members that pass to `waiting`, by falling bound (a
    // counting sort on s.counts, filled by the caller), members ascending
    // within one bound.
    auto sortFrom = [&](size_t at) {
        size_t end = at;
        for (uint32_t v = most + 1; v-- > 0;) {
            const uint32_t c = s.counts[v];
            s.counts[v] = static_cast<uint32_t>(end);
            end += c;
        }
        sorted.resize(end - at);
        sortedBounds.resize(end - at);
        for (size_t t = at; t < end; ++t) {
            const size_t to = s.counts[bounds[t]]++ - at;
            sorted[to] = waiting[t];
            sortedBounds[to] = bounds[t];
        }
        std::copy(sorted.begin(), sorted.end(), waiting.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy(sortedBounds.begin(), sortedBounds.end(),
                  bounds.begin() + static_cast<std::ptrdiff_t>(at));
    };
    auto push = [&](size_t b) {
        open[b].key = keyOf(open[b]);
        if (open[b].key < 0.0f) return;
        heap.push_back(b);
        std::push_heap(heap.begin(), heap.end(), before);
    };
    // Members of bin o bounded at least cmin and below `below`, to wait.
    auto bound = [&](Open& o, const BinView& bin, uint32_t cmin, uint32_t below) {
        s.counts.assign(size_t{most} + 2, 0);
        const size_t at = waiting.size();
        const KeptCounts kept{states + o.keptAt * stateWords, keptDone.data() + o.keptAt,
                              stateWords};
        _filterFolds(bin, o.n, q, cmin, s, o.keep ? &kept : nullptr, [&](const uint32_t* passing,
                                                      const uint32_t* counts, size_t np) {
            for (size_t t = 0; t < np; ++t) {
                const uint32_t v = std::min(counts[t], most);
                if (v >= below) continue;
                ++s.counts[v];
                waiting.push_back(passing[t]);
                bounds.push_back(static_cast<uint16_t>(v));
            }
        });
        sortFrom(at);
        o.next = at;
        o.end = waiting.size();
    };

    // The least bound that a bin of popcount p bounds now, when `rival` is
    // the best key waiting elsewhere and cmin the floor's: members bounded
    // below it cannot come near `rival` and are deferred, to be bounded
    // against the floor of the moment once what waits above them is read.
    // Bounding every member against a low early floor sorted hundreds of
    // thousands of members per MOSES top-100 that were never read; bounding
    // exactly down to `rival` took a pass over the bin's folds for nearly
    // every count. Two counts of slack halve the passes and sort a few
    // hundred members more.
    constexpr uint32_t kBandSlack = 2;
    auto bandFloor = [&](uint32_t p, uint32_t cmin, float rival) {
        const uint32_t reach = metric.minCommon(p, q.popcount, rival);
        return reach > cmin + kBandSlack ? reach - kBandSlack : cmin;
    };
    // `rival` is the best key waiting (negative when none); see bandFloor.
    auto openBin = [&](const Reach& r, float floor, float rival) {
        const BinView& bin = *r.bin;
        const size_t i = static_cast<size_t>(r.bin - _bins.data());
        const uint32_t p = bin.popcount;
        const uint32_t cmin = metric.minCommon(p, q.popcount, floor);
        if (cmin > std::min(p, q.popcount)) return;
        const uint32_t n = membersOf(bin);
        const uint32_t perUnit = _unitArrays[i];
        const size_t unitAt = unitsDone.size() * 64;
        unitsDone.resize(unitsDone.size() + n / perUnit / 64 + 1, 0);
        const size_t blocks = qelvarn::search::SlicedRows{bin.folds, n}.numBlocks();
        std::fill_n(keptDone.begin() + static_cast<std::ptrdiff_t>(blocksOpened), blocks, 0);
        open.push_back({i, p, perUnit, n, unitAt, 0, 0, blocksOpened, 0, 0.0f, false});
        blocksOpened += blocks;
        Open& o = open.back();
        if (top.full() && rival >= 0.0f) {
            const uint32_t least = bandFloor(p, cmin, rival);
            if (least > cmin) {
                s.runs.clear();
                s.runs.push_back({0, n});
                o.keep = true;
                bound(o, bin, least, most + 1);
                o.deferred = least;
                push(open.size() - 1);
                return;
            }
        }
        // The runs of members that their cluster ORs let through.
        s.runs.clear();
        if (orsPay(bin, cmin)) {
            prunedShare = _clusterRuns(bin, q, cmin, n, s);
        } else {
            s.runs.push_back({0, n});
        }
        const size_t wanted = 8 * limit + 256;
        if (top.full() || n <= 2 * wanted) {
            bound(o, bin, cmin, most + 1);
            push(open.size() - 1);
            return;
        }
        // No floor yet: every block is counted whole, and the best `wanted`
        // wait: those bounded at least `least`, the highest count that lets
        // that many through (found from the kept counts alone).
        const qelvarn::search::SlicedRows rows{bin.folds, n};
        o.keep = true;
        uint64_t* const kept = states + o.keptAt * stateWords;
        const size_t numCols = q.fold->cols.size();
        for (size_t k = 0; k < rows.numBlocks(); ++k) {
            const bool more = k + 1 < rows.numBlocks();
            popcnt::sliced_resume(foldBlock(rows, k, _foldWords * 64), rows.stride(k),
                                  rows.width(k), rows.lanes(k), q.fold->cols.data(), numCols, 0,
                                  kept + k * stateWords, &keptDone[o.keptAt + k],
                                  more ? foldBlock(rows, k + 1, _foldWords * 64) : nullptr,
                                  more ? rows.stride(k + 1) : 0, 0, nullptr, nullptr);
        }
        auto reaching = [&](uint32_t v) {
            size_t total = 0;
            for (size_t k = 0; k < rows.numBlocks(); ++k) {
                total += popcnt::sliced_state_at_least(kept + k * stateWords, numCols,
                                                       rows.lanes(k), v);
            }
            return total;
        };
        uint32_t lo = cmin, hi = most;  // the answer lies in [lo, hi]
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo + 1) / 2;
            if (reaching(mid) >= wanted) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        const uint32_t least = lo;
        o.deferred = least > cmin ? least : 0;
        s.runs.assign(1, {0, n});
        bound(o, bin, least, most + 1);
        push(open.size() - 1);
    };

    // Reads the unit of waiting member m of bin o (unless read already) and
    // offers each of its members whose common bits reach the floor.
    auto readUnitOf = [&](const Open& o, uint32_t m) {
        const uint32_t unit = m / o.perUnit;
        uint64_t& done = unitsDone[(o.unitAt + unit) / 64];
        const uint64_t bit = uint64_t{1} << ((o.unitAt + unit) % 64);
        if ((done & bit) != 0) return;
        done |= bit;
        const int popcount = static_cast<int>(o.popcount);
        const uint64_t* words = _pinUnit(popcount, unit);
        const Unpin unpin{*_cache, popcount, unit};
        uint32_t cmin = metric.minCommon(o.popcount, q.popcount, scoreFloor(top, threshold));
        const uint32_t first = unit * o.perUnit, last = std::min(o.n, first + o.perUnit);
        for (uint32_t j = first; j < last; ++j) {
            const uint64_t* array = words + size_t{j - first} * stride;
            const auto common = static_cast<uint32_t>(
                bitwise_and_popcount(q.fp, array + _layout.fpOffset, _layout.fpWords));
            if (common < cmin) continue;
            Hit h{metric.score(common, o.popcount, q.popcount), array};
            if (h.score < threshold || (top.full() && !_order(h, top.last()))) continue;
            h.array = s.keepId(array, _layout.fpOffset);
            if (top.offer(h) && top.full()) {
                cmin = metric.minCommon(o.popcount, q.popcount, scoreFloor(top, threshold));
            }
        }
    };

    size_t nextBin = 0;
    const Reach* next = nullptr;
    // Whether the next bin may hold a member better than `key`, the best
    // waiting: it opens first.
    auto opensBefore = [&](float key) {
        return next != nullptr && top.full() && next->bound >= key &&
               next->bound >= scoreFloor(top, threshold);
    };
    for (;;) {
        const float floor = scoreFloor(top, threshold);
        // What waits can no longer reach the floor: all keys are at most the best.
        if (!heap.empty() && open[heap.front()].key < floor) heap.clear();
        while (nextBin < bins.size() && !bins[nextBin].bin->usable()) ++nextBin;
        next = nextBin < bins.size() && bins[nextBin].bound >= floor ? &bins[nextBin] : nullptr;
        if (next != nullptr && (heap.empty() || opensBefore(open[heap.front()].key))) {
            ++nextBin;
            openBin(*next, floor, heap.empty() ? -1.0f : open[heap.front()].key);
            continue;
        }
        if (heap.empty()) break;
        // The best bin's members, while they stay the best waiting.
        std::pop_heap(heap.begin(), heap.end(), before);
        const size_t b = heap.back();
        heap.pop_back();
        const float rival = heap.empty() ? -1.0f : open[heap.front()].key;
        Open& o = open[b];
        if (o.next == o.end) {
            // Only deferred members are left, and they may still reach the
            // floor: bound them against it, after the cluster ORs if they pay.
            const uint32_t below = o.deferred;
            o.deferred = 0;
            const BinView& bin = _bins[o.bin];
            const uint32_t cmin = metric.minCommon(o.popcount, q.popcount, floor);
            s.runs.clear();
            if (orsPay(bin, cmin)) {
                prunedShare = _clusterRuns(bin, q, cmin, o.n, s);
            } else {
                s.runs.push_back({0, o.n});
            }
            // Only those that may come near the best waiting elsewhere, the
            // rest deferred again.
            const uint32_t least = rival >= 0.0f ? bandFloor(o.popcount, cmin, rival) : cmin;
            bound(o, bin, least, below);
            if (least > cmin) o.deferred = least;
            push(b);
            continue;
        }
        do {
            const uint32_t m = waiting[o.next];
            if (metric.bound(bounds[o.next], o.popcount, q.popcount) <
                scoreFloor(top, threshold)) {
                // Bounds fall from here on, and the deferred are lower still.
                o.next = o.end;
                o.deferred = 0;
                break;
            }
            ++o.next;
            readUnitOf(o, m);
            o.key = keyOf(o);
        } while (o.next < o.end && o.key >= rival && !opensBefore(o.key));
        push(b);
    }
    s.hits = top.take();
}

// ---------------------------------------------------------------------------
// Batch

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                       float threshold, int limits) {
    return batchSearch(queries, threshold, limits, MetricSpec{});
}

std::vector<SearchResults> FPSearchEngine::batchSearch(const std::vector<std::string>& queries,
                                                       float threshold, int limits,
                                                       const MetricSpec& metric) {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    _ensureOpen();
    for (const std::string& q : queries) _validateQuery(q);
    checkMetric(metric);
    if (std::isnan(threshold)) throw std::invalid_argument("The threshold must be a number");
    std::vector<SearchResults> finalResults(queries.size());
    if (limits == 0 || queries.empty()) return finalResults;
    threshold = effectiveThreshold(metric, threshold);
    auto runQuery = [&](const std::vector<uint64_t>& prepared) {
        return qelvarn::search::withMetric(
            metric, [&](const auto& m) { return _runQuery(prepared, threshold, limits, m); });
    };
    std::vector<std::vector<uint64_t>> prepared;
    prepared.reserve(queries.size());
    for (const std::string& q : queries) prepared.push_back(_prepareQuery(q));

    const long n = static_cast<long>(queries.size());
    // A single query may spread over the cores itself.
    if (n == 1) {
        finalResults[0] = runQuery(prepared[0]);
        return finalResults;
    }
    if (_mode == SearchMode::Disk) {
        // The file is read under one lock, so threads would only queue.
        const qelvarn::BatchScope batch;
        for (long i = 0; i < n; ++i) finalResults[i] = runQuery(prepared[i]);
        return finalResults;
    }
    // Queries are independent and each runs the single-query walk, so a batch
    // answers exactly what the single searches would.
    std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (long i = 0; i < n; ++i) {
        try {
            // The batch already spreads its queries over the cores.
            const qelvarn::BatchScope batch;
            finalResults[i] = runQuery(prepared[i]);
        } catch (...) {
#pragma omp critical
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return finalResults;
}
