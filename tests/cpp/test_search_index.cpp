// The packed index and the walks over it, against a per-pair reference that
// scores every member and sorts them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "searchIndex.h"
#include "search_threads.h"

namespace {

using namespace qelvarn::search;

constexpr size_t kIdWords = 2;
constexpr size_t kFpWords = 16;
constexpr size_t kStride = kIdWords + kFpWords + 1;
const RowLayout kLayout{kStride, kIdWords, kFpWords, kIdWords + kFpWords};

uint32_t popcount(const uint64_t* fp) {
    uint32_t c = 0;
    for (size_t w = 0; w < kFpWords; ++w) c += __builtin_popcountll(fp[w]);
    return c;
}

// Stored bins as the file gives them: member arrays in cluster order (id
// words, fingerprint, popcount) and one row per cluster whose word 0 is the
// end of its members, in words.
struct StoredBins {
    std::vector<std::vector<uint64_t>> members, rows;
    std::vector<BinView> views;

    // `prototypes` groups of 1 to `copies` near-duplicates; a few prototypes
    // with many copies give bins of several blocks of 512.
    explicit StoredBins(uint64_t seed, int prototypes = 30, int copies = 25) {
        std::mt19937_64 rng(seed);
        // A few prototypes per bin; members are prototypes with bits moved, so
        // clusters are tight enough to prune and scores tie often.
        std::vector<std::vector<std::vector<uint64_t>>> byPopcount(kFpWords * 64 + 1);
        int serial = 0;
        for (int proto = 0; proto < prototypes; ++proto) {
            std::vector<size_t> bits(kFpWords * 64);
            for (size_t i = 0; i < bits.size(); ++i) bits[i] = i;
            std::shuffle(bits.begin(), bits.end(), rng);
            const size_t p = 20 + rng() % 40;
            const int n = copies <= 25 ? 1 + static_cast<int>(rng() % copies)
                                       : copies / 2 + static_cast<int>(rng() % copies);
            for (int copy = 0; copy < n; ++copy) {
                std::vector<uint64_t> a(kStride, 0);
                // Same popcount p, a few bits swapped from the prototype; some
                // copies are exact duplicates.
                const size_t swaps = copy % 4 == 0 ? 0 : rng() % 8;
                for (size_t i = 0; i < p; ++i) {
                    const size_t bit = i < p - swaps ? bits[i] : bits[p + rng() % 200];
                    a[kIdWords + bit / 64] |= uint64_t{1} << (bit % 64);
                }
                const uint32_t pc = popcount(a.data() + kIdWords);
                a[kIdWords + kFpWords] = pc;
                const std::string id = "m" + std::to_string(serial++ * 7919 % 100000);
                std::memcpy(a.data(), id.data(), id.size());
                byPopcount[pc].push_back(a);
            }
        }
        for (uint32_t pc = 0; pc < byPopcount.size(); ++pc) {
            auto& arrays = byPopcount[pc];
            BinView v;
            v.popcount = pc;
            members.emplace_back();
            rows.emplace_back();
            // Clusters of 1 to 13 members: with and without groups, and a
            // short last group.
            size_t j = 0;
            while (j < arrays.size()) {
                const size_t size = std::min(arrays.size() - j, 1 + rng() % 13);
                std::vector<uint64_t> row(kStride, 0);
                for (size_t t = j; t < j + size; ++t) {
                    members.back().insert(members.back().end(), arrays[t].begin(), arrays[t].end());
                }
                j += size;
                row[0] = j * kStride;
                rows.back().insert(rows.back().end(), row.begin(), row.end());
                ++v.numClusters;
            }
            views.push_back(v);
        }
        for (size_t i = 0; i < views.size(); ++i) {
            views[i].rows = rows[i].empty() ? nullptr : rows[i].data();
            views[i].members = members[i].empty() ? nullptr : members[i].data();
        }
    }
};

struct Expected {
    float score;
    std::string id;
};

// Every member scored on its own and sorted whole: score falling, then
// identifier bytes rising.
std::vector<Expected> reference(const StoredBins& s, const std::vector<uint64_t>& q, float t) {
    std::vector<Expected> all;
    const uint32_t qp = popcount(q.data());
    for (const auto& block : s.members) {
        for (size_t j = 0; j < block.size(); j += kStride) {
            const uint64_t* a = block.data() + j;
            uint32_t c = 0;
            for (size_t w = 0; w < kFpWords; ++w) c += __builtin_popcountll(q[w] & a[kIdWords + w]);
            const uint32_t u = qp + popcount(a + kIdWords) - c;
            const float score =
                u == 0 ? 0.0f : static_cast<float>(static_cast<double>(c) / static_cast<double>(u));
            if (score >= t) all.push_back({score, reinterpret_cast<const char*>(a)});
        }
    }
    std::sort(all.begin(), all.end(), [](const Expected& a, const Expected& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    return all;
}

std::vector<BinReach> reachOf(const PackedIndex& index, uint32_t qp, float threshold) {
    std::vector<BinReach> reach;
    for (uint32_t i = 0; i < index.bins().size(); ++i) {
        const float b = Tanimoto::binBound(index.bins()[i].popcount, qp);
        if (b >= threshold) reach.push_back({i, b});
    }
    std::stable_sort(reach.begin(), reach.end(),
                     [](const BinReach& a, const BinReach& b) { return a.bound > b.bound; });
    return reach;
}

// Queries that are stored members (exact duplicates among them), members
// with bits moved, and random fingerprints far from everything.
std::vector<std::vector<uint64_t>> queriesFor(const StoredBins& s, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint64_t>> qs;
    for (const auto& block : s.members) {
        if (block.empty() || qs.size() >= 12) continue;
        std::vector<uint64_t> q(block.begin() + kIdWords, block.begin() + kIdWords + kFpWords);
        qs.push_back(q);
        q[rng() % kFpWords] ^= uint64_t{1} << (rng() % 64);
        qs.push_back(q);
    }
    for (int i = 0; i < 4; ++i) {
        std::vector<uint64_t> q(kFpWords);
        for (auto& w : q) w = rng() & rng() & rng();
        qs.push_back(q);
    }
    return qs;
}

// Bit `bit` of member m as the block layout keeps it.
bool slicedBit(const PackedIndex& index, const PackedBin& b, uint32_t m, size_t bit) {
    const size_t k = m / popcnt::kSliceLanes, lane = m % popcnt::kSliceLanes;
    return (index.block(b, k)[bit * b.blockStride(k) + lane / 64] >> (lane % 64)) & 1;
}

TEST(PackedIndex, SlicesMembersInBlocksWithTheirIdentifiersAndClusterOrs) {
    for (const bool big : {false, true}) {
        const StoredBins s = big ? StoredBins(6, 5, 1400) : StoredBins(3);
        const PackedIndex index(s.views, kLayout);
        ASSERT_EQ(index.bins().size(), s.views.size());
        std::vector<uint64_t> counts(kFpWords * 64, 0);
        size_t partial = 0, multi = 0;
        for (size_t i = 0; i < s.views.size(); ++i) {
            const PackedBin& b = index.bins()[i];
            EXPECT_EQ(b.popcount, s.views[i].popcount);
            ASSERT_EQ(b.numMembers, s.members[i].size() / kStride);
            if (b.numMembers == 0) continue;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.slices) % 128, 0u);
            // Full blocks side by side, and a last one that is not full after them.
            multi += b.members().full() >= 2 && b.numMembers % popcnt::kSliceLanes != 0;
            partial += b.numMembers % 64 != 0;
            for (uint32_t m = 0; m < b.numMembers; ++m) {
                const uint64_t* a = s.members[i].data() + m * kStride;
                ASSERT_EQ(std::memcmp(b.ids + m * kIdWords, a, kIdWords * 8), 0);
                uint64_t fp[kFpWords];
                index.fingerprint(i, m, fp);
                ASSERT_EQ(std::memcmp(fp, a + kIdWords, kFpWords * 8), 0);
                for (size_t bit = 0; bit < kFpWords * 64; ++bit) {
                    const bool set = (a[kIdWords + bit / 64] >> (bit % 64)) & 1;
                    ASSERT_EQ(slicedBit(index, b, m, bit), set) << "member " << m << " bit " << bit;
                    counts[bit] += set;
                }
            }
            // Lanes past the last member stay clear: a zero count never passes for them.
            const size_t k = b.numBlocks() - 1;
            for (size_t lane = b.blockLanes(k); lane < b.blockWidth(k) * 64; ++lane) {
                for (size_t bit = 0; bit < kFpWords * 64; ++bit) {
                    ASSERT_EQ((index.block(b, k)[bit * b.blockStride(k) + lane / 64] >> (lane % 64)) & 1, 0u);
                }
            }
            // Each cluster's OR is exactly the OR of its members.
            for (uint32_t c = 0; c < b.numClusters; ++c) {
                const uint32_t from = b.clusterStart[c], to = b.clusterStart[c + 1];
                ASSERT_EQ(to * kStride, s.views[i].memberEnd(c, kStride));
                uint64_t want[kFpWords] = {}, got[kFpWords];
                for (uint32_t m = from; m < to; ++m) {
                    const uint64_t* fp = s.members[i].data() + m * kStride + kIdWords;
                    for (size_t w = 0; w < kFpWords; ++w) want[w] |= fp[w];
                }
                index.clusterFingerprint(i, c, got);
                ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << "bin " << i << " cluster " << c;
            }
        }
        EXPECT_EQ(index.bitCounts(), counts);
        EXPECT_GT(partial, 0u);
        if (big) {
            EXPECT_GT(multi, 0u);
        }
    }
}

// A load packs one bin at a time: a bin not filled stays empty, a filled one
// holds what the whole copy holds, and rows other than those it was sized by
// are refused.
TEST(PackedIndex, FillsOneBinAtATimeFromTheRowsItWasSizedBy) {
    const StoredBins s(4);
    const PackedIndex whole(s.views, kLayout);
    std::vector<BinView> rowsOnly = s.views;
    for (BinView& v : rowsOnly) v.members = nullptr;
    PackedIndex packed = PackedIndex::sized(rowsOnly, kLayout);
    std::vector<size_t> filled, skipped;
    for (size_t i = 0; i < s.views.size(); ++i) {
        if (whole.bins()[i].numMembers == 0) continue;
        (filled.size() <= skipped.size() ? filled : skipped).push_back(i);
    }
    ASSERT_GT(skipped.size(), 1u);
    for (size_t i : filled) packed.fill(i, s.views[i]);
    packed.finish();
    for (size_t i = 0; i < s.views.size(); ++i) {
        const bool isFilled = std::find(filled.begin(), filled.end(), i) != filled.end();
        const PackedBin& a = packed.bins()[i];
        const PackedBin& b = whole.bins()[i];
        if (!isFilled) {
            EXPECT_EQ(a.numMembers, 0u);
            continue;
        }
        ASSERT_EQ(a.numMembers, b.numMembers);
        ASSERT_EQ(a.numClusters, b.numClusters);
        EXPECT_EQ(std::memcmp(a.ids, b.ids, a.numMembers * kIdWords * 8), 0);
        for (uint32_t c = 0; c < a.numClusters; ++c) {
            uint64_t x[kFpWords], y[kFpWords];
            packed.clusterFingerprint(i, c, x);
            whole.clusterFingerprint(i, c, y);
            ASSERT_EQ(std::memcmp(x, y, sizeof x), 0);
        }
        for (uint32_t m = 0; m < a.numMembers; ++m) {
            uint64_t x[kFpWords], y[kFpWords];
            packed.fingerprint(i, m, x);
            whole.fingerprint(i, m, y);
            ASSERT_EQ(std::memcmp(x, y, sizeof x), 0);
        }
    }
    size_t a = 0, b = 0;
    for (size_t i = 0; i < s.views.size(); ++i) {
        (s.views[i].usable() ? a : b) = i;
    }
    // Bin b has no rows; bin a has: neither fits the other's slot.
    if (s.views[a].usable() && !s.views[b].usable()) {
        EXPECT_THROW(packed.fill(b, s.views[a]), std::logic_error);
    }
}

TEST(Walks, TopKAndThresholdMatchTheFullSortWithTies) {
    size_t filtered = 0, counted = 0, candidates = 0, members = 0, clusterBlocks = 0, spared = 0;
    for (const StoredBins& s : {StoredBins(1), StoredBins(2), StoredBins(7, 4, 1400)}) {
        const PackedIndex index(s.views, kLayout);
        const HitOrder order{kIdWords * 8};
        for (const auto& q : queriesFor(s, 100)) {
            const uint32_t qp = popcount(q.data());
            for (float t : {0.0f, 0.3f, 0.6f, 1.0f}) {
                const std::vector<Expected> all = reference(s, q, t);
                const std::vector<BinReach> reach = reachOf(index, qp, t);
                WalkScratch ws;
                std::vector<Expected> got;
                if (t > 0.0f) {
                    for (const BinReach& r : reach) members += index.bins()[r.bin].numMembers;
                }
                walkThreshold(
                    index, reach, {q.data(), qp}, t, ws, Tanimoto{},
                    [&](const PackedBin& b, uint32_t m, float score) {
                        got.push_back({score, reinterpret_cast<const char*>(b.ids + m * kIdWords)});
                    });
                std::sort(got.begin(), got.end(), [](const Expected& a, const Expected& b) {
                    return a.score != b.score ? a.score > b.score : a.id < b.id;
                });
                filtered += ws.blocksFiltered;
                clusterBlocks += ws.clusterBlocksFiltered;
                spared += ws.blocksSpared;
                if (t > 0.0f) candidates += ws.candidates;
                ASSERT_EQ(got.size(), all.size()) << "threshold " << t;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].id, all[i].id);
                    ASSERT_EQ(got[i].score, all[i].score);
                }
                for (size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{57}, size_t{700},
                                 all.size() + 5}) {
                    TopK<Hit, HitOrder> top(k, order);
                    WalkScratch walked;
                    walkTopK(index, reach, {q.data(), qp}, t, walked, top, Tanimoto{});
                    filtered += walked.blocksFiltered;
                    counted += walked.membersCounted;
                    clusterBlocks += walked.clusterBlocksFiltered;
                    spared += walked.blocksSpared;
                    const std::vector<Hit> hits = top.take();
                    ASSERT_EQ(hits.size(), std::min(k, all.size())) << "k " << k << " t " << t;
                    for (size_t i = 0; i < hits.size(); ++i) {
                        ASSERT_EQ(reinterpret_cast<const char*>(hits[i].array), all[i].id)
                            << "k " << k << " t " << t << " rank " << i;
                        ASSERT_EQ(hits[i].score, all[i].score);
                    }
                }
            }
        }
    }
    // Every way through a bin was taken: counted whole while the heap
    // filled, filtered block by block against a floor, where most members
    // fell short, and member blocks skipped by their cluster ORs.
    EXPECT_GT(filtered, 0u);
    EXPECT_GT(clusterBlocks, 0u);
    EXPECT_GT(spared, 0u);
    EXPECT_GT(counted, 0u);
    EXPECT_LT(candidates, members);
}

TEST(Walks, AFloorFoundEarlySparesTheOtherBins) {
    const StoredBins s(5, 4, 1400);
    const PackedIndex index(s.views, kLayout);
    const auto q = queriesFor(s, 9).front();
    const uint32_t qp = popcount(q.data());
    size_t members = 0;
    for (const PackedBin& b : index.bins()) members += b.numMembers;
    TopK<Hit, HitOrder> top(1, HitOrder{kIdWords * 8});
    WalkScratch ws;
    walkTopK(index, reachOf(index, qp, 0.0f), {q.data(), qp}, 0.0f, ws, top, Tanimoto{});
    // The query is a stored member: once it is found at 1.0 no other
    // popcount can tie, and no member of its own bin after the count.
    ASSERT_EQ(top.take().front().score, 1.0f);
    EXPECT_EQ(ws.blocksFiltered, 0u);
    EXPECT_LT(ws.membersCounted, members);
}


// One query walked by several threads, each claiming the next best bin and
// keeping its own heap, with their k-th best scores shared: merged and cut,
// the hits are those of the full sort, ties at the cut included.
TEST(Walks, TopKSharedByThreadsMatchesTheFullSort) {
    for (uint64_t seed : {3, 4}) {
        const StoredBins s(seed);
        const PackedIndex index(s.views, kLayout);
        const HitOrder order{kIdWords * 8};
        for (const auto& q : queriesFor(s, seed + 200)) {
            const uint32_t qp = popcount(q.data());
            for (float t : {0.0f, 0.4f}) {
                const std::vector<Expected> all = reference(s, q, t);
                const std::vector<BinReach> reach = reachOf(index, qp, t);
                for (size_t threads : {size_t{2}, size_t{3}}) {
                    for (size_t k : {size_t{1}, size_t{4}, size_t{25}, all.size() + 5}) {
                        qelvarn::SharedList<BinReach> shared(reach);
                        SharedFloor floor;
                        std::vector<std::vector<Hit>> found(threads);
                        std::vector<std::thread> team;
                        for (size_t th = 0; th < threads; ++th) {
                            team.emplace_back([&, th] {
                                TopK<Hit, HitOrder> top(k, order);
                                WalkScratch ws;
                                const qelvarn::SharedList<BinReach>::Claims mine(shared);
                                walkTopK(index, mine, {q.data(), qp}, t, ws, top, Tanimoto{},
                                         &floor);
                                found[th] = top.take();
                            });
                        }
                        for (auto& th : team) th.join();
                        std::vector<Hit> hits;
                        for (const auto& f : found) hits.insert(hits.end(), f.begin(), f.end());
                        std::sort(hits.begin(), hits.end(), order);
                        hits.resize(std::min(hits.size(), k));
                        ASSERT_EQ(hits.size(), std::min(k, all.size()))
                            << "k " << k << " t " << t << " threads " << threads;
                        for (size_t i = 0; i < hits.size(); ++i) {
                            ASSERT_EQ(reinterpret_cast<const char*>(hits[i].array), all[i].id)
                                << "k " << k << " t " << t << " rank " << i;
                            ASSERT_EQ(hits[i].score, all[i].score);
                        }
                        // What the walks published is a k-th best that exists.
                        if (all.size() >= k) {
                            EXPECT_LE(floor.get(), all[k - 1].score);
                        }
                    }
                }
            }
        }
    }
}

// Bins cut into parts of a few blocks, claimed by several threads with heaps
// of their own and a shared floor (top-k) or hits of their own (threshold):
// merged, the hits of the full sort, ties at the cut included, whatever the
// part size, with parts that cut clusters in two and the cluster ORs
// filtered per part.
TEST(Walks, PartsOfBinsSharedByThreadsMatchTheFullSort) {
    size_t clusterBlocks = 0, counted = 0, splitBins = 0;
    for (const StoredBins& s : {StoredBins(7, 4, 1400), StoredBins(6, 5, 1400)}) {
        const PackedIndex index(s.views, kLayout);
        const HitOrder order{kIdWords * 8};
        for (const PackedBin& b : index.bins()) splitBins += b.numBlocks() >= 3;
        for (const auto& q : queriesFor(s, 500)) {
            const uint32_t qp = popcount(q.data());
            for (float t : {0.0f, 0.3f, 0.6f}) {
                const std::vector<Expected> all = reference(s, q, t);
                const std::vector<BinReach> reach = reachOf(index, qp, t);
                for (uint32_t size : {1u, 2u, 3u}) {
                    std::vector<BinPart> parts;
                    for (const BinReach& r : reach) {
                        const auto n = static_cast<uint32_t>(index.bins()[r.bin].numBlocks());
                        for (uint32_t from = 0; from < n; from += size) {
                            parts.push_back({r.bin, r.bound, from, std::min(from + size, n)});
                        }
                    }
                    for (size_t threads : {size_t{1}, size_t{2}, size_t{3}}) {
                        for (size_t k : {size_t{0}, size_t{1}, size_t{10}, size_t{57},
                                         all.size() + 5}) {
                            // k 0: every hit over the threshold.
                            qelvarn::SharedList<BinPart> shared(parts);
                            SharedFloor floor;
                            std::vector<std::vector<Hit>> own(threads);
                            std::vector<WalkScratch> scratch(threads);
                            std::vector<std::thread> team;
                            for (size_t th = 0; th < threads; ++th) {
                                team.emplace_back([&, th] {
                                    const qelvarn::SharedList<BinPart>::Claims mine(shared);
                                    if (k > 0) {
                                        TopK<Hit, HitOrder> top(k, order);
                                        walkTopK(index, mine, {q.data(), qp}, t, scratch[th], top,
                                                 Tanimoto{}, &floor);
                                        own[th] = top.take();
                                        return;
                                    }
                                    walkThreshold(index, mine, {q.data(), qp}, t, scratch[th],
                                                  Tanimoto{},
                                                  [&](const PackedBin& b, uint32_t m, float score) {
                                                      own[th].push_back(
                                                          {score, b.ids + m * kIdWords});
                                                  });
                                });
                            }
                            for (auto& th : team) th.join();
                            std::vector<Hit> hits;
                            for (const auto& o : own) hits.insert(hits.end(), o.begin(), o.end());
                            std::sort(hits.begin(), hits.end(), order);
                            if (k > 0 && hits.size() > k) hits.resize(k);
                            for (const WalkScratch& w : scratch) {
                                clusterBlocks += w.clusterBlocksFiltered;
                                counted += w.membersCounted;
                            }
                            const size_t want = k == 0 ? all.size() : std::min(k, all.size());
                            ASSERT_EQ(hits.size(), want)
                                << "k " << k << " t " << t << " parts of " << size;
                            for (size_t i = 0; i < hits.size(); ++i) {
                                ASSERT_EQ(reinterpret_cast<const char*>(hits[i].array), all[i].id)
                                    << "k " << k << " t " << t << " parts of " << size
                                    << " threads " << threads << " rank " << i;
                                ASSERT_EQ(hits[i].score, all[i].score);
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(splitBins, 0u);
    EXPECT_GT(clusterBlocks, 0u);
    EXPECT_GT(counted, 0u);
}

// The cluster ORs filtered for a range of member blocks mark what they mark
// for the whole bin within the range, and nothing outside it.
TEST(Walks, ClusterFilterOfABlockRangeMarksTheWholeBinsMarksInIt) {
    const StoredBins s(6, 5, 1400);
    const PackedIndex index(s.views, kLayout);
    size_t ranges = 0, someMarked = 0, someNot = 0;
    for (const auto& q : queriesFor(s, 600)) {
        const WalkQuery wq({q.data(), popcount(q.data())}, index);
        for (const PackedBin& b : index.bins()) {
            const size_t n = b.numBlocks();
            if (n < 2) continue;
            for (uint32_t cmin : {wq.popcount / 3, wq.popcount / 2, (2 * wq.popcount) / 3}) {
                WalkScratch ws;
                passingBlocks(index, b, wq, cmin, ws);
                const std::vector<uint8_t> whole = ws.wanted;
                for (size_t from = 0; from < n; ++from) {
                    for (size_t to = from + 1; to <= n; ++to) {
                        const size_t marked = passingBlocks(index, b, wq, cmin, ws, {from, to});
                        size_t expected = 0;
                        for (size_t k = 0; k < n; ++k) {
                            const uint8_t want = k >= from && k < to ? whole[k] : 0;
                            ASSERT_EQ(ws.wanted[k], want) << "block " << k << " of " << from
                                                          << ".." << to;
                            expected += want;
                        }
                        ASSERT_EQ(marked, expected);
                        ++ranges;
                        someMarked += marked > 0;
                        someNot += marked < to - from;
                    }
                }
            }
        }
    }
    EXPECT_GT(ranges, 0u);
    EXPECT_GT(someMarked, 0u);
    EXPECT_GT(someNot, 0u);
}

// A walk that finds the outside floor already at the query's true k-th best
// (as when another thread found the best hits first) still keeps every hit
// tied with it, and prunes what lies below.
TEST(Walks, TopKWithAnOutsideFloorKeepsTiesAtIt) {
    const StoredBins s(5);
    const PackedIndex index(s.views, kLayout);
    const HitOrder order{kIdWords * 8};
    size_t comparedAlone = 0, comparedWithFloor = 0;
    for (const auto& q : queriesFor(s, 300)) {
        const uint32_t qp = popcount(q.data());
        const std::vector<Expected> all = reference(s, q, 0.0f);
        const std::vector<BinReach> reach = reachOf(index, qp, 0.0f);
        for (size_t k : {size_t{1}, size_t{6}}) {
            if (all.size() < k) continue;
            TopK<Hit, HitOrder> alone(k, order);
            WalkScratch wa;
            walkTopK(index, reach, {q.data(), qp}, 0.0f, wa, alone, Tanimoto{});
            SharedFloor floor;
            floor.raise(all[k - 1].score);
            floor.raise(0.0f);  // never lowers it
            ASSERT_EQ(floor.get(), all[k - 1].score);
            TopK<Hit, HitOrder> top(k, order);
            WalkScratch ws;
            walkTopK(index, reach, {q.data(), qp}, 0.0f, ws, top, Tanimoto{}, &floor);
            comparedAlone += wa.candidates;
            comparedWithFloor += ws.candidates;
            const std::vector<Hit> hits = top.take();
            ASSERT_EQ(hits.size(), k);
            for (size_t i = 0; i < k; ++i) {
                ASSERT_EQ(reinterpret_cast<const char*>(hits[i].array), all[i].id);
            }
        }
    }
    EXPECT_LT(comparedWithFloor, comparedAlone);
}

// A cluster that straddles two blocks of members: its OR passes and only its
// member in the second block is a hit, every other cluster is far from the
// query. Both blocks must be scanned, whichever walk asks.
TEST(Walks, AClusterAcrossTwoBlocksOpensBoth) {
    constexpr size_t kMembers = 1100, kBits = 40;
    std::mt19937_64 rng(11);
    std::vector<uint64_t> members(kMembers * kStride, 0), rows;
    std::vector<uint64_t> query(kFpWords, 0);
    for (size_t m = 0; m < kMembers; ++m) {
        uint64_t* a = members.data() + m * kStride;
        // The hit sets bits of the first half only; the others of the second.
        const size_t offset = m == 514 ? 0 : 512;
        for (size_t set = 0; set < kBits;) {
            const size_t bit = offset + rng() % 512;
            uint64_t& w = a[kIdWords + bit / 64];
            if ((w >> (bit % 64)) & 1) continue;
            w |= uint64_t{1} << (bit % 64);
            ++set;
        }
        a[kIdWords + kFpWords] = kBits;
        const std::string id = "s" + std::to_string(1000 + m);
        std::memcpy(a, id.data(), id.size());
        if (m == 514) std::copy(a + kIdWords, a + kIdWords + kFpWords, query.begin());
    }
    // Clusters of four, but one of [508, 516).
    BinView v;
    v.popcount = kBits;
    for (size_t end = 4; end <= kMembers; end += (end == 504 ? 12 : 4)) {
        std::vector<uint64_t> row(kStride, 0);
        row[0] = std::min(end, kMembers) * kStride;
        rows.insert(rows.end(), row.begin(), row.end());
        ++v.numClusters;
    }
    rows[(v.numClusters - 1) * kStride] = kMembers * kStride;
    v.rows = rows.data();
    v.members = members.data();
    const PackedIndex index({v}, kLayout);
    ASSERT_EQ(index.bins()[0].numBlocks(), 3u);
    const std::vector<BinReach> reach{{0, 1.0f}};
    std::vector<uint32_t> found;
    WalkScratch ws;
    walkThreshold(index, reach, {query.data(), static_cast<uint32_t>(kBits)}, 0.9f, ws,
                  Tanimoto{}, [&](const PackedBin&, uint32_t m, float) { found.push_back(m); });
    EXPECT_GT(ws.blocksSpared, 0u);  // the third block holds no passing cluster
    EXPECT_EQ(found, std::vector<uint32_t>{514});
}

}  // namespace
