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

size_t groupsOf(size_t clusterSize) {
    return clusterSize <= kGroupSize ? 0 : (clusterSize + kGroupSize - 1) / kGroupSize;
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
    size_t members = 0, clusters = 0, groups = 0;
    for (const BinView& v : views) {
        if (membersOf(v, layout) == 0) continue;
        members += membersOf(v, layout);
        clusters += v.numClusters;
        for (size_t c = 0; c < v.numClusters; ++c) {
            groups += groupsOf((v.memberEnd(c, stride) - v.memberBegin(c, stride)) / stride);
        }
    }
    fpsWords_ = members * fpWords_;
    clusterWords_ = clusters * fpWords_;
    groupWords_ = groups * fpWords_;
    fps_ = allocateAligned(fpsWords_);
    clusterFps_ = allocateAligned(clusterWords_);
    groupFps_ = allocateAligned(groupWords_);
    ids_.assign(members * idWords_, 0);
    // Two start tables of numClusters + 1 entries per bin.
    size_t usable = 0;
    for (const BinView& v : views) usable += membersOf(v, layout) > 0;
    starts_.assign(2 * (clusters + usable), 0);

    size_t m = 0, c = 0, g = 0, st = 0;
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
        uint64_t* gfps = groupFps_.get() + g * fpWords_;
        uint32_t* cstart = starts_.data() + st;
        uint32_t* gstart = cstart + v.numClusters + 1;
        for (size_t j = 0; j < n; ++j) {
            const uint64_t* a = v.members + j * stride;
            std::memcpy(ids + j * idWords_, a, idWords_ * 8);
            std::memcpy(fps + j * fpWords_, a + layout.fpOffset, fpWords_ * 8);
        }
        // The ORs are made here from the members themselves, so a bound can
        // never be looser than what it skips.
        uint32_t groupIndex = 0;
        for (size_t k = 0; k < v.numClusters; ++k) {
            const auto begin = static_cast<uint32_t>(v.memberBegin(k, stride) / stride);
            const auto end = static_cast<uint32_t>(v.memberEnd(k, stride) / stride);
            cstart[k] = begin;
            gstart[k] = groupIndex;
            for (uint32_t j = begin; j < end; ++j) {
                orInto(cfps + k * fpWords_, fps + size_t{j} * fpWords_, fpWords_);
            }
            const size_t ng = groupsOf(end - begin);
            for (size_t t = 0; t < ng; ++t, ++groupIndex) {
                const uint32_t from = begin + static_cast<uint32_t>(t * kGroupSize);
                const uint32_t to =
                    std::min<uint32_t>(end, from + static_cast<uint32_t>(kGroupSize));
                for (uint32_t j = from; j < to; ++j) {
                    orInto(gfps + size_t{groupIndex} * fpWords_, fps + size_t{j} * fpWords_,
                           fpWords_);
                }
            }
        }
        cstart[v.numClusters] = static_cast<uint32_t>(n);
        gstart[v.numClusters] = groupIndex;
        b.fps = fps;
        b.ids = ids;
        b.clusterFps = cfps;
        b.groupFps = gfps;
        b.clusterStart = cstart;
        b.groupStart = gstart;
        bins_.push_back(b);
        m += n;
        c += v.numClusters;
        g += groupIndex;
        st += 2 * (v.numClusters + 1);
    }
}

size_t PackedIndex::bytes() const {
    return (fpsWords_ + clusterWords_ + groupWords_ + ids_.size()) * 8 +
           starts_.size() * sizeof(uint32_t) + bins_.size() * sizeof(PackedBin);
}

}  // namespace qelvarn::search
