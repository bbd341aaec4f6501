// The in-memory form the memory modes search: each bin's member fingerprints
// copied at load into one 128-byte aligned array without identifier words, in
// cluster order, with the identifiers beside them, the OR of every cluster and
// every member folded to 256 bits by a map balanced on the bits' frequencies
// in the data. A cluster whose OR cannot reach the k-th
// best score is skipped whole; in a passing one each member's fold (a quarter
// of its bytes, read in sequence) bounds its common bits with the query, and
// only members whose bound reaches the floor are compared in full.
// Nothing here knows about files, so the walks are tested alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "popcnt.h"
#include "searchCore.h"

namespace qelvarn::search {

struct AlignedFree {
    void operator()(uint64_t* p) const { std::free(p); }
};
using AlignedWords = std::unique_ptr<uint64_t[], AlignedFree>;

// `words` zeroed words starting on a 128-byte boundary (two cache lines, one
// 1024-bit fingerprint); with `hugePages`, a large array is asked to lie on
// transparent huge pages where the system allows them.
AlignedWords allocateAligned(size_t words, bool hugePages = false);

// One bin of the packed index. Member m's fingerprint is fps[m * fpWords ..],
// its fold folds[blockedFoldIndex(m, w)] for w < kFoldWords, its identifier
// ids[m * idWords ..]; cluster c holds members [clusterStart[c],
// clusterStart[c + 1]).
struct PackedBin {
    uint32_t popcount = 0;
    uint32_t numMembers = 0;
    uint32_t numClusters = 0;
    const uint64_t* fps = nullptr;
    const uint64_t* ids = nullptr;
    const uint64_t* clusterFps = nullptr;
    // The members' folds in blocks of eight (see blockedFoldIndex).
    const uint64_t* folds = nullptr;
    const uint32_t* clusterStart = nullptr;
};

class PackedIndex {
   public:
    PackedIndex() = default;
    // Copies the members of every usable bin of `bins` (stored arrays laid
    // out by `layout`, identifier words first); the views are only read here.
    PackedIndex(const std::vector<BinView>& bins, const RowLayout& layout);
    // Room for the members of every usable bin of `bins`, sized from their
    // cluster rows alone (members may be absent); each bin stays empty, and
    // is never searched, until fill() copies it. A load can so read, copy
    // and release one bin at a time.
    static PackedIndex sized(const std::vector<BinView>& bins, const RowLayout& layout);
    // Copies bin i from `view`, whose rows must be those it was sized by
    // (std::logic_error otherwise) and whose members are loaded. Before
    // finish() a filled bin stays empty to the walks: its folds wait for the
    // map that the frequencies of all filled bins give.
    void fill(size_t i, const BinView& view);
    // Chooses the fold map from the bits of the filled bins and folds them;
    // a bin filled later is folded at once with that map.
    void finish();

    const FoldMap& foldMap() const { return map_; }

    size_t fpWords() const { return fpWords_; }
    size_t idWords() const { return idWords_; }
    const std::vector<PackedBin>& bins() const { return bins_; }
    // Bytes held, for the memory accounts of benchmarks.
    size_t bytes() const;

   private:
    size_t fpWords_ = 0;
    size_t idWords_ = 0;
    std::vector<PackedBin> bins_;
    AlignedWords fps_, clusterFps_, folds_;
    size_t fpsWords_ = 0, clusterWords_ = 0, foldWords_ = 0;
    std::vector<uint64_t> ids_;
    std::vector<uint32_t> starts_;
    RowLayout layout_;
    // Where each bin's members, clusters and start table begin, and how
    // many members and clusters it was sized for.
    struct Slot {
        size_t member = 0, cluster = 0, start = 0, fold = 0, members = 0, clusters = 0;
    };
    std::vector<Slot> slots_;
    // How often each bit is set among the members sampled so far.
    std::vector<uint64_t> bitCounts_;
    std::vector<size_t> pending_;
    bool finished_ = false;
    FoldMap map_;
    void foldBin(size_t i);
};

// What a walk reads: the query's fingerprint words and popcount.
struct PackedQuery {
    const uint64_t* fp;
    uint32_t popcount;
};

// The query as the walks use it: its words, popcount and folded levels.
struct WalkQuery {
    const uint64_t* fp;
    uint32_t popcount;
    FoldedQuery fold;
    WalkQuery(PackedQuery q, const PackedIndex& index)
        : fp(q.fp), popcount(q.popcount), fold(q.fp, index.fpWords(), index.foldMap()) {}
};

// A bin a query can reach and the best score it can give there.
struct BinReach {
    uint32_t bin;
    float bound;
};

// Buffers of counts a walk reuses across clusters, and how many cluster ORs,
// folds and members it compared (what a walk costs).
struct WalkScratch {
    std::vector<uint32_t> rows, passing;
    std::vector<uint16_t> bounds;
    size_t rowsCompared = 0, foldsCompared = 0, membersCompared = 0;
    // Bins the top-k walk scanned straight through, cluster ORs unread, and
    // those of them it scanned best first.
    size_t binsScanned = 0, binsBestFirst = 0;
};

// Calls onCandidate(member, common) for members [from, to) of `b` whose common
// bits with the query reach `cmin`, re-read after each call so that a caller
// may raise it as hits arrive. Each member's fold bound is counted first, in
// one sequential pass; a member whose bound falls short is never read.
template <typename OnCandidate>
void scanMembers(const PackedBin& b, size_t fpWords, const WalkQuery& q, uint32_t from, uint32_t to,
                 const uint32_t& cmin, WalkScratch& s, OnCandidate&& onCandidate) {
    // A few hundred members at a time, so that a floor raised by the hits
    // of one chunk already filters the next.
    constexpr uint32_t kChunk = 512;
    constexpr size_t kAhead = 8;
    uint64_t mask[kChunk / 64];
    for (uint32_t at = from; at < to; at += kChunk) {
        const uint32_t n = std::min(kChunk, to - at);
        s.foldsCompared += n;
        popcnt::fold_filter_blocks(&q.fold.levels[0][0], q.fold.numLevels, q.fold.extra, b.folds,
                                   at, n, cmin, mask);
        s.passing.clear();
        for (uint32_t w = 0; w < (n + 63) / 64; ++w) {
            for (uint64_t m = mask[w]; m != 0; m &= m - 1) {
                s.passing.push_back(w * 64 + static_cast<uint32_t>(__builtin_ctzll(m)));
            }
        }
        // The passing members lie scattered through the block: fetching a few
        // ahead keeps several of their cache lines on the way at once.
        const uint64_t* fps = b.fps + size_t{at} * fpWords;
        const size_t np = s.passing.size();
        for (size_t t = 0; t < std::min(np, kAhead); ++t) {
            __builtin_prefetch(fps + size_t{s.passing[t]} * fpWords);
            __builtin_prefetch(fps + size_t{s.passing[t]} * fpWords + 8);
        }
        for (size_t t = 0; t < np; ++t) {
            if (t + kAhead < np) {
                __builtin_prefetch(fps + size_t{s.passing[t + kAhead]} * fpWords);
                __builtin_prefetch(fps + size_t{s.passing[t + kAhead]} * fpWords + 8);
            }
            const uint32_t j = s.passing[t];
            ++s.membersCompared;
            const auto common = static_cast<uint32_t>(
                bitwise_and_popcount(q.fp, fps + size_t{j} * fpWords, fpWords));
            if (common >= cmin) onCandidate(at + j, common);
        }
    }
}

// Calls onCandidate(member, common) for the members of `b` whose common bits
// reach `cmin`, best fold bound first: the likeliest hits come first and
// raise `cmin` (re-read after each call) before the weaker members are read.
// Every member whose bound reaches the final `cmin` is compared, as in
// scanMembers, so the walk stays exact.
template <typename OnCandidate>
void scanBestFirst(const PackedBin& b, size_t fpWords, const WalkQuery& q, const uint32_t& cmin,
                   WalkScratch& s, OnCandidate&& onCandidate) {
    const uint32_t n = b.numMembers;
    const size_t blocks = (n + 7) / 8;
    s.bounds.resize(blocks * 8);
    popcnt::fold_bounds_blocks(&q.fold.levels[0][0], q.fold.numLevels, q.fold.extra, b.folds,
                               blocks, s.bounds.data());
    s.foldsCompared += n;
    // Members whose bound reaches cmin, by falling bound (a counting sort).
    const uint32_t top = q.popcount + q.fold.extra + 1;
    s.rows.assign(top + 1, 0);
    const uint32_t least = cmin;
    for (uint32_t m = 0; m < n; ++m) {
        if (s.bounds[m] >= least) ++s.rows[std::min<uint32_t>(s.bounds[m], top)];
    }
    uint32_t at = 0;
    for (uint32_t v = top + 1; v-- > 0;) {
        const uint32_t c = s.rows[v];
        s.rows[v] = at;
        at += c;
    }
    s.passing.resize(at);
    for (uint32_t m = 0; m < n; ++m) {
        if (s.bounds[m] >= least) s.passing[s.rows[std::min<uint32_t>(s.bounds[m], top)]++] = m;
    }
    constexpr size_t kAhead = 8;
    const size_t np = s.passing.size();
    for (size_t t = 0; t < std::min(np, kAhead); ++t) {
        __builtin_prefetch(b.fps + size_t{s.passing[t]} * fpWords);
        __builtin_prefetch(b.fps + size_t{s.passing[t]} * fpWords + 8);
    }
    for (size_t t = 0; t < np; ++t) {
        const uint32_t j = s.passing[t];
        if (s.bounds[j] < cmin) break;  // bounds fall from here on
        if (t + kAhead < np) {
            __builtin_prefetch(b.fps + size_t{s.passing[t + kAhead]} * fpWords);
            __builtin_prefetch(b.fps + size_t{s.passing[t + kAhead]} * fpWords + 8);
        }
        ++s.membersCompared;
        const auto common =
            static_cast<uint32_t>(bitwise_and_popcount(q.fp, b.fps + size_t{j} * fpWords, fpWords));
        if (common >= cmin) onCandidate(j, common);
    }
}

// Counts the query's common bits with every cluster OR of `b` into s.rows.
inline void countClusters(const PackedBin& b, size_t fpWords, const uint64_t* q, WalkScratch& s) {
    s.rows.resize(b.numClusters);
    s.rowsCompared += b.numClusters;
    popcnt::and_popcount_strided(q, b.clusterFps, fpWords, b.numClusters, fpWords, s.rows.data());
}

// Every member scoring at least `threshold`, unordered: onHit(bin, member, score).
// `reach` is any sequence of BinReach: a vector, or one thread's share of it.
template <typename Metric, typename OnHit, typename Reach = std::vector<BinReach>>
void walkThreshold(const PackedIndex& index, const Reach& reach, PackedQuery pq, float threshold,
                   WalkScratch& s, const Metric& metric, OnHit&& onHit) {
    const size_t w = index.fpWords();
    const WalkQuery q(pq, index);
    for (const BinReach& r : reach) {
        const PackedBin& b = index.bins()[r.bin];
        if (b.numMembers == 0) continue;
        const uint32_t p = b.popcount;
        const uint32_t cmin = metric.minCommon(p, q.popcount, threshold);
        if (cmin > std::min(p, q.popcount)) continue;
        countClusters(b, w, q.fp, s);
        forEachPassingRun(s.rows.data(), b.numClusters, cmin, [&](size_t c, size_t last) {
            scanMembers(b, w, q, b.clusterStart[c], b.clusterStart[last + 1], cmin, s,
                        [&](uint32_t m, uint32_t common) {
                            const float score = metric.score(common, p, q.popcount);
                            if (score >= threshold) onHit(b, m, score);
                        });
        });
    }
}

// The best k-th score that any of the walks sharing one query has reached,
// as the bits of the float: scores are never negative, so their bits order
// as the scores do. Starts at 0, which prunes nothing.
class SharedFloor {
   public:
    float get() const {
        const uint32_t bits = bits_.load(std::memory_order_relaxed);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    void raise(float score) {
        uint32_t bits;
        std::memcpy(&bits, &score, sizeof bits);
        uint32_t seen = bits_.load(std::memory_order_relaxed);
        while (seen < bits && !bits_.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
        }
    }

   private:
    std::atomic<uint32_t> bits_{0};
};

// The `top` first hits at or above `threshold` in the order of `top`. Bins
// are visited by falling bound (`reach` is sorted so, the query's own
// popcount first), and each is scanned by its folds with the least common
// count of the current floor; the walk ends at the first bin whose bound
// falls below the k-th best. A bound equal to the k-th best still counts,
// since a tie can enter by identifier.
//
// The cluster ORs come first in a bin only while they pay: when the last bin
// that counted them ruled out a larger share of its members than the ORs
// weigh against the folds. Once the k-th best is low (0.3 for a top-100 of
// real molecules) nearly every cluster passes and the bins are scanned
// straight through; a high k-th best (top-1) lets the ORs skip most of them.
// Passing clusters are scanned in memory order, runs of neighbours at once:
// visiting them best first across bins cost several times a sequential pass.
//
// Several walks may share one query, each over its share of `reach` (any
// sequence of BinReach, best bound first) with a heap of its own, and pass
// each other their k-th best through `outside`: a walk prunes with the
// higher of its own floor and theirs. Each walk's k-th best is at most the
// query's, so nothing that belongs to the query's first k is pruned, and
// each such hit stays in the heap of the walk that found it.
template <typename Metric, typename Heap, typename Reach = std::vector<BinReach>>
void walkTopK(const PackedIndex& index, const Reach& reach, PackedQuery pq, float threshold,
              WalkScratch& s, Heap& top, const Metric& metric, SharedFloor* outside = nullptr) {
    const size_t w = index.fpWords();
    const WalkQuery q(pq, index);
    auto floorNow = [&] {
        const float own = scoreFloor(top, threshold);
        return outside != nullptr ? std::max(own, outside->get()) : own;
    };
    // Share of its members the cluster ORs ruled out in the last bin that
    // counted them; hoped for at first.
    double prunedShare = 1.0;
    // Members of the bins scanned straight so far.
    size_t visited = 0;
    constexpr size_t kBestFirstPerHit = 32;
    for (const BinReach& r : reach) {
        const float floor = floorNow();
        if (r.bound < floor) break;
        const PackedBin& b = index.bins()[r.bin];
        if (b.numMembers == 0) continue;
        uint32_t cmin = metric.minCommon(b.popcount, q.popcount, floor);
        if (cmin > std::min(b.popcount, q.popcount)) continue;
        auto onCandidate = [&](uint32_t m, uint32_t common) {
            const Hit h{metric.score(common, b.popcount, q.popcount),
                        b.ids + size_t{m} * index.idWords()};
            if (h.score >= threshold && top.offer(h) && (top.full() || outside != nullptr)) {
                if (outside != nullptr && top.full()) outside->raise(top.last().score);
                cmin = metric.minCommon(b.popcount, q.popcount, floorNow());
            }
        };
        // Bytes of the cluster ORs against those of the folds they may spare.
        const double cost = static_cast<double>(b.numClusters) * static_cast<double>(w) /
                            (static_cast<double>(b.numMembers) * kFoldWords);
        if (cmin > 0 && prunedShare > cost) {
            countClusters(b, w, q.fp, s);
            uint32_t passing = 0;
            for (uint32_t c = 0; c < b.numClusters; ++c) {
                if (s.rows[c] >= cmin) passing += b.clusterStart[c + 1] - b.clusterStart[c];
            }
            prunedShare = 1.0 - static_cast<double>(passing) / b.numMembers;
            forEachPassingRun(s.rows.data(), b.numClusters, cmin, [&](size_t c, size_t last) {
                scanMembers(b, w, q, b.clusterStart[c], b.clusterStart[last + 1], cmin, s,
                            onCandidate);
            });
            continue;
        }
        ++s.binsScanned;
        // The nearest bins, while the floor is still low, go best first:
        // their likeliest hits raise it before the weak members are read.
        if (visited < kBestFirstPerHit * top.capacity()) {
            ++s.binsBestFirst;
            visited += b.numMembers;
            scanBestFirst(b, w, q, cmin, s, onCandidate);
            continue;
        }
        visited += b.numMembers;
        scanMembers(b, w, q, 0, b.numMembers, cmin, s, onCandidate);
    }
}

}  // namespace qelvarn::search
