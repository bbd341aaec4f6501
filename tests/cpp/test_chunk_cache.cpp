// The cache of decoded member chunks: within its byte budget, chunks used
// once go before chunks used again, and a pinned chunk is never evicted.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "chunk_cache.h"

namespace {

std::vector<uint64_t> words(size_t n, uint64_t v) { return std::vector<uint64_t>(n, v); }

// Keeps a chunk and lets it go at once, as a read that copies it does.
void put(qelvarn::ChunkCache& cache, int bin, uint64_t index, std::vector<uint64_t> w) {
    cache.insertPinned(bin, index, std::move(w));
    cache.release(bin, index);
}

bool has(qelvarn::ChunkCache& cache, int bin, uint64_t index) {
    if (cache.pin(bin, index) == nullptr) return false;
    cache.release(bin, index);
    return true;
}

TEST(ChunkCache, ChunksUsedOnceGoFirstThenTheLeastRecentlyUsed) {
    qelvarn::ChunkCache cache(4 * 10 * 8);  // four chunks of 10 words
    put(cache, 7, 0, words(10, 1));
    put(cache, 7, 1, words(10, 2));
    put(cache, 8, 0, words(10, 3));  // same chunk index, another bin
    size_t n = 0;
    const uint64_t* w = cache.pin(8, 0, &n);  // used again: kept
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(w[9], 3u);
    cache.release(8, 0);
    EXPECT_TRUE(has(cache, 7, 0));  // kept as well
    // A run of chunks read once pushes out only chunks read once.
    for (uint64_t i = 0; i < 6; ++i) put(cache, 9, i, words(10, 10 + i));
    EXPECT_TRUE(has(cache, 8, 0));
    EXPECT_TRUE(has(cache, 7, 0));
    EXPECT_FALSE(has(cache, 7, 1));
    EXPECT_FALSE(has(cache, 9, 3));
    EXPECT_TRUE(has(cache, 9, 5));
    EXPECT_EQ(cache.bytes(), 320u);
    EXPECT_EQ(cache.chunks(), 4u);
    // The kept hold at most four fifths of the budget: a fourth chunk used
    // again sends the least recent of them (8, 0) back among the new, where
    // the next chunk read once pushes it out.
    put(cache, 1, 0, words(10, 0));
    EXPECT_TRUE(has(cache, 1, 0));
    put(cache, 2, 0, words(10, 0));
    EXPECT_FALSE(has(cache, 8, 0));
    EXPECT_TRUE(has(cache, 7, 0));
    EXPECT_LE(cache.bytes(), cache.budget());
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_FALSE(has(cache, 9, 5));
}

// Unordered, a cache still stays within its budget and never drops a pinned
// chunk; it lets chunks go in the order they came in, however often used.
TEST(ChunkCache, UnorderedChunksGoOldestFirstWithinTheBudget) {
    qelvarn::ChunkCache cache(3 * 10 * 8);  // three chunks of 10 words
    cache.setOrdered(false);
    put(cache, 5, 0, words(10, 1));
    put(cache, 5, 1, words(10, 2));
    put(cache, 5, 2, words(10, 3));
    EXPECT_TRUE(has(cache, 5, 0));  // used again, yet still the oldest
    const uint64_t* held = cache.pin(5, 1);
    ASSERT_NE(held, nullptr);
    put(cache, 6, 0, words(10, 4));
    put(cache, 6, 1, words(10, 5));
    EXPECT_FALSE(has(cache, 5, 0));
    EXPECT_FALSE(has(cache, 5, 2));
    EXPECT_EQ(held[9], 2u);  // pinned: kept beyond its turn
    cache.release(5, 1);
    EXPECT_TRUE(has(cache, 5, 1));
    EXPECT_TRUE(has(cache, 6, 1));
    EXPECT_LE(cache.bytes(), cache.budget());
    put(cache, 6, 2, words(10, 6));  // (5, 1) is now the oldest unpinned
    EXPECT_FALSE(has(cache, 5, 1));
    EXPECT_TRUE(has(cache, 6, 0));
    EXPECT_EQ(cache.chunks(), 3u);
}

TEST(ChunkCache, PinnedChunksStayBeyondTheBudgetUntilReleased) {
    qelvarn::ChunkCache cache(2 * 10 * 8);
    const uint64_t* a = cache.insertPinned(3, 0, words(10, 1));
    const uint64_t* b = cache.insertPinned(3, 1, words(10, 2));
    const uint64_t* c = cache.insertPinned(3, 2, words(10, 3));
    EXPECT_EQ(cache.bytes(), 240u);  // over the budget while all are pinned
    EXPECT_EQ(a[0] + b[0] + c[0], 6u);
    // A second insert of a kept chunk hands out the kept words.
    const uint64_t* again = cache.insertPinned(3, 1, words(10, 99));
    EXPECT_EQ(again, b);
    EXPECT_EQ(again[0], 2u);
    cache.release(3, 1);
    cache.release(3, 0);  // back within the budget: (3, 0) goes, used once
    EXPECT_EQ(cache.bytes(), 160u);
    EXPECT_FALSE(has(cache, 3, 0));
    cache.release(3, 1);
    cache.release(3, 2);
    cache.clear();
    EXPECT_EQ(cache.chunks(), 0u);
    // Batches pin and release as one call per block.
    put(cache, 4, 1, words(3, 7));
    const uint64_t index[3] = {0, 1, 5};
    const uint64_t* got[3] = {};
    cache.pinMany(4, index, 3, got);
    EXPECT_EQ(got[0], nullptr);
    ASSERT_NE(got[1], nullptr);
    EXPECT_EQ(got[1][2], 7u);
    EXPECT_EQ(got[2], nullptr);
    cache.releaseMany(4, index, got, 3);
    cache.clear();
    EXPECT_EQ(cache.chunks(), 0u);  // nothing left pinned
}

TEST(ChunkCache, ABudgetOfZeroKeepsNothingOnceReleased) {
    qelvarn::ChunkCache cache(0);
    const uint64_t* w = cache.insertPinned(3, 0, words(4, 5));
    EXPECT_EQ(w[3], 5u);  // usable while pinned
    cache.release(3, 0);
    EXPECT_EQ(cache.chunks(), 0u);
    EXPECT_FALSE(has(cache, 3, 0));
}

// Readers in several threads pin, read in place and release while others
// insert and evict: the words a reader holds stay those of its chunk.
TEST(ChunkCache, ThreadsReadPinnedWordsWhileOthersEvict) {
    qelvarn::ChunkCache cache(16 * 64 * 8);  // room for 16 of 200 chunks
    std::atomic<bool> wrong{false};
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 20000; ++i) {
            const uint64_t index = rng() % 200;
            const int bin = static_cast<int>(rng() % 3);
            const uint64_t value = index * 7 + static_cast<uint64_t>(bin);
            const uint64_t* w = cache.pin(bin, index);
            if (w == nullptr) w = cache.insertPinned(bin, index, words(64, value));
            for (size_t j = 0; j < 64; ++j) {
                if (w[j] != value) wrong = true;
            }
            cache.release(bin, index);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(reader, t + 1);
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(wrong);
    EXPECT_LE(cache.bytes(), cache.budget());
}

TEST(ChunkCache, TheSettingOverridesTheDefault) {
    const size_t before = qelvarn::diskCacheBytes();
    const bool chosen = qelvarn::diskCacheBytesChosen();
    qelvarn::setDiskCacheBytes(12345);
    EXPECT_EQ(qelvarn::diskCacheBytes(), 12345u);
    EXPECT_TRUE(qelvarn::diskCacheBytesChosen());
    EXPECT_EQ(qelvarn::diskCacheBytesFor(size_t{1} << 40), 12345u);
    qelvarn::setDiskCacheBytes(before);
    EXPECT_EQ(qelvarn::diskCacheBytes(), before);
    (void)chosen;
}

}  // namespace
