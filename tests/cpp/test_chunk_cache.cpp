// The cache of decoded member chunks: least recently used out, within its byte budget.
#include <gtest/gtest.h>

#include <vector>

#include "chunk_cache.h"

namespace {

std::vector<uint64_t> words(size_t n, uint64_t v) { return std::vector<uint64_t>(n, v); }

TEST(ChunkCache, EvictsTheLeastRecentlyUsedWithinItsBudget) {
    qelvarn::ChunkCache cache(3 * 10 * 8);  // three chunks of 10 words
    cache.insert(7, 0, words(10, 1));
    cache.insert(7, 1, words(10, 2));
    cache.insert(8, 0, words(10, 3));  // same chunk index, another bin
    ASSERT_NE(cache.find(7, 0), nullptr);  // now the most recent
    cache.insert(9, 4, words(10, 4));     // pushes out (7, 1)
    EXPECT_EQ(cache.find(7, 1), nullptr);
    ASSERT_NE(cache.find(7, 0), nullptr);
    EXPECT_EQ((*cache.find(7, 0))[0], 1u);
    EXPECT_EQ((*cache.find(8, 0))[0], 3u);
    EXPECT_EQ((*cache.find(9, 4))[0], 4u);
    EXPECT_EQ(cache.bytes(), 240u);
    EXPECT_EQ(cache.chunks(), 3u);
    // A large chunk makes room for itself; one beyond the budget is not kept at all.
    cache.insert(1, 1, words(25, 5));
    EXPECT_LE(cache.bytes(), cache.budget());
    EXPECT_EQ(cache.chunks(), 1u);
    EXPECT_EQ(cache.insert(1, 2, words(31, 6)), nullptr);
    EXPECT_EQ(cache.find(1, 2), nullptr);
    EXPECT_NE(cache.find(1, 1), nullptr);
    // Inserting a chunk again replaces it and counts it once.
    cache.insert(1, 1, words(5, 9));
    EXPECT_EQ(cache.bytes(), 40u);
    EXPECT_EQ((*cache.find(1, 1))[0], 9u);
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.find(1, 1), nullptr);
}

TEST(ChunkCache, ABudgetOfZeroKeepsNothing) {
    qelvarn::ChunkCache cache(0);
    EXPECT_EQ(cache.insert(3, 0, words(1, 1)), nullptr);
    EXPECT_EQ(cache.chunks(), 0u);
    const std::vector<uint64_t>* kept = cache.insert(3, 1, {});  // an empty chunk costs nothing
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(cache.find(3, 1), kept);
}

TEST(ChunkCache, TheSettingOverridesTheDefault) {
    const size_t before = qelvarn::diskCacheBytes();
    qelvarn::setDiskCacheBytes(12345);
    EXPECT_EQ(qelvarn::diskCacheBytes(), 12345u);
    qelvarn::setDiskCacheBytes(before);
    EXPECT_EQ(qelvarn::diskCacheBytes(), before);
}

}  // namespace
