#include "searchIndex.h"

#include <cstring>
#include <new>

namespace qelvarn::search {

AlignedWords allocateAligned(size_t words) {
    constexpr size_t kAlign = 128;
    const size_t bytes = (std::max<size_t>(words, 1) * 8 + kAlign - 1) / kAlign * kAlign;
    auto* p = static_cast<uint64_t*>(std::aligned_alloc(kAlign, bytes));
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return AlignedWords(p);
}

namespace {

size_t membersOf(const BinView& v, const RowLayout& layout) {
    return v.usable() && v.members != nullptr
               ? static_cast<size_t>(v.memberEnd(v.numClusters - 1, layout.stride) / layout.stride)
               : 0;
}

void orInto(uint64_t* dst, const uint64_t* src, size_t words) {
    for (size_t i = 0; i < words; ++i) dst[i] |= src[i];
}

}  // namespace

PackedIndex::PackedIndex(const std::vector<BinView>& views, const RowLayout& layout)
    : fpWords_(layout.fpWords), idWords_(layout.fpOffset) {
    const size_t stride = layout.stride;
    // Sizes first, so that each array is one allocation made before any is
    // filled.
    size_t members = 0, clusters = 0;
    for (const BinView& v : views) {
        if (membersOf(v, layout) == 0) continue;
        members += membersOf(v, layout);
        clusters += v.numClusters;
    }
    fpsWords_ = members * fpWords_;
    clusterWords_ = clusters * fpWords_;
    foldWords_ = members * kFoldWords;
    fps_ = allocateAligned(fpsWords_);
    clusterFps_ = allocateAligned(clusterWords_);
    folds_ = allocateAligned(foldWords_);
    ids_.assign(members * idWords_, 0);
    // A start table of numClusters + 1 entries per bin.
    size_t usable = 0;
    for (const BinView& v : views) usable += membersOf(v, layout) > 0;
    starts_.assign(clusters + usable, 0);

    size_t m = 0, c = 0, st = 0;
    bins_.reserve(views.size());
    for (const BinView& v : views) {
        PackedBin b;
        b.popcount = v.popcount;
        const size_t n = membersOf(v, layout);
        if (n == 0) {
            bins_.push_back(b);
            continue;
        }
        b.numMembers = static_cast<uint32_t>(n);
        b.numClusters = static_cast<uint32_t>(v.numClusters);
        uint64_t* fps = fps_.get() + m * fpWords_;
        uint64_t* ids = ids_.data() + m * idWords_;
        uint64_t* cfps = clusterFps_.get() + c * fpWords_;
        uint64_t* folds = folds_.get() + m * kFoldWords;
        uint32_t* cstart = starts_.data() + st;
        for (size_t j = 0; j < n; ++j) {
            const uint64_t* a = v.members + j * stride;
            std::memcpy(ids + j * idWords_, a, idWords_ * 8);
            std::memcpy(fps + j * fpWords_, a + layout.fpOffset, fpWords_ * 8);
            foldFingerprint(fps + j * fpWords_, fpWords_, folds + j * kFoldWords);
        }
        // The ORs and folds are made here from the members themselves, so a
        // bound can never be looser than what it skips.
        for (size_t k = 0; k < v.numClusters; ++k) {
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
        bins_.push_back(b);
        m += n;
        c += v.numClusters;
        st += v.numClusters + 1;
    }
}

size_t PackedIndex::bytes() const {
    return (fpsWords_ + clusterWords_ + foldWords_ + ids_.size()) * 8 +
           starts_.size() * sizeof(uint32_t) + bins_.size() * sizeof(PackedBin);
}

}  // namespace qelvarn::search
