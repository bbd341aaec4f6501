// Search engine pieces that Python cannot reach: the order of the bins a query visits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fpstore.h"
#include "searchEngine.h"
#include "temp_h5.h"

namespace {

// Twelve molecules whose fingerprints set the first p of 1024 bits, p from 1 to 12, so each
// popcount bin holds exactly one member.
class EngineOnBins : public TempH5Test {
   protected:
    void SetUp() override {
        TempH5Test::SetUp();
        closeFile();
        qelvarn::StoreOptions options;
        options.filename = path_;
        options.mode = qelvarn::StoreMode::Create;
        FingerprintStore store(options);
        MolTuples mols;
        for (int p = 1; p <= 12; ++p) {
            mols.emplace_back("M" + std::to_string(p),
                              std::string(p, '1') + std::string(1024 - p, '0'), "C");
        }
        store.AppendFingerprints(mols);
        store.performInnerClusteringAndWrite();
    }
};

TEST_F(EngineOnBins, BinsComeBestBoundFirstThenClosestPopcount) {
    FPSearchEngine engine(path_, SearchMode::Memory);
    // For query popcount 6 a bin's bound is min/max of the two counts: 7 gives 6/7 and 5 gives
    // 5/6, while 4 and 9 tie at 2/3 and 4 goes first as the nearer count; 3 and 12 sit exactly at
    // 0.5 and still pass.
    auto bins = engine.filterPopcountBins(6, 0.5f);
    std::vector<int> order;
    for (const auto& b : bins) order.push_back(b.inner_clusters_fingerprints.popCount);
    EXPECT_EQ(order, (std::vector<int>{6, 7, 5, 8, 4, 9, 10, 11, 3, 12}));
    EXPECT_EQ(bins[1].score, 6.0f / 7.0f);
    EXPECT_EQ(bins[1].maxPopCountWithQuery, 7);
    // No bound exceeds 1, and with an empty query every bin scores 0, which passes only a
    // threshold of 0.
    EXPECT_TRUE(engine.filterPopcountBins(6, 1.01f).empty());
    EXPECT_TRUE(engine.filterPopcountBins(0, 0.1f).empty());
    EXPECT_EQ(engine.filterPopcountBins(0, 0.0f).size(), 12u);
}

TEST(SearchModes, TextsKeepTheirMeaningAndOthersRunInMemory) {
    EXPECT_EQ(FPSearchEngine::parseMode("disk"), SearchMode::Disk);
    EXPECT_EQ(FPSearchEngine::parseMode("memory-stepped"), SearchMode::MemoryStepped);
    // Only the exact texts match: case, blanks and the empty string all fall back to Memory.
    for (const char* other : {"memory", "", "Disk", "MEMORY-STEPPED", "disk "}) {
        EXPECT_EQ(FPSearchEngine::parseMode(other), SearchMode::Memory) << other;
    }
}

}  // namespace
