// What a memory-mode top-k walk reads, query by query: the walk's own
// counters, its CPU time, and a replay at the final floor that counts the
// 64-byte rows each visited block needs (as the kernel reads them, eight
// columns at a time, rarest first), how many of them are all zero, and how
// many blocks the OR of their members alone would dismiss.
//
//   bench_walk FILE QUERIES K [REPEATS [replay|noreplay]]
//
// QUERIES holds one fingerprint a line as '0'/'1' text. One line per query,
// then a summary; pin it with taskset.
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
};

// Rows the kernel reads in one block before no lane can reach `least`, over
// the columns `cols` (eight at a time).
size_t rowsNeeded(const uint64_t* block, size_t stride, size_t width, const std::vector<uint32_t>& cols,
                  uint32_t least, std::vector<uint32_t>& counts) {
    counts.assign(width * 64, 0);
    const size_t n = cols.size();
    if (least > n) return 0;
    size_t i = 0;
    for (; i < n; ++i) {
        const uint64_t* row = block + size_t{cols[i]} * stride;
        for (size_t w = 0; w < width; ++w) {
            for (uint64_t x = row[w]; x != 0; x &= x - 1) ++counts[w * 64 + __builtin_ctzll(x)];
        }
        if ((i + 1) % 8 == 0) {
            const size_t left = n - i - 1;
            if (least > left) {
                const uint32_t need = least - static_cast<uint32_t>(left);
                if (*std::max_element(counts.begin(), counts.end()) < need) return i + 1;
            }
        }
    }
    return n;
}

Replay replay(const qs::PackedIndex& index, const std::vector<qs::BinReach>& reach,
              const qs::WalkQuery& q, float floor) {
    Replay r;
    std::vector<uint32_t> counts, present;
    for (const qs::BinReach& br : reach) {
        if (br.bound < floor) break;
        const qs::PackedBin& b = index.bins()[br.bin];
        if (b.numMembers == 0) continue;
        const uint32_t cmin = qs::Tanimoto::minCommon(b.popcount, q.popcount, floor);
        if (cmin > std::min(b.popcount, q.popcount)) continue;
        ++r.bins;
        for (size_t k = 0; k < b.numBlocks(); ++k) {
            const uint64_t* block = index.block(b, k);
            const size_t width = b.blockWidth(k), stride = b.blockStride(k);
            ++r.blocks;
            const size_t rows = rowsNeeded(block, stride, width, q.cols, cmin, counts);
            r.rows += rows;
            for (size_t i = 0; i < rows; ++i) {
                const uint64_t* row = block + size_t{q.cols[i]} * stride;
                bool zero = true;
                for (size_t w = 0; w < width; ++w) zero = zero && row[w] == 0;
                r.zeroRows += zero;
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
    std::printf("%4s %4s %8s %6s %7s %7s %8s %9s %9s %7s %9s %9s %7s\n", "q", "pop", "ms", "bins",
                "blocks", "cblocks", "counted", "floor", "rows", "zero", "orDism", "orRows",
                "replB");
    Replay total;
    std::vector<double> times;
    size_t qi = 0;
    for (const std::string& bits : queries) {
        std::vector<uint64_t> fp(index.fpWords(), 0);
        uint32_t pop = 0;
        for (size_t i = 0; i < bits.size() && i < index.fpWords() * 64; ++i) {
            if (bits[i] == '1') {
                fp[i / 64] |= uint64_t{1} << (63 - i % 64);  // text is most significant bit first
                ++pop;
            }
        }
        std::vector<qs::BinReach> reach;
        for (size_t i = 0; i < index.bins().size(); ++i) {
            const qs::PackedBin& b = index.bins()[i];
            if (b.numMembers == 0) continue;
            reach.push_back({static_cast<uint32_t>(i), qs::Tanimoto::binBound(b.popcount, pop)});
        }
        std::sort(reach.begin(), reach.end(), [&](const qs::BinReach& a, const qs::BinReach& b) {
            if (a.bound != b.bound) return a.bound > b.bound;
            const auto pa = static_cast<long>(index.bins()[a.bin].popcount);
            const auto pb = static_cast<long>(index.bins()[b.bin].popcount);
            return std::abs(pa - pop) < std::abs(pb - pop);
        });
        double best = 1e30;
        qs::WalkScratch stats;
        float floor = 0;
        for (int r = 0; r < repeats; ++r) {
            qs::WalkScratch ws;
            qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
            const double a = cpuMs();
            qs::walkTopK(index, reach, qs::PackedQuery{fp.data(), pop}, 0.0f, ws, top,
                         qs::Tanimoto{});
            best = std::min(best, cpuMs() - a);
            stats = ws;
            floor = top.full() ? top.last().score : 0.0f;
        }
        times.push_back(best);
        const qs::WalkQuery wq(qs::PackedQuery{fp.data(), pop}, index);
        const Replay r = doReplay ? replay(index, reach, wq, floor) : Replay{};
        total.bins += r.bins;
        total.blocks += r.blocks;
        total.rows += r.rows;
        total.zeroRows += r.zeroRows;
        total.orDismissed += r.orDismissed;
        total.orRows += r.orRows;
        std::printf("%4zu %4u %8.3f %6zu %7zu %7zu %8zu %9.4f %9zu %7zu %9zu %9zu %7zu\n", qi++,
                    pop, best, r.bins, stats.blocksFiltered, stats.clusterBlocksFiltered,
                    stats.membersCounted, floor, r.rows, r.zeroRows, r.orDismissed, r.orRows,
                    r.blocks);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double n = static_cast<double>(times.size());
    std::printf("k=%zu median %.3f ms p90 %.3f ms; per query: bins %.1f blocks %.0f rows %.0f "
                "(zero %.0f) orDismissed %.0f orRows %.0f\n",
                k, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10],
                static_cast<double>(total.bins) / n, static_cast<double>(total.blocks) / n,
                static_cast<double>(total.rows) / n, static_cast<double>(total.zeroRows) / n,
                static_cast<double>(total.orDismissed) / n, static_cast<double>(total.orRows) / n);
    return 0;
}
