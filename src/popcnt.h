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

// Bit-sliced fingerprints: a block of up to kSliceLanes members kept column by
// column. Column j (bit j of every member) is the `width` words at block + j *
// stride (stride >= width: the block may be one slice of wider rows, those of
// all the blocks of a bin side by side), and lane l (the block's member l) is
// bit l % 64 of its word l / 64; lanes at or past the block's `lanes` are zero. The query's common bits with
// each member are then added up over the query's own columns alone, for 512
// members at once, and a member stops counting as soon as it has missed more
// query bits than `least` allows.
constexpr size_t kSliceLanes = 512;
constexpr size_t kSliceWords = kSliceLanes / 64;
// Counts have room for any query the file allows (at most 2^20 bits).
constexpr size_t kMaxSliceColumns = (size_t{1} << 21) - 1;

// Lanes [0, lanes) of one block whose count over the columns cols[0 ..
// numCols) reaches `least`: their lane numbers (rising) go to outLanes and
// their counts to outCounts (room for `lanes` entries); returns how many. The
// columns may come in any order; those that members set least often first let
// the block stop soonest. `next` (may be null) is the block read after this
// one, its columns `nextStride` words apart: they are fetched meanwhile.
using SlicedFilterFn = size_t (*)(const uint64_t* block, size_t stride, size_t width,
                                  size_t lanes, const uint32_t* cols, size_t numCols,
                                  uint32_t least, const uint64_t* next, size_t nextStride,
                                  uint32_t* outLanes, uint32_t* outCounts);
SlicedFilterFn sliced_filter_kernel(Kernel k);

// The count of every lane of one block: out[l] for l < 64 * width.
using SlicedCountsFn = void (*)(const uint64_t* block, size_t stride, size_t width,
                                const uint32_t* cols, size_t numCols, uint32_t* out);
SlicedCountsFn sliced_counts_kernel(Kernel k);

// A block's count kept between calls, for a walk that comes back to one
// block with a lower `least`: the counts of its lanes over cols[0 .. done)
// as bit planes, sliced_state_words(numCols) words (64-byte aligned).
size_t sliced_state_words(size_t numCols);
// sliced_filter resumed from a kept count: `*done` columns of `cols` are
// counted in `state` (none when 0; the state is then not read). The others
// are added until no lane can reach `least` any more, as sliced_filter
// leaves a block (*done < numCols then, and no lane is returned), or until
// every column is counted; then the lanes whose count reaches `least`
// are returned as sliced_filter returns them. A block counted whole is not
// read again: later calls compare its kept count alone. Every call on one
// state passes the same block and columns in the same order. `next` is
// the block read after this one, `nextDone` its own state's count: the
// columns it will likely read are fetched meanwhile. With outLanes null the
// block is counted whole, whatever `least`, and nothing is returned.
using SlicedResumeFn = size_t (*)(const uint64_t* block, size_t stride, size_t width,
                                  size_t lanes, const uint32_t* cols, size_t numCols,
                                  uint32_t least, uint64_t* state, uint32_t* done,
                                  const uint64_t* next, size_t nextStride, uint32_t nextDone,
                                  uint32_t* outLanes, uint32_t* outCounts);
SlicedResumeFn sliced_resume_kernel(Kernel k);
// How many of a block's lanes [0, lanes) count at least `least` in a state
// that every column of the query (numCols of them) was counted into.
size_t sliced_state_at_least(const uint64_t* state, size_t numCols, size_t lanes, uint32_t least);

// The active kernels; a call costs one indirect jump. Without a stride, a
// block's columns lie `width` words apart.
size_t sliced_filter(const uint64_t* block, size_t width, size_t lanes, const uint32_t* cols,
                     size_t numCols, uint32_t least, const uint64_t* next, size_t nextWidth,
                     uint32_t* outLanes, uint32_t* outCounts);
size_t sliced_filter(const uint64_t* block, size_t stride, size_t width, size_t lanes,
                     const uint32_t* cols, size_t numCols, uint32_t least, const uint64_t* next,
                     size_t nextStride, uint32_t* outLanes, uint32_t* outCounts);
void sliced_counts(const uint64_t* block, size_t width, const uint32_t* cols, size_t numCols,
                   uint32_t* out);
void sliced_counts(const uint64_t* block, size_t stride, size_t width, const uint32_t* cols,
                   size_t numCols, uint32_t* out);
size_t sliced_resume(const uint64_t* block, size_t stride, size_t width, size_t lanes,
                     const uint32_t* cols, size_t numCols, uint32_t least, uint64_t* state,
                     uint32_t* done, const uint64_t* next, size_t nextStride, uint32_t nextDone,
                     uint32_t* outLanes, uint32_t* outCounts);
void and_popcount_strided(const uint64_t* q, const uint64_t* rows, size_t stride, size_t count,
                          size_t n, uint32_t* out);

}  // namespace popcnt
