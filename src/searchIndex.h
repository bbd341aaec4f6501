// The in-memory form the memory modes search: each bin's members copied at
// load, bit-sliced in blocks of 512 (column j of a block holds bit j of its
// 512 members), with their identifiers beside them and the OR of every
// cluster. A query adds up its common bits with 512 members at once over its
// own columns alone, its rarest bits first, and a block is left as soon as
// none of its members can still reach the floor: exact counts, no bound.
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

// One bin of the packed index. Its members lie in blocks of popcnt::kSliceLanes
// (the last one may hold fewer): block k starts at slices + k * blockWords
// (blockWords being the fingerprint's bits times kSliceWords) and keeps each
// column in blockWidth(k) words. Member m's identifier is ids[m * idWords ..];
// cluster c holds members [clusterStart[c], clusterStart[c + 1]), whose OR is
// clusterFps[c * fpWords ..].
struct PackedBin {
    uint32_t popcount = 0;
    uint32_t numMembers = 0;
    uint32_t numClusters = 0;
    const uint64_t* slices = nullptr;
    const uint64_t* ids = nullptr;
    const uint64_t* clusterFps = nullptr;
    const uint32_t* clusterStart = nullptr;

    size_t numBlocks() const { return (size_t{numMembers} + popcnt::kSliceLanes - 1) / popcnt::kSliceLanes; }
    // Members in block k, and words per column there.
    size_t blockLanes(size_t k) const {
        return std::min(popcnt::kSliceLanes, size_t{numMembers} - k * popcnt::kSliceLanes);
    }
    size_t blockWidth(size_t k) const { return (blockLanes(k) + 63) / 64; }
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
    // (std::logic_error otherwise) and whose members are loaded.
    void fill(size_t i, const BinView& view);
    // Nothing left to do since the bins are searchable once filled; kept so
    // that a load reads as fill, fill, ..., finish.
    void finish() {}

    size_t fpWords() const { return fpWords_; }
    size_t idWords() const { return idWords_; }
    // Words of a full block.
    size_t blockWords() const { return fpWords_ * 64 * popcnt::kSliceWords; }
    const std::vector<PackedBin>& bins() const { return bins_; }
    // How many filled members set each bit: a query reads its rarest columns first.
    const std::vector<uint64_t>& bitCounts() const { return bitCounts_; }
    const uint64_t* block(const PackedBin& b, size_t k) const { return b.slices + k * blockWords(); }
    // Member m of bin i, put back together (fpWords words).
    void fingerprint(size_t i, uint32_t m, uint64_t* out) const;
    // Bytes held, for the memory accounts of benchmarks.
    size_t bytes() const;

   private:
    size_t fpWords_ = 0;
    size_t idWords_ = 0;
    std::vector<PackedBin> bins_;
    AlignedWords slices_, clusterFps_;
    size_t sliceWords_ = 0, clusterWords_ = 0;
    std::vector<uint64_t> ids_;
    std::vector<uint32_t> starts_;
    RowLayout layout_;
    // Where each bin's members, clusters and start table begin, and how
    // many members and clusters it was sized for.
    struct Slot {
        size_t slice = 0, member = 0, cluster = 0, start = 0, members = 0, clusters = 0;
    };
    std::vector<Slot> slots_;
    std::vector<uint64_t> bitCounts_;
};

// What a walk reads: the query's fingerprint words and popcount.
struct PackedQuery {
    const uint64_t* fp;
    uint32_t popcount;
};

// The query as the walks use it: its set bits, those the index's members set
// least often first (a member misses them soonest), ties by bit.
struct WalkQuery {
    const uint64_t* fp;
    uint32_t popcount;
    std::vector<uint32_t> cols;
    WalkQuery(PackedQuery q, const PackedIndex& index) : fp(q.fp), popcount(q.popcount) {
        const std::vector<uint64_t>& counts = index.bitCounts();
        for (size_t w = 0; w < index.fpWords(); ++w) {
            for (uint64_t x = q.fp[w]; x != 0; x &= x - 1) {
                cols.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(x))));
            }
        }
        std::stable_sort(cols.begin(), cols.end(), [&](uint32_t a, uint32_t b) {
            return counts.empty() ? false : counts[a] < counts[b];
        });
    }
};

// A bin a query can reach and the best score it can give there.
struct BinReach {
    uint32_t bin;
    float bound;
};

// Buffers a walk reuses across blocks, and what a walk cost: blocks it
// filtered, members it counted whole to find its first floor, and members
// that reached the floor.
struct WalkScratch {
    std::vector<uint32_t> lanes;
    std::vector<uint16_t> counts;
    std::vector<uint32_t> histogram;
    size_t blocksFiltered = 0, membersCounted = 0, candidates = 0;
};

// Calls onCandidate(member, common) for the members of `b` whose common bits
// with the query reach `cmin`, block by block in member order; `cmin` is
// re-read before each block, so that a caller may raise it as hits arrive.
template <typename OnCandidate>
void scanSliced(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
                const uint32_t& cmin, WalkScratch& s, OnCandidate&& onCandidate) {
    if (q.cols.size() > popcnt::kMaxSliceColumns) throw std::length_error("A query sets too many bits");
    s.lanes.resize(popcnt::kSliceLanes);
    s.counts.resize(popcnt::kSliceLanes);
    const size_t blocks = b.numBlocks();
    for (size_t k = 0; k < blocks; ++k) {
        const bool more = k + 1 < blocks;
        const size_t n = popcnt::sliced_filter(
            index.block(b, k), b.blockWidth(k), b.blockLanes(k), q.cols.data(), q.cols.size(), cmin,
            more ? index.block(b, k + 1) : nullptr, more ? b.blockWidth(k + 1) : 0, s.lanes.data(),
            s.counts.data());
        ++s.blocksFiltered;
        const uint32_t first = static_cast<uint32_t>(k * popcnt::kSliceLanes);
        for (size_t t = 0; t < n; ++t) {
            if (s.counts[t] < cmin) continue;
            ++s.candidates;
            onCandidate(first + s.lanes[t], uint32_t{s.counts[t]});
        }
    }
}

// The common bits of every member of `b` with the query, into s.counts.
inline void countSliced(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
                        WalkScratch& s) {
    if (q.cols.size() > popcnt::kMaxSliceColumns) throw std::length_error("A query sets too many bits");
    const size_t blocks = b.numBlocks();
    s.counts.resize(blocks * popcnt::kSliceLanes);
    for (size_t k = 0; k < blocks; ++k) {
        popcnt::sliced_counts(index.block(b, k), b.blockWidth(k), q.cols.data(), q.cols.size(),
                              s.counts.data() + k * popcnt::kSliceLanes);
    }
    s.membersCounted += b.numMembers;
}

// Every member scoring at least `threshold`, unordered: onHit(bin, member, score).
// `reach` is any sequence of BinReach: a vector, or one thread's share of it.
template <typename Metric, typename OnHit, typename Reach = std::vector<BinReach>>
void walkThreshold(const PackedIndex& index, const Reach& reach, PackedQuery pq, float threshold,
                   WalkScratch& s, const Metric& metric, OnHit&& onHit) {
    const WalkQuery q(pq, index);
    for (const BinReach& r : reach) {
        const PackedBin& b = index.bins()[r.bin];
        if (b.numMembers == 0) continue;
        const uint32_t p = b.popcount;
        const uint32_t cmin = metric.minCommon(p, q.popcount, threshold);
        if (cmin > std::min(p, q.popcount)) continue;
        scanSliced(index, b, q, cmin, s, [&](uint32_t m, uint32_t common) {
            const float score = metric.score(common, p, q.popcount);
            if (score >= threshold) onHit(b, m, score);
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
// popcount first); the walk ends at the first bin whose bound falls below
// the k-th best. A bound equal to the k-th best still counts, since a tie can
// enter by identifier.
//
// Until the heap is full, a bin is counted whole and only its members with
// the best counts are offered, as many as the heap holds (and those tied with
// the last of them): the query's own bin so gives a floor at once without
// filling the heap with weak hits first. Later bins are filtered block by
// block against the floor of the moment.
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
    const WalkQuery q(pq, index);
    auto floorNow = [&] {
        const float own = scoreFloor(top, threshold);
        return outside != nullptr ? std::max(own, outside->get()) : own;
    };
    for (const BinReach& r : reach) {
        const float floor = floorNow();
        if (r.bound < floor) break;
        const PackedBin& b = index.bins()[r.bin];
        if (b.numMembers == 0) continue;
        const uint32_t p = b.popcount;
        uint32_t cmin = metric.minCommon(p, q.popcount, floor);
        if (cmin > std::min(p, q.popcount)) continue;
        auto offer = [&](uint32_t m, uint32_t common) {
            const Hit h{metric.score(common, p, q.popcount), b.ids + size_t{m} * index.idWords()};
            if (h.score >= threshold && top.offer(h) && (top.full() || outside != nullptr)) {
                if (outside != nullptr && top.full()) outside->raise(top.last().score);
                cmin = std::max(cmin, metric.minCommon(p, q.popcount, floorNow()));
            }
        };
        if (top.full()) {
            scanSliced(index, b, q, cmin, s, offer);
            continue;
        }
        // The least count that at least `capacity` members of this bin reach
        // (or cmin): once they are in, the heap is full and nothing counted
        // lower in this bin can score as high as its last entry.
        countSliced(index, b, q, s);
        const uint32_t most = std::min(p, q.popcount);
        s.histogram.assign(most + 1, 0);
        for (uint32_t m = 0; m < b.numMembers; ++m) ++s.histogram[std::min<uint32_t>(s.counts[m], most)];
        uint32_t least = most;
        for (size_t seen = 0;; --least) {
            seen += s.histogram[least];
            if (seen >= top.capacity() || least <= cmin) break;
        }
        cmin = std::max(cmin, least);
        for (uint32_t m = 0; m < b.numMembers; ++m) {
            if (s.counts[m] < cmin) continue;
            ++s.candidates;
            offer(m, s.counts[m]);
        }
    }
}

}  // namespace qelvarn::search
