// The metric and the bounded heap of the search walks, against per-pair and
// sort-everything references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "searchCore.h"

namespace {

using qelvarn::search::Hit;
using qelvarn::search::HitOrder;
using qelvarn::search::Tanimoto;
using qelvarn::search::TopK;

// c / u rounded once to single precision. Division of small integers in double
// and then to float rounds twice, but 53 bits are enough for that to agree
// with a single correct rounding.
float reference(uint32_t c, uint32_t a, uint32_t b) {
    const uint32_t u = a + b - c;
    return u == 0 ? 0.0f : static_cast<float>(static_cast<double>(c) / static_cast<double>(u));
}

TEST(Tanimoto, ScoresAreCorrectlyRoundedQuotients) {
    for (uint32_t a = 0; a <= 200; ++a) {
        for (uint32_t b = a; b <= 200; b += 3) {
            for (uint32_t c = 0; c <= a; ++c) {
                ASSERT_EQ(Tanimoto::score(c, a, b), reference(c, a, b))
                    << c << " " << a << " " << b;
                ASSERT_EQ(Tanimoto::score(c, b, a), Tanimoto::score(c, a, b));
            }
        }
    }
    // The cases a reciprocal table got wrong.
    EXPECT_EQ(Tanimoto::score(15, 30, 35), 0.3f);
    for (uint32_t p : {41u, 47u, 55u, 64u, 1024u}) EXPECT_EQ(Tanimoto::score(p, p, p), 1.0f) << p;
    EXPECT_EQ(Tanimoto::score(7, 5, 12), 0.7f);  // 7 / 10
}

TEST(Tanimoto, MinCommonIsTheFirstCountThatReachesTheThreshold) {
    const float thresholds[] = {-1.0f, 0.0f,  0.1f, 0.3f, 0.333f, 0.5f,
                                0.7f,  0.75f, 0.9f, 1.0f, 1.2f};
    for (uint32_t p = 0; p <= 130; p += 3) {
        for (uint32_t q = 0; q <= 130; q += 4) {
            for (float t : thresholds) {
                uint32_t expected = std::min(p, q) + 1;
                for (uint32_t c = 0; c <= std::min(p, q); ++c) {
                    if (reference(c, p, q) >= t) {
                        expected = c;
                        break;
                    }
                }
                ASSERT_EQ(Tanimoto::minCommon(p, q, t), expected) << p << " " << q << " " << t;
            }
        }
    }
}

TEST(Tanimoto, BoundsNeverFallBelowAReachableScore) {
    for (uint32_t p = 1; p <= 100; ++p) {
        for (uint32_t q = 1; q <= 100; q += 7) {
            float best = 0.0f;
            for (uint32_t c = 0; c <= std::min(p, q); ++c) {
                best = std::max(best, reference(c, p, q));
                // A cluster row sharing `c` bits bounds every member sharing fewer.
                EXPECT_GE(Tanimoto::bound(c, p, q), reference(c, p, q));
            }
            EXPECT_EQ(Tanimoto::binBound(p, q), best);
        }
    }
}

// Every metric the walks take must rise (never fall) with the common count,
// and its least passing count and bounds must follow from its scores alone.
template <typename Metric>
void checkBoundsOf(const Metric& metric, double (*exact)(uint32_t, uint32_t, uint32_t)) {
    const float thresholds[] = {0.0f, 0.1f, 0.3f, 0.333f, 0.5f, 0.7f, 0.9f, 1.0f, 1.1f};
    for (uint32_t p = 0; p <= 90; p += 3) {
        for (uint32_t q = 0; q <= 90; q += 5) {
            float best = 0.0f;
            for (uint32_t c = 0; c <= std::min(p, q); ++c) {
                const float s = metric.score(c, p, q);
                ASSERT_EQ(s, static_cast<float>(exact(c, p, q))) << c << " " << p << " " << q;
                if (c > 0) {
                    ASSERT_GE(s, metric.score(c - 1, p, q));
                }
                best = std::max(best, s);
                EXPECT_GE(metric.bound(c, p, q), s);
            }
            EXPECT_EQ(metric.binBound(p, q), best);
            for (float t : thresholds) {
                uint32_t expected = std::min(p, q) + 1;
                for (uint32_t c = 0; c <= std::min(p, q); ++c) {
                    if (static_cast<float>(exact(c, p, q)) >= t) {
                        expected = c;
                        break;
                    }
                }
                ASSERT_EQ(metric.minCommon(p, q, t), expected) << p << " " << q << " " << t;
            }
        }
    }
}

double diceExact(uint32_t c, uint32_t m, uint32_t q) {
    return m + q == 0 ? 0.0 : 2.0 * c / (static_cast<double>(m) + q);
}
double tversky73(uint32_t c, uint32_t m, uint32_t q) {
    const double d = 0.7 * (double(q) - c) + 0.3 * (double(m) - c) + c;
    return d == 0 ? 0.0 : c / d;
}
double tversky02(uint32_t c, uint32_t m, uint32_t q) {
    const double d = 0.0 * (double(q) - c) + 2.0 * (double(m) - c) + c;
    return d == 0 ? 0.0 : c / d;
}
double containsAll(uint32_t c, uint32_t, uint32_t q) { return q > 0 && c == q ? 1.0 : 0.0; }

TEST(Metrics, ScoresRiseWithCommonBitsAndBoundsFollowThem) {
    using namespace qelvarn::search;
    checkBoundsOf(Dice{}, diceExact);
    checkBoundsOf(Tversky(0.7, 0.3), tversky73);
    checkBoundsOf(Tversky(0.0, 2.0), tversky02);
    checkBoundsOf(Containment{}, containsAll);
    // The screen reaches only bins at least as full as the query.
    EXPECT_EQ(Containment{}.binBound(40, 41), 0.0f);
    EXPECT_EQ(Containment{}.binBound(41, 41), 1.0f);
    // Tversky weighs the query's own bits by alpha: a query inside a larger
    // molecule scores 1 with alpha 1, beta 0, and not the other way round.
    EXPECT_EQ(Tversky(1.0, 0.0).score(10, 30, 10), 1.0f);
    EXPECT_EQ(Tversky(0.0, 1.0).score(10, 30, 10), static_cast<float>(10.0 / 30.0));
}

uint32_t commonBits(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    uint32_t c = 0;
    for (size_t w = 0; w < a.size(); ++w) c += __builtin_popcountll(a[w] & b[w]);
    return c;
}

// The disk walk bounds a member's common bits with a query by counting, over
// the query's bits, those whose position is set in the member's fold. That
// count must never fall below the true common count (a pruned true hit would
// be lost), and is exact for identical fingerprints.
TEST(FoldMap, FoldedMemberBoundsTheCommonBitsFromAbove) {
    std::mt19937_64 rng(17);
    // Balanced maps from skewed bit counts (a few bits set often, most
    // rarely), onto 256 and 512 positions, for fingerprints narrower and
    // wider than the fold.
    for (size_t words : {size_t{1}, size_t{16}, size_t{32}}) {
        std::vector<uint64_t> counts(words * 64);
        for (auto& n : counts) n = rng() % 8 == 0 ? 1000 + rng() % 1000 : rng() % 20;
        for (size_t slots : {size_t{256}, size_t{512}}) {
            const auto map = qelvarn::search::FoldMap::balanced(counts, slots);
            for (int density : {1, 3, 6}) {
                auto draw = [&] {
                    std::vector<uint64_t> v(words);
                    for (auto& x : v) {
                        x = ~uint64_t{0};
                        for (int i = 0; i < density; ++i) x &= rng();
                    }
                    return v;
                };
                for (int trial = 0; trial < 200; ++trial) {
                    const auto q = draw();
                    const auto m = trial % 5 == 0 ? q : draw();  // identical pairs too
                    std::vector<uint64_t> fold(map.words());
                    map.fold(m.data(), words, fold.data());
                    uint32_t bound = 0;
                    map.forEachSlot(q.data(), words, [&](uint32_t s) {
                        bound += static_cast<uint32_t>((fold[s / 64] >> (s % 64)) & 1);
                    });
                    const uint32_t c = commonBits(q, m);
                    ASSERT_GE(bound, c) << words << " " << slots << " " << density << " " << trial;
                    if (trial % 5 == 0) {
                        EXPECT_EQ(bound, c);
                    }
                }
            }
        }
    }
}

// The bound is tight only when frequent bits do not share a position: each of
// the 256 most frequent bits gets one of its own, and the rare bits spread so
// that no position is set much more often than another.
TEST(FoldMap, GivesFrequentBitsPositionsOfTheirOwnAndBalancesTheRest) {
    std::mt19937_64 rng(5);
    std::vector<uint64_t> counts(1024);
    for (auto& n : counts) n = rng() % 50;
    std::vector<size_t> frequent;
    for (size_t b = 0; b < counts.size(); b += 7) {
        if (frequent.size() == 150) break;
        counts[b] = 100000 + rng() % 100000;
        frequent.push_back(b);
    }
    const auto map = qelvarn::search::FoldMap::balanced(counts);
    ASSERT_EQ(map.bits(), counts.size());
    std::map<uint32_t, uint64_t> load;
    std::map<uint32_t, int> frequentAt;
    for (size_t b = 0; b < counts.size(); ++b) {
        ASSERT_LT(map.slot(b), qelvarn::search::kFoldWords * 64);
        load[map.slot(b)] += counts[b];
    }
    for (size_t b : frequent) {
        EXPECT_EQ(++frequentAt[map.slot(b)], 1) << "bit " << b;
    }
    // The rare bits fill the other positions evenly.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const auto& [slot, n] : load) {
        if (frequentAt.count(slot) != 0) continue;
        lo = std::min(lo, n);
        hi = std::max(hi, n);
    }
    EXPECT_EQ(load.size(), qelvarn::search::kFoldWords * 64);
    EXPECT_LE(hi - lo, 50u);
}

// Hits over fake arrays whose identifier is the first word's bytes.
struct Ids {
    std::vector<uint64_t> words;
    explicit Ids(const std::vector<const char*>& names) : words(names.size(), 0) {
        for (size_t i = 0; i < names.size(); ++i)
            std::memcpy(&words[i], names[i], std::strlen(names[i]));
    }
    const uint64_t* at(size_t i) const { return &words[i]; }
};

TEST(HitOrder, ScoreFirstThenIdentifierBytes) {
    const Ids ids({"B", "A", "AB", "a", "\xc3\xa9"});
    const HitOrder order{8};
    EXPECT_TRUE(order({0.5f, ids.at(0)}, {0.4f, ids.at(1)}));
    EXPECT_TRUE(order({0.5f, ids.at(1)}, {0.5f, ids.at(0)}));   // A before B
    EXPECT_TRUE(order({0.5f, ids.at(1)}, {0.5f, ids.at(2)}));   // a prefix first
    EXPECT_TRUE(order({0.5f, ids.at(0)}, {0.5f, ids.at(3)}));   // upper case first
    EXPECT_TRUE(order({0.5f, ids.at(3)}, {0.5f, ids.at(4)}));   // bytes compare unsigned
    EXPECT_FALSE(order({0.5f, ids.at(2)}, {0.5f, ids.at(2)}));  // strict
}

// Identifiers of every length up to the widest, sharing long prefixes, with
// bytes above 0x7f and leftovers after the terminator (which never count),
// against the order of their strings.
TEST(HitOrder, IdentifiersCompareAsTheirBytesAtEveryLengthAndOffset) {
    std::mt19937_64 rng(23);
    const char kTail[] = {'0', '\x7f', '\x80', '\xff', '9'};
    for (size_t idBytes : {size_t{3}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{24}}) {
        const size_t words = (idBytes + 7) / 8;
        std::vector<std::vector<uint64_t>> stored;
        std::vector<std::string> names;
        for (int i = 0; i < 120; ++i) {
            const size_t len = rng() % idBytes;  // room for the terminator
            std::string id(len, 'D');
            for (size_t j = len / 2; j < len; ++j) id[j] = kTail[rng() % sizeof kTail];
            std::vector<uint64_t> w(words);
            for (auto& x : w) x = rng();  // leftovers past the terminator
            auto* bytes = reinterpret_cast<unsigned char*>(w.data());
            std::memcpy(bytes, id.data(), len);
            bytes[len] = 0;
            stored.push_back(w);
            names.push_back(id);
        }
        const HitOrder order{idBytes};
        for (size_t i = 0; i < names.size(); ++i) {
            for (size_t j = 0; j < names.size(); ++j) {
                const bool want = std::lexicographical_compare(
                    names[i].begin(), names[i].end(), names[j].begin(), names[j].end(),
                    [](char x, char y) {
                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                    });
                ASSERT_EQ(order.idLess(stored[i].data(), stored[j].data()), want)
                    << idBytes << " '" << names[i] << "' '" << names[j] << "'";
            }
        }
    }
}

TEST(TopK, KeepsTheFirstKOfTheFullOrderWithTies) {
    std::mt19937 rng(11);
    std::vector<uint64_t> keys(500);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = 0x30303030 + i * 7919 % 1000;  // distinct ids
    const HitOrder order{8};
    for (size_t k :
         {size_t{0}, size_t{1}, size_t{3}, size_t{10}, size_t{100}, size_t{499}, size_t{600}}) {
        std::vector<Hit> all;
        TopK<Hit, HitOrder> top(k, order);
        for (size_t i = 0; i < keys.size(); ++i) {
            // Few distinct scores, so most cuts fall inside a tie.
            const Hit h{static_cast<float>(rng() % 6) / 5.0f, &keys[i]};
            all.push_back(h);
            top.offer(h);
            ASSERT_EQ(top.size(), std::min(k, i + 1));
        }
        std::sort(all.begin(), all.end(), order);
        all.resize(std::min(k, all.size()));
        const std::vector<Hit> got = top.take();
        ASSERT_EQ(got.size(), all.size()) << k;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].array, all[i].array) << "k " << k << " rank " << i;
        }
    }
}

TEST(TopK, FloorIsTheThresholdUntilFullThenTheLastKeptScore) {
    const Ids ids({"x", "y", "z"});
    TopK<Hit, HitOrder> top(2, HitOrder{8});
    EXPECT_EQ(qelvarn::search::scoreFloor(top, 0.3f), 0.3f);
    top.offer({0.9f, ids.at(0)});
    EXPECT_EQ(qelvarn::search::scoreFloor(top, 0.3f), 0.3f);
    top.offer({0.6f, ids.at(1)});
    EXPECT_EQ(qelvarn::search::scoreFloor(top, 0.3f), 0.6f);
    // A tie with a smaller identifier still enters and pushes out the larger one.
    EXPECT_TRUE(top.offer({0.6f, ids.at(0)}));
    EXPECT_FALSE(top.offer({0.6f, ids.at(2)}));
    EXPECT_EQ(qelvarn::search::scoreFloor(top, 0.7f), 0.7f);
}

}  // namespace
