// AND-popcount kernels: the innermost operation of clustering and search.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of bits set in both word ranges. Portable scalar kernel; the
// compiler turns __builtin_popcountll into the hardware popcnt instruction.
inline uint64_t bitwise_and_popcount(const uint64_t* a, const uint64_t* b, size_t n) {
    uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    size_t i = 0;
    // Four independent accumulators keep the popcnt unit busy.
    for (; i + 4 <= n; i += 4) {
        c0 += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
        c1 += static_cast<uint64_t>(__builtin_popcountll(a[i + 1] & b[i + 1]));
        c2 += static_cast<uint64_t>(__builtin_popcountll(a[i + 2] & b[i + 2]));
        c3 += static_cast<uint64_t>(__builtin_popcountll(a[i + 3] & b[i + 3]));
    }
    for (; i < n; ++i) c0 += static_cast<uint64_t>(__builtin_popcountll(a[i] & b[i]));
    return c0 + c1 + c2 + c3;
}

namespace popcnt {

// An AVX2 kernel (nibble lookup) was measured no faster than scalar popcnt
// on 1024-bit rows, so the choice is between these two.
enum class Kernel : int { Scalar = 0, AVX512 = 1 };

const char* kernel_name(Kernel k);
bool kernel_supported(Kernel k);
// Widest kernel this processor runs; QELVARN_POPCOUNT_KERNEL=scalar|avx512
// in the environment caps the choice (for tests and comparisons).
Kernel best_kernel();
// The kernel chosen on first use; it never changes afterwards, so threads
// that search at once all read the same, fully built choice.
Kernel active_kernel();

// out[i] = popcount(q[0..n) AND rows[i*stride .. i*stride+n)) for i < count.
using StridedFn = void (*)(const uint64_t* q, const uint64_t* rows, size_t stride, size_t count,
                           size_t n, uint32_t* out);
StridedFn strided_kernel(Kernel k);

// Filters 256-bit folds by the bound they give: fold i's bound is extra + the
// sum over t < numLevels of popcount(folds[4i .. 4i+4) AND levels[4t ..
// 4t+4)), and bit i % 64 of mask[i / 64] is set when it is at least `least`;
// bits past `count` are clear.
using FoldFilterFn = void (*)(const uint64_t* levels, size_t numLevels, uint32_t extra,
                              const uint64_t* folds, size_t count, uint32_t least, uint64_t* mask);
FoldFilterFn fold_filter_kernel(Kernel k);

// The same filter over folds kept in blocks of eight: word w of fold i is
// blocks[(i / 8) * 32 + w * 8 + i % 8], so one vector holds the same word of
// eight folds and their bounds add up lane by lane. Folds [first, first +
// count) are judged; bit j of the mask is fold first + j.
using FoldBlocksFn = void (*)(const uint64_t* levels, size_t numLevels, uint32_t extra,
                              const uint64_t* blocks, size_t first, size_t count, uint32_t least,
                              uint64_t* mask);
FoldBlocksFn fold_blocks_kernel(Kernel k);

// The bounds themselves of whole blocks of eight folds (laid out as above):
// out[i] = the bound of fold i for i < numBlocks * 8.
using FoldBoundsFn = void (*)(const uint64_t* levels, size_t numLevels, uint32_t extra,
                              const uint64_t* blocks, size_t numBlocks, uint16_t* out);
FoldBoundsFn fold_bounds_kernel(Kernel k);

// The same bounds for folds of `words` words (at most 8), in blocks of eight
// that keep word w of fold i at blocks[(i / 8) * 8 * words + w * 8 + i % 8];
// `levels` holds numLevels rows of `words` words.
using WideBoundsFn = void (*)(const uint64_t* levels, size_t numLevels, uint32_t extra,
                              size_t words, const uint64_t* blocks, size_t numBlocks,
                              uint16_t* out);
WideBoundsFn wide_bounds_kernel(Kernel k);

// The active kernels; a call costs one indirect jump.
void fold_filter(const uint64_t* levels, size_t numLevels, uint32_t extra, const uint64_t* folds,
                 size_t count, uint32_t least, uint64_t* mask);
void fold_filter_blocks(const uint64_t* levels, size_t numLevels, uint32_t extra,
                        const uint64_t* blocks, size_t first, size_t count, uint32_t least,
                        uint64_t* mask);
void fold_bounds_blocks(const uint64_t* levels, size_t numLevels, uint32_t extra,
                        const uint64_t* blocks, size_t numBlocks, uint16_t* out);
void wide_bounds_blocks(const uint64_t* levels, size_t numLevels, uint32_t extra, size_t words,
                        const uint64_t* blocks, size_t numBlocks, uint16_t* out);
void and_popcount_strided(const uint64_t* q, const uint64_t* rows, size_t stride, size_t count,
                          size_t n, uint32_t* out);

}  // namespace popcnt
