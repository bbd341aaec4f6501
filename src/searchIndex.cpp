#include "searchIndex.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace qelvarn::search {

AlignedWords allocateAligned(size_t words, bool hugePages) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t want = std::max<size_t>(words, 1) * 8;
    const size_t align = hugePages && want >= 2 * kHuge ? kHuge : 128;
    const size_t bytes = (want + align - 1) / align * align;
    auto* p = static_cast<uint64_t*>(std::aligned_alloc(align, bytes));
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == kHuge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    std::memset(p, 0, bytes);
    return AlignedWords(p);
}

namespace {

// Members of a bin by its cluster rows: the end of the last cluster.
size_t membersOf(const BinView& v, const RowLayout& layout) {
    return v.usable()
               ? static_cast<size_t>(v.memberEnd(v.numClusters - 1, layout.stride) / layout.stride)
               : 0;
}

void orInto(uint64_t* dst, const uint64_t* src, size_t words) {
    for (size_t i = 0; i < words; ++i) dst[i] |= src[i];
}

// Words of `count` rows in sliced blocks: full blocks, then a last one only
// as wide as its rows need.
size_t slicedWords(size_t count, size_t bits) {
    const size_t full = count / popcnt::kSliceLanes, rest = count % popcnt::kSliceLanes;
    return full * bits * popcnt::kSliceWords + bits * ((rest + 63) / 64);
}

// Slices rows [first, first + lanes) of some rows into `block` (zeroed, its
// columns `width` words apart), each bit counted in bitCounts when given;
// fp(r) is row r's fingerprint.
template <typename Fingerprint>
void sliceBlock(uint64_t* block, size_t width, size_t first, size_t lanes, size_t fpWords,
                Fingerprint&& fp, uint64_t* bitCounts) {
    for (size_t lane = 0; lane < lanes; ++lane) {
        const uint64_t* row = fp(first + lane);
        for (size_t w = 0; w < fpWords; ++w) {
            for (uint64_t x = row[w]; x != 0; x &= x - 1) {
                const size_t bit = w * 64 + static_cast<size_t>(__builtin_ctzll(x));
                block[bit * width + lane / 64] |= uint64_t{1} << (lane % 64);
                if (bitCounts != nullptr) ++bitCounts[bit];
            }
        }
    }
}

// Row r of `rows` put back together from its `block`.
void unsliceRow(const SlicedRows& rows, const uint64_t* block, size_t r, size_t fpWords,
                uint64_t* out) {
    const size_t k = r / popcnt::kSliceLanes, lane = r % popcnt::kSliceLanes;
    const size_t stride = rows.stride(k);
    for (size_t w = 0; w < fpWords; ++w) {
        uint64_t word = 0;
        for (size_t bit = 0; bit < 64; ++bit) {
            word |= ((block[(w * 64 + bit) * stride + lane / 64] >> (lane % 64)) & 1) << bit;
        }
        out[w] = word;
    }
}

}  // namespace

PackedIndex PackedIndex::sized(const std::vector<BinView>& views, const RowLayout& layout) {
    PackedIndex x;
    x.layout_ = layout;
    x.fpWords_ = layout.fpWords;
    x.idWords_ = layout.fpOffset;
    const size_t bits = x.fpWords_ * 64;
    // Each array is one allocation, made before any bin is copied.
    size_t slices = 0, members = 0, clusters = 0, starts = 0;
    x.slots_.reserve(views.size());
    x.bins_.reserve(views.size());
    for (const BinView& v : views) {
        Slot slot{slices, members, clusters, starts, membersOf(v, layout), 0};
        if (slot.members > 0) {
            slot.clusters = v.numClusters;
            slices += slicedWords(slot.members, bits);
            members += slot.members;
            clusters += slicedWords(v.numClusters, bits);
            starts += v.numClusters + 1;
        }
        x.slots_.push_back(slot);
        PackedBin b;
        b.popcount = v.popcount;
        x.bins_.push_back(b);
    }
    x.sliceWords_ = slices;
    x.clusterWords_ = clusters;
    // A query reads a few words of each block, spread over tens of
    // megabytes: with 4 KiB pages nearly every such read also missed the
    // address translation cache.
    x.slices_ = allocateAligned(x.sliceWords_, true);
    x.clusterSlices_ = allocateAligned(x.clusterWords_);
    x.ids_.assign(members * x.idWords_, 0);
    x.starts_.assign(starts, 0);
    x.bitCounts_.assign(bits, 0);
    return x;
}

PackedIndex::PackedIndex(const std::vector<BinView>& views, const RowLayout& layout)
    : PackedIndex(sized(views, layout)) {
    for (size_t i = 0; i < views.size(); ++i) {
        if (slots_[i].members > 0 && views[i].members != nullptr) fill(i, views[i]);
    }
    finish();
}

void PackedIndex::fill(size_t i, const BinView& v) {
    const Slot& slot = slots_.at(i);
    const size_t n = membersOf(v, layout_);
    if (n != slot.members || (n > 0 && v.numClusters != slot.clusters) ||
        (n > 0 && v.members == nullptr)) {
        throw std::logic_error("A packed bin is filled from other rows than it was sized by");
    }
    if (n == 0) return;
    const size_t stride = layout_.stride;
    PackedBin& b = bins_[i];
    b.slices = slices_.get() + slot.slice;
    b.clusterSlices = clusterSlices_.get() + slot.cluster;
    uint64_t* ids = ids_.data() + slot.member * idWords_;
    uint32_t* cstart = starts_.data() + slot.start;
    b.numMembers = static_cast<uint32_t>(n);
    b.numClusters = static_cast<uint32_t>(v.numClusters);
    for (size_t j = 0; j < n; ++j) std::memcpy(ids + j * idWords_, v.members + j * stride, idWords_ * 8);
    slice(b.members(), [&](size_t j) { return v.members + j * stride + layout_.fpOffset; },
          bitCounts_.data());
    // The ORs are made here from the members themselves, so a bound can
    // never be looser than what it skips.
    std::vector<uint64_t> ors(v.numClusters * fpWords_, 0);
    for (size_t c = 0; c < v.numClusters; ++c) {
        const auto begin = static_cast<uint32_t>(v.memberBegin(c, stride) / stride);
        const auto end = static_cast<uint32_t>(v.memberEnd(c, stride) / stride);
        cstart[c] = begin;
        for (uint32_t j = begin; j < end; ++j) {
            orInto(ors.data() + c * fpWords_, v.members + size_t{j} * stride + layout_.fpOffset,
                   fpWords_);
        }
    }
    slice(b.clusters(), [&](size_t c) { return ors.data() + c * fpWords_; }, nullptr);
    cstart[v.numClusters] = static_cast<uint32_t>(n);
    b.ids = ids;
    b.clusterStart = cstart;
}

template <typename Fingerprint>
void PackedIndex::slice(const SlicedRows& rows, Fingerprint&& fp, uint64_t* bitCounts) {
    // Each block is sliced in a buffer of its own, whose columns then go to
    // their places one after the other: setting bits straight in the rows of
    // a whole bin would touch a far cache line for nearly every bit.
    std::vector<uint64_t> buffer;
    const size_t bits = fpWords_ * 64;
    for (size_t k = 0; k < rows.numBlocks(); ++k) {
        const size_t width = rows.width(k), stride = rows.stride(k);
        buffer.assign(bits * width, 0);
        sliceBlock(buffer.data(), width, k * popcnt::kSliceLanes, rows.lanes(k), fpWords_, fp,
                   bitCounts);
        uint64_t* to = writable(block(rows, k));
        for (size_t bit = 0; bit < bits; ++bit) {
            std::memcpy(to + bit * stride, buffer.data() + bit * width, width * 8);
        }
    }
}

void PackedIndex::fingerprint(size_t i, uint32_t m, uint64_t* out) const {
    const SlicedRows rows = bins_.at(i).members();
    unsliceRow(rows, block(rows, m / popcnt::kSliceLanes), m, fpWords_, out);
}

void PackedIndex::clusterFingerprint(size_t i, uint32_t c, uint64_t* out) const {
    const SlicedRows rows = bins_.at(i).clusters();
    unsliceRow(rows, block(rows, c / popcnt::kSliceLanes), c, fpWords_, out);
}

size_t PackedIndex::bytes() const {
    return (sliceWords_ + clusterWords_ + ids_.size()) * 8 + starts_.size() * sizeof(uint32_t) +
           bins_.size() * sizeof(PackedBin);
}

}  // namespace qelvarn::search
