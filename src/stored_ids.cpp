/*
 * Two ways to learn which identifiers a store already holds. firstStoredId reads each listed bin's
 * cfpData in blocks and compares the identifier bytes at the start of every array with a batch.
 * IdHashProbe builds an open-addressing table from hashes once and answers contains() by linear
 * probing. KnownIdHashes keeps the hashes sorted, answers by binary search, and merges new hashes
 * in on add(). Neither hash class stores identifiers, so a hit only says an identifier may be
 * stored.
 */
#include "stored_ids.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "h5_error.h"
#include "names.h"

namespace qelvarn {

std::optional<std::string> firstStoredId(hid_t binsGroup, const std::vector<int>& popcounts,
                                         size_t CFPSize, size_t molIdMaxLength,
                                         const std::unordered_set<std::string_view>& batch) {
    // One buffer, sized for a full read of slotsPerRead arrays, is reused for every read of every
    // bin.
    const hsize_t slotsPerRead = limits::kFpsPerClusterChunk;
    std::vector<uint64_t> block(slotsPerRead * CFPSize);
    for (int p : popcounts) {
        const std::string bin = names::kBinPrefix + std::to_string(p);
        Hid group = ownGroup(H5Gopen2(binsGroup, bin.c_str(), H5P_DEFAULT), "H5Gopen2");
        Hid dset = ownDataset(H5Dopen2(group.get(), names::kCfpData, H5P_DEFAULT), "H5Dopen2");
        Hid fspace = ownSpace(H5Dget_space(dset.get()), "H5Dget_space");
        hsize_t words = 0;
        h5check(H5Sget_simple_extent_dims(fspace.get(), &words, nullptr), "H5Sget_simple_extent_dims");
        // The dataset is a flat run of words, so the array count is words / CFPSize, rounded down.
        const hsize_t slots = words / CFPSize;
        // This is the identifier plus its zero byte, rounded up to whole words; a molIdMaxLength
        // of 20 needs 21 bytes, which is 3 words.
        const size_t idWords = (molIdMaxLength + 1 + 7) / 8;
        for (hsize_t s0 = 0; s0 < slots; s0 += slotsPerRead) {
            // The last read of a bin can be short: it covers only the slots - s0 arrays that
            // remain.
            const hsize_t n = std::min(slotsPerRead, slots - s0);
            const hsize_t start = s0 * CFPSize, count = n * CFPSize;
            h5check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &start, nullptr, &count,
                                        nullptr),
                    "H5Sselect_hyperslab");
            Hid mspace = ownSpace(H5Screate_simple(1, &count, nullptr), "H5Screate_simple");
            h5check(H5Dread(dset.get(), H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT,
                            block.data()),
                    "H5Dread cfpData");
            for (hsize_t i = 0; i < n; ++i) {
                const char* id = reinterpret_cast<const char*>(block.data() + i * CFPSize);
                // idWords * 8 is never below molIdMaxLength + 1, so the bound is molIdMaxLength +
                // 1 bytes (21 for a length of 20); an identifier with no zero byte in that span is
                // taken at full length.
                const std::string_view held(id, strnlen(id, std::min<size_t>(idWords * 8, molIdMaxLength + 1)));
                // Bins are searched in the order of popcounts, then by slot, and the first match
                // is returned. The view is copied into a string because the block is overwritten
                // by the next read.
                if (batch.count(held) > 0) return std::string(held);
            }
        }
    }
    return std::nullopt;
}

IdHashProbe::IdHashProbe(const std::vector<uint64_t>& hashes) {
    // The size is a power of two of at least 16 and at least twice the hash count, so at least
    // half the slots stay free and every probe loop ends. For 20 hashes it goes 16, 32, 64, giving
    // a mask of 63.
    size_t size = 16;
    while (size < 2 * hashes.size()) size *= 2;
    _slots.assign(size, 0);
    _mask = size - 1;
    for (uint64_t h : hashes) {
        const uint64_t k = key(h);
        uint64_t i = k & _mask;
        while (_slots[i] != 0 && _slots[i] != k) i = (i + 1) & _mask;
        _slots[i] = k;
    }
}

// Hashes 0 and 1 share key 1, so either one finds the other. With no hashes, all 16 slots are free
// and the first probe returns false.
bool IdHashProbe::contains(uint64_t hash) const {
    const uint64_t k = key(hash);
    for (uint64_t i = k & _mask;; i = (i + 1) & _mask) {
        if (_slots[i] == k) return true;
        if (_slots[i] == 0) return false;
    }
}

KnownIdHashes::KnownIdHashes(std::vector<uint64_t> hashes) : _sorted(std::move(hashes)) {
    std::sort(_sorted.begin(), _sorted.end());
}

bool KnownIdHashes::mayHold(std::string_view id) const {
    return std::binary_search(_sorted.begin(), _sorted.end(), idHash(id));
}

// Sorting only the appended tail and merging the two sorted runs avoids re-sorting the whole
// vector; duplicates are kept. For example, {2,5} plus {4,1} becomes {2,5,1,4}, which merges to
// {1,2,4,5}.
void KnownIdHashes::add(const std::vector<uint64_t>& hashes) {
    const size_t old = _sorted.size();
    _sorted.insert(_sorted.end(), hashes.begin(), hashes.end());
    std::sort(_sorted.begin() + static_cast<long>(old), _sorted.end());
    std::inplace_merge(_sorted.begin(), _sorted.begin() + static_cast<long>(old), _sorted.end());
}

}  // namespace qelvarn
