// What a memory-mode top-k walk reads, query by query: the walk's own
// counters, its CPU time, and a replay at the final floor that counts the
// 64-byte rows each visited block needs (as the kernel reads them, eight
// columns at a time, rarest first), how many of them are all zero, and how
// many blocks the OR of their members alone would dismiss.
//
//   bench_walk FILE QUERIES K [REPEATS [replay|noreplay|lines|trial]]
//
// QUERIES holds one fingerprint a line as '0'/'1' text. One line per query,
// then a summary; pin it with taskset. Times are each query's fastest of
// REPEATS passes over all the queries.
//
// lines: where a walk's time goes. Each query's walk is traced (every block
// the kernel reads, and the least count it was read against), then timed
// cold (the passes above), warm (the same query five times in a row) and as
// its kernel calls alone, warm and eight blocks at a time in the first-level
// cache; with the lines the kernel reads and fetches ahead, and how many
// non-zero bytes those lines hold.
//
// trial: the kernel calls of each trace on the members as stored, against
// two compressed forms of them (each line as a mask of its non-zero bytes
// and those bytes; with an offset per line, or a running offset per column),
// in turns. The compressed forms were measured and dropped; this keeps the
// figures reproducible.
// GCC 12 flags its own AVX-512 reduction intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <immintrin.h>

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
            r.rowsAligned +=
                rowsNeeded(block, stride, width, q.cols, cmin, counts, 8, firstOut % 8);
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

// What the kernel touches in one traced block: the lines it reads (eight
// columns at a time, leaving once no lane can reach the block's least
// count; every column when counted whole), the lines it fetches ahead for
// this block, and the non-zero bytes of each line read.
struct LineStats {
    size_t read = 0, fetched = 0, bytes = 0;
    // Lines read by their non-zero bytes: <= 8, <= 16, <= 32, <= 48, more.
    size_t byNonZero[5] = {0, 0, 0, 0, 0};
    // Bytes were each line stored as a mask of its non-zero bytes and those bytes.
    size_t maskedBytes = 0;
    // Lines fetched ahead but not read, and lines read that were not fetched ahead.
    size_t wasted = 0, unfetched = 0;
};

size_t linesRead(const qs::BlockRead& b, const std::vector<uint32_t>& cols,
                 std::vector<uint32_t>& counts) {
    const size_t n = cols.size();
    if (b.whole) return n;
    if (b.least > n) return 0;
    counts.assign(b.width * 64, 0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t c = i; c < i + 8; ++c) {
            const uint64_t* row = b.block + size_t{cols[c]} * b.stride;
            for (size_t w = 0; w < b.width; ++w) {
                for (uint64_t x = row[w]; x != 0; x &= x - 1) ++counts[w * 64 + __builtin_ctzll(x)];
            }
        }
        const size_t left = n - i - 8;
        if (b.least > left) {
            const uint32_t need = b.least - static_cast<uint32_t>(left);
            uint32_t most = 0;
            for (size_t l = 0; l < b.lanes; ++l) most = std::max(most, counts[l]);
            if (most < need) return i + 8;
        }
    }
    return n;
}

// Adds block b's lines to st; `ahead` is what the block before fetched for
// this one, and becomes what this one fetches for the next.
void addLines(const qs::BlockRead& b, const std::vector<uint32_t>& cols, const qs::BlockRead* next,
              std::vector<uint32_t>& counts, LineStats& st, size_t& ahead) {
    const size_t r = linesRead(b, cols, counts);
    st.read += r;
    st.wasted += ahead > r ? ahead - r : 0;
    st.unfetched += r > ahead ? r - ahead : 0;
    ahead = 0;
    if (next != nullptr && !b.whole && !next->whole) {
        const size_t n = cols.size();
        ahead = b.least > n ? 0 : std::min(n, (n - b.least + 8) / 8 * 8 + 16);
        st.fetched += ahead;
    }
    for (size_t i = 0; i < r; ++i) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(b.block + size_t{cols[i]} * b.stride);
        size_t nz = 0;
        for (size_t j = 0; j < b.width * 8; ++j) nz += bytes[j] != 0;
        st.bytes += b.width * 8;
        st.maskedBytes += 8 + nz;
        st.byNonZero[nz <= 8 ? 0 : nz <= 16 ? 1 : nz <= 32 ? 2 : nz <= 48 ? 3 : 4]++;
    }
}

// The kernel calls of a trace, in order, as the walk made them.
void runTrace(const std::vector<qs::BlockRead>& t, size_t from, size_t to, const qs::WalkQuery& q,
              qs::WalkScratch& s, bool prefetch) {
    s.lanes.resize(popcnt::kSliceLanes);
    s.counts.resize(popcnt::kSliceLanes);
    for (size_t i = from; i < to; ++i) {
        const qs::BlockRead& b = t[i];
        if (b.whole) {
            popcnt::sliced_counts(b.block, b.stride, b.width, q.cols.data(), q.cols.size(),
                                  s.counts.data());
        } else {
            const bool more = prefetch && i + 1 < to && !t[i + 1].whole;
            popcnt::sliced_filter(b.block, b.stride, b.width, b.lanes, q.cols.data(), q.cols.size(),
                                  b.least, more ? t[i + 1].block : nullptr,
                                  more ? t[i + 1].stride : 0, s.lanes.data(), s.counts.data());
        }
    }
}

// A trial form of the members: each (column, block) line kept as a mask of
// its non-zero bytes and those bytes, a column's lines block after block.
struct LineHeader {
    uint64_t mask;
    uint32_t offset;
    uint32_t pad;
};
struct PackedLines {
    std::vector<LineHeader> headers;
    std::vector<uint8_t> data;
    // Per bin: where its headers start (column j, block k at first + j * blocks + k).
    std::vector<size_t> first;
    std::unordered_map<const uint64_t*, std::pair<uint32_t, uint32_t>> where;
};

PackedLines packLines(const qs::PackedIndex& index) {
    PackedLines pl;
    const size_t bits = index.fpWords() * 64;
    size_t total = 0;
    for (const qs::PackedBin& b : index.bins()) total += b.numBlocks() * bits;
    pl.headers.reserve(total);
    pl.data.reserve(total * 24);
    for (size_t i = 0; i < index.bins().size(); ++i) {
        const qs::PackedBin& b = index.bins()[i];
        pl.first.push_back(pl.headers.size());
        for (size_t k = 0; k < b.numBlocks(); ++k)
            pl.where[index.block(b, k)] = {static_cast<uint32_t>(i), static_cast<uint32_t>(k)};
        for (size_t j = 0; j < bits; ++j) {
            for (size_t k = 0; k < b.numBlocks(); ++k) {
                const auto* bytes =
                    reinterpret_cast<const uint8_t*>(index.block(b, k) + j * b.blockStride(k));
                LineHeader h{0, static_cast<uint32_t>(pl.data.size()), 0};
                for (size_t t = 0; t < b.blockWidth(k) * 8; ++t) {
                    if (bytes[t] != 0) {
                        h.mask |= uint64_t{1} << t;
                        pl.data.push_back(bytes[t]);
                    }
                }
                pl.headers.push_back(h);
            }
        }
    }
    pl.data.resize(pl.data.size() + 64, 0);
    return pl;
}

#define TRIAL_AVX512 __attribute__((target("avx512f,avx512vpopcntdq,avx512bw,avx512vbmi2")))

TRIAL_AVX512 inline void trialAdd(__m512i* pl, size_t from, size_t np, __m512i carry) {
    for (size_t k = from; k < np; ++k) {
        const __m512i t = _mm512_and_si512(pl[k], carry);
        pl[k] = _mm512_xor_si512(pl[k], carry);
        carry = t;
    }
}
TRIAL_AVX512 inline __m512i trialAtLeast(const __m512i* pl, size_t np, uint32_t need) {
    __m512i gt = _mm512_setzero_si512(), eq = _mm512_set1_epi64(-1);
    for (size_t k = np; k-- > 0;) {
        if ((need >> k) & 1) {
            eq = _mm512_and_si512(eq, pl[k]);
        } else {
            gt = _mm512_or_si512(gt, _mm512_and_si512(eq, pl[k]));
            eq = _mm512_andnot_si512(pl[k], eq);
        }
    }
    return _mm512_or_si512(gt, eq);
}
#define TRIAL_CSA(high, low, a, b, c)                       \
    do {                                                    \
        const __m512i a_ = (a), b_ = (b), c_ = (c);         \
        high = _mm512_ternarylogic_epi64(a_, b_, c_, 0xE8); \
        low = _mm512_ternarylogic_epi64(a_, b_, c_, 0x96);  \
    } while (0)

TRIAL_AVX512 inline __m512i trialLine(const LineHeader* h, const uint8_t* data) {
    return _mm512_maskz_expand_epi8(_cvtu64_mask64(h->mask), _mm512_loadu_si512(data + h->offset));
}

// Column c of the per-line form: its header at hdr[cols[c] * hs], its bytes at data + offset.
struct StoredColumn {
    const LineHeader* hdr;
    size_t hs;
    const uint8_t* data;
    const uint32_t* cols;
    TRIAL_AVX512 __m512i operator()(size_t c) const {
        return trialLine(hdr + size_t{cols[c]} * hs, data);
    }
};

// The count both compressed forms share, as sliced_filter: col(i) is the i-th column of the
// query expanded to the block's 512 lanes. The lanes that reach `least` go to outLanes and
// outCounts; 0 once no lane can.
template <class Col>
TRIAL_AVX512 size_t trialCount(const Col& col, size_t lanes, size_t numCols, uint32_t least,
                               uint32_t* outLanes, uint32_t* outCounts) {
    size_t np = 1;
    while (np < 21 && (size_t{1} << np) <= numCols) ++np;
    np = std::max<size_t>(np, 4);
    alignas(64) uint64_t validWords[8];
    for (size_t w = 0; w < 8; ++w) {
        validWords[w] = lanes >= (w + 1) * 64 ? ~uint64_t{0}
                        : lanes <= w * 64     ? 0
                                              : (uint64_t{1} << (lanes - w * 64)) - 1;
    }
    const __m512i valid = _mm512_load_si512(validWords);
    __m512i pl[21];
    for (size_t k = 0; k < np; ++k) pl[k] = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 8 <= numCols; i += 8) {
        __m512i twosA, twosB, foursA, foursB, eights;
        TRIAL_CSA(twosA, pl[0], pl[0], col(i), col(i + 1));
        TRIAL_CSA(twosB, pl[0], pl[0], col(i + 2), col(i + 3));
        TRIAL_CSA(foursA, pl[1], pl[1], twosA, twosB);
        TRIAL_CSA(twosA, pl[0], pl[0], col(i + 4), col(i + 5));
        TRIAL_CSA(twosB, pl[0], pl[0], col(i + 6), col(i + 7));
        TRIAL_CSA(foursB, pl[1], pl[1], twosA, twosB);
        TRIAL_CSA(eights, pl[2], pl[2], foursA, foursB);
        trialAdd(pl, 3, np, eights);
        const size_t left = numCols - i - 8;
        if (least > left) {
            const __m512i alive =
                _mm512_and_si512(trialAtLeast(pl, np, least - static_cast<uint32_t>(left)), valid);
            if (_mm512_test_epi64_mask(alive, alive) == 0) return 0;
        }
    }
    for (; i < numCols; ++i) trialAdd(pl, 0, np, col(i));
    alignas(64) uint64_t pass[8];
    _mm512_store_si512(pass, _mm512_and_si512(trialAtLeast(pl, np, least), valid));
    alignas(64) uint64_t stored[21][8];
    for (size_t k = 0; k < np; ++k) _mm512_store_si512(stored[k], pl[k]);
    size_t n = 0;
    for (size_t w = 0; w < 8; ++w) {
        for (uint64_t m = pass[w]; m != 0; m &= m - 1) {
            const auto bit = static_cast<size_t>(__builtin_ctzll(m));
            uint32_t c = 0;
            for (size_t k = 0; k < np; ++k)
                c |= static_cast<uint32_t>((stored[k][w] >> bit) & 1) << k;
            outLanes[n] = static_cast<uint32_t>(w * 64 + bit);
            outCounts[n++] = c;
        }
    }
    return n;
}

// The trial kernel: as sliced_filter, its lines read from headers (column
// j at hdr[j * hs]) and data.
TRIAL_AVX512 size_t trialFilter(const LineHeader* hdr, size_t hs, const uint8_t* data, size_t lanes,
                                const uint32_t* cols, size_t numCols, uint32_t least,
                                const LineHeader* next, uint32_t* outLanes, uint32_t* outCounts) {
    if (least > numCols) return 0;
    if (next != nullptr) {
        const size_t likely = std::min(numCols, (numCols - least + 8) / 8 * 8 + 16);
        for (size_t i = 0; i < likely; ++i) {
            // The next block's header, and the bytes after this block's
            // (where the next block's begin when it follows this one).
            const LineHeader& h = hdr[size_t{cols[i]} * hs];
            _mm_prefetch(reinterpret_cast<const char*>(next + size_t{cols[i]} * hs), _MM_HINT_T2);
            _mm_prefetch(reinterpret_cast<const char*>(data + h.offset + 64), _MM_HINT_T2);
        }
    }
    return trialCount(StoredColumn{hdr, hs, data, cols}, lanes, numCols, least, outLanes,
                      outCounts);
}

// One traced read on the members as stored: a block counted whole, or filtered (fetching
// `next` ahead when given); returns the lanes that passed.
size_t runRawRead(const qs::BlockRead& b, const qs::BlockRead* next, const qs::WalkQuery& q,
                  qs::WalkScratch& s) {
    if (b.whole) {
        popcnt::sliced_counts(b.block, b.stride, b.width, q.cols.data(), q.cols.size(),
                              s.counts.data());
        return 0;
    }
    return popcnt::sliced_filter(b.block, b.stride, b.width, b.lanes, q.cols.data(),
                                 q.cols.size(), b.least, next ? next->block : nullptr,
                                 next ? next->stride : 0, s.lanes.data(), s.counts.data());
}

// Replays the trace's reads t[from, to): blocks that the compressed forms leave out (counted
// whole, and cluster blocks) are read as stored; each other block i goes to
// packed(i, to, bin, k), its bin and its place in the bin. Returns the lanes that passed, to
// check.
template <class Packed>
size_t replayTrace(const std::vector<qs::BlockRead>& t, const PackedLines& pl,
                   const qs::WalkQuery& q, qs::WalkScratch& s, size_t from, size_t to,
                   Packed&& packed) {
    s.lanes.resize(popcnt::kSliceLanes);
    s.counts.resize(popcnt::kSliceLanes);
    size_t passed = 0;
    to = std::min(to, t.size());
    for (size_t i = from; i < to; ++i) {
        const qs::BlockRead& b = t[i];
        auto it = b.whole ? pl.where.end() : pl.where.find(b.block);
        if (it == pl.where.end()) {
            passed += runRawRead(b, nullptr, q, s);
            continue;
        }
        passed += packed(i, to, it->second.first, it->second.second);
    }
    return passed;
}

// The trace's filter calls on the trial form.
size_t runTraceTrial(const std::vector<qs::BlockRead>& t, const PackedLines& pl,
                     const qs::PackedIndex& index, const qs::WalkQuery& q, qs::WalkScratch& s,
                     size_t from = 0, size_t to = SIZE_MAX) {
    return replayTrace(t, pl, q, s, from, to, [&](size_t i, size_t end, uint32_t bin, uint32_t k) {
        const size_t hs = index.bins()[bin].numBlocks();
        const LineHeader* hdr = pl.headers.data() + pl.first[bin] + k;
        const LineHeader* next = nullptr;
        if (i + 1 < end && !t[i + 1].whole) {
            auto jt = pl.where.find(t[i + 1].block);
            if (jt != pl.where.end() && jt->second.first == bin)
                next = hdr + (jt->second.second - k);
        }
        return trialFilter(hdr, hs, pl.data.data(), t[i].lanes, q.cols.data(), q.cols.size(),
                           t[i].least, next, s.lanes.data(), s.counts.data());
    });
}

size_t runTraceCount(const std::vector<qs::BlockRead>& t, const qs::WalkQuery& q,
                     qs::WalkScratch& s, size_t from = 0, size_t to = SIZE_MAX) {
    s.lanes.resize(popcnt::kSliceLanes);
    s.counts.resize(popcnt::kSliceLanes);
    size_t passed = 0;
    to = std::min(to, t.size());
    for (size_t i = from; i < to; ++i) {
        const bool more = i + 1 < to && !t[i + 1].whole;
        passed += runRawRead(t[i], more ? &t[i + 1] : nullptr, q, s);
    }
    return passed;
}

// Second trial: masks of a column kept together (8 bytes a block), the
// packed bytes of a column block after block, and a running pointer per
// query column advanced by the popcount of every block's mask.
struct RunningLines {
    std::vector<uint64_t> masks;  // bin first + j * blocks + k
    std::vector<uint8_t> data;
    std::vector<size_t> first;     // per bin, into masks
    std::vector<size_t> colStart;  // per bin, per column: into data
};

RunningLines packRunning(const qs::PackedIndex& index) {
    RunningLines rl;
    const size_t bits = index.fpWords() * 64;
    for (size_t i = 0; i < index.bins().size(); ++i) {
        const qs::PackedBin& b = index.bins()[i];
        rl.first.push_back(rl.masks.size());
        for (size_t j = 0; j < bits; ++j) {
            rl.colStart.push_back(rl.data.size());
            for (size_t k = 0; k < b.numBlocks(); ++k) {
                const auto* bytes =
                    reinterpret_cast<const uint8_t*>(index.block(b, k) + j * b.blockStride(k));
                uint64_t m = 0;
                for (size_t t = 0; t < b.blockWidth(k) * 8; ++t) {
                    if (bytes[t] != 0) {
                        m |= uint64_t{1} << t;
                        rl.data.push_back(bytes[t]);
                    }
                }
                rl.masks.push_back(m);
            }
        }
    }
    rl.data.resize(rl.data.size() + 128, 0);
    return rl;
}

TRIAL_AVX512 inline __m512i runLine(uint64_t m, const uint8_t* p) {
    return _mm512_maskz_expand_epi8(_cvtu64_mask64(m), _mm512_loadu_si512(p));
}

// Column c of the running form: its mask at masks[cols[c] * hs], its bytes at ptr[c].
struct RunningColumn {
    const uint64_t* masks;
    size_t hs;
    const uint8_t* const* ptr;
    const uint32_t* cols;
    TRIAL_AVX512 __m512i operator()(size_t c) const {
        return runLine(masks[size_t{cols[c]} * hs], ptr[c]);
    }
};

// ptr[i] points at column cols[i]'s bytes of this block; advanced past them
// on return. Masks of column j at masks[j * hs].
TRIAL_AVX512 size_t runFilter(const uint64_t* masks, size_t hs, const uint8_t** ptr, size_t lanes,
                              const uint32_t* cols, size_t numCols, uint32_t least, bool more,
                              uint32_t* outLanes, uint32_t* outCounts) {
    size_t result = 0;
    if (least <= numCols) {
        if (more) {
            const size_t likely = std::min(numCols, (numCols - least + 8) / 8 * 8 + 16);
            for (size_t i = 0; i < likely; ++i) {
                _mm_prefetch(reinterpret_cast<const char*>(ptr[i] + 64), _MM_HINT_T2);
                _mm_prefetch(reinterpret_cast<const char*>(masks + size_t{cols[i]} * hs + 8),
                             _MM_HINT_T2);
            }
        }
        result = trialCount(RunningColumn{masks, hs, ptr, cols}, lanes, numCols, least, outLanes,
                            outCounts);
    }
    for (size_t i = 0; i < numCols; ++i)
        ptr[i] += __builtin_popcountll(masks[size_t{cols[i]} * hs]);
    return result;
}

size_t runTraceRunning(const std::vector<qs::BlockRead>& t, const RunningLines& rl,
                       const PackedLines& pl, const qs::PackedIndex& index, const qs::WalkQuery& q,
                       qs::WalkScratch& s, std::vector<const uint8_t*>& ptr, size_t from = 0,
                       size_t to = SIZE_MAX) {
    ptr.resize(q.cols.size());
    const size_t bits = index.fpWords() * 64;
    uint32_t curBin = UINT32_MAX, curK = 0;
    return replayTrace(t, pl, q, s, from, to, [&](size_t i, size_t end, uint32_t bin, uint32_t k) {
        const size_t hs = index.bins()[bin].numBlocks();
        const uint64_t* mb = rl.masks.data() + rl.first[bin];
        if (bin != curBin || k < curK) {
            for (size_t c = 0; c < q.cols.size(); ++c)
                ptr[c] = rl.data.data() + rl.colStart[bin * bits + q.cols[c]];
            curBin = bin;
            curK = 0;
        }
        for (; curK < k; ++curK) {
            for (size_t c = 0; c < q.cols.size(); ++c)
                ptr[c] += __builtin_popcountll(mb[size_t{q.cols[c]} * hs + curK]);
        }
        const bool more = i + 1 < end && !t[i + 1].whole;
        const size_t n = runFilter(mb + k, hs, ptr.data(), t[i].lanes, q.cols.data(), q.cols.size(),
                                   t[i].least, more, s.lanes.data(), s.counts.data());
        curK = k + 1;
        return n;
    });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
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
    const std::string mode = argc > 5 ? argv[5] : "replay";
    const bool doReplay = mode == "replay";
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
            p.reach.push_back(
                {static_cast<uint32_t>(i), qs::Tanimoto::binBound(b.popcount, p.pop)});
        }
        std::sort(p.reach.begin(), p.reach.end(),
                  [&](const qs::BinReach& a, const qs::BinReach& b) {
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
    if (mode == "trial") {
        // Raw against the trial form, kernel calls of each query's trace,
        // in turns, each query's fastest of the passes.
        const double tp = cpuMs();
        const PackedLines pl = packLines(index);
        size_t raw = 0;
        for (const qs::PackedBin& b : index.bins()) {
            for (size_t kk = 0; kk < b.numBlocks(); ++kk)
                raw += b.blockWidth(kk) * 8 * index.fpWords() * 64;
        }
        std::printf(
            "trial form built in %.0f ms: headers %zu bytes, data %zu bytes, raw members %zu "
            "bytes\n",
            cpuMs() - tp, pl.headers.size() * sizeof(LineHeader), pl.data.size(), raw);
        std::vector<std::vector<qs::BlockRead>> traces(prepared.size());
        for (size_t qi = 0; qi < prepared.size(); ++qi) {
            qs::WalkScratch ws;
            ws.trace = &traces[qi];
            qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
            qs::walkTopK(index, prepared[qi].reach,
                         qs::PackedQuery{prepared[qi].fp.data(), prepared[qi].pop}, 0.0f, ws, top,
                         qs::Tanimoto{});
        }
        const RunningLines rl = packRunning(index);
        std::printf("running form: masks %zu bytes, data %zu bytes\n", rl.masks.size() * 8,
                    rl.data.size());
        std::vector<const uint8_t*> ptrs;
        std::vector<double> bestRaw(prepared.size(), 1e30), bestTrial(prepared.size(), 1e30),
            bestRun(prepared.size(), 1e30);
        qs::WalkScratch ks;
        for (int r = 0; r < repeats; ++r) {
            for (size_t qi = 0; qi < prepared.size(); ++qi) {
                const qs::WalkQuery wq(qs::PackedQuery{prepared[qi].fp.data(), prepared[qi].pop},
                                       index);
                const double a = cpuMs();
                const size_t n = runTraceRunning(traces[qi], rl, pl, index, wq, ks, ptrs);
                bestRun[qi] = std::min(bestRun[qi], cpuMs() - a);
                if (r == 0 && n != runTraceCount(traces[qi], wq, ks))
                    std::printf("MISMATCH running %zu\n", qi);
            }
            for (int form = 0; form < 2; ++form) {
                for (size_t qi = 0; qi < prepared.size(); ++qi) {
                    const qs::WalkQuery wq(
                        qs::PackedQuery{prepared[qi].fp.data(), prepared[qi].pop}, index);
                    const double a = cpuMs();
                    const size_t n = form == 0 ? runTraceCount(traces[qi], wq, ks)
                                               : runTraceTrial(traces[qi], pl, index, wq, ks);
                    const double e = cpuMs() - a;
                    (form == 0 ? bestRaw : bestTrial)[qi] =
                        std::min((form == 0 ? bestRaw : bestTrial)[qi], e);
                    if (r == 0 && form == 1 && n != runTraceCount(traces[qi], wq, ks))
                        std::printf("MISMATCH query %zu\n", qi);
                }
            }
        }
        // In the first-level cache: eight blocks at a time, four runs each.
        // (Not the running form: a run from mid-bin first walks its pointers
        // over the bin's earlier blocks.)
        std::vector<double> hotRaw(prepared.size(), 0), hotTrial(prepared.size(), 0);
        for (size_t qi = 0; qi < prepared.size(); ++qi) {
            const qs::WalkQuery wq(qs::PackedQuery{prepared[qi].fp.data(), prepared[qi].pop},
                                   index);
            for (size_t from = 0; from < traces[qi].size(); from += 8) {
                double br = 1e30, bt = 1e30;
                for (int r = 0; r < 4; ++r) {
                    double a = cpuMs();
                    runTraceCount(traces[qi], wq, ks, from, from + 8);
                    br = std::min(br, cpuMs() - a);
                    a = cpuMs();
                    runTraceTrial(traces[qi], pl, index, wq, ks, from, from + 8);
                    bt = std::min(bt, cpuMs() - a);
                }
                hotRaw[qi] += br;
                hotTrial[qi] += bt;
            }
        }
        std::printf("in L1 ms median (p10-p90): raw %.3f (%.3f-%.3f), trial %.3f (%.3f-%.3f)\n",
                    median(hotRaw), pct(hotRaw, 0.1), pct(hotRaw, 0.9), median(hotTrial),
                    pct(hotTrial, 0.1), pct(hotTrial, 0.9));
        std::printf("running cold ms median (p10-p90): %.3f (%.3f-%.3f)\n", median(bestRun),
                    pct(bestRun, 0.1), pct(bestRun, 0.9));
        std::vector<double> ratio;
        for (size_t qi = 0; qi < prepared.size(); ++qi)
            ratio.push_back(bestTrial[qi] / bestRaw[qi]);
        std::printf(
            "kernel replay ms median (p10-p90): raw %.3f (%.3f-%.3f), trial %.3f (%.3f-%.3f); "
            "trial/raw per query median %.3f (p10 %.3f, p90 %.3f)\n",
            median(bestRaw), pct(bestRaw, 0.1), pct(bestRaw, 0.9), median(bestTrial),
            pct(bestTrial, 0.1), pct(bestTrial, 0.9), median(ratio), pct(ratio, 0.1),
            pct(ratio, 0.9));
        return 0;
    }
    if (mode == "lines") {
        // Cold: each query's fastest pass above. Warm: the same query five
        // times in a row, its rows then in the caches that hold them. The
        // kernel calls alone, replayed from the walk's trace: at once after
        // the warm walks, and eight blocks at a time run four times each
        // (their rows then in the first-level cache: the kernel's compute).
        std::printf("%4s %4s %8s %8s %8s %8s %8s %8s %6s %6s %6s %6s %6s %7s\n", "q", "pop", "cold",
                    "warm", "kwarm", "khot", "lines", "fetched", "<=8", "<=16", "<=32", "<=48",
                    ">48", "masked");
        std::vector<double> cold, warm, kwarm, khot, lines, fetched, perCold, perWarm, perHot,
            ratio;
        LineStats all;
        std::vector<uint32_t> counts;
        for (size_t qi = 0; qi < prepared.size(); ++qi) {
            Prepared& p = prepared[qi];
            const qs::PackedQuery pq{p.fp.data(), p.pop};
            std::vector<qs::BlockRead> trace;
            {
                qs::WalkScratch ws;
                ws.trace = &trace;
                qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
                qs::walkTopK(index, p.reach, pq, 0.0f, ws, top, qs::Tanimoto{});
            }
            double w = 1e30;
            for (int r = 0; r < 5; ++r) {
                qs::WalkScratch ws;
                qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
                const double a = cpuMs();
                qs::walkTopK(index, p.reach, pq, 0.0f, ws, top, qs::Tanimoto{});
                w = std::min(w, cpuMs() - a);
            }
            const qs::WalkQuery wq(pq, index);
            qs::WalkScratch ks;
            double kw = 1e30;
            for (int r = 0; r < 3; ++r) {
                const double a = cpuMs();
                runTrace(trace, 0, trace.size(), wq, ks, true);
                kw = std::min(kw, cpuMs() - a);
            }
            double kh = 0;
            for (size_t from = 0; from < trace.size(); from += 8) {
                const size_t to = std::min(trace.size(), from + 8);
                double best = 1e30;
                for (int r = 0; r < 4; ++r) {
                    const double a = cpuMs();
                    runTrace(trace, from, to, wq, ks, false);
                    best = std::min(best, cpuMs() - a);
                }
                kh += best;
            }
            LineStats st;
            size_t ahead = 0;
            for (size_t i = 0; i < trace.size(); ++i) {
                addLines(trace[i], wq.cols, i + 1 < trace.size() ? &trace[i + 1] : nullptr, counts,
                         st, ahead);
            }
            all.read += st.read;
            all.fetched += st.fetched;
            all.wasted += st.wasted;
            all.unfetched += st.unfetched;
            all.bytes += st.bytes;
            all.maskedBytes += st.maskedBytes;
            for (int b = 0; b < 5; ++b) all.byNonZero[b] += st.byNonZero[b];
            cold.push_back(p.best);
            warm.push_back(w);
            kwarm.push_back(kw);
            khot.push_back(kh);
            lines.push_back(static_cast<double>(st.read));
            fetched.push_back(static_cast<double>(st.fetched));
            const double nl = std::max<double>(1.0, static_cast<double>(st.read));
            perCold.push_back(p.best * 1e6 / nl);
            perWarm.push_back(w * 1e6 / nl);
            perHot.push_back(kh * 1e6 / nl);
            ratio.push_back(static_cast<double>(st.maskedBytes) /
                            std::max<double>(1.0, static_cast<double>(st.bytes)));
            auto f = [&](int b) { return static_cast<double>(st.byNonZero[b]) / nl; };
            std::printf(
                "%4zu %4u %8.3f %8.3f %8.3f %8.3f %8zu %8zu %6.3f %6.3f %6.3f %6.3f %6.3f %7.3f\n",
                qi, p.pop, p.best, w, kw, kh, st.read, st.fetched, f(0), f(1), f(2), f(3), f(4),
                ratio.back());
        }
        const double nl = static_cast<double>(all.read);
        std::printf(
            "k=%zu ms median (p10-p90): walk cold %.3f (%.3f-%.3f), walk warm %.3f (%.3f-%.3f), "
            "kernel warm %.3f (%.3f-%.3f), kernel in L1 %.3f (%.3f-%.3f)\n",
            k, median(cold), pct(cold, 0.1), pct(cold, 0.9), median(warm), pct(warm, 0.1),
            pct(warm, 0.9), median(kwarm), pct(kwarm, 0.1), pct(kwarm, 0.9), median(khot),
            pct(khot, 0.1), pct(khot, 0.9));
        std::printf(
            "lines read per query median %.0f (p10 %.0f, p90 %.0f), fetched ahead %.0f; ns per "
            "line "
            "read: cold %.2f, warm %.2f, in L1 %.2f\n",
            median(lines), pct(lines, 0.1), pct(lines, 0.9), median(fetched), median(perCold),
            median(perWarm), median(perHot));
        std::printf(
            "lines read by non-zero bytes: <=8 %.3f, <=16 %.3f, <=32 %.3f, <=48 %.3f, >48 %.3f; "
            "bytes as mask + non-zero bytes: %.3f of raw (median query %.3f)\n",
            static_cast<double>(all.byNonZero[0]) / nl, static_cast<double>(all.byNonZero[1]) / nl,
            static_cast<double>(all.byNonZero[2]) / nl, static_cast<double>(all.byNonZero[3]) / nl,
            static_cast<double>(all.byNonZero[4]) / nl,
            static_cast<double>(all.maskedBytes) / static_cast<double>(all.bytes), median(ratio));
        std::printf(
            "per query: lines fetched ahead and not read %.0f, read and not fetched ahead %.0f\n",
            static_cast<double>(all.wasted) / static_cast<double>(prepared.size()),
            static_cast<double>(all.unfetched) / static_cast<double>(prepared.size()));
        return 0;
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
    std::printf(
        "k=%zu median %.3f ms p90 %.3f ms; per query: bins %.1f blocks %.0f rows %.0f "
        "(zero %.0f) orDismissed %.0f orRows %.0f; rows judged every column %.0f, "
        "every fourth %.0f; columns in the bin's order %.0f; bytes of those rows, "
        "sparse where shorter: %.0f (dense %.0f); judged every eighth from the first "
        "that can leave a lane out: %.0f\n",
        k, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10],
        static_cast<double>(total.bins) / n, static_cast<double>(total.blocks) / n,
        static_cast<double>(total.rows) / n, static_cast<double>(total.zeroRows) / n,
        static_cast<double>(total.orDismissed) / n, static_cast<double>(total.orRows) / n,
        static_cast<double>(total.rowsEach) / n, static_cast<double>(total.rowsFourth) / n,
        static_cast<double>(total.rowsBinOrder) / n, static_cast<double>(total.sparseBytes) / n,
        static_cast<double>(total.rows) * 64 / n, static_cast<double>(total.rowsAligned) / n);
    return 0;
}
