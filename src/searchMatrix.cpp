// Similarity matrices: every pair of the database (or of a query set against
// it) at or above a threshold, found with the same bin and cluster bounds as a
// search. Rows are answered in parallel; in the disk mode only the member
// blocks of the bins the current rows can reach are held in memory.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "popcnt.h"
#include "searchEngine.h"
#include "utils.h"

using qelvarn::search::BinView;
using qelvarn::search::MetricSpec;

// One row to answer: a query fingerprint (or a stored molecule, found by its
// bin and position) and where its answer goes.
struct FPSearchEngine::JoinRow {
    const uint64_t* fp;    // fingerprint words; null for a stored molecule until loaded
    uint32_t popcount;
    int64_t self;          // the molecule's own column, or -1 for an outside query
    size_t bin;            // index into _bins of a stored molecule
    size_t out;            // row of the answer
};

// The bins in matrix order (popcount ascending) with their first column, and
// the member blocks of those held for the rows at hand.
struct FPSearchEngine::Window {
    std::vector<size_t> order;       // usable bins, popcount ascending
    std::vector<int64_t> base;       // first column of each bin, indexed like _bins
    std::vector<uint64_t> size;      // members of each bin, indexed like _bins
    std::vector<std::unique_ptr<uint64_t, FreeDeleter>> held;  // disk mode reads
    uint64_t total = 0;
};

namespace {

const char* const kClosedMatrix = "The search engine is closed";

// One bin as the join reads it, from the packed index (memory modes) or the
// stored rows and a member block read from the file (disk mode).
struct JoinBin {
    uint32_t popcount = 0;
    size_t numClusters = 0;
    uint64_t numMembers = 0;
    const uint64_t* rowFps = nullptr;     // cluster ORs' fingerprint words
    size_t rowStride = 0;
    const uint64_t* memberFps = nullptr;  // members' fingerprint words; null until read
    size_t memberStride = 0;
    const uint32_t* starts = nullptr;     // packed: cluster c is [starts[c], starts[c + 1])
    const uint64_t* rowWords = nullptr;   // stored: word 0 of row c ends cluster c, in words
    size_t rowWordStride = 0;
    // Memory modes: the bin in the packed index, whose members are bit-sliced.
    const qelvarn::search::PackedIndex* packed = nullptr;
    size_t index = 0;

    uint64_t begin(size_t c) const {
        if (starts != nullptr) return starts[c];
        return c == 0 ? 0 : rowWords[(c - 1) * rowWordStride] / rowWordStride;
    }
    uint64_t end(size_t c) const {
        if (starts != nullptr) return starts[c + 1];
        return rowWords[c * rowWordStride] / rowWordStride;
    }
};

// Every column of one row: the target bins' clusters whose OR reaches the
// least passing count, their members scanned in runs. Columns come out
// ascending because bins and members are visited in matrix order.
template <typename Metric>
void answerRow(const uint64_t* qfp, uint32_t qp, int64_t self, bool triangle,
               const std::vector<size_t>& targets, const std::vector<JoinBin>& bins,
               const std::vector<int64_t>& base, size_t fpWords, float threshold,
               const Metric& metric, std::vector<uint32_t>& rowCounts,
               std::vector<uint32_t>& counts, qelvarn::search::WalkScratch& ws,
               std::vector<int32_t>& outIdx, std::vector<float>& outVal) {
    // The query as the packed bins read it, made at the first of them.
    std::optional<qelvarn::search::WalkQuery> sliced;
    for (size_t b : targets) {
        const JoinBin& bin = bins[b];
        const uint32_t p = bin.popcount;
        const uint32_t cmin = metric.minCommon(p, qp, threshold);
        if (cmin > std::min(p, qp)) continue;
        // With `triangle` only the columns after the row's own are wanted.
        uint64_t first = 0;
        if (triangle) {
            if (base[b] + static_cast<int64_t>(bin.numMembers) <= self + 1) continue;
            if (self + 1 > base[b]) first = static_cast<uint64_t>(self + 1 - base[b]);
        }
        if (bin.packed != nullptr) {
            if (!sliced) sliced.emplace(qelvarn::search::PackedQuery{qfp, qp}, *bin.packed);
            qelvarn::search::scanSliced(
                *bin.packed, bin.packed->bins()[bin.index], *sliced, cmin, ws,
                [&](uint32_t m, uint32_t common) {
                    if (m < first) return;
                    const int64_t col = base[b] + static_cast<int64_t>(m);
                    if (col == self) return;
                    const float s = metric.score(common, p, qp);
                    if (s >= threshold) {
                        outIdx.push_back(static_cast<int32_t>(col));
                        outVal.push_back(s);
                    }
                });
            continue;
        }
        const size_t k = bin.numClusters;
        rowCounts.resize(k);
        popcnt::and_popcount_strided(qfp, bin.rowFps, bin.rowStride, k, fpWords,
                                     rowCounts.data());
        size_t c = 0;
        while (c < k) {
            if (rowCounts[c] < cmin || bin.end(c) <= first) {
                ++c;
                continue;
            }
            size_t last = c;
            while (last + 1 < k && rowCounts[last + 1] >= cmin) ++last;
            const uint64_t from = std::max<uint64_t>(bin.begin(c), first);
            const uint64_t to = bin.end(last);
            c = last + 1;
            if (from >= to) continue;
            const size_t n = to - from;
            counts.resize(n);
            popcnt::and_popcount_strided(qfp, bin.memberFps + from * bin.memberStride,
                                         bin.memberStride, n, fpWords, counts.data());
            for (size_t j = 0; j < n; ++j) {
                if (counts[j] < cmin) continue;
                const int64_t col = base[b] + static_cast<int64_t>(from + j);
                if (col == self) continue;
                const float s = metric.score(counts[j], p, qp);
                if (s >= threshold) {
                    outIdx.push_back(static_cast<int32_t>(col));
                    outVal.push_back(s);
                }
            }
        }
    }
}

}  // namespace

namespace {

// The bins as the join reads them, parallel to the engine's, and the usable
// ones in matrix order (popcount ascending).
std::vector<JoinBin> joinBins(const std::vector<BinView>& views,
                              const qelvarn::search::PackedIndex& packed, bool disk,
                              const qelvarn::search::RowLayout& layout,
                              std::vector<size_t>& order) {
    std::vector<JoinBin> bins(views.size());
    order.clear();
    for (size_t b = 0; b < views.size(); ++b) {
        JoinBin& j = bins[b];
        j.popcount = views[b].popcount;
        if (disk) {
            const BinView& v = views[b];
            if (!v.usable()) continue;
            j.numClusters = v.numClusters;
            j.numMembers = v.memberEnd(v.numClusters - 1, layout.stride) / layout.stride;
            j.rowFps = v.rows + layout.fpOffset;
            j.rowStride = layout.stride;
            j.rowWords = v.rows;
            j.rowWordStride = layout.stride;
            j.memberStride = layout.stride;
        } else {
            if (b >= packed.bins().size()) continue;
            const qelvarn::search::PackedBin& p = packed.bins()[b];
            if (p.numMembers == 0 || p.numClusters == 0) continue;
            j.numClusters = p.numClusters;
            j.numMembers = p.numMembers;
            j.rowFps = p.clusterFps;
            j.rowStride = packed.fpWords();
            j.starts = p.clusterStart;
            j.packed = &packed;
            j.index = b;
        }
        order.push_back(b);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return bins[x].popcount < bins[y].popcount; });
    return bins;
}

}  // namespace

std::vector<std::string> FPSearchEngine::matrixIds() {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    if (!_store) throw std::runtime_error(kClosedMatrix);
    const bool disk = _mode == SearchMode::Disk;
    std::vector<size_t> order;
    const std::vector<JoinBin> bins = joinBins(_bins, _packed, disk, _layout, order);
    std::vector<std::string> ids;
    const size_t stride = _layout.stride;
    for (size_t b : order) {
        const uint64_t n = bins[b].numMembers;
        if (disk) {
            const Hdf5Lock held;
            std::unique_ptr<uint64_t, FreeDeleter> read(_store->_getFPsForCluster(
                held, static_cast<int>(bins[b].popcount), 0, n * stride));
            for (uint64_t j = 0; j < n; ++j) {
                ids.push_back(utils::getMolIdFromCompactFPArray(read.get() + j * stride,
                                                                _molIdMaxLength));
            }
        } else {
            const uint64_t* idWords = _packed.bins()[b].ids;
            for (uint64_t j = 0; j < n; ++j) {
                ids.push_back(utils::getMolIdFromCompactFPArray(
                    const_cast<uint64_t*>(idWords + j * _packed.idWords()), _molIdMaxLength));
            }
        }
    }
    return ids;
}

template <typename Metric>
PairRows FPSearchEngine::_join(std::vector<JoinRow>& rows, size_t numRows, float threshold,
                               bool triangle, const Metric& metric) {
    const size_t stride = _layout.stride;
    const bool disk = _mode == SearchMode::Disk;
    Window w;
    std::vector<JoinBin> bins = joinBins(_bins, _packed, disk, _layout, w.order);
    w.base.assign(_bins.size(), 0);
    w.size.assign(_bins.size(), 0);
    w.held.resize(_bins.size());
    for (size_t b : w.order) {
        w.base[b] = static_cast<int64_t>(w.total);
        w.size[b] = bins[b].numMembers;
        w.total += w.size[b];
    }
    if (w.total > static_cast<uint64_t>(INT32_MAX)) {
        throw std::runtime_error("A similarity matrix has at most 2147483647 columns");
    }

    std::stable_sort(rows.begin(), rows.end(),
                     [](const JoinRow& x, const JoinRow& y) { return x.popcount < y.popcount; });
    std::vector<std::vector<int32_t>> idx(numRows);
    std::vector<std::vector<float>> val(numRows);
    std::vector<size_t> targets;
    // Rows go in groups of one popcount: a group reaches the same bins, so the
    // disk mode reads each of them once per group and drops those the group
    // cannot reach.
    for (size_t g = 0; g < rows.size();) {
        const uint32_t qp = rows[g].popcount;
        size_t end = g;
        while (end < rows.size() && rows[end].popcount == qp) ++end;
        targets.clear();
        for (size_t b : w.order) {
            if (triangle && bins[b].popcount < qp) continue;
            if (metric.binBound(bins[b].popcount, qp) >= threshold) targets.push_back(b);
        }
        if (disk) {
            std::vector<char> wanted(_bins.size(), 0);
            for (size_t b : targets) wanted[b] = 1;
            for (size_t r = g; r < end; ++r) {
                if (rows[r].self >= 0) wanted[rows[r].bin] = 1;
            }
            for (size_t b : w.order) {
                if (!wanted[b]) {
                    w.held[b].reset();
                    bins[b].memberFps = nullptr;
                } else if (!w.held[b]) {
                    const Hdf5Lock held;
                    w.held[b].reset(_store->_getFPsForCluster(
                        held, static_cast<int>(bins[b].popcount), 0, w.size[b] * stride));
                    bins[b].memberFps = w.held[b].get() + _layout.fpOffset;
                }
            }
        }
        // The packed index keeps its members bit-sliced: the group's own
        // fingerprints are put back together for the rows that are stored molecules.
        std::vector<uint64_t> own;
        if (!disk) own.resize((end - g) * _layout.fpWords);
        for (size_t r = g; r < end; ++r) {
            JoinRow& row = rows[r];
            if (row.self >= 0) {
                const uint64_t local = static_cast<uint64_t>(row.self - w.base[row.bin]);
                if (disk) {
                    row.fp = bins[row.bin].memberFps + local * bins[row.bin].memberStride;
                } else {
                    uint64_t* fp = own.data() + (r - g) * _layout.fpWords;
                    _packed.fingerprint(row.bin, static_cast<uint32_t>(local), fp);
                    row.fp = fp;
                }
            }
        }
        std::exception_ptr failure;
        const long first = static_cast<long>(g), last = static_cast<long>(end);
#pragma omp parallel
        {
            std::vector<uint32_t> rowCounts, counts;
            qelvarn::search::WalkScratch ws;
#pragma omp for schedule(dynamic, 16)
            for (long r = first; r < last; ++r) {
                try {
                    const JoinRow& row = rows[static_cast<size_t>(r)];
                    answerRow(row.fp, row.popcount, row.self, triangle, targets, bins, w.base,
                              _layout.fpWords, threshold, metric, rowCounts, counts, ws,
                              idx[row.out], val[row.out]);
                } catch (...) {
#pragma omp critical
                    if (!failure) failure = std::current_exception();
                }
            }
        }
        if (failure) std::rethrow_exception(failure);
        g = end;
    }

    PairRows out;
    size_t nnz = 0;
    for (const auto& v : idx) nnz += v.size();
    out.indptr.reserve(numRows + 1);
    out.indices.reserve(nnz);
    out.data.reserve(nnz);
    for (size_t r = 0; r < numRows; ++r) {
        out.indices.insert(out.indices.end(), idx[r].begin(), idx[r].end());
        out.data.insert(out.data.end(), val[r].begin(), val[r].end());
        out.indptr.push_back(static_cast<int64_t>(out.indices.size()));
        // Each row's answer goes as soon as it is copied, so the peak stays
        // near one copy of the pairs.
        std::vector<int32_t>().swap(idx[r]);
        std::vector<float>().swap(val[r]);
    }
    return out;
}

PairRows FPSearchEngine::similarityRows(float threshold, const MetricSpec& metric,
                                        uint64_t rowBegin, uint64_t rowEnd, bool triangle) {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    if (!_store) throw std::runtime_error(kClosedMatrix);
    metric.check();
    if (std::isnan(threshold)) throw std::invalid_argument("The threshold must be a number");
    if (triangle && !metric.symmetric()) {
        throw std::invalid_argument(
            "Each pair once needs a symmetric metric; Tversky is symmetric only when alpha "
            "equals beta");
    }
    threshold = metric.effectiveThreshold(threshold);
    std::vector<size_t> order;
    const std::vector<JoinBin> bins =
        joinBins(_bins, _packed, _mode == SearchMode::Disk, _layout, order);
    uint64_t total = 0;
    for (size_t b : order) total += bins[b].numMembers;
    rowEnd = std::min(rowEnd, total);
    if (rowBegin > rowEnd) throw std::invalid_argument("The first row lies after the last");
    std::vector<JoinRow> rows;
    rows.reserve(rowEnd - rowBegin);
    uint64_t base = 0;
    for (size_t b : order) {
        const uint64_t n = bins[b].numMembers;
        const uint64_t from = std::max(base, rowBegin), to = std::min(base + n, rowEnd);
        for (uint64_t gi = from; gi < to; ++gi) {
            rows.push_back({nullptr, bins[b].popcount, static_cast<int64_t>(gi), b,
                            static_cast<size_t>(gi - rowBegin)});
        }
        base += n;
    }
    return qelvarn::search::withMetric(metric, [&](const auto& m) {
        return _join(rows, static_cast<size_t>(rowEnd - rowBegin), threshold, triangle, m);
    });
}

PairRows FPSearchEngine::queryRows(const std::vector<std::string>& queries, float threshold,
                                   const MetricSpec& metric) {
    std::shared_lock<std::shared_mutex> guard(_lifecycle);
    if (!_store) throw std::runtime_error(kClosedMatrix);
    for (const std::string& q : queries) _validateQuery(q);
    metric.check();
    if (std::isnan(threshold)) throw std::invalid_argument("The threshold must be a number");
    threshold = metric.effectiveThreshold(threshold);
    std::vector<std::vector<uint64_t>> prepared;
    prepared.reserve(queries.size());
    std::vector<JoinRow> rows;
    for (size_t k = 0; k < queries.size(); ++k) {
        prepared.push_back(_prepareQuery(queries[k]));
        const auto& a = prepared.back();
        rows.push_back({a.data() + _layout.fpOffset,
                        static_cast<uint32_t>(a[_layout.popcountIndex]), -1, 0, k});
    }
    return qelvarn::search::withMetric(
        metric, [&](const auto& m) { return _join(rows, queries.size(), threshold, false, m); });
}
