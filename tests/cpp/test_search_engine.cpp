// Search engine pieces that Python cannot reach: running thresholds, bin order,
// the exact common-bit bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fpstore.h"
#include "searchEngine.h"
#include "searchHelper.h"
#include "temp_h5.h"

namespace {

std::vector<float> steps(float threshold) {
    ThresholdBuffer b = generate_threshold_steps(threshold);
    return std::vector<float>(b.begin(), b.end());
}

std::vector<float> tenths(int from, int to) {
    std::vector<float> v;
    for (int t = from; t >= to; --t) v.push_back(static_cast<float>(t) * 0.1f);
    return v;
}

std::vector<float> concat(std::vector<float> a, std::vector<float> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ThresholdSteps, Lists) {
    EXPECT_EQ(steps(0.75f), concat(tenths(9, 8), {0.75f}));
    EXPECT_EQ(steps(0.7f), tenths(9, 7));  // 7 * 0.1f equals 0.7f: nothing appended
    EXPECT_EQ(steps(0.3f), tenths(9, 3));
    // The step 9 * 0.1f lies above 0.9f, so 0.9 itself follows it.
    EXPECT_EQ(steps(0.9f), concat(tenths(9, 9), {0.9f}));
    EXPECT_EQ(steps(0.95f), std::vector<float>{0.95f});
    EXPECT_EQ(steps(0.0f), tenths(9, 0));
    EXPECT_EQ(steps(-0.5f), concat(tenths(9, 0), {-0.5f}));
    EXPECT_EQ(steps(-0.5f).size(), 11u);
}

class EngineOnBins : public TempH5Test {
   protected:
    void SetUp() override {
        TempH5Test::SetUp();
        closeFile();
        FingerprintStore store(path_, 15, "w", 1024, "", "", 0.15f, "memory", false);
        MolTuples mols;
        for (int p = 1; p <= 12; ++p) {
            mols.emplace_back("M" + std::to_string(p), std::string(p, '1') + std::string(1024 - p, '0'), "C");
        }
        store.AppendFingerprints(mols);
        store.performInnerClusteringAndWrite();
    }
};

TEST_F(EngineOnBins, BinsComeBestBoundFirstThenClosestPopcount) {
    FPSearchEngine engine(path_, "memory");
    auto bins = engine.filterPopcountBins(6, 0.5f);
    std::vector<int> order;
    for (const auto& b : bins) order.push_back(b.inner_clusters_fingerprints.popCount);
    EXPECT_EQ(order, (std::vector<int>{6, 7, 5, 8, 4, 9, 10, 11, 3, 12}));
    EXPECT_EQ(bins[1].score, 6.0f / 7.0f);
    EXPECT_EQ(bins[1].maxPopCountWithQuery, 7);
    EXPECT_TRUE(engine.filterPopcountBins(6, 1.01f).empty());
    EXPECT_TRUE(engine.filterPopcountBins(0, 0.1f).empty());
    EXPECT_EQ(engine.filterPopcountBins(0, 0.0f).size(), 12u);
}

TEST_F(EngineOnBins, CommonBitBoundIsTheSmallestPassingCount) {
    FPSearchEngine engine(path_, "memory");
    for (int p = 1; p <= 120; p += 7) {
        for (int q = 0; q <= 120; q += 5) {
            for (float t : {0.0f, 0.1f, 0.3f, 0.5f, 0.7f, 0.75f, 0.9f, 1.0f, 1.2f}) {
                uint32_t expected = static_cast<uint32_t>(std::min(p, q)) + 1;
                for (int c = 0; c <= std::min(p, q); ++c) {
                    float s = static_cast<float>(c) * (1.0f / static_cast<float>(p + q - c));
                    if (p + q - c == 0) s = 0.0f;
                    if (s >= t) {
                        expected = static_cast<uint32_t>(c);
                        break;
                    }
                }
                EXPECT_EQ(engine.minCommonBits(p, q, t), expected) << p << " " << q << " " << t;
            }
        }
    }
}

}  // namespace
