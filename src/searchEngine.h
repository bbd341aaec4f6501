// Tanimoto similarity search over one database file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fpstore.h"
#include "lib.h"
#include "searchHelper.h"

using SearchResults = std::vector<std::tuple<std::string, float>>;

// One hit: the member array it was found in (inside a loaded block or a
// block read for this search) and its score. Identifiers are read only for
// the hits that are returned.
struct Hit {
    const uint64_t* array;
    float score;
};

// What one single-query walk collects, and the member blocks it read from disk.
struct SearchScratch {
    std::vector<Hit> hits;
    std::vector<std::unique_ptr<uint64_t, FreeDeleter>> blocks;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> memberCounts;
};

class FPSearchEngine {
   public:
    using NormalSearchFn = void (FPSearchEngine::*)(
        const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& popCountBinsWithMaxScore,
        uint64_t* queryCFp, float threshold, int limits, SearchScratch& scratch);

   private:
    NormalSearchFn _normal_search = nullptr;
    NormalSearchFn _batch_search = nullptr;
    std::string _mode = "memory";
    int _molIdMaxLength = 0;
    int _fpSize = 0;
    int _CFPSize = 0;
    int _molIdOffset = 0;
    int _CFPPopCountIndex = 0;
    int _fpEndIndex = 0;
    std::vector<float> _div_lookup_table;
    // A closed store stays alive (closed) until the engine goes, so that a
    // Python reference obtained from fp_store never points at freed memory.
    std::unique_ptr<FingerprintStore> _closedStore;

   public:
    FingerprintStore* _fpStore = nullptr;

    FPSearchEngine(const std::string& filename, std::string mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    void close();
    uint64_t getNumberOfMolecules();
    uint64_t* prepareQuery(const std::string& query);
    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> filterPopcountBins(
        uint64_t queryPopcount, float threshold);

    SearchResults search(const std::string& query, float threshold, int limits);
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries,
                                           float threshold, int limits);

    // Smallest AND-popcount with which a member of popcount p scores at least
    // `threshold` against a query of popcount q (min(p, q) + 1 when none does).
    uint32_t minCommonBits(int p, int q, float threshold) const;

   private:
    void _ensureOpen() const;
    void _validateQuery(const std::string& query) const;
    // Hits of one prepared query, best first, cut to `limits` when `cut`.
    SearchResults _runQuery(uint64_t* queryCFp, float threshold, int limits, bool cut,
                            NormalSearchFn routine);
    void _normal_search_memory(
        const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
        float threshold, int limits, SearchScratch& scratch);
    // A limited search in memory: clusters in order of the best score their
    // members can reach, across all bins.
    void _best_first_memory(
        const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
        float threshold, int limits, SearchScratch& scratch);
    void _normal_search_memory_stepped(
        const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
        float threshold, int limits, SearchScratch& scratch);
    void _normal_search_disk(
        const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins, uint64_t* queryCFp,
        float threshold, int limits, SearchScratch& scratch);
    void _stepped_search(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins,
                         uint64_t* queryCFp, float threshold, int limits, SearchScratch& scratch,
                         bool fromDisk);
    // Scores the n member arrays at `members` whose AND-popcount with the query
    // reaches `cmin`, which is read again for each member: onHit may raise it.
    template <typename OnHit>
    void _scanMembers(const uint64_t* members, size_t n, const uint64_t* qfp, uint64_t qp,
                      const uint32_t& cmin, SearchScratch& scratch, OnHit&& onHit);
    float _score(uint32_t common, uint64_t memberPopcount, uint64_t queryPopcount) const {
        return static_cast<float>(common) *
               _div_lookup_table[memberPopcount + queryPopcount - common];
    }
};
