// Decoded chunks of compressed member datasets, kept for disk-mode searches.
// A compressed chunk is decoded whole however little of it a search needs, so
// the store keeps recently decoded chunks (least recently used first out)
// within a byte budget: queries that touch the same clusters again copy words
// instead of inflating them again. The cache holds plain memory only; its
// owner uses it under the HDF5 lock, so it has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace qelvarn {

// Bytes of decoded chunks a disk-mode engine may keep: QELVARN_DISK_CACHE_MB
// (mebibytes) when set, else 64 MiB; setDiskCacheBytes() overrides both.
// Zero keeps nothing (every read decodes its chunks).
std::size_t diskCacheBytes();
void setDiskCacheBytes(std::size_t bytes);

class ChunkCache {
   public:
    explicit ChunkCache(std::size_t budgetBytes) : _budget(budgetBytes) {}

    // The words of chunk `index` of bin `popcount`, or nullptr when absent.
    // A hit becomes the most recently used.
    const std::vector<uint64_t>* find(int popcount, uint64_t index);
    // Keeps `words` (evicting the least recently used chunks to stay within
    // the budget) and returns the kept copy; a chunk larger than the whole
    // budget is not kept and nullptr is returned.
    const std::vector<uint64_t>* insert(int popcount, uint64_t index, std::vector<uint64_t> words);

    std::size_t bytes() const { return _bytes; }
    std::size_t chunks() const { return _lru.size(); }
    std::size_t budget() const { return _budget; }
    void clear();

   private:
    struct Entry {
        uint64_t key;
        std::vector<uint64_t> words;
    };
    static uint64_t keyOf(int popcount, uint64_t index) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(popcount)) << 40) ^ index;
    }
    std::size_t _budget;
    std::size_t _bytes = 0;
    std::list<Entry> _lru;  // most recently used first
    std::unordered_map<uint64_t, std::list<Entry>::iterator> _where;
};

}  // namespace qelvarn
