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
            // Full blocks, then a last one only as wide as its members need.
            const size_t full = slot.members / popcnt::kSliceLanes;
            const size_t rest = slot.members % popcnt::kSliceLanes;
            slices += full * x.blockWords() + bits * ((rest + 63) / 64);
            members += slot.members;
            clusters += v.numClusters;
            starts += v.numClusters + 1;
        }
        x.slots_.push_back(slot);
        PackedBin b;
        b.popcount = v.popcount;
        x.bins_.push_back(b);
    }
    x.sliceWords_ = slices;
    x.clusterWords_ = clusters * x.fpWords_;
    // A query reads a few words of each block, spread over tens of
    // megabytes: with 4 KiB pages nearly every such read also missed the
    // address translation cache.
    x.slices_ = allocateAligned(x.sliceWords_, true);
    x.clusterFps_ = allocateAligned(x.clusterWords_);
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
    uint64_t* ids = ids_.data() + slot.member * idWords_;
    uint64_t* cfps = clusterFps_.get() + slot.cluster * fpWords_;
    uint32_t* cstart = starts_.data() + slot.start;
    b.numMembers = static_cast<uint32_t>(n);
    uint64_t* slices = slices_.get() + slot.slice;
    for (size_t j = 0; j < n; ++j) {
        const uint64_t* a = v.members + j * stride;
        std::memcpy(ids + j * idWords_, a, idWords_ * 8);
        // Each set bit of the member goes into its column of the block.
        const size_t k = j / popcnt::kSliceLanes, lane = j % popcnt::kSliceLanes;
        uint64_t* block = slices + k * blockWords();
        const size_t width = b.blockWidth(k);
        const uint64_t* fp = a + layout_.fpOffset;
        for (size_t w = 0; w < fpWords_; ++w) {
            for (uint64_t x = fp[w]; x != 0; x &= x - 1) {
                const size_t bit = w * 64 + static_cast<size_t>(__builtin_ctzll(x));
                block[bit * width + lane / 64] |= uint64_t{1} << (lane % 64);
                ++bitCounts_[bit];
            }
        }
    }
    // The ORs are made here from the members themselves, so a bound can
    // never be looser than what it skips.
    for (size_t c = 0; c < v.numClusters; ++c) {
        std::memset(cfps + c * fpWords_, 0, fpWords_ * 8);
        const auto begin = static_cast<uint32_t>(v.memberBegin(c, stride) / stride);
        const auto end = static_cast<uint32_t>(v.memberEnd(c, stride) / stride);
        cstart[c] = begin;
        for (uint32_t j = begin; j < end; ++j) {
            orInto(cfps + c * fpWords_, v.members + size_t{j} * stride + layout_.fpOffset, fpWords_);
        }
    }
    cstart[v.numClusters] = static_cast<uint32_t>(n);
    b.ids = ids;
    b.clusterFps = cfps;
    b.clusterStart = cstart;
    b.numClusters = static_cast<uint32_t>(v.numClusters);
}

void PackedIndex::fingerprint(size_t i, uint32_t m, uint64_t* out) const {
    const PackedBin& b = bins_.at(i);
    const size_t k = m / popcnt::kSliceLanes, lane = m % popcnt::kSliceLanes;
    const uint64_t* blk = block(b, k);
    const size_t width = b.blockWidth(k);
    for (size_t w = 0; w < fpWords_; ++w) {
        uint64_t word = 0;
        for (size_t bit = 0; bit < 64; ++bit) {
            word |= ((blk[(w * 64 + bit) * width + lane / 64] >> (lane % 64)) & 1) << bit;
        }
        out[w] = word;
    }
}

size_t PackedIndex::bytes() const {
    return (sliceWords_ + clusterWords_ + ids_.size()) * 8 + starts_.size() * sizeof(uint32_t) +
           bins_.size() * sizeof(PackedBin);
}

}  // namespace qelvarn::search
