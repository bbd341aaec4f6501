// GCC 12 flags its own AVX-512 reduction intrinsics as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "popcnt.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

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

uint32_t fold_bound(const uint64_t* levels, size_t numLevels, uint32_t extra, const uint64_t* f) {
    uint32_t b = extra;
    for (size_t t = 0; t < numLevels; ++t) {
        b += static_cast<uint32_t>(bitwise_and_popcount(f, levels + t * 4, 4));
    }
    return b;
}

void filter_scalar(const uint64_t* levels, size_t numLevels, uint32_t extra, const uint64_t* folds,
                   size_t count, uint32_t least, uint64_t* mask) {
    for (size_t w = 0; w < (count + 63) / 64; ++w) mask[w] = 0;
    for (size_t i = 0; i < count; ++i) {
        if (fold_bound(levels, numLevels, extra, folds + i * 4) >= least) {
            mask[i / 64] |= uint64_t{1} << (i % 64);
        }
    }
}

uint32_t block_bound(const uint64_t* levels, size_t numLevels, uint32_t extra,
                     const uint64_t* blocks, size_t i) {
    const uint64_t* b = blocks + (i / 8) * 32 + i % 8;
    uint32_t n = extra;
    for (size_t t = 0; t < numLevels; ++t) {
        for (size_t w = 0; w < 4; ++w) {
            n += static_cast<uint32_t>(__builtin_popcountll(b[w * 8] & levels[t * 4 + w]));
        }
    }
    return n;
}

void blocks_scalar(const uint64_t* levels, size_t numLevels, uint32_t extra, const uint64_t* blocks,
                   size_t first, size_t count, uint32_t least, uint64_t* mask) {
    for (size_t w = 0; w < (count + 63) / 64; ++w) mask[w] = 0;
    for (size_t j = 0; j < count; ++j) {
        if (block_bound(levels, numLevels, extra, blocks, first + j) >= least) {
            mask[j / 64] |= uint64_t{1} << (j % 64);
        }
    }
}

void bounds_scalar(const uint64_t* levels, size_t numLevels, uint32_t extra, const uint64_t* blocks,
                   size_t numBlocks, uint16_t* out) {
    for (size_t i = 0; i < numBlocks * 8; ++i) {
        out[i] = static_cast<uint16_t>(block_bound(levels, numLevels, extra, blocks, i));
    }
}

uint32_t wide_bound(const uint64_t* levels, size_t numLevels, uint32_t extra, size_t words,
                    const uint64_t* blocks, size_t i) {
    const uint64_t* b = blocks + (i / 8) * 8 * words + i % 8;
    uint32_t n = extra;
    for (size_t t = 0; t < numLevels; ++t) {
        for (size_t w = 0; w < words; ++w) {
            n += static_cast<uint32_t>(__builtin_popcountll(b[w * 8] & levels[t * words + w]));
        }
    }
    return n;
}

void wide_scalar(const uint64_t* levels, size_t numLevels, uint32_t extra, size_t words,
                 const uint64_t* blocks, size_t numBlocks, uint16_t* out) {
    for (size_t i = 0; i < numBlocks * 8; ++i) {
        out[i] = static_cast<uint16_t>(wide_bound(levels, numLevels, extra, words, blocks, i));
    }
}

#ifdef QELVARN_X86

#define QELVARN_AVX512 __attribute__((target("avx512f,avx512vpopcntdq")))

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

// Lane counts of two neighbouring folds against the query's levels.
QELVARN_AVX512 inline __m512i fold_pair(const __m512i* lv, size_t nl, const uint64_t* f) {
    const __m512i v = _mm512_loadu_si512(f);
    __m512i acc = _mm512_setzero_si512();
    for (size_t t = 0; t < nl; ++t) {
        acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(v, lv[t])));
    }
    return acc;
}

// The bounds of eight folds, in fold order.
QELVARN_AVX512 inline __m512i fold_eight(const __m512i* lv, size_t nl, const uint64_t* f) {
    const __m512i a = fold_pair(lv, nl, f), b = fold_pair(lv, nl, f + 8);
    const __m512i c = fold_pair(lv, nl, f + 16), d = fold_pair(lv, nl, f + 24);
    const __m512i s = _mm512_add_epi64(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
    const __m512i t = _mm512_add_epi64(_mm512_unpacklo_epi64(c, d), _mm512_unpackhi_epi64(c, d));
    const __m512i w =
        _mm512_add_epi64(_mm512_shuffle_i64x2(s, t, 0x88), _mm512_shuffle_i64x2(s, t, 0xDD));
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 1, 3, 4, 6, 5, 7), w);
}

QELVARN_AVX512 void filter_avx512(const uint64_t* levels, size_t numLevels, uint32_t extra,
                                  const uint64_t* folds, size_t count, uint32_t least,
                                  uint64_t* mask) {
    __m512i lv[4];
    const size_t nl = numLevels < 4 ? numLevels : 4;
    for (size_t t = 0; t < nl; ++t) {
        lv[t] = _mm512_broadcast_i64x4(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels + t * 4)));
    }
    // The extra bits lower the count the folds alone must reach.
    if (extra >= least) {
        for (size_t w = 0; w < (count + 63) / 64; ++w) {
            mask[w] = count - w * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (count - w * 64)) - 1;
        }
        return;
    }
    const __m512i need = _mm512_set1_epi64(least - extra);
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        uint64_t m = 0;
        for (size_t e = 0; e < 8; ++e) {
            const __m512i b = fold_eight(lv, nl, folds + (i + e * 8) * 4);
            m |= uint64_t{_mm512_cmpge_epu64_mask(b, need)} << (e * 8);
        }
        mask[i / 64] = m;
    }
    if (i < count) {
        uint64_t m = 0;
        size_t e = 0;
        for (; i + e * 8 + 8 <= count; ++e) {
            const __m512i b = fold_eight(lv, nl, folds + (i + e * 8) * 4);
            m |= uint64_t{_mm512_cmpge_epu64_mask(b, need)} << (e * 8);
        }
        for (size_t j = i + e * 8; j < count; ++j) {
            if (fold_bound(levels, numLevels, extra, folds + j * 4) >= least) {
                m |= uint64_t{1} << (j - i);
            }
        }
        mask[i / 64] = m;
    }
}

// Eight folds at a time, one lane each: no sums across lanes are needed, so
// the shuffle port is left to the popcounts.
QELVARN_AVX512 void blocks_avx512(const uint64_t* levels, size_t numLevels, uint32_t extra,
                                  const uint64_t* blocks, size_t first, size_t count,
                                  uint32_t least, uint64_t* mask) {
    const size_t words = (count + 63) / 64;
    if (extra >= least) {
        for (size_t w = 0; w < words; ++w) {
            mask[w] = count - w * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (count - w * 64)) - 1;
        }
        return;
    }
    for (size_t w = 0; w < words; ++w) mask[w] = 0;
    if (count == 0) return;
    const size_t nl = numLevels < 4 ? numLevels : 4;
    __m512i lv[4][4];
    for (size_t t = 0; t < nl; ++t) {
        for (size_t w = 0; w < 4; ++w)
            lv[t][w] = _mm512_set1_epi64(static_cast<long long>(levels[t * 4 + w]));
    }
    const __m512i need = _mm512_set1_epi64(least - extra);
    // Block-aligned: bit j of the mask is fold first + j, so block k's eight
    // bits land at k * 8 - first % 8 from the start of the first block.
    const size_t shift = first % 8;
    const size_t end = first + count;
    for (size_t blk = first / 8; blk * 8 < end; ++blk) {
        const uint64_t* b = blocks + blk * 32;
        __m512i acc = _mm512_setzero_si512();
        for (size_t w = 0; w < 4; ++w) {
            const __m512i f = _mm512_loadu_si512(b + w * 8);
            for (size_t t = 0; t < nl; ++t) {
                acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(f, lv[t][w])));
            }
        }
        uint64_t m = _mm512_cmpge_epu64_mask(acc, need);
        // Lanes outside [first, end).
        const size_t lo = blk * 8;
        if (lo < first) m &= ~uint64_t{0} << (first - lo);
        if (lo + 8 > end) m &= (uint64_t{1} << (end - lo)) - 1;
        if (m == 0) continue;
        // Position of lane 0 of this block in the mask (may be before bit 0).
        const size_t pos = lo - (first - shift);  // multiple of 8 from the first block
        if (pos >= shift) {
            const size_t at = pos - shift;
            mask[at / 64] |= m << (at % 64);
            if (at % 64 > 56 && (at / 64) + 1 < words) mask[at / 64 + 1] |= m >> (64 - at % 64);
        } else {
            mask[0] |= m >> (shift - pos);
        }
    }
}

QELVARN_AVX512 void bounds_avx512(const uint64_t* levels, size_t numLevels, uint32_t extra,
                                  const uint64_t* blocks, size_t numBlocks, uint16_t* out) {
    const size_t nl = numLevels < 4 ? numLevels : 4;
    __m512i lv[4][4];
    for (size_t t = 0; t < nl; ++t) {
        for (size_t w = 0; w < 4; ++w) {
            lv[t][w] = _mm512_set1_epi64(static_cast<long long>(levels[t * 4 + w]));
        }
    }
    const __m512i base = _mm512_set1_epi64(extra);
    for (size_t blk = 0; blk < numBlocks; ++blk) {
        const uint64_t* b = blocks + blk * 32;
        __m512i acc = base;
        for (size_t w = 0; w < 4; ++w) {
            const __m512i f = _mm512_loadu_si512(b + w * 8);
            for (size_t t = 0; t < nl; ++t) {
                acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(f, lv[t][w])));
            }
        }
        // A bound never exceeds the query's popcount, so 16 bits hold it.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + blk * 8), _mm512_cvtusepi64_epi16(acc));
    }
}

QELVARN_AVX512 void wide_avx512(const uint64_t* levels, size_t numLevels, uint32_t extra,
                                size_t words, const uint64_t* blocks, size_t numBlocks,
                                uint16_t* out) {
    const size_t nl = numLevels < 4 ? numLevels : 4;
    const size_t nw = words < 8 ? words : 8;
    __m512i lv[4][8];
    for (size_t t = 0; t < nl; ++t) {
        for (size_t w = 0; w < nw; ++w) {
            lv[t][w] = _mm512_set1_epi64(static_cast<long long>(levels[t * words + w]));
        }
    }
    const __m512i base = _mm512_set1_epi64(extra);
    for (size_t blk = 0; blk < numBlocks; ++blk) {
        const uint64_t* b = blocks + blk * 8 * words;
        __m512i acc = base;
        for (size_t w = 0; w < nw; ++w) {
            const __m512i f = _mm512_loadu_si512(b + w * 8);
            for (size_t t = 0; t < nl; ++t) {
                acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(f, lv[t][w])));
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + blk * 8), _mm512_cvtusepi64_epi16(acc));
    }
}

#endif  // QELVARN_X86

bool cpu_has(Kernel k) {
    switch (k) {
        case Kernel::Scalar:
            return true;
#ifdef QELVARN_X86
        case Kernel::AVX512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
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
    FoldFilterFn filter;
    FoldBlocksFn blocks;
    FoldBoundsFn bounds;
    WideBoundsFn wide;
};

// Built once, thread-safely, on first use and never written again.
const Active& active() {
    static const Active a = [] {
        const Kernel k = detect_best();
        return Active{k, strided_kernel(k), fold_filter_kernel(k), fold_blocks_kernel(k),
                      fold_bounds_kernel(k), wide_bounds_kernel(k)};
    }();
    return a;
}

}  // namespace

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

StridedFn strided_kernel(Kernel k) {
#ifdef QELVARN_X86
    if (k == Kernel::AVX512 && cpu_has(k)) return strided_avx512;
#else
    (void)k;
#endif
    return strided_scalar;
}

FoldFilterFn fold_filter_kernel(Kernel k) {
#ifdef QELVARN_X86
    if (k == Kernel::AVX512 && cpu_has(k)) return filter_avx512;
#else
    (void)k;
#endif
    return filter_scalar;
}

FoldBlocksFn fold_blocks_kernel(Kernel k) {
#ifdef QELVARN_X86
    if (k == Kernel::AVX512 && cpu_has(k)) return blocks_avx512;
#else
    (void)k;
#endif
    return blocks_scalar;
}

FoldBoundsFn fold_bounds_kernel(Kernel k) {
#ifdef QELVARN_X86
    if (k == Kernel::AVX512 && cpu_has(k)) return bounds_avx512;
#else
    (void)k;
#endif
    return bounds_scalar;
}

WideBoundsFn wide_bounds_kernel(Kernel k) {
#ifdef QELVARN_X86
    if (k == Kernel::AVX512 && cpu_has(k)) return wide_avx512;
#else
    (void)k;
#endif
    return wide_scalar;
}

void wide_bounds_blocks(const uint64_t* levels, size_t numLevels, uint32_t extra, size_t words,
                        const uint64_t* blocks, size_t numBlocks, uint16_t* out) {
    active().wide(levels, numLevels, extra, words, blocks, numBlocks, out);
}

void fold_bounds_blocks(const uint64_t* levels, size_t numLevels, uint32_t extra,
                        const uint64_t* blocks, size_t numBlocks, uint16_t* out) {
    active().bounds(levels, numLevels, extra, blocks, numBlocks, out);
}

void fold_filter_blocks(const uint64_t* levels, size_t numLevels, uint32_t extra,
                        const uint64_t* blocks, size_t first, size_t count, uint32_t least,
                        uint64_t* mask) {
    active().blocks(levels, numLevels, extra, blocks, first, count, least, mask);
}

void fold_filter(const uint64_t* levels, size_t numLevels, uint32_t extra, const uint64_t* folds,
                 size_t count, uint32_t least, uint64_t* mask) {
    active().filter(levels, numLevels, extra, folds, count, least, mask);
}

void and_popcount_strided(const uint64_t* q, const uint64_t* rows, size_t stride, size_t count,
                          size_t n, uint32_t* out) {
    active().strided(q, rows, stride, count, n, out);
}

}  // namespace popcnt
