// The in-memory form the memory modes search: each bin's member fingerprints
// copied at load into one 128-byte aligned array without identifier words, in
// cluster order, with the identifiers beside them, the OR of every cluster and
// the OR of every group of a few neighbouring members of a larger cluster. A
// cluster whose OR cannot reach the k-th best score is skipped whole; a
// passing one is narrowed by its group ORs before any member is compared.
// Nothing here knows about files, so the walks are tested alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "popcnt.h"
#include "searchCore.h"

namespace qelvarn::search {

// Members per group. Groups of 4 left 5-20x fewer members to compare than
// whole clusters did on real queries whose best neighbours score about 0.3,
// for a quarter more bytes; groups of 8 or more pruned little.
constexpr size_t kGroupSize = 4;

struct AlignedFree {
    void operator()(uint64_t* p) const { std::free(p); }
};
using AlignedWords = std::unique_ptr<uint64_t[], AlignedFree>;

// `words` zeroed words starting on a 128-byte boundary (two cache lines, one
// 1024-bit fingerprint).
AlignedWords allocateAligned(size_t words);

// One bin of the packed index. Member m's fingerprint is fps[m * fpWords ..],
// its identifier ids[m * idWords ..]; cluster c holds members
// [clusterStart[c], clusterStart[c + 1]) and groups [groupStart[c],
// groupStart[c + 1]) of kGroupSize members each (the last may be short); a
// cluster of at most kGroupSize members has no groups.
struct PackedBin {
    uint32_t popcount = 0;
    uint32_t numMembers = 0;
    uint32_t numClusters = 0;
    const uint64_t* fps = nullptr;
    const uint64_t* ids = nullptr;
    const uint64_t* clusterFps = nullptr;
    const uint64_t* groupFps = nullptr;
    const uint32_t* clusterStart = nullptr;
    const uint32_t* groupStart = nullptr;
};

class PackedIndex {
   public:
    PackedIndex() = default;
    // Copies the members of every usable bin of `bins` (stored arrays laid
    // out by `layout`, identifier words first); the views are only read here.
    PackedIndex(const std::vector<BinView>& bins, const RowLayout& layout);

    size_t fpWords() const { return fpWords_; }
    size_t idWords() const { return idWords_; }
    const std::vector<PackedBin>& bins() const { return bins_; }
    // Bytes held, for the memory accounts of benchmarks.
    size_t bytes() const;

   private:
    size_t fpWords_ = 0;
    size_t idWords_ = 0;
    std::vector<PackedBin> bins_;
    AlignedWords fps_, clusterFps_, groupFps_;
    size_t fpsWords_ = 0, clusterWords_ = 0, groupWords_ = 0;
    std::vector<uint64_t> ids_;
    std::vector<uint32_t> starts_;
};

// What a walk reads: the query's fingerprint words and popcount.
struct PackedQuery {
    const uint64_t* fp;
    uint32_t popcount;
};

// A bin a query can reach and the best score it can give there.
struct BinReach {
    uint32_t bin;
    float bound;
};

// Buffers of common-bit counts a walk reuses across clusters, and how many
// cluster ORs, group ORs and members it compared (what a walk costs).
struct WalkScratch {
    std::vector<uint32_t> rows, groups, members;
    // The top-k walk's passing clusters, bin after bin, and their counts.
    std::vector<uint32_t> order, orderCounts, histogram;
    size_t rowsCompared = 0, groupsCompared = 0, membersCompared = 0;
    // Bins the top-k walk scanned straight through.
    size_t binsStraight = 0;
};

// Calls onCandidate(member, common) for every member of cluster c of `b`
// whose common bits with the query reach `cmin`, re-reading `cmin` after each
// call so that a caller may raise it as hits arrive. Groups whose OR falls
// short of `cmin` are skipped whole.
// Share of a bin's members in passing clusters from which the walk scans the
// bin straight through instead of cluster by cluster: past it, visiting
// clusters out of memory order costs more than the members it skips (on the
// 245k real set a straight scan is about 14 ns a member, a cluster visit
// several times that). Judged only once k hits are kept, since before that
// every cluster passes.
constexpr double kStraightShare = 0.7;

// Calls onCandidate(member, common) for members [from, to) of `b` whose common
// bits with the query reach `cmin`, re-read after each call.
template <typename OnCandidate>
void scanMembers(const PackedBin& b, size_t fpWords, const uint64_t* q, uint32_t from, uint32_t to,
                 const uint32_t& cmin, WalkScratch& s, OnCandidate&& onCandidate) {
    const size_t n = to - from;
    s.members.resize(n);
    s.membersCompared += n;
    popcnt::and_popcount_strided(q, b.fps + size_t{from} * fpWords, fpWords, n, fpWords,
                                 s.members.data());
    for (size_t j = 0; j < n; ++j) {
        if (s.members[j] >= cmin) onCandidate(from + static_cast<uint32_t>(j), s.members[j]);
    }
}

template <typename OnCandidate>
void scanCluster(const PackedBin& b, size_t fpWords, const uint64_t* q, size_t c,
                 const uint32_t& cmin, WalkScratch& s, OnCandidate&& onCandidate) {
    const uint32_t begin = b.clusterStart[c], end = b.clusterStart[c + 1];
    auto scan = [&](uint32_t from, uint32_t to) {
        scanMembers(b, fpWords, q, from, to, cmin, s, onCandidate);
    };
    const uint32_t g0 = b.groupStart[c], g1 = b.groupStart[c + 1];
    if (g0 == g1) {
        scan(begin, end);
        return;
    }
    s.groups.resize(g1 - g0);
    s.groupsCompared += g1 - g0;
    popcnt::and_popcount_strided(q, b.groupFps + size_t{g0} * fpWords, fpWords, g1 - g0, fpWords,
                                 s.groups.data());
    for (uint32_t g = 0; g < g1 - g0; ++g) {
        if (s.groups[g] < cmin) continue;
        const uint32_t from = begin + g * static_cast<uint32_t>(kGroupSize);
        scan(from, std::min<uint32_t>(end, from + static_cast<uint32_t>(kGroupSize)));
    }
}

// Counts the query's common bits with every cluster OR of `b` into s.rows.
inline void countClusters(const PackedBin& b, size_t fpWords, const uint64_t* q, WalkScratch& s) {
    s.rows.resize(b.numClusters);
    s.rowsCompared += b.numClusters;
    popcnt::and_popcount_strided(q, b.clusterFps, fpWords, b.numClusters, fpWords, s.rows.data());
}

// Every member scoring at least `threshold`, unordered: onHit(bin, member, score).
template <typename Metric, typename OnHit>
void walkThreshold(const PackedIndex& index, const std::vector<BinReach>& reach, PackedQuery q,
                   float threshold, WalkScratch& s, const Metric& metric, OnHit&& onHit) {
    const size_t w = index.fpWords();
    for (const BinReach& r : reach) {
        const PackedBin& b = index.bins()[r.bin];
        if (b.numMembers == 0) continue;
        const uint32_t p = b.popcount;
        const uint32_t cmin = metric.minCommon(p, q.popcount, threshold);
        if (cmin > std::min(p, q.popcount)) continue;
        countClusters(b, w, q.fp, s);
        for (size_t c = 0; c < b.numClusters; ++c) {
            if (s.rows[c] < cmin) continue;
            scanCluster(b, w, q.fp, c, cmin, s, [&](uint32_t m, uint32_t common) {
                const float score = metric.score(common, p, q.popcount);
                if (score >= threshold) onHit(b, m, score);
            });
        }
    }
}

// The `top` first hits at or above `threshold` in the order of `top`.
// Clusters are visited across all bins by the best score they can still give,
// and a bin's cluster ORs are counted only once the bin's own bound is at
// least that of every cluster waiting: the k-th best rises as fast as the
// bounds allow and the walk ends at the first cluster that cannot reach it.
// `reach` is sorted by falling bound. A bound equal to the k-th best still
// counts, since a tie can enter by identifier.
//
// Within a bin the bound only grows with a cluster's common count, so each
// counted bin keeps its passing clusters sorted by count (a counting sort)
// and only the bins' next clusters wait in a heap.
template <typename Metric, typename Heap>
void walkTopK(const PackedIndex& index, const std::vector<BinReach>& reach, PackedQuery q,
              float threshold, WalkScratch& s, Heap& top, const Metric& metric) {
    struct Cursor {
        float bound;
        uint32_t bin;
        uint32_t pos, end;  // the bin's clusters still waiting, in s.order
        // The least common count for `floor`, kept while the floor stays.
        float floor;
        uint32_t cmin;
        bool operator<(const Cursor& o) const { return bound < o.bound; }
    };
    const size_t w = index.fpWords();
    std::vector<Cursor> cursors;
    s.order.clear();
    s.orderCounts.clear();
    auto boundAt = [&](const Cursor& c) {
        return metric.bound(s.orderCounts[c.pos], index.bins()[c.bin].popcount, q.popcount);
    };
    size_t next = 0;
    while (true) {
        const float floor = scoreFloor(top, threshold);
        const bool haveBin = next < reach.size() && reach[next].bound >= floor;
        const bool haveCluster = !cursors.empty() && cursors.front().bound >= floor;
        if (haveBin && (!haveCluster || reach[next].bound >= cursors.front().bound)) {
            const uint32_t bi = reach[next++].bin;
            const PackedBin& b = index.bins()[bi];
            if (b.numMembers == 0) continue;
            const uint32_t most = std::min(b.popcount, q.popcount);
            const uint32_t cmin = metric.minCommon(b.popcount, q.popcount, floor);
            if (cmin > most) continue;
            countClusters(b, w, q.fp, s);
            uint32_t passingMembers = 0;
            for (uint32_t c = 0; c < b.numClusters; ++c) {
                if (s.rows[c] >= cmin) passingMembers += b.clusterStart[c + 1] - b.clusterStart[c];
            }
            if (top.full() && passingMembers >= kStraightShare * b.numMembers) {
                ++s.binsStraight;
                uint32_t floorCmin = cmin;
                scanMembers(b, w, q.fp, 0, b.numMembers, floorCmin, s,
                            [&](uint32_t m, uint32_t common) {
                                const Hit h{metric.score(common, b.popcount, q.popcount),
                                            b.ids + size_t{m} * index.idWords()};
                                if (h.score >= threshold && top.offer(h) && top.full()) {
                                    floorCmin = metric.minCommon(b.popcount, q.popcount,
                                                                 scoreFloor(top, threshold));
                                }
                            });
                continue;
            }
            // Counting sort of the passing clusters by falling (capped) count.
            s.histogram.assign(most - cmin + 2, 0);
            for (uint32_t c = 0; c < b.numClusters; ++c) {
                if (s.rows[c] >= cmin) ++s.histogram[most - std::min(s.rows[c], most) + 1];
            }
            for (size_t h = 1; h < s.histogram.size(); ++h) s.histogram[h] += s.histogram[h - 1];
            const auto start = static_cast<uint32_t>(s.order.size());
            const uint32_t passing = s.histogram.back();
            if (passing == 0) continue;
            s.order.resize(start + passing);
            s.orderCounts.resize(start + passing);
            for (uint32_t c = 0; c < b.numClusters; ++c) {
                if (s.rows[c] < cmin) continue;
                const uint32_t key = std::min(s.rows[c], most);
                const uint32_t at = start + s.histogram[most - key]++;
                s.order[at] = c;
                s.orderCounts[at] = key;
            }
            Cursor cur{0.0f, bi, start, start + passing, floor, cmin};
            cur.bound = boundAt(cur);
            cursors.push_back(cur);
            std::push_heap(cursors.begin(), cursors.end());
            continue;
        }
        if (!haveCluster) break;
        std::pop_heap(cursors.begin(), cursors.end());
        Cursor cur = cursors.back();
        cursors.pop_back();
        const PackedBin& b = index.bins()[cur.bin];
        const uint32_t p = b.popcount;
        if (cur.floor != floor) {
            cur.floor = floor;
            cur.cmin = metric.minCommon(p, q.popcount, floor);
        }
        uint32_t& cmin = cur.cmin;
        scanCluster(b, w, q.fp, s.order[cur.pos], cmin, s, [&](uint32_t m, uint32_t common) {
            const Hit h{metric.score(common, p, q.popcount), b.ids + size_t{m} * index.idWords()};
            if (h.score >= threshold && top.offer(h) && top.full()) {
                cur.floor = scoreFloor(top, threshold);
                cmin = metric.minCommon(p, q.popcount, cur.floor);
            }
        });
        if (++cur.pos < cur.end) {
            cur.bound = boundAt(cur);
            if (cur.bound >= scoreFloor(top, threshold)) {
                cursors.push_back(cur);
                std::push_heap(cursors.begin(), cursors.end());
            }
        }
    }
}

}  // namespace qelvarn::search
