// The record layout: what follows from the identifier limit and the fingerprint width,
// and which values never make a layout.
#include <gtest/gtest.h>

#include <stdexcept>

#include "layout.h"
#include "names.h"

namespace {

TEST(Layout, DerivedSizesAndOffsets) {
    struct Case {
        int maxChars, bits;
        size_t idWords, fpWords, popcountIndex, cfpWords;
    };
    const Case cases[] = {
        {15, 1024, 2, 16, 18, 19},  // the defaults
        {20, 1024, 3, 16, 19, 20},  // 21 bytes round up to 24
        {7, 1024, 1, 16, 17, 18},
        {0, 64, 1, 1, 2, 3},        // the zero byte alone still takes a word
        {63, 2048, 8, 32, 40, 41},
        {15, 1000, 2, 15, 17, 18},  // a partial last word is dropped
    };
    for (const Case& c : cases) {
        const qelvarn::Layout l = qelvarn::Layout::forNewFile(c.maxChars, c.bits);
        EXPECT_EQ(l.molIdMaxLength(), c.maxChars);
        EXPECT_EQ(l.idWords(), c.idWords) << c.maxChars;
        EXPECT_EQ(l.fpWords(), c.fpWords) << c.bits;
        EXPECT_EQ(l.popcountIndex(), c.popcountIndex);
        EXPECT_EQ(l.cfpWords(), c.cfpWords);
        EXPECT_EQ(qelvarn::Layout::of(c.maxChars, static_cast<long long>(c.fpWords)), l);
    }
}

TEST(Layout, ValuesOutsideTheFileLimitsMakeNoLayout) {
    const int widest = static_cast<int>(qelvarn::limits::kMaxFpWords * 64);
    EXPECT_NO_THROW(qelvarn::Layout::forNewFile(15, widest));
    for (auto [chars, bits] : {std::pair{-1, 1024}, {64, 1024}, {15, 63}, {15, 0}, {15, -64},
                               {15, widest + 64}}) {
        EXPECT_THROW(qelvarn::Layout::forNewFile(chars, bits), std::invalid_argument)
            << chars << " " << bits;
    }
    EXPECT_EQ(qelvarn::Layout::of(15, 0), std::nullopt);
    EXPECT_EQ(qelvarn::Layout::of(-1, 16), std::nullopt);
    EXPECT_EQ(qelvarn::Layout::of(64, 16), std::nullopt);
    EXPECT_EQ(qelvarn::Layout::of(15, static_cast<long long>(qelvarn::limits::kMaxFpWords) + 1),
              std::nullopt);
}

}  // namespace
