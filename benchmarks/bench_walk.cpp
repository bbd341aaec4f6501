// What a memory-mode top-k walk reads, query by query: the walk's own
// counters, its CPU time, and a replay at the final floor that counts the
// 64-byte rows each visited block needs (as the kernel reads them, eight
// columns at a time, rarest first), how many of them are all zero, and how
// many blocks the OR of their members alone would dismiss.
//
//   bench_walk FILE QUERIES K [REPEATS [replay|noreplay]]
//
// QUERIES holds one fingerprint a line as '0'/'1' text. One line per query,
// then a summary; pin it with taskset. Times are each query's fastest of
// REPEATS passes over all the queries.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "searchEngine.h"

namespace qs = qelvarn::search;

namespace {

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Replay {
    size_t bins = 0, blocks = 0, rows = 0, zeroRows = 0;
    // With the block's OR: blocks it dismisses, and rows read then (two for
    // the OR, then only the block's non-zero columns).
    size_t orDismissed = 0, orRows = 0;
    // Rows needed were the lanes judged after every column or every fourth
    // rather than every eighth, and with the query's columns ordered by how
    // often the bin's own members set them.
    size_t rowsEach = 0, rowsFourth = 0, rowsBinOrder = 0;
    // Judged every eighth column from the first that can leave a lane out.
    size_t rowsAligned = 0;
    // Bytes of the rows read were each kept as a list of two-byte lane
    // numbers where that is shorter than its 64 bytes.
    size_t sparseBytes = 0;
};

// Rows the kernel reads in one block before no lane can reach `least`, over
// the columns `cols`, the lanes judged every `every` columns.
size_t rowsNeeded(const uint64_t* block, size_t stride, size_t width,
                  const std::vector<uint32_t>& cols, uint32_t least, std::vector<uint32_t>& counts,
                  size_t every = 8, size_t offset = 0) {
    counts.assign(width * 64, 0);
    const size_t n = cols.size();
    if (least > n) return 0;
    size_t i = 0;
    for (; i < n; ++i) {
        const uint64_t* row = block + size_t{cols[i]} * stride;
        for (size_t w = 0; w < width; ++w) {
            for (uint64_t x = row[w]; x != 0; x &= x - 1) ++counts[w * 64 + __builtin_ctzll(x)];
        }
        if ((i + 1 + every - offset % every) % every == 0) {
            const size_t left = n - i - 1;
            if (least > left) {
                const uint32_t need = least - static_cast<uint32_t>(left);
                if (*std::max_element(counts.begin(), counts.end()) < need) return i + 1;
            }
        }
    }
    return n;
}

// How many members of each bin set each bit.
std::vector<std::vector<uint32_t>> binBitCounts(const qs::PackedIndex& index) {
    std::vector<std::vector<uint32_t>> out(index.bins().size());
    for (size_t i = 0; i < index.bins().size(); ++i) {
        const qs::PackedBin& b = index.bins()[i];
        out[i].assign(index.fpWords() * 64, 0);
        for (size_t k = 0; k < b.numBlocks(); ++k) {
            const uint64_t* block = index.block(b, k);
            for (size_t j = 0; j < out[i].size(); ++j) {
                for (size_t w = 0; w < b.blockWidth(k); ++w) {
                    out[i][j] += static_cast<uint32_t>(
                        __builtin_popcountll(block[j * b.blockStride(k) + w]));
                }
            }
        }
    }
    return out;
}

Replay replay(const qs::PackedIndex& index, const std::vector<qs::BinReach>& reach,
              const qs::WalkQuery& q, float floor,
              const std::vector<std::vector<uint32_t>>& bitCounts) {
    Replay r;
    std::vector<uint32_t> counts, present, binCols;
    for (const qs::BinReach& br : reach) {
        if (br.bound < floor) break;
        const qs::PackedBin& b = index.bins()[br.bin];
        if (b.numMembers == 0) continue;
        const uint32_t cmin = qs::Tanimoto::minCommon(b.popcount, q.popcount, floor);
        if (cmin > std::min(b.popcount, q.popcount)) continue;
        ++r.bins;
        binCols = q.cols;
        const std::vector<uint32_t>& bc = bitCounts[br.bin];
        std::stable_sort(binCols.begin(), binCols.end(),
                         [&](uint32_t x, uint32_t y) { return bc[x] < bc[y]; });
        for (size_t k = 0; k < b.numBlocks(); ++k) {
            const uint64_t* block = index.block(b, k);
            const size_t width = b.blockWidth(k), stride = b.blockStride(k);
            ++r.blocks;
            const size_t rows = rowsNeeded(block, stride, width, q.cols, cmin, counts);
            r.rows += rows;
            r.rowsEach += rowsNeeded(block, stride, width, q.cols, cmin, counts, 1);
            r.rowsFourth += rowsNeeded(block, stride, width, q.cols, cmin, counts, 4);
            r.rowsBinOrder += rowsNeeded(block, stride, width, binCols, cmin, counts);
            const size_t firstOut = q.cols.size() >= cmin ? q.cols.size() - cmin + 1 : 0;
            r.rowsAligned += rowsNeeded(block, stride, width, q.cols, cmin, counts, 8, firstOut % 8);
            for (size_t i = 0; i < rows; ++i) {
                const uint64_t* row = block + size_t{q.cols[i]} * stride;
                bool zero = true;
                size_t ones = 0;
                for (size_t w = 0; w < width; ++w) {
                    zero = zero && row[w] == 0;
                    ones += static_cast<size_t>(__builtin_popcountll(row[w]));
                }
                r.zeroRows += zero;
                r.sparseBytes += std::min<size_t>(64, 2 * ones);
            }
            present.clear();
            for (uint32_t c : q.cols) {
                const uint64_t* row = block + size_t{c} * stride;
                bool zero = true;
                for (size_t w = 0; w < width; ++w) zero = zero && row[w] == 0;
                if (!zero) present.push_back(c);
            }
            r.orRows += 2;
            if (present.size() < cmin) {
                ++r.orDismissed;
                continue;
            }
            r.orRows += rowsNeeded(block, stride, width, present, cmin, counts);
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE QUERIES K [REPEATS]\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const size_t k = std::stoul(argv[3]);
    const int repeats = argc > 4 ? std::stoi(argv[4]) : 3;
    const bool doReplay = argc <= 5 || std::string(argv[5]) != "noreplay";
    std::vector<std::string> queries;
    {
        std::ifstream in(argv[2]);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) queries.push_back(line);
        }
    }
    const double t0 = cpuMs();
    FPSearchEngine engine(file, SearchMode::Memory);
    const qs::PackedIndex& index = engine.packedIndex();
    std::printf("load %.0f ms, %zu bins\n", cpuMs() - t0, index.bins().size());
    const qs::HitOrder order{index.idWords() * 8};
    const std::vector<std::vector<uint32_t>> bitCounts = binBitCounts(index);
    std::printf("%4s %4s %8s %6s %7s %7s %8s %9s %9s %7s %9s %9s %7s\n", "q", "pop", "ms", "bins",
                "blocks", "cblocks", "counted", "floor", "rows", "zero", "orDism", "orRows",
                "replB");
    // Each pass walks every query once, as bench_search.py times them: a
    // query's rows are then no longer in the caches when it comes again.
    struct Prepared {
        std::vector<uint64_t> fp;
        uint32_t pop = 0;
        std::vector<qs::BinReach> reach;
        double best = 1e30;
        qs::WalkScratch stats;
        float floor = 0;
    };
    std::vector<Prepared> prepared(queries.size());
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        Prepared& p = prepared[qi];
        const std::string& bits = queries[qi];
        p.fp.assign(index.fpWords(), 0);
        for (size_t i = 0; i < bits.size() && i < index.fpWords() * 64; ++i) {
            if (bits[i] == '1') {
                p.fp[i / 64] |= uint64_t{1} << (63 - i % 64);  // text is most significant bit first
                ++p.pop;
            }
        }
        const long pop = p.pop;
        for (size_t i = 0; i < index.bins().size(); ++i) {
            const qs::PackedBin& b = index.bins()[i];
            if (b.numMembers == 0) continue;
            p.reach.push_back({static_cast<uint32_t>(i), qs::Tanimoto::binBound(b.popcount, p.pop)});
        }
        std::sort(p.reach.begin(), p.reach.end(), [&](const qs::BinReach& a, const qs::BinReach& b) {
            if (a.bound != b.bound) return a.bound > b.bound;
            const auto pa = static_cast<long>(index.bins()[a.bin].popcount);
            const auto pb = static_cast<long>(index.bins()[b.bin].popcount);
            return std::abs(pa - pop) < std::abs(pb - pop);
        });
    }
    for (int r = 0; r < repeats; ++r) {
        for (Prepared& p : prepared) {
            qs::WalkScratch ws;
            qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
            const double a = cpuMs();
            qs::walkTopK(index, p.reach, qs::PackedQuery{p.fp.data(), p.pop}, 0.0f, ws, top,
                         qs::Tanimoto{});
            p.best = std::min(p.best, cpuMs() - a);
            p.stats = ws;
            p.floor = top.full() ? top.last().score : 0.0f;
        }
    }
    Replay total;
    std::vector<double> times;
    for (size_t qi = 0; qi < prepared.size(); ++qi) {
        const Prepared& p = prepared[qi];
        times.push_back(p.best);
        const qs::WalkQuery wq(qs::PackedQuery{p.fp.data(), p.pop}, index);
        const Replay r = doReplay ? replay(index, p.reach, wq, p.floor, bitCounts) : Replay{};
        total.bins += r.bins;
        total.blocks += r.blocks;
        total.rows += r.rows;
        total.zeroRows += r.zeroRows;
        total.orDismissed += r.orDismissed;
        total.orRows += r.orRows;
        total.rowsEach += r.rowsEach;
        total.rowsFourth += r.rowsFourth;
        total.rowsBinOrder += r.rowsBinOrder;
        total.sparseBytes += r.sparseBytes;
        total.rowsAligned += r.rowsAligned;
        std::printf("%4zu %4u %8.3f %6zu %7zu %7zu %8zu %9.4f %9zu %7zu %9zu %9zu %7zu\n", qi,
                    p.pop, p.best, r.bins, p.stats.blocksFiltered, p.stats.clusterBlocksFiltered,
                    p.stats.membersCounted, p.floor, r.rows, r.zeroRows, r.orDismissed, r.orRows,
                    r.blocks);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double n = static_cast<double>(times.size());
    std::printf("k=%zu median %.3f ms p90 %.3f ms; per query: bins %.1f blocks %.0f rows %.0f "
                "(zero %.0f) orDismissed %.0f orRows %.0f; rows judged every column %.0f, "
                "every fourth %.0f; columns in the bin's order %.0f; bytes of those rows, "
                "sparse where shorter: %.0f (dense %.0f); judged every eighth from the first "
                "that can leave a lane out: %.0f\n",
                k, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10],
                static_cast<double>(total.bins) / n, static_cast<double>(total.blocks) / n,
                static_cast<double>(total.rows) / n, static_cast<double>(total.zeroRows) / n,
                static_cast<double>(total.orDismissed) / n, static_cast<double>(total.orRows) / n,
                static_cast<double>(total.rowsEach) / n, static_cast<double>(total.rowsFourth) / n,
                static_cast<double>(total.rowsBinOrder) / n,
                static_cast<double>(total.sparseBytes) / n, static_cast<double>(total.rows) * 64 / n,
                static_cast<double>(total.rowsAligned) / n);
    return 0;
}
