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

// `count` rows (members, or cluster ORs) kept in blocks of popcnt::kSliceLanes,
// the last of which may hold fewer, each column of block k in width(k) words.
// The full blocks lie side by side: column j of all of them is one run of
// full() * kSliceWords words at base + j * stride, block k's part at offset k *
// kSliceWords. A walk reads the same columns block after block, so its reads
// of one column follow each other in memory, where the processor's prefetcher
// runs ahead of them. A last block that is not full follows the full ones,
// its columns `width` words apart.
struct SlicedRows {
    const uint64_t* base = nullptr;
    uint32_t count = 0;

    size_t numBlocks() const {
        return (size_t{count} + popcnt::kSliceLanes - 1) / popcnt::kSliceLanes;
    }
    size_t full() const { return size_t{count} / popcnt::kSliceLanes; }
    size_t lanes(size_t k) const {
        return std::min(popcnt::kSliceLanes, size_t{count} - k * popcnt::kSliceLanes);
    }
    size_t width(size_t k) const { return (lanes(k) + 63) / 64; }
    // Words from one column of block k to the next.
    size_t stride(size_t k) const { return k < full() ? full() * popcnt::kSliceWords : width(k); }
};

// One bin of the packed index: its members and the OR of each of its
// clusters, both sliced. Member m's identifier is ids[m * idWords ..];
// cluster c holds members [clusterStart[c], clusterStart[c + 1]).
struct PackedBin {
    uint32_t popcount = 0;
    uint32_t numMembers = 0;
    uint32_t numClusters = 0;
    const uint64_t* slices = nullptr;
    const uint64_t* clusterSlices = nullptr;
    const uint64_t* ids = nullptr;
    const uint32_t* clusterStart = nullptr;

    SlicedRows members() const { return {slices, numMembers}; }
    SlicedRows clusters() const { return {clusterSlices, numClusters}; }
    size_t numBlocks() const { return members().numBlocks(); }
    size_t blockLanes(size_t k) const { return members().lanes(k); }
    size_t blockWidth(size_t k) const { return members().width(k); }
    size_t blockStride(size_t k) const { return members().stride(k); }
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
    const uint64_t* block(const PackedBin& b, size_t k) const { return block(b.members(), k); }
    const uint64_t* block(const SlicedRows& r, size_t k) const {
        return k < r.full() ? r.base + k * popcnt::kSliceWords : r.base + r.full() * blockWords();
    }
    // The OR of cluster c of bin i, put back together (fpWords words).
    void clusterFingerprint(size_t i, uint32_t c, uint64_t* out) const;
    // Member m of bin i, put back together (fpWords words).
    void fingerprint(size_t i, uint32_t m, uint64_t* out) const;
    // Bytes held, for the memory accounts of benchmarks.
    size_t bytes() const;

   private:
    // The index's own arrays, written while a bin is filled.
    static uint64_t* writable(const uint64_t* p) { return const_cast<uint64_t*>(p); }
    // Slices every row of `rows` (zeroed before); fp(r) is row r's fingerprint.
    template <typename Fingerprint>
    void slice(const SlicedRows& rows, Fingerprint&& fp, uint64_t* bitCounts);

    size_t fpWords_ = 0;
    size_t idWords_ = 0;
    std::vector<PackedBin> bins_;
    AlignedWords slices_, clusterSlices_;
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

// A run of one bin's member blocks, [from, to): threads that share a query
// split its big bins so that none walks a big bin alone while the others
// wait, and so that they can share its first bin from the start.
struct BinPart {
    uint32_t bin;
    float bound;
    uint32_t from, to;
};

// The member blocks a walk visits of what it was handed: a whole bin, or a
// part of one.
struct BlockRange {
    size_t from, to;
};
inline BlockRange blocksOf(const BinReach&, const PackedBin& b) { return {0, b.numBlocks()}; }
inline BlockRange blocksOf(const BinPart& r, const PackedBin& b) {
    return {std::min<size_t>(r.from, b.numBlocks()), std::min<size_t>(r.to, b.numBlocks())};
}

// One block a walk read, for benchmarks that replay what it touched: the
// block, its geometry, and the least count it was filtered against (0 when
// every column was counted).
struct BlockRead {
    const uint64_t* block;
    size_t stride, width, lanes;
    uint32_t least;
    bool whole;
};

// Buffers a walk reuses across blocks, and what a walk cost: blocks it
// filtered, members it counted whole to find its first floor, and members
// that reached the floor.
struct WalkScratch {
    std::vector<uint32_t> lanes;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> histogram;
    std::vector<uint8_t> wanted;
    size_t blocksFiltered = 0, membersCounted = 0, candidates = 0;
    // Blocks of cluster ORs filtered, and member blocks they spared.
    size_t clusterBlocksFiltered = 0, blocksSpared = 0;
    // When set, every block read is appended here (benchmarks only).
    std::vector<BlockRead>* trace = nullptr;
};

// Calls onCandidate(row, common) for the rows of blocks [from, to) of `rows`
// whose common bits with the query reach `cmin`, block by block in row order,
// skipping block k when `wanted` is given and wanted[k] is 0; `cmin` is
// re-read before each block, so that a caller may raise it as hits arrive.
template <typename OnCandidate>
void scanSliced(const PackedIndex& index, const SlicedRows& rows, const WalkQuery& q,
                const uint32_t& cmin, WalkScratch& s, const uint8_t* wanted, BlockRange range,
                OnCandidate&& onCandidate) {
    if (q.cols.size() > popcnt::kMaxSliceColumns) throw std::length_error("A query sets too many bits");
    s.lanes.resize(popcnt::kSliceLanes);
    s.counts.resize(popcnt::kSliceLanes);
    const size_t blocks = std::min(range.to, rows.numBlocks());
    size_t k = 0;
    auto nextWanted = [&](size_t from) {
        while (from < blocks && wanted != nullptr && wanted[from] == 0) ++from;
        return from;
    };
    for (k = nextWanted(range.from); k < blocks;) {
        const size_t next = nextWanted(k + 1);
        const bool more = next < blocks;
        if (s.trace != nullptr) {
            s.trace->push_back(
                {index.block(rows, k), rows.stride(k), rows.width(k), rows.lanes(k), cmin, false});
        }
        const size_t n = popcnt::sliced_filter(
            index.block(rows, k), rows.stride(k), rows.width(k), rows.lanes(k), q.cols.data(),
            q.cols.size(), cmin, more ? index.block(rows, next) : nullptr,
            more ? rows.stride(next) : 0, s.lanes.data(), s.counts.data());
        ++s.blocksFiltered;
        const uint32_t first = static_cast<uint32_t>(k * popcnt::kSliceLanes);
        for (size_t t = 0; t < n; ++t) {
            if (s.counts[t] < cmin) continue;
            ++s.candidates;
            onCandidate(first + s.lanes[t], s.counts[t]);
        }
        k = next;
    }
}

// The same over every block of `rows`.
template <typename OnCandidate>
void scanSliced(const PackedIndex& index, const SlicedRows& rows, const WalkQuery& q,
                const uint32_t& cmin, WalkScratch& s, const uint8_t* wanted,
                OnCandidate&& onCandidate) {
    scanSliced(index, rows, q, cmin, s, wanted, BlockRange{0, rows.numBlocks()}, onCandidate);
}

template <typename OnCandidate>
void scanSliced(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
                const uint32_t& cmin, WalkScratch& s, OnCandidate&& onCandidate) {
    scanSliced(index, b.members(), q, cmin, s, nullptr, onCandidate);
}

// Marks in s.wanted the member blocks of `b` within `range` that hold a
// member of a cluster whose OR shares at least `cmin` bits with the query (no
// other member can); returns how many are marked. Only the clusters with
// members in `range` are read.
inline size_t passingBlocks(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
                            uint32_t cmin, WalkScratch& s,
                            BlockRange range = {0, SIZE_MAX}) {
    range.to = std::min(range.to, b.numBlocks());
    s.wanted.assign(b.numBlocks(), 0);
    if (range.from >= range.to) return 0;
    // Clusters [c0, c1) hold the members of the range: members of a cluster
    // lie together, in cluster order.
    const uint32_t* starts = b.clusterStart;
    size_t c0 = 0, c1 = b.numClusters;
    if (range.from > 0 || range.to < b.numBlocks()) {
        const auto firstMember = static_cast<uint32_t>(range.from * popcnt::kSliceLanes);
        const auto endMember = static_cast<uint32_t>(
            std::min<size_t>(range.to * popcnt::kSliceLanes, b.numMembers));
        c0 = static_cast<size_t>(
            std::upper_bound(starts, starts + b.numClusters + 1, firstMember) - starts - 1);
        c1 = static_cast<size_t>(
            std::lower_bound(starts, starts + b.numClusters + 1, endMember) - starts);
    }
    const BlockRange clusterBlocks{c0 / popcnt::kSliceLanes,
                                   (c1 - 1) / popcnt::kSliceLanes + 1};
    size_t marked = 0;
    const size_t before = s.blocksFiltered, candidates = s.candidates;
    scanSliced(index, b.clusters(), q, cmin, s, nullptr, clusterBlocks, [&](uint32_t c, uint32_t) {
        if (c < c0 || c >= c1) return;
        const size_t from = std::max<size_t>(starts[c] / popcnt::kSliceLanes, range.from);
        const size_t to = std::min<size_t>((starts[c + 1] - 1) / popcnt::kSliceLanes, range.to - 1);
        for (size_t k = from; k <= to; ++k) {
            marked += s.wanted[k] == 0;
            s.wanted[k] = 1;
        }
    });
    s.clusterBlocksFiltered += s.blocksFiltered - before;
    s.blocksFiltered = before;
    s.candidates = candidates;
    s.blocksSpared += (range.to - range.from) - marked;
    return marked;
}

// Whether the cluster ORs are worth filtering first in a bin: their blocks
// (weighed twice, as ORs share more bits with a query than members do and
// so stay in the running longer) against the member blocks they spared, as
// a share, in the last bin that tried them. A high floor (a high threshold,
// a top-1) lets them skip most blocks; a low one (a top-100 at 0.3) spares
// almost nothing, and they stop being tried.
struct ClusterGate {
    double spared = 1.0;
    bool worth(const PackedBin& b, uint32_t cmin) const {
        if (cmin == 0 || b.numBlocks() < 2) return false;
        const double cost = 2.0 * static_cast<double>(b.clusters().numBlocks()) /
                            static_cast<double>(b.numBlocks());
        return spared > cost;
    }
    // Scans the members of `b` (of its blocks in `range`) whose clusters
    // pass, or all when not worth it.
    template <typename OnCandidate>
    void scan(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
              const uint32_t& cmin, WalkScratch& s, OnCandidate&& onCandidate) {
        scan(index, b, q, cmin, s, BlockRange{0, b.numBlocks()}, onCandidate);
    }
    template <typename OnCandidate>
    void scan(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
              const uint32_t& cmin, WalkScratch& s, BlockRange range, OnCandidate&& onCandidate) {
        if (range.from >= range.to) return;
        if (!worth(b, cmin)) {
            scanSliced(index, b.members(), q, cmin, s, nullptr, range, onCandidate);
            return;
        }
        const size_t marked = passingBlocks(index, b, q, cmin, s, range);
        spared = 1.0 - static_cast<double>(marked) / static_cast<double>(range.to - range.from);
        if (marked > 0) {
            scanSliced(index, b.members(), q, cmin, s, s.wanted.data(), range, onCandidate);
        }
    }
};

// The common bits of every member of `b` in the blocks of `range` with the
// query, into s.counts (member range.from * kSliceLanes + i at s.counts[i]).
inline void countSliced(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
                        WalkScratch& s, BlockRange range) {
    if (q.cols.size() > popcnt::kMaxSliceColumns) throw std::length_error("A query sets too many bits");
    range.to = std::min(range.to, b.numBlocks());
    if (range.from >= range.to) return;
    s.counts.resize((range.to - range.from) * popcnt::kSliceLanes);
    for (size_t k = range.from; k < range.to; ++k) {
        if (s.trace != nullptr) {
            s.trace->push_back(
                {index.block(b, k), b.blockStride(k), b.blockWidth(k), b.blockLanes(k), 0, true});
        }
        popcnt::sliced_counts(index.block(b, k), b.blockStride(k), b.blockWidth(k), q.cols.data(),
                              q.cols.size(), s.counts.data() + (k - range.from) * popcnt::kSliceLanes);
    }
    s.membersCounted += std::min<size_t>(range.to * popcnt::kSliceLanes, b.numMembers) -
                        range.from * popcnt::kSliceLanes;
}
// ... of every member of `b`.
inline void countSliced(const PackedIndex& index, const PackedBin& b, const WalkQuery& q,
                        WalkScratch& s) {
    countSliced(index, b, q, s, BlockRange{0, b.numBlocks()});
}

// Every member scoring at least `threshold`, unordered: onHit(bin, member, score).
// `reach` is any sequence of BinReach or BinPart: a vector, or one thread's
// share of it.
template <typename Metric, typename OnHit, typename Reach = std::vector<BinReach>>
void walkThreshold(const PackedIndex& index, const Reach& reach, PackedQuery pq, float threshold,
                   WalkScratch& s, const Metric& metric, OnHit&& onHit) {
    const WalkQuery q(pq, index);
    ClusterGate gate;
    for (const auto& r : reach) {
        const PackedBin& b = index.bins()[r.bin];
        if (b.numMembers == 0) continue;
        const uint32_t p = b.popcount;
        const uint32_t cmin = metric.minCommon(p, q.popcount, threshold);
        if (cmin > std::min(p, q.popcount)) continue;
        gate.scan(index, b, q, cmin, s, blocksOf(r, b), [&](uint32_t m, uint32_t common) {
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
// (or parts of bins) are visited by falling bound (`reach` is sorted so, the query's own
// popcount first); the walk ends at the first bin whose bound falls below
// the k-th best. A bound equal to the k-th best still counts, since a tie can
// enter by identifier.
//
// Until the heap is full, a bin (or part) is counted whole and only its members with
// the best counts are offered, as many as the heap holds (and those tied with
// the last of them): the query's own bin so gives a floor at once without
// filling the heap with weak hits first. Later bins are filtered block by
// block against the floor of the moment, their cluster ORs first while that
// pays (see ClusterGate).
//
// Several walks may share one query, each over its share of `reach` (any
// sequence of BinReach, or of BinPart when bins are split, best bound first)
// with a heap of its own, and pass each other their k-th best through
// `outside`: a walk prunes with the higher of its own floor and theirs. Each
// walk's k-th best is at most the query's, so nothing that belongs to the
// query's first k is pruned, and each such hit stays in the heap of the walk
// that found it. (One heap shared under a lock would give each the better
// floor, but the offers that reach it, some 100 a query for a top-10 and
// 900 for a top-100 on MOSES, then cost two threads 20% and 80% more time.)
template <typename Metric, typename Heap, typename Reach = std::vector<BinReach>>
void walkTopK(const PackedIndex& index, const Reach& reach, PackedQuery pq, float threshold,
              WalkScratch& s, Heap& top, const Metric& metric, SharedFloor* outside = nullptr) {
    const WalkQuery q(pq, index);
    auto floorNow = [&] {
        const float own = scoreFloor(top, threshold);
        return outside != nullptr ? std::max(own, outside->get()) : own;
    };
    ClusterGate gate;
    for (const auto& r : reach) {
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
        // A walk that shares its query and starts with an empty heap has the
        // others' floor already: counting its first bin whole would be wasted.
        const BlockRange range = blocksOf(r, b);
        if (top.full() || (outside != nullptr && outside->get() > 0.0f)) {
            gate.scan(index, b, q, cmin, s, range, offer);
            continue;
        }
        // The least count that at least `capacity` members of this bin (of
        // its blocks in `range`) reach (or cmin): once they are in, the heap
        // is full and nothing counted lower here can score as high as its
        // last entry.
        if (range.from >= range.to) continue;
        countSliced(index, b, q, s, range);
        const auto first = static_cast<uint32_t>(range.from * popcnt::kSliceLanes);
        const auto counted = static_cast<uint32_t>(
            std::min<size_t>(range.to * popcnt::kSliceLanes, b.numMembers) - first);
        const uint32_t most = std::min(p, q.popcount);
        s.histogram.assign(most + 1, 0);
        for (uint32_t i = 0; i < counted; ++i) ++s.histogram[std::min<uint32_t>(s.counts[i], most)];
        uint32_t least = most;
        for (size_t seen = 0;; --least) {
            seen += s.histogram[least];
            if (seen >= top.capacity() || least <= cmin) break;
        }
        // Lower counts that score as high tie with the last entry and may
        // still enter by identifier: a metric may score several counts alike
        // (Tversky with both weights 0 gives every shared bit 1.0).
        const float cut = metric.score(least, p, q.popcount);
        while (least > cmin && metric.score(least - 1, p, q.popcount) >= cut) --least;
        cmin = std::max(cmin, least);
        for (uint32_t i = 0; i < counted; ++i) {
            if (s.counts[i] < cmin) continue;
            ++s.candidates;
            offer(first + i, s.counts[i]);
        }
    }
}

}  // namespace qelvarn::search
