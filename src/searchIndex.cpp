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
    // Each array is one allocation, made before any bin is copied.
    size_t members = 0, clusters = 0, starts = 0, folds = 0;
    x.slots_.reserve(views.size());
    x.bins_.reserve(views.size());
    for (const BinView& v : views) {
        Slot slot{members, clusters, starts, folds, membersOf(v, layout), 0};
        if (slot.members > 0) {
            slot.clusters = v.numClusters;
            members += slot.members;
            folds += (slot.members + 7) / 8 * 8 * kFoldWords;
            clusters += v.numClusters;
            starts += v.numClusters + 1;
        }
        x.slots_.push_back(slot);
        PackedBin b;
        b.popcount = v.popcount;
        x.bins_.push_back(b);
    }
    x.fpsWords_ = members * x.fpWords_;
    x.clusterWords_ = clusters * x.fpWords_;
    x.foldWords_ = folds;
    // The members are read scattered through tens of megabytes: with 4 KiB
    // pages nearly every such read also missed the address translation
    // cache. The other arrays are read in sequence.
    x.fps_ = allocateAligned(x.fpsWords_, true);
    x.clusterFps_ = allocateAligned(x.clusterWords_);
    x.folds_ = allocateAligned(x.foldWords_);
    x.ids_.assign(members * x.idWords_, 0);
    x.starts_.assign(starts, 0);
    x.bitCounts_.assign(x.fpWords_ * 64, 0);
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
    uint64_t* fps = fps_.get() + slot.member * fpWords_;
    uint64_t* ids = ids_.data() + slot.member * idWords_;
    uint64_t* cfps = clusterFps_.get() + slot.cluster * fpWords_;
    uint64_t* folds = folds_.get() + slot.fold;
    uint32_t* cstart = starts_.data() + slot.start;
    // Every fourth member is enough to rank the bits by frequency.
    constexpr size_t kSample = 4;
    for (size_t j = 0; j < n; ++j) {
        const uint64_t* a = v.members + j * stride;
        std::memcpy(ids + j * idWords_, a, idWords_ * 8);
        std::memcpy(fps + j * fpWords_, a + layout_.fpOffset, fpWords_ * 8);
        if (j % kSample == 0) {
            for (size_t w = 0; w < fpWords_; ++w) {
                for (uint64_t x = fps[j * fpWords_ + w]; x != 0; x &= x - 1) {
                    ++bitCounts_[w * 64 + static_cast<size_t>(__builtin_ctzll(x))];
                }
            }
        }
    }
    // The ORs (and, in foldBin, the folds) are made here from the members
    // themselves, so a bound can never be looser than what it skips.
    for (size_t k = 0; k < v.numClusters; ++k) {
        std::memset(cfps + k * fpWords_, 0, fpWords_ * 8);
        const auto begin = static_cast<uint32_t>(v.memberBegin(k, stride) / stride);
        const auto end = static_cast<uint32_t>(v.memberEnd(k, stride) / stride);
        cstart[k] = begin;
        for (uint32_t j = begin; j < end; ++j) {
            orInto(cfps + k * fpWords_, fps + size_t{j} * fpWords_, fpWords_);
        }
    }
    cstart[v.numClusters] = static_cast<uint32_t>(n);
    b.fps = fps;
    b.ids = ids;
    b.clusterFps = cfps;
    b.folds = folds;
    b.clusterStart = cstart;
    b.numClusters = static_cast<uint32_t>(v.numClusters);
    // Searched only once folded: a zero fold would prune true hits.
    if (finished_) {
        foldBin(i);
    } else {
        pending_.push_back(i);
    }
}

void PackedIndex::foldBin(size_t i) {
    const Slot& slot = slots_[i];
    const uint64_t* fps = fps_.get() + slot.member * fpWords_;
    uint64_t* folds = folds_.get() + slot.fold;
    for (size_t j = 0; j < slot.members; ++j) {
        uint64_t fold[kFoldWords];
        map_.fold(fps + j * fpWords_, fpWords_, fold);
        for (size_t w = 0; w < kFoldWords; ++w) folds[blockedFoldIndex(j, w)] = fold[w];
    }
    bins_[i].numMembers = static_cast<uint32_t>(slot.members);
}

void PackedIndex::finish() {
    if (!finished_) {
        map_ = FoldMap::balanced(bitCounts_);
        finished_ = true;
    }
    for (size_t i : pending_) foldBin(i);
    pending_.clear();
}

size_t PackedIndex::bytes() const {
    return (fpsWords_ + clusterWords_ + foldWords_ + ids_.size()) * 8 +
           starts_.size() * sizeof(uint32_t) + bins_.size() * sizeof(PackedBin);
}

}  // namespace qelvarn::search
