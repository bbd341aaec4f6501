// GCC 12 flags its own AVX-512 reduction intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "popcnt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define QELVARN_X86 1
#endif

namespace popcnt {
namespace {

void strided_scalar(const uint64_t* q, const uint64_t* rows, size_t stride, size_t count, size_t n,
                    uint32_t* out) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint32_t>(bitwise_and_popcount(q, rows + i * stride, n));
    }
}

constexpr size_t kMaxPlanes = 21;

// Bit planes a count of up to n needs (at least one).
size_t planes_for(size_t n) {
    size_t p = 1;
    while (p < kMaxPlanes && (size_t{1} << p) <= n) ++p;
    return p;
}

// The lanes of word w of a block that hold members.
uint64_t lane_mask(size_t lanes, size_t w) {
    if (lanes >= (w + 1) * 64) return ~uint64_t{0};
    if (lanes <= w * 64) return 0;
    return (uint64_t{1} << (lanes - w * 64)) - 1;
}

// Word by word, each column added into the word's bit planes with a ripple
// carry: the plain form the vector kernel is checked against.
void sliced_word_planes(const uint64_t* block, size_t stride, size_t w, const uint32_t* cols,
                        size_t numCols, size_t numPlanes, uint64_t* planes) {
    for (size_t k = 0; k < numPlanes; ++k) planes[k] = 0;
    for (size_t i = 0; i < numCols; ++i) {
        uint64_t carry = block[size_t{cols[i]} * stride + w];
        for (size_t k = 0; k < numPlanes && carry != 0; ++k) {
            const uint64_t t = planes[k] & carry;
            planes[k] ^= carry;
            carry = t;
        }
    }
}

uint32_t lane_count(const uint64_t* planes, size_t numPlanes, size_t bit) {
    uint32_t c = 0;
    for (size_t k = 0; k < numPlanes; ++k) c |= static_cast<uint32_t>((planes[k] >> bit) & 1) << k;
    return c;
}

size_t sliced_filter_scalar(const uint64_t* block, size_t stride, size_t width, size_t lanes,
                            const uint32_t* cols, size_t numCols, uint32_t least,
                            const uint64_t* /*next*/, size_t /*nextStride*/, uint32_t* outLanes,
                            uint32_t* outCounts) {
    if (least > numCols) return 0;
    const size_t np = planes_for(numCols);
    uint64_t planes[kMaxPlanes];
    size_t n = 0;
    for (size_t w = 0; w < width; ++w) {
        const uint64_t valid = lane_mask(lanes, w);
        if (valid == 0) continue;
        sliced_word_planes(block, stride, w, cols, numCols, np, planes);
        for (uint64_t m = valid; m != 0; m &= m - 1) {
            const auto bit = static_cast<size_t>(__builtin_ctzll(m));
            const uint32_t c = lane_count(planes, np, bit);
            if (c >= least) {
                outLanes[n] = static_cast<uint32_t>(w * 64 + bit);
                outCounts[n++] = c;
            }
        }
    }
    return n;
}

void sliced_counts_scalar(const uint64_t* block, size_t stride, size_t width,
                          const uint32_t* cols, size_t numCols, uint32_t* out) {
    const size_t np = planes_for(numCols);
    uint64_t planes[kMaxPlanes];
    for (size_t w = 0; w < width; ++w) {
        sliced_word_planes(block, stride, w, cols, numCols, np, planes);
        for (size_t bit = 0; bit < 64; ++bit) {
            out[w * 64 + bit] = lane_count(planes, np, bit);
        }
    }
}

// The resumable filter, word by word: the columns left are added whole (no
// early exit), so a state it leaves is always complete.
size_t sliced_resume_scalar(const uint64_t* block, size_t stride, size_t width, size_t lanes,
                            const uint32_t* cols, size_t numCols, uint32_t least,
                            uint64_t* state, uint32_t* done, const uint64_t* /*next*/,
                            size_t /*nextStride*/, uint32_t /*nextDone*/, uint32_t* outLanes,
                            uint32_t* outCounts) {
    if (least > numCols) return 0;
    const size_t np = planes_for(numCols);
    uint64_t planes[kMaxPlanes];
    size_t n = 0;
    for (size_t w = 0; w < width; ++w) {
        for (size_t k = 0; k < np; ++k) planes[k] = *done == 0 ? 0 : state[k * kSliceWords + w];
        for (size_t i = *done; i < numCols; ++i) {
            uint64_t carry = block[size_t{cols[i]} * stride + w];
            for (size_t k = 0; k < np && carry != 0; ++k) {
                const uint64_t t = planes[k] & carry;
                planes[k] ^= carry;
                carry = t;
            }
        }
        for (size_t k = 0; k < np; ++k) state[k * kSliceWords + w] = planes[k];
        if (outLanes == nullptr) continue;
        for (uint64_t m = lane_mask(lanes, w); m != 0; m &= m - 1) {
            const auto bit = static_cast<size_t>(__builtin_ctzll(m));
            const uint32_t c = lane_count(planes, np, bit);
            if (c >= least) {
                outLanes[n] = static_cast<uint32_t>(w * 64 + bit);
                outCounts[n++] = c;
            }
        }
    }
    *done = static_cast<uint32_t>(numCols);
    return n;
}

#ifdef QELVARN_X86

#define QELVARN_AVX512 __attribute__((target("avx512f,avx512vpopcntdq,avx512bw")))

QELVARN_AVX512 inline __m512i and_count_512(__m512i a, const uint64_t* b) {
    return _mm512_popcnt_epi64(_mm512_and_si512(a, _mm512_loadu_si512(b)));
}

// Lane sums of eight vectors at once: out lane j = sum of the lanes of s[j].
// A transposing add tree costs about three instructions per row where eight
// separate horizontal reductions would cost about eight.
QELVARN_AVX512 inline __m512i reduce8_512(__m512i s0, __m512i s1, __m512i s2, __m512i s3,
                                          __m512i s4, __m512i s5, __m512i s6, __m512i s7) {
    __m512i a01 = _mm512_add_epi64(_mm512_unpacklo_epi64(s0, s1), _mm512_unpackhi_epi64(s0, s1));
    __m512i a23 = _mm512_add_epi64(_mm512_unpacklo_epi64(s2, s3), _mm512_unpackhi_epi64(s2, s3));
    __m512i a45 = _mm512_add_epi64(_mm512_unpacklo_epi64(s4, s5), _mm512_unpackhi_epi64(s4, s5));
    __m512i a67 = _mm512_add_epi64(_mm512_unpacklo_epi64(s6, s7), _mm512_unpackhi_epi64(s6, s7));
    __m512i c0123 = _mm512_add_epi64(_mm512_shuffle_i64x2(a01, a23, 0x88),
                                     _mm512_shuffle_i64x2(a01, a23, 0xDD));
    __m512i c4567 = _mm512_add_epi64(_mm512_shuffle_i64x2(a45, a67, 0x88),
                                     _mm512_shuffle_i64x2(a45, a67, 0xDD));
    return _mm512_add_epi64(_mm512_shuffle_i64x2(c0123, c4567, 0x88),
                            _mm512_shuffle_i64x2(c0123, c4567, 0xDD));
}

// 1024-bit fingerprints are the common case: two zmm loads per row.
QELVARN_AVX512 void strided_avx512_16(const uint64_t* q, const uint64_t* rows, size_t stride,
                                      size_t count, uint32_t* out) {
    const __m512i q0 = _mm512_loadu_si512(q);
    const __m512i q1 = _mm512_loadu_si512(q + 8);
#define row(r) _mm512_add_epi64(and_count_512(q0, (r)), and_count_512(q1, (r) + 8))
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint64_t* r = rows + i * stride;
        __m512i sums = reduce8_512(row(r), row(r + stride), row(r + 2 * stride),
                                   row(r + 3 * stride), row(r + 4 * stride), row(r + 5 * stride),
                                   row(r + 6 * stride), row(r + 7 * stride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi64_epi32(sums));
    }
    for (; i < count; ++i) {
        out[i] = static_cast<uint32_t>(_mm512_reduce_add_epi64(row(rows + i * stride)));
    }
#undef row
}

QELVARN_AVX512 void strided_avx512(const uint64_t* q, const uint64_t* rows, size_t stride,
                                   size_t count, size_t n, uint32_t* out) {
    if (n == 16) {
        strided_avx512_16(q, rows, stride, count, out);
        return;
    }
    const size_t full = n / 8;
    const __mmask8 tail_mask = static_cast<__mmask8>((1u << (n % 8)) - 1u);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t* r = rows + i * stride;
        __m512i acc = _mm512_setzero_si512();
        for (size_t c = 0; c < full; ++c) {
            acc = _mm512_add_epi64(acc, and_count_512(_mm512_loadu_si512(q + 8 * c), r + 8 * c));
        }
        if (tail_mask) {
            __m512i a = _mm512_maskz_loadu_epi64(tail_mask, q + 8 * full);
            __m512i b = _mm512_maskz_loadu_epi64(tail_mask, r + 8 * full);
            acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(a, b)));
        }
        out[i] = static_cast<uint32_t>(_mm512_reduce_add_epi64(acc));
    }
}

// The counts of a block's 512 lanes as bit planes: vector pl[k] holds bit k
// of every lane's count. The lanes whose count is at least `need`:
QELVARN_AVX512 inline __m512i planes_at_least(const __m512i* pl, size_t numPlanes, uint32_t need) {
    // From the top plane down: lanes already above `need`, and lanes equal so far.
    __m512i gt = _mm512_setzero_si512(), eq = _mm512_set1_epi64(-1);
#pragma GCC unroll 16
    for (size_t k = numPlanes; k-- > 0;) {
        if ((need >> k) & 1) {
            eq = _mm512_and_si512(eq, pl[k]);
        } else {
            gt = _mm512_or_si512(gt, _mm512_and_si512(eq, pl[k]));
            eq = _mm512_andnot_si512(pl[k], eq);
        }
    }
    return _mm512_or_si512(gt, eq);
}

QELVARN_AVX512 inline void planes_add(__m512i* pl, size_t from, size_t numPlanes, __m512i carry) {
#pragma GCC unroll 16
    for (size_t k = from; k < numPlanes; ++k) {
        const __m512i t = _mm512_and_si512(pl[k], carry);
        pl[k] = _mm512_xor_si512(pl[k], carry);
        carry = t;
    }
}

// A carry-save adder: (high, low) = a + b + c, bit by bit, in two instructions.
#define QELVARN_CSA(high, low, a, b, c)                        \
    do {                                                        \
        const __m512i a_ = (a), b_ = (b), c_ = (c);             \
        high = _mm512_ternarylogic_epi64(a_, b_, c_, 0xE8);     \
        low = _mm512_ternarylogic_epi64(a_, b_, c_, 0x96);      \
    } while (0)

// Adds columns cols[i .. i + 8) into the planes (numPlanes >= 4): eight
// columns cost seven carry-save adders and one ripple into the higher planes.
QELVARN_AVX512 inline void planes_add8(__m512i* pl, size_t numPlanes, const uint64_t* block,
                                       size_t stride, __mmask8 words, const uint32_t* cols) {
#define QELVARN_COL(c) _mm512_maskz_loadu_epi64(words, block + size_t{cols[c]} * stride)
    __m512i twosA, twosB, foursA, foursB, eights;
    QELVARN_CSA(twosA, pl[0], pl[0], QELVARN_COL(0), QELVARN_COL(1));
    QELVARN_CSA(twosB, pl[0], pl[0], QELVARN_COL(2), QELVARN_COL(3));
    QELVARN_CSA(foursA, pl[1], pl[1], twosA, twosB);
    QELVARN_CSA(twosA, pl[0], pl[0], QELVARN_COL(4), QELVARN_COL(5));
    QELVARN_CSA(twosB, pl[0], pl[0], QELVARN_COL(6), QELVARN_COL(7));
    QELVARN_CSA(foursB, pl[1], pl[1], twosA, twosB);
    QELVARN_CSA(eights, pl[2], pl[2], foursA, foursB);
#undef QELVARN_COL
    planes_add(pl, 3, numPlanes, eights);
}

// Fetches the next block's columns while this one is counted: each column
// is a stream of its own, and the processor's prefetcher follows too few of
// them at once (on MOSES, a top-10's p90 was 1.5 to 2 times higher without,
// even with the blocks of a bin side by side). Only those it will likely
// read: no lane can fall out before the columns it may miss are read,
// rounded to the eights counted at once, and a block rarely lasts two eights
// longer (fetching every column cost a high threshold a third of its time).
QELVARN_AVX512 inline void prefetch_next(const uint64_t* next, size_t nextStride,
                                         const uint32_t* cols, size_t numCols, uint32_t least) {
    if (next == nullptr) return;
    const size_t likely = std::min(numCols, (numCols - least + 8) / 8 * 8 + 16);
    for (size_t i = 0; i < likely; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(next + size_t{cols[i]} * nextStride),
                     _MM_HINT_T2);
    }
}

QELVARN_AVX512 inline __m512i valid_lanes(size_t lanes) {
    alignas(64) uint64_t validWords[8];
    for (size_t w = 0; w < 8; ++w) validWords[w] = lane_mask(lanes, w);
    return _mm512_load_si512(validWords);
}

// The lanes of `pass` and their counts, read back from the planes.
QELVARN_AVX512 inline size_t passing_lanes(const __m512i* pl, size_t np, size_t width,
                                           __m512i passing, uint32_t* outLanes,
                                           uint32_t* outCounts) {
    alignas(64) uint64_t pass[8];
    _mm512_store_si512(pass, passing);
    alignas(64) uint64_t stored[kMaxPlanes][8];
    bool spilled = false;
    size_t n = 0;
    for (size_t w = 0; w < width; ++w) {
        if (pass[w] == 0) continue;
        if (!spilled) {
            for (size_t k = 0; k < np; ++k) _mm512_store_si512(stored[k], pl[k]);
            spilled = true;
        }
        for (uint64_t m = pass[w]; m != 0; m &= m - 1) {
            const auto bit = static_cast<size_t>(__builtin_ctzll(m));
            uint32_t c = 0;
            for (size_t k = 0; k < np; ++k) c |= static_cast<uint32_t>((stored[k][w] >> bit) & 1) << k;
            outLanes[n] = static_cast<uint32_t>(w * 64 + bit);
            outCounts[n++] = c;
        }
    }
    return n;
}

// The filter with its number of planes fixed at compile time: the planes
// then stay in registers. With a count known only at run time the compiler
// kept them on the stack, and every eight columns waited on stores and loads
// of the planes they had just written. NP 0 takes numPlanes at run time.
template <size_t NP>
QELVARN_AVX512 size_t sliced_filter_planes(const uint64_t* block, size_t stride, size_t width,
                                           size_t lanes, const uint32_t* cols, size_t numCols,
                                           uint32_t least, size_t numPlanes, uint32_t* outLanes,
                                           uint32_t* outCounts) {
    const size_t np = NP > 0 ? NP : numPlanes;
    const __mmask8 words = static_cast<__mmask8>((1u << width) - 1);
    const __m512i valid = valid_lanes(lanes);
    __m512i pl[NP > 0 ? NP : kMaxPlanes];
#pragma GCC unroll 16
    for (size_t k = 0; k < np; ++k) pl[k] = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 8 <= numCols; i += 8) {
        planes_add8(pl, np, block, stride, words, cols + i);
        // A lane still in the running needs `least` less the columns left.
        const size_t left = numCols - i - 8;
        if (least > left) {
            const __m512i alive = _mm512_and_si512(
                planes_at_least(pl, np, least - static_cast<uint32_t>(left)), valid);
            if (_mm512_test_epi64_mask(alive, alive) == 0) return 0;
        }
    }
    for (; i < numCols; ++i) {
        planes_add(pl, 0, np, _mm512_maskz_loadu_epi64(words, block + size_t{cols[i]} * stride));
    }
    return passing_lanes(pl, np, width, _mm512_and_si512(planes_at_least(pl, np, least), valid),
                         outLanes, outCounts);
}

// Calls f with the plane count of a query of numCols columns as a constant:
// fixed counts up to 255 columns keep the planes in registers; longer
// queries are rare enough to keep theirs in memory (0).
template <typename F>
QELVARN_AVX512 inline decltype(auto) with_planes(size_t numCols, F&& f) {
    switch (std::max<size_t>(planes_for(numCols), 4)) {
        case 4:
            return f(std::integral_constant<size_t, 4>{});
        case 5:
            return f(std::integral_constant<size_t, 5>{});
        case 6:
            return f(std::integral_constant<size_t, 6>{});
        case 7:
            return f(std::integral_constant<size_t, 7>{});
        case 8:
            return f(std::integral_constant<size_t, 8>{});
        default:
            return f(std::integral_constant<size_t, 0>{});
    }
}

QELVARN_AVX512 size_t sliced_filter_avx512(const uint64_t* block, size_t stride, size_t width,
                                           size_t lanes, const uint32_t* cols, size_t numCols,
                                           uint32_t least, const uint64_t* next, size_t nextStride,
                                           uint32_t* outLanes, uint32_t* outCounts) {
    if (least > numCols) return 0;
    prefetch_next(next, nextStride, cols, numCols, least);
    const size_t np = std::max<size_t>(planes_for(numCols), 4);
    return with_planes(numCols, [&](auto NP) QELVARN_AVX512 {
        return sliced_filter_planes<NP>(block, stride, width, lanes, cols, numCols, least, np,
                                        outLanes, outCounts);
    });
}

// Every lane's count, its planes in registers when NP is fixed (see
// sliced_filter_planes); NP 0 keeps numPlanes planes in memory.
template <size_t NP>
QELVARN_AVX512 void sliced_counts_planes(const uint64_t* block, size_t stride, size_t width,
                                         const uint32_t* cols, size_t numCols, size_t numPlanes,
                                         uint32_t* out) {
    const size_t np = NP > 0 ? NP : numPlanes;
    const __mmask8 words = static_cast<__mmask8>((1u << width) - 1);
    __m512i pl[NP > 0 ? NP : kMaxPlanes];
#pragma GCC unroll 16
    for (size_t k = 0; k < np; ++k) pl[k] = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 8 <= numCols; i += 8) planes_add8(pl, np, block, stride, words, cols + i);
    for (; i < numCols; ++i) {
        planes_add(pl, 0, np, _mm512_maskz_loadu_epi64(words, block + size_t{cols[i]} * stride));
    }
    // Plane k's bits become bit k of sixteen 32-bit counts at a time.
    alignas(64) uint16_t quarters[kMaxPlanes][32];
    for (size_t k = 0; k < np; ++k) _mm512_store_si512(quarters[k], pl[k]);
    for (size_t h = 0; h < width * 4; ++h) {
        __m512i acc = _mm512_setzero_si512();
        for (size_t k = 0; k < np; ++k) {
            acc = _mm512_or_si512(
                acc, _mm512_maskz_mov_epi32(quarters[k][h], _mm512_set1_epi32(1 << k)));
        }
        _mm512_storeu_si512(out + h * 16, acc);
    }
}

QELVARN_AVX512 void sliced_counts_avx512(const uint64_t* block, size_t stride, size_t width,
                                         const uint32_t* cols, size_t numCols, uint32_t* out) {
    const size_t np = std::max<size_t>(planes_for(numCols), 4);
    with_planes(numCols, [&](auto NP) QELVARN_AVX512 {
        sliced_counts_planes<NP>(block, stride, width, cols, numCols, np, out);
    });
}

// Whether a lane of `valid` can still reach `least` with `left` columns to come.
QELVARN_AVX512 inline bool any_alive(const __m512i* pl, size_t np, __m512i valid, uint32_t least,
                                     size_t left) {
    if (least <= left) return true;
    const __m512i a =
        _mm512_and_si512(planes_at_least(pl, np, least - static_cast<uint32_t>(left)), valid);
    return _mm512_test_epi64_mask(a, a) != 0;
}

// sliced_filter_planes resumed from a kept count (see sliced_resume).
template <size_t NP>
QELVARN_AVX512 size_t sliced_resume_planes(const uint64_t* block, size_t stride, size_t width,
                                           size_t lanes, const uint32_t* cols, size_t numCols,
                                           uint32_t least, size_t numPlanes, uint64_t* state,
                                           uint32_t* done, uint32_t* outLanes,
                                           uint32_t* outCounts) {
    const size_t np = NP > 0 ? NP : numPlanes;
    const __mmask8 words = static_cast<__mmask8>((1u << width) - 1);
    const __m512i valid = valid_lanes(lanes);
    __m512i pl[NP > 0 ? NP : kMaxPlanes];
    size_t i = *done;
#pragma GCC unroll 16
    for (size_t k = 0; k < np; ++k) {
        pl[k] = i == 0 ? _mm512_setzero_si512() : _mm512_loadu_si512(state + k * kSliceWords);
    }
    // A block left before at a higher least may be out of reach again.
    if (i > 0 && i < numCols && !any_alive(pl, np, valid, least, numCols - i)) return 0;
    for (; i + 8 <= numCols; i += 8) {
        planes_add8(pl, np, block, stride, words, cols + i);
        if (!any_alive(pl, np, valid, least, numCols - i - 8)) {
#pragma GCC unroll 16
            for (size_t k = 0; k < np; ++k) _mm512_storeu_si512(state + k * kSliceWords, pl[k]);
            *done = static_cast<uint32_t>(i + 8);
            return 0;
        }
    }
    for (; i < numCols; ++i) {
        planes_add(pl, 0, np, _mm512_maskz_loadu_epi64(words, block + size_t{cols[i]} * stride));
    }
    if (*done != numCols) {
#pragma GCC unroll 16
        for (size_t k = 0; k < np; ++k) _mm512_storeu_si512(state + k * kSliceWords, pl[k]);
        *done = static_cast<uint32_t>(numCols);
    }
    if (outLanes == nullptr) return 0;
    return passing_lanes(pl, np, width, _mm512_and_si512(planes_at_least(pl, np, least), valid),
                         outLanes, outCounts);
}

QELVARN_AVX512 size_t sliced_resume_avx512(const uint64_t* block, size_t stride, size_t width,
                                           size_t lanes, const uint32_t* cols, size_t numCols,
                                           uint32_t least, uint64_t* state, uint32_t* done,
                                           const uint64_t* next, size_t nextStride,
                                           uint32_t nextDone, uint32_t* outLanes,
                                           uint32_t* outCounts) {
    if (least > numCols) return 0;
    // Counted whole: no lane ever falls out.
    if (outLanes == nullptr) least = 0;
    if (nextDone < numCols) {
        prefetch_next(next, nextStride, cols + nextDone, numCols - nextDone,
                      least > nextDone ? least - nextDone : 0);
    }
    const size_t np = std::max<size_t>(planes_for(numCols), 4);
    return with_planes(numCols, [&](auto NP) QELVARN_AVX512 {
        return sliced_resume_planes<NP>(block, stride, width, lanes, cols, numCols, least, np,
                                        state, done, outLanes, outCounts);
    });
}

#undef QELVARN_CSA

#endif  // QELVARN_X86

bool cpu_has(Kernel k) {
    switch (k) {
        case Kernel::Scalar:
            return true;
#ifdef QELVARN_X86
        case Kernel::AVX512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq") &&
                   __builtin_cpu_supports("avx512bw");
#endif
        default:
            return false;
    }
}

Kernel detect_best() {
    Kernel cap = Kernel::AVX512;
    if (const char* env = std::getenv("QELVARN_POPCOUNT_KERNEL")) {
        std::string v(env);
        if (v == "scalar") cap = Kernel::Scalar;
    }
    for (int k = static_cast<int>(cap); k > 0; --k) {
        if (cpu_has(static_cast<Kernel>(k))) return static_cast<Kernel>(k);
    }
    return Kernel::Scalar;
}

struct Active {
    Kernel kernel;
    StridedFn strided;
    SlicedFilterFn slicedFilter;
    SlicedCountsFn slicedCounts;
};

// Built once, thread-safely, on first use and never written again.
const Active& active() {
    static const Active a = [] {
        const Kernel k = detect_best();
        return Active{k, strided_kernel(k), sliced_filter_kernel(k), sliced_counts_kernel(k)};
    }();
    return a;
}

}  // namespace

// The kernel `name`_avx512 where the processor runs it and k asks for it,
// else `name`_scalar (the only one built off x86).
#ifdef QELVARN_X86
#define QELVARN_PICK(k, name) ((k) == Kernel::AVX512 && cpu_has(k) ? name##_avx512 : name##_scalar)
#else
#define QELVARN_PICK(k, name) ((void)(k), name##_scalar)
#endif

const char* kernel_name(Kernel k) {
    switch (k) {
        case Kernel::Scalar:
            return "scalar";
        case Kernel::AVX512:
            return "avx512";
    }
    return "unknown";
}

bool kernel_supported(Kernel k) { return cpu_has(k); }

Kernel best_kernel() { return detect_best(); }

Kernel active_kernel() { return active().kernel; }

StridedFn strided_kernel(Kernel k) { return QELVARN_PICK(k, strided); }

SlicedFilterFn sliced_filter_kernel(Kernel k) { return QELVARN_PICK(k, sliced_filter); }

SlicedCountsFn sliced_counts_kernel(Kernel k) { return QELVARN_PICK(k, sliced_counts); }

size_t sliced_filter(const uint64_t* block, size_t width, size_t lanes, const uint32_t* cols,
                     size_t numCols, uint32_t least, const uint64_t* next, size_t nextWidth,
                     uint32_t* outLanes, uint32_t* outCounts) {
    return active().slicedFilter(block, width, width, lanes, cols, numCols, least, next,
                                 nextWidth, outLanes, outCounts);
}

size_t sliced_filter(const uint64_t* block, size_t stride, size_t width, size_t lanes,
                     const uint32_t* cols, size_t numCols, uint32_t least, const uint64_t* next,
                     size_t nextStride, uint32_t* outLanes, uint32_t* outCounts) {
    return active().slicedFilter(block, stride, width, lanes, cols, numCols, least, next,
                                 nextStride, outLanes, outCounts);
}

void sliced_counts(const uint64_t* block, size_t width, const uint32_t* cols, size_t numCols,
                   uint32_t* out) {
    active().slicedCounts(block, width, width, cols, numCols, out);
}

void sliced_counts(const uint64_t* block, size_t stride, size_t width, const uint32_t* cols,
                   size_t numCols, uint32_t* out) {
    active().slicedCounts(block, stride, width, cols, numCols, out);
}

size_t sliced_state_words(size_t numCols) {
    return std::max<size_t>(planes_for(numCols), 4) * kSliceWords;
}

SlicedResumeFn sliced_resume_kernel(Kernel k) { return QELVARN_PICK(k, sliced_resume); }

size_t sliced_state_at_least(const uint64_t* state, size_t numCols, size_t lanes, uint32_t least) {
    // Planes above the count's own are not kept by every kernel.
    const size_t np = planes_for(numCols);
    if (least >= (uint64_t{1} << np)) return 0;
    size_t n = 0;
    for (size_t w = 0; w < kSliceWords; ++w) {
        // From the top plane down: lanes already above `least`, and lanes equal so far.
        uint64_t gt = 0, eq = lane_mask(lanes, w);
        for (size_t k = np; k-- > 0;) {
            const uint64_t plane = state[k * kSliceWords + w];
            if ((least >> k) & 1) {
                eq &= plane;
            } else {
                gt |= eq & plane;
                eq &= ~plane;
            }
        }
        n += static_cast<size_t>(__builtin_popcountll(gt | eq));
    }
    return n;
}

size_t sliced_resume(const uint64_t* block, size_t stride, size_t width, size_t lanes,
                     const uint32_t* cols, size_t numCols, uint32_t least, uint64_t* state,
                     uint32_t* done, const uint64_t* next, size_t nextStride, uint32_t nextDone,
                     uint32_t* outLanes, uint32_t* outCounts) {
    // Chosen once, with the other kernels' choice.
    static const SlicedResumeFn fn = sliced_resume_kernel(active_kernel());
    return fn(block, stride, width, lanes, cols, numCols, least, state, done, next, nextStride,
              nextDone, outLanes, outCounts);
}

void and_popcount_strided(const uint64_t* q, const uint64_t* rows, size_t stride, size_t count,
                          size_t n, uint32_t* out) {
    active().strided(q, rows, stride, count, n, out);
}

#undef QELVARN_PICK

}  // namespace popcnt
