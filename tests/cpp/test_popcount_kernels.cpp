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
// columns (every number of count planes, full and one past) and leasts from
// 0 to past the columns, alone or as a slice of wider rows. A block left
// early (no lane can still reach the least) must not lose a lane whose
// common bits all lie in the columns read last.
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
                // Every count of planes, at both ends: the kernel keeps up to
                // eight planes in registers, a count fixed per query length.
                for (size_t numCols :
                     {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 46, 63, 64, 127, 128, 255, 256, 300}) {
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
                    // In sparse blocks the first lane sets every column: the
                    // highest count a query's planes must hold.
                    if (density == 6 && lanes > 1) {
                        for (size_t i = 0; i < numCols; ++i) {
                            block.members[0][cols[i]] = true;
                            block.word(cols[i], 0) |= 1;
                        }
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

// A walk that comes back to a block with lower leasts, its count kept
// between the calls, finds at each least exactly the lanes sliced_filter
// finds, whether the block was left early or counted whole before; once
// counted whole the block's columns are not read again (they are then
// zeroed, and the answers must not change). A block counted whole at once
// tells how many of its lanes reach any least.
TEST_P(StridedKernel, ResumedFilterAnswersAsTheFilterAtEveryLeast) {
    const popcnt::SlicedFilterFn filter = popcnt::sliced_filter_kernel(GetParam());
    const popcnt::SlicedResumeFn resume = popcnt::sliced_resume_kernel(GetParam());
    std::mt19937_64 rng(44);
    constexpr size_t kBits = 1024;
    std::vector<uint32_t> wantLanes(popcnt::kSliceLanes), wantCounts(popcnt::kSliceLanes);
    std::vector<uint32_t> gotLanes(popcnt::kSliceLanes), gotCounts(popcnt::kSliceLanes);
    for (const auto& [width, lanes] :
         std::vector<std::pair<size_t, size_t>>{{1, 1}, {2, 100}, {8, 449}, {8, 512}}) {
        for (int density : {1, 3}) {
            for (size_t numCols : {0, 7, 8, 17, 46, 64, 127, 255, 256, 300}) {
                SlicedBlock block(kBits, width, lanes, density, rng, true);
                const SlicedBlock next(kBits, 8, 512, 2, rng, true);
                std::vector<uint32_t> cols(kBits);
                for (uint32_t j = 0; j < kBits; ++j) cols[j] = j;
                std::shuffle(cols.begin(), cols.end(), rng);
                cols.resize(numCols);
                std::vector<uint32_t> leasts;
                for (size_t c = numCols + 2; c-- > 0;) leasts.push_back(static_cast<uint32_t>(c));
                // Falling leasts one at a time, in steps, and straight to the bottom.
                for (size_t step : {size_t{1}, size_t{5}, leasts.size() - 1}) {
                    std::vector<uint64_t> words = block.words;
                    const uint64_t* data = words.data() + block.offset;
                    std::vector<uint64_t> state(popcnt::sliced_state_words(numCols), 0);
                    uint32_t done = 0;
                    for (size_t at = 0; at < leasts.size(); at += step) {
                        const uint32_t least = leasts[at];
                        const size_t want =
                            filter(block.data(), block.stride, width, lanes, cols.data(), numCols,
                                   least, nullptr, 0, wantLanes.data(), wantCounts.data());
                        const size_t got =
                            resume(data, block.stride, width, lanes, cols.data(), numCols, least,
                                   state.data(), &done, next.data(), next.stride, 0,
                                   gotLanes.data(), gotCounts.data());
                        ASSERT_LE(done, numCols);
                        ASSERT_EQ(got, want) << "width " << width << " lanes " << lanes
                                             << " columns " << numCols << " least " << least;
                        for (size_t t = 0; t < got; ++t) {
                            ASSERT_EQ(gotLanes[t], wantLanes[t]);
                            ASSERT_EQ(gotCounts[t], wantCounts[t]);
                        }
                        if (done == numCols) std::fill(words.begin(), words.end(), 0);
                    }
                    ASSERT_EQ(done, numCols);
                }
                // Counted whole at once (no lanes asked for): every least is
                // then answered from the kept count alone, and so is the
                // number of lanes that reach it.
                std::vector<uint64_t> state(popcnt::sliced_state_words(numCols), 0);
                uint32_t done = 0;
                ASSERT_EQ(resume(block.data(), block.stride, width, lanes, cols.data(), numCols,
                                 static_cast<uint32_t>(numCols), state.data(), &done, nullptr, 0,
                                 0, nullptr, nullptr),
                          0u);
                ASSERT_EQ(done, numCols);
                for (uint32_t least : leasts) {
                    size_t want = 0;
                    for (size_t l = 0; l < lanes; ++l) want += block.count(l, cols) >= least;
                    ASSERT_EQ(popcnt::sliced_state_at_least(state.data(), numCols, lanes, least),
                              want)
                        << "width " << width << " lanes " << lanes << " columns " << numCols
                        << " least " << least;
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
