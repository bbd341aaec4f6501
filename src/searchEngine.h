// Similarity search over one database file: Tanimoto, Tversky, Dice and the
// substructure screen, one query, a batch, or every pair of the database.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fpstore.h"
#include "lib.h"
#include "searchCore.h"
#include "searchHelper.h"
#include "searchIndex.h"

using SearchResults = std::vector<std::tuple<std::string, float>>;

// Rows of a similarity matrix in compressed sparse rows: row r holds the
// columns indices[indptr[r], indptr[r + 1]) ascending, with their scores.
struct PairRows {
    std::vector<int64_t> indptr{0};
    std::vector<int32_t> indices;
    std::vector<float> data;
};

// "memory" and "memory-stepped" keep every member in memory; "disk" keeps the
// cluster rows only and reads members per cluster. Any other text is "memory".
enum class SearchMode { Memory, MemoryStepped, Disk };

class FPSearchEngine {
   public:
    static SearchMode parseMode(const std::string& mode);

    FPSearchEngine(const std::string& filename, SearchMode mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    // Waits for the searches running in other threads, then releases the
    // store; later calls fail with "The search engine is closed".
    void close();
    // The engine's store, shared with its Python object; null once closed.
    std::shared_ptr<FingerprintStore> store() const;
    SearchMode mode() const { return _mode; }
    // The memory modes' in-memory index (empty in the disk mode), for tools
    // that walk it directly.
    const qelvarn::search::PackedIndex& packedIndex() const { return _packed; }
    uint64_t getNumberOfMolecules();

    std::vector<utils::dt_inner_clusters_fingerprints_maxscore> filterPopcountBins(
        uint64_t queryPopcount, float threshold);

    // Hits best first (score, then identifier bytes); at most `limits` of them
    // unless `limits` is negative.
    SearchResults search(const std::string& query, float threshold, int limits);
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries, float threshold,
                                           int limits);
    // The same under any metric. The substructure screen takes no threshold:
    // a hit contains every query bit and scores 1.
    SearchResults search(const std::string& query, float threshold, int limits,
                         const qelvarn::search::MetricSpec& metric);
    std::vector<SearchResults> batchSearch(const std::vector<std::string>& queries, float threshold,
                                           int limits, const qelvarn::search::MetricSpec& metric);

    // Similarity matrices. Their rows and columns are the database's molecules
    // in one fixed order, popcount bins ascending and each bin's members as
    // stored; matrixIds() names them.
    std::vector<std::string> matrixIds();
    // Rows [rowBegin, rowEnd) of the matrix of the database against itself:
    // every pair scoring at least the threshold, the diagonal left out. With
    // `triangle`, only columns after the row's own (each pair once; symmetric
    // metrics only).
    PairRows similarityRows(float threshold, const qelvarn::search::MetricSpec& metric,
                            uint64_t rowBegin, uint64_t rowEnd, bool triangle);
    // One row per query against every molecule of the database.
    PairRows queryRows(const std::vector<std::string>& queries, float threshold,
                       const qelvarn::search::MetricSpec& metric);

   private:
    // The query seen through the disk folds: the fold position of each of
    // its bits (a position twice when two bits land on it), those that
    // members' folds set least often first, so that a block of folds is left
    // as early as the sliced count allows.
    struct DiskQuery {
        std::vector<uint32_t> cols;
    };
    struct Query {
        const uint64_t* fp;
        uint32_t popcount;
        const DiskQuery* fold;
    };
    // A bin a query can reach, with the best score it can give.
    struct Reach {
        const qelvarn::search::BinView* bin;
        float bound;
    };
    struct Scratch;

    SearchMode _mode = SearchMode::Memory;
    int _molIdMaxLength = 0;
    qelvarn::search::RowLayout _layout;
    qelvarn::search::HitOrder _order;
    std::shared_ptr<FingerprintStore> _store;
    // Views of the store's loaded bins, parallel to its popcount list.
    std::vector<qelvarn::search::BinView> _bins;
    // Every member's fold, bin after bin, in the disk mode: 512 bits (or the
    // fingerprint itself when narrower) that bound the common bits of each
    // member with a query.
    // They are kept bit-sliced as the memory modes keep members, in blocks
    // of popcnt::kSliceLanes (position j of a block's members in one column,
    // see qelvarn::search::SlicedRows), so that a query counts only the
    // positions its own bits land on, 512 members at a time, and leaves a
    // block as soon as none of its members can reach the floor. A member not
    // let through is never read, and a read decodes a whole unit of the
    // file, so the folds are twice as wide as the memory modes' were (a query
    // of 88 bits let 100,000 of MOSES's members through 256-bit folds at its
    // final floor, 135 through 512-bit ones).
    // They lie on huge pages where the system allows: a query reads a few
    // lines of each block, spread over a hundred megabytes.
    qelvarn::search::AlignedWords _foldData;
    // How many members' folds set each position: a query counts its rarest first.
    std::vector<uint64_t> _foldSlotCounts;
    size_t _foldWords = 0;
    // Blocks of folds over all bins.
    size_t _foldBlocks = 0;
    // Whether a member read may decode a unit (the cache cannot hold them
    // all), so that the top-k walk reads them best bound first.
    bool _bestFirst = false;
    // Where each fingerprint bit lands in the disk mode's folds.
    qelvarn::search::FoldMap _foldMap;
    // The disk mode's member units: arrays per unit of each bin, and the
    // store's cache that keeps them decoded.
    std::vector<uint32_t> _unitArrays;
    qelvarn::ChunkCache* _cache = nullptr;
    // The memory modes' copy of every member, made at load; the store's own
    // member blocks are released once it is made.
    qelvarn::search::PackedIndex _packed;
    // Searches hold it shared; close() takes it exclusively, so nothing is
    // released under a running search.
    mutable std::shared_mutex _lifecycle;

    struct JoinRow;
    struct Window;
    template <typename Metric>
    PairRows _join(std::vector<JoinRow>& rows, size_t numRows, float threshold, bool triangle,
                   const Metric& metric);

    void _buildFolds(const Hdf5Lock& held, FingerprintStore& store);
    void _ensureOpen() const;
    void _validateQuery(const std::string& query) const;
    std::vector<uint64_t> _prepareQuery(const std::string& query) const;
    template <typename Metric>
    std::vector<Reach> _reachableBins(uint32_t queryPopcount, float threshold,
                                      const Metric& metric) const;
    template <typename Metric>
    SearchResults _runQuery(const std::vector<uint64_t>& queryCFp, float threshold, int limits,
                            const Metric& metric);
    // The disk mode's walks, members read from the file. Every hit at or
    // above the threshold:
    template <typename Metric>
    void _collectAll(const std::vector<Reach>& bins, Query q, float threshold, Scratch& s,
                     const Metric& metric);
    // and the `limit` first hits, bins visited best bound first.
    template <typename Metric>
    void _collectFirst(const std::vector<Reach>& bins, Query q, float threshold, size_t limit,
                       Scratch& s, const Metric& metric);
    // and the same, members read best bound first (see the definition).
    template <typename Metric>
    void _collectBestFirst(const std::vector<Reach>& bins, Query q, float threshold,
                           size_t limit, Scratch& s, const Metric& metric);
    // The memory modes' walks over the packed index.
    template <typename Metric>
    void _collectPacked(const std::vector<Reach>& bins, Query q, float threshold, int limits,
                        Scratch& s, const Metric& metric);
    // Unit `unit` of bin `popcount`'s members, pinned in the cache (read and
    // decoded when absent); Unpin releases it.
    const uint64_t* _pinUnit(int popcount, uint64_t unit);
    struct Unpin {
        qelvarn::ChunkCache& cache;
        int popcount;
        uint64_t unit;
        ~Unpin() { cache.release(popcount, unit); }
    };
    // The runs of members a bin's cluster ORs let through (into s.runs); the
    // share of its n members they rule out.
    double _clusterRuns(const qelvarn::search::BinView& bin, const Query& q, uint32_t cmin,
                        uint32_t n, Scratch& s) const;
    // What reading bin's cluster ORs costs against reading the folds of its
    // n members: worth it only while the ORs rule out a larger share.
    double _clusterCost(const qelvarn::search::BinView& bin, uint32_t n) const;
    // The members of bin i (n of them) in the runs s.runs, filtered by their
    // folds, then compared exactly through the disk mode's cache.
    template <typename OnCandidate>
    void _scanDisk(size_t i, uint32_t n, const Query& q, const uint32_t& cmin, Scratch& s,
                   OnCandidate&& onCandidate);
    // Calls onBlock(passing, counts, found) for each block of bin i's folds
    // that holds a member of the runs s.runs: `passing` holds the `found`
    // members (ascending, numbered within the bin) of those runs whose fold
    // bound reaches `cmin` (re-read at each block), with their bounds in
    // `counts`.
    template <typename OnBlock>
    void _filterFolds(const qelvarn::search::BinView& bin, uint32_t n, const Query& q,
                      const uint32_t& cmin, Scratch& s, OnBlock&& onBlock) const {
        _filterFolds(bin, n, q, cmin, s, nullptr, std::forward<OnBlock>(onBlock));
    }
    // The same, each block's count kept in `kept` between calls (a walk that
    // bounds one bin again at a lower floor then reads each column of a
    // block once): block k's in kept->states + k * kept->words, its columns
    // counted so far in kept->done[k] (0 at first).
    struct KeptCounts {
        uint64_t* states;
        uint32_t* done;
        size_t words;
    };
    template <typename OnBlock>
    void _filterFolds(const qelvarn::search::BinView& bin, uint32_t n, const Query& q,
                      const uint32_t& cmin, Scratch& s, const KeptCounts* kept,
                      OnBlock&& onBlock) const;
};
