// Every AND-popcount kernel against a bit-by-bit reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <algorithm>
#include <vector>

#include "popcnt.h"
#include "searchCore.h"

namespace {

using popcnt::Kernel;

constexpr uint32_t kOutSentinel = 0xDEADBEEFu;

uint64_t naiveAndCount(const uint64_t* a, const uint64_t* b, size_t n) {
    uint64_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 64; ++bit) c += ((a[i] & b[i]) >> bit) & 1u;
    }
    return c;
}

std::vector<uint64_t> randomWords(size_t n, std::mt19937_64& rng) {
    std::vector<uint64_t> v(n);
    for (auto& w : v) w = rng();
    return v;
}

// A 1024-bit query: every bit set (density 0), or about one bit in 2^density.
std::vector<uint64_t> randomQuery(int density, std::mt19937_64& rng) {
    std::vector<uint64_t> q(16);
    for (auto& w : q) {
        w = density == 0 ? ~uint64_t{0} : rng();
        for (int i = 1; i < density; ++i) w &= rng();
    }
    return q;
}

// Runs `fn` over `count` rows laid `stride` words apart and checks every count and
// that nothing is written past out[count - 1].
void checkStrided(popcnt::StridedFn fn, const std::vector<uint64_t>& qbuf,
                  const std::vector<uint64_t>& rows, size_t stride, size_t count, size_t n) {
    // Start the query one word in, so that it is not 64-byte aligned.
    const uint64_t* q = qbuf.data() + 1;
    std::vector<uint32_t> out(count + 1, kOutSentinel);
    fn(q, rows.data(), stride, count, n, out.data());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(out[i], naiveAndCount(q, rows.data() + i * stride, n))
            << "n " << n << " count " << count << " row " << i;
    }
    EXPECT_EQ(out[count], kOutSentinel) << "n " << n << " count " << count;
}

class StridedKernel : public ::testing::TestWithParam<Kernel> {
   protected:
    void SetUp() override {
        if (!popcnt::kernel_supported(GetParam())) {
            GTEST_SKIP() << popcnt::kernel_name(GetParam()) << " not supported on this CPU";
        }
        fn_ = popcnt::strided_kernel(GetParam());
        ASSERT_NE(fn_, nullptr);
    }
    popcnt::StridedFn fn_ = nullptr;
};

TEST_P(StridedKernel, RandomRowsMatchReference) {
    std::mt19937_64 rng(20240601);
    const size_t sizes[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33};
    // Every count up to 9 (unrolled blocks and their remainders), then several blocks.
    std::vector<size_t> counts = {16, 17, 31};
    for (size_t c = 0; c <= 9; ++c) counts.push_back(c);
    for (size_t n : sizes) {
        const size_t stride = n + 3;
        for (size_t count : counts) {
            const auto qbuf = randomWords(n + 1, rng);
            const auto rows = randomWords(count * stride, rng);
            checkStrided(fn_, qbuf, rows, stride, count, n);
        }
    }
}

// Full words push per-byte and per-lane accumulators to their limits; long rows
// cross any internal flush interval of the vector kernels.
TEST_P(StridedKernel, DenseAndLongRowsMatchReference) {
    std::mt19937_64 rng(77);
    const size_t sizes[] = {16, 124, 125, 128, 129, 260};
    for (size_t n : sizes) {
        const size_t stride = n + 3;
        const size_t count = 6;
        std::vector<uint64_t> qbuf(n + 1, ~uint64_t{0});
        std::vector<uint64_t> rows(count * stride, ~uint64_t{0});
        checkStrided(fn_, qbuf, rows, stride, count, n);  // every count is 64 * n

        const auto rq = randomWords(n + 1, rng);
        const auto rr = randomWords(count * stride, rng);
        checkStrided(fn_, rq, rr, stride, count, n);
    }
}

// Only the first n words of each row take part, whatever lies in the gap.
TEST_P(StridedKernel, IgnoresWordsBetweenRows) {
    const size_t n = 16, stride = n + 3, count = 5;
    std::vector<uint64_t> qbuf(n + 1, ~uint64_t{0});
    std::vector<uint64_t> rows(count * stride, ~uint64_t{0});
    for (size_t i = 0; i < count; ++i) {
        for (size_t w = 0; w < n; ++w) rows[i * stride + w] = (w < i) ? 1u : 0u;
    }
    std::vector<uint32_t> out(count);
    fn_(qbuf.data() + 1, rows.data(), stride, count, n, out.data());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(out[i], i) << "row " << i;
}

TEST(StridedDispatch, AnswersAsTheBestKernelFromManyThreads) {
    EXPECT_EQ(popcnt::active_kernel(), popcnt::best_kernel());
    std::mt19937_64 rng(5);
    const size_t n = 16, stride = n + 3, count = 257;
    const auto qbuf = randomWords(n + 1, rng);
    const auto rows = randomWords(count * stride, rng);
    std::vector<uint32_t> expected(count);
    popcnt::strided_kernel(Kernel::Scalar)(qbuf.data() + 1, rows.data(), stride, count, n,
                                           expected.data());
    // The first calls race to choose the kernel; every thread must see a whole choice.
    std::vector<std::vector<uint32_t>> got(8, std::vector<uint32_t>(count));
    std::vector<std::thread> threads;
    for (auto& out : got) {
        threads.emplace_back([&, o = out.data()] {
            popcnt::and_popcount_strided(qbuf.data() + 1, rows.data(), stride, count, n, o);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& out : got) EXPECT_EQ(out, expected);
}

// Each fold filter keeps exactly the folds whose bound (as the query's own
// levels give it) reaches `least`: queries of one to four levels, counts
// around the eight- and 64-fold blocks, a least the extra bits alone reach
// and one none does; no bit is set past the last fold.
TEST_P(StridedKernel, FoldFilterKeepsTheFoldsWhoseBoundReachesTheLeast) {
    namespace qs = qelvarn::search;
    const popcnt::FoldFilterFn filter = popcnt::fold_filter_kernel(GetParam());
    std::mt19937_64 rng(31);
    for (int density : {0, 1, 2, 4}) {
        const std::vector<uint64_t> q = randomQuery(density, rng);
        const qs::FoldedQuery fq(q.data(), q.size());
        for (size_t count : {0, 1, 7, 8, 9, 16, 23, 64, 71, 128}) {
            const auto folds = randomWords(count * qs::kFoldWords, rng);
            for (uint32_t least : {0u, fq.extra, fq.extra + 1, 5u, 12u, 40u, 300u}) {
                uint64_t mask[2] = {~uint64_t{0}, ~uint64_t{0}};
                filter(&fq.levels[0][0], fq.numLevels, fq.extra, folds.data(), count, least, mask);
                for (size_t i = 0; i < 64 * ((count + 63) / 64); ++i) {
                    const bool kept = (mask[i / 64] >> (i % 64)) & 1u;
                    const bool wanted =
                        i < count && fq.bound(folds.data() + i * qs::kFoldWords) >= least;
                    EXPECT_EQ(kept, wanted) << "levels " << fq.numLevels << " count " << count
                                            << " least " << least << " fold " << i;
                }
            }
        }
    }
}

// One block of bit-sliced members: `lanes` random fingerprints of `bits`
// bits (each bit set with probability 2^-density), kept column by column in
// `width` words, and the same members plainly.
// A block of `lanes` members, its columns `width` words wide. With `padded`
// it is the middle slice of wider rows, as the full blocks of a bin lie side
// by side: each column sits between eight words of other members on either
// side (random bits, which a kernel that read past its block would count).
struct SlicedBlock {
    size_t width, lanes, stride, offset;
    std::vector<uint64_t> words;
    std::vector<std::vector<bool>> members;

    SlicedBlock(size_t bits, size_t width_, size_t lanes_, int density, std::mt19937_64& rng,
                bool padded = false)
        : width(width_),
          lanes(lanes_),
          stride(padded ? width_ + 16 : width_),
          offset(padded ? 8 : 0),
          words(bits * stride, 0),
          members(lanes_) {
        if (padded) {
            for (uint64_t& w : words) w = rng();
            for (size_t j = 0; j < bits; ++j) {
                for (size_t w = 0; w < width; ++w) word(j, w) = 0;
            }
        }
        for (size_t l = 0; l < lanes; ++l) {
            members[l].resize(bits);
            for (size_t j = 0; j < bits; ++j) {
                bool set = true;
                for (int d = 0; d < density; ++d) set = set && (rng() & 1);
                members[l][j] = set;
                if (set) word(j, l / 64) |= uint64_t{1} << (l % 64);
            }
        }
    }
    uint64_t& word(size_t column, size_t w) { return words[offset + column * stride + w]; }
    const uint64_t* data() const { return words.data() + offset; }
    uint32_t count(size_t l, const std::vector<uint32_t>& cols) const {
        uint32_t c = 0;
        for (uint32_t j : cols) c += members[l][j];
        return c;
    }
};

// The sliced filter returns exactly the lanes whose count over the query's
// columns reaches the least, rising, with their counts: for blocks of every
// width, last lanes inside and at the edge of a word, queries of 0 to 300
// columns and leasts from 0 to past the columns, alone or as a slice of wider
// rows. A block left early (no lane can still reach the least) must not lose
// a lane whose common bits all lie in the columns read last.
TEST_P(StridedKernel, SlicedFilterKeepsEveryLaneThatReachesTheLeast) {
    const popcnt::SlicedFilterFn filter = popcnt::sliced_filter_kernel(GetParam());
    const popcnt::SlicedCountsFn counts = popcnt::sliced_counts_kernel(GetParam());
    std::mt19937_64 rng(43);
    constexpr size_t kBits = 1024;
    std::vector<uint32_t> lanesOut(popcnt::kSliceLanes + 1);
    std::vector<uint32_t> countsOut(popcnt::kSliceLanes + 1);
    for (const auto& [width, lanes] : std::vector<std::pair<size_t, size_t>>{
             {1, 1}, {1, 63}, {1, 64}, {2, 65}, {3, 130}, {4, 256}, {7, 447}, {8, 449}, {8, 511},
             {8, 512}, {8, 100}}) {
        for (int density : {1, 3, 6}) {
            for (const bool padded : {false, true}) {
                SlicedBlock block(kBits, width, lanes, density, rng, padded);
                const SlicedBlock next(kBits, 8, 512, 2, rng, padded);
                for (size_t numCols : {0, 1, 7, 8, 9, 17, 46, 300}) {
                    std::vector<uint32_t> cols(kBits);
                    for (uint32_t j = 0; j < kBits; ++j) cols[j] = j;
                    std::shuffle(cols.begin(), cols.end(), rng);
                    cols.resize(numCols);
                    // The last lane holds exactly the last third of the columns:
                    // it misses every column read first.
                    const size_t tail = numCols / 3;
                    const size_t last = lanes - 1;
                    for (size_t i = 0; i < numCols; ++i) {
                        const bool set = i >= numCols - tail;
                        block.members[last][cols[i]] = set;
                        uint64_t& w = block.word(cols[i], last / 64);
                        w = set ? w | uint64_t{1} << (last % 64) : w & ~(uint64_t{1} << (last % 64));
                    }
                    std::vector<uint32_t> all(64 * width + 1, 0xffffffff);
                    counts(block.data(), block.stride, width, cols.data(), numCols, all.data());
                    for (size_t l = 0; l < 64 * width; ++l) {
                        ASSERT_EQ(all[l], l < lanes ? block.count(l, cols) : 0u)
                            << "width " << width << " lanes " << lanes << " lane " << l;
                    }
                    ASSERT_EQ(all.back(), 0xffffffffu);  // nothing written past the block
                    for (uint32_t least : {uint32_t{0}, uint32_t{1}, static_cast<uint32_t>(tail),
                                           static_cast<uint32_t>(tail + 1),
                                           static_cast<uint32_t>(numCols / 2),
                                           static_cast<uint32_t>(numCols),
                                           static_cast<uint32_t>(numCols + 1)}) {
                        const size_t n = filter(block.data(), block.stride, width, lanes, cols.data(),
                                                numCols, least, next.data(), next.stride,
                                                lanesOut.data(), countsOut.data());
                        std::vector<std::pair<uint32_t, uint32_t>> want, got;
                        for (size_t l = 0; l < lanes; ++l) {
                            const uint32_t c = block.count(l, cols);
                            if (c >= least) want.emplace_back(static_cast<uint32_t>(l), c);
                        }
                        for (size_t t = 0; t < n; ++t) got.emplace_back(lanesOut[t], countsOut[t]);
                        ASSERT_EQ(got, want) << "width " << width << " lanes " << lanes << " density "
                                             << density << " columns " << numCols << " least " << least
                                             << " padded " << padded;
                    }
                }
            }
        }
    }
}

// Counts past 16 bits: a query of 70,000 bits (the file allows fingerprints
// of up to 2^20), against members that set all, half or none of them.
TEST_P(StridedKernel, SlicedCountsGoPastSixteenBits) {
    const popcnt::SlicedFilterFn filter = popcnt::sliced_filter_kernel(GetParam());
    const popcnt::SlicedCountsFn counts = popcnt::sliced_counts_kernel(GetParam());
    constexpr uint32_t kCols = 70000;
    std::vector<uint64_t> block(kCols, 0);
    std::vector<uint32_t> cols(kCols);
    for (uint32_t j = 0; j < kCols; ++j) {
        cols[j] = j;
        block[j] = 1u | (j % 2 == 0 ? 2u : 0u);
    }
    std::vector<uint32_t> all(64);
    counts(block.data(), 1, 1, cols.data(), kCols, all.data());
    EXPECT_EQ(all[0], kCols);
    EXPECT_EQ(all[1], kCols / 2);
    EXPECT_EQ(all[2], 0u);
    std::vector<uint32_t> lanes(64), found(64);
    for (const auto& [least, want] : std::vector<std::pair<uint32_t, size_t>>{
             {kCols / 2, 2}, {kCols / 2 + 1, 1}, {kCols, 1}, {kCols + 1, 0}}) {
        const size_t n =
            filter(block.data(), 1, 1, 3, cols.data(), kCols, least, nullptr, 0, lanes.data(), found.data());
        ASSERT_EQ(n, want) << "least " << least;
        if (n > 0) {
            EXPECT_EQ(found[0], kCols);
        }
    }
}

// Folds of any width up to eight words: the bound of each fold of a block is
// the extra count plus its common bits with every level, whatever the levels
// hold and however many there are.
TEST_P(StridedKernel, WideBlockBoundsCountEveryLevelOverEveryWord) {
    const popcnt::WideBoundsFn bounds = popcnt::wide_bounds_kernel(GetParam());
    std::mt19937_64 rng(43);
    for (size_t words : {1, 4, 5, 8}) {
        for (size_t numBlocks : {0, 1, 6}) {
            const auto blocks = randomWords(numBlocks * 8 * words, rng);
            for (size_t numLevels = 0; numLevels <= 4; ++numLevels) {
                const auto levels = randomWords(numLevels * words, rng);
                const uint32_t extra = numLevels == 2 ? 7 : 0;
                std::vector<uint16_t> out(numBlocks * 8 + 1, 0xffff);
                bounds(levels.data(), numLevels, extra, words, blocks.data(), numBlocks,
                       out.data());
                for (size_t i = 0; i < numBlocks * 8; ++i) {
                    uint32_t want = extra;
                    for (size_t t = 0; t < numLevels; ++t) {
                        for (size_t w = 0; w < words; ++w) {
                            const uint64_t f = blocks[(i / 8) * 8 * words + w * 8 + i % 8];
                            want += static_cast<uint32_t>(
                                __builtin_popcountll(f & levels[t * words + w]));
                        }
                    }
                    ASSERT_EQ(out[i], want) << "words " << words << " levels " << numLevels
                                            << " fold " << i;
                }
                EXPECT_EQ(out.back(), 0xffff);  // nothing written past the last block
            }
        }
    }
}

// The filter over the same folds keeps exactly those whose bound reaches the
// least count, for any first fold and count (blocks cut at either end), and
// clears the mask bits past the count.
TEST_P(StridedKernel, WideFilterKeepsTheFoldsWhoseBoundReachesTheLeast) {
    const popcnt::WideBoundsFn bounds = popcnt::wide_bounds_kernel(GetParam());
    const popcnt::WideFilterFn filter = popcnt::wide_filter_kernel(GetParam());
    std::mt19937_64 rng(47);
    for (size_t words : {4, 8}) {
        const size_t numBlocks = 26;
        const auto blocks = randomWords(numBlocks * 8 * words, rng);
        for (size_t numLevels : {1, 2, 4}) {
            auto levels = randomWords(numLevels * words, rng);
            for (auto& w : levels) w &= rng();  // sparser, so counts straddle the least
            std::vector<uint16_t> all(numBlocks * 8);
            bounds(levels.data(), numLevels, 3, words, blocks.data(), numBlocks, all.data());
            for (size_t first : {0, 1, 5, 8, 13, 63, 64, 70}) {
                for (size_t count : {0, 1, 7, 8, 9, 57, 64, 71, 129}) {
                    for (uint32_t least : {0u, 3u, 4u, 20u, 40u, 60u, 500u}) {
                        uint64_t mask[3] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
                        filter(levels.data(), numLevels, 3, words, blocks.data(), first, count,
                               least, mask);
                        for (size_t j = 0; j < 64 * ((count + 63) / 64); ++j) {
                            const bool kept = (mask[j / 64] >> (j % 64)) & 1u;
                            const bool wanted = j < count && all[first + j] >= least;
                            ASSERT_EQ(kept, wanted)
                                << "words " << words << " levels " << numLevels << " first "
                                << first << " count " << count << " least " << least
                                << " fold " << first + j;
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, StridedKernel,
                         ::testing::Values(Kernel::Scalar, Kernel::AVX512),
                         [](const ::testing::TestParamInfo<Kernel>& info) {
                             return std::string(popcnt::kernel_name(info.param));
                         });

TEST(KernelSelection, BestIsSupported) {
    EXPECT_TRUE(popcnt::kernel_supported(Kernel::Scalar));
    EXPECT_TRUE(popcnt::kernel_supported(popcnt::best_kernel()));
}

TEST(InlineAndPopcount, MatchesReferenceForAllShortLengths) {
    std::mt19937_64 rng(99);
    for (size_t n = 0; n <= 33; ++n) {
        auto a = randomWords(n, rng);
        auto b = randomWords(n, rng);
        EXPECT_EQ(bitwise_and_popcount(a.data(), b.data(), n), naiveAndCount(a.data(), b.data(), n))
            << "n " << n;
        // AND with itself is the plain popcount.
        EXPECT_EQ(bitwise_and_popcount(a.data(), a.data(), n), naiveAndCount(a.data(), a.data(), n))
            << "n " << n;
    }
    uint64_t unused = ~uint64_t{0};
    EXPECT_EQ(bitwise_and_popcount(&unused, &unused, 0), 0u);
}

}  // namespace
