// Which identifiers of a batch are stored already, without building the full
// identifier index: the stored arrays carry their identifiers, so one pass over
// the bins answers it for any batch.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qelvarn {

// The first identifier of `batch` that some stored array of the bins holds.
// An array blanked by a move keeps its identifier, whose molecule lives on in
// another bin, so it counts as stored too.
std::optional<std::string> firstStoredId(hid_t binsGroup, const std::vector<int>& popcounts,
                                         size_t CFPSize, size_t molIdMaxLength,
                                         const std::unordered_set<std::string_view>& batch);

// The hash by which identifiers are remembered (equal hashes may still be
// different identifiers: a hit is confirmed by the file).
inline uint64_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// A set of identifier hashes built once and probed many times: open addressing
// in one flat array, a few cache lines per probe however many identifiers are
// probed.
class IdHashProbe {
   public:
    explicit IdHashProbe(const std::vector<uint64_t>& hashes);
    bool contains(uint64_t hash) const;

   private:
    static uint64_t key(uint64_t hash) { return hash == 0 ? 1 : hash; }  // 0 marks a free slot
    std::vector<uint64_t> _slots;
    uint64_t _mask = 0;
};

// Sorted hashes of every identifier of a file: 8 bytes per identifier.
class KnownIdHashes {
   public:
    // Takes hashes in any order.
    explicit KnownIdHashes(std::vector<uint64_t> hashes = {});
    bool mayHold(std::string_view id) const;
    void add(const std::vector<uint64_t>& hashes);

   private:
    std::vector<uint64_t> _sorted;
};

}  // namespace qelvarn
