// Decoded chunks of member datasets, kept for disk-mode searches.
// A filtered chunk (compressed or checksummed) is decoded and verified whole
// however little of it a search needs, so the store keeps recently decoded
// chunks within a byte budget (least recently used out, chunks used once
// before those used again): queries that
// touch the same clusters again compare against the kept words instead of
// reading them again.
//
// Searches read kept words in place, without copying and without the HDF5
// lock: a chunk is pinned while a reader uses it and is never evicted while
// pinned, so the budget may be exceeded by the chunks pinned at that moment
// (a few per running search). Chunks are found through a table per bin,
// indexed by chunk number. The cache has a mutex of its own; it is never held
// while the HDF5 lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace qelvarn {

// Bytes of decoded chunks a disk-mode engine may keep: QELVARN_DISK_CACHE_MB
// (mebibytes) when set, else 64 MiB; setDiskCacheBytes() overrides both.
// Zero keeps nothing (every read decodes its chunks).
std::size_t diskCacheBytes();
void setDiskCacheBytes(std::size_t bytes);
// Whether the budget was chosen by the program or the environment rather
// than left to its default.
bool diskCacheBytesChosen();
// The budget of a store whose members take `memberBytes` decoded: the chosen
// budget when there is one, else the members' bytes within 1 to 64 MiB. A
// cache smaller than what the queries keep returning to costs a read and a
// decode per member compared (a top-10 on 245,000 molecules 3.5 to 13 times
// slower with a quarter of the members than with all of them), so the
// default holds a small set whole and bounds a large one.
std::size_t diskCacheBytesFor(std::size_t memberBytes);

class ChunkCache {
   public:
    explicit ChunkCache(std::size_t budgetBytes) : _budget(budgetBytes) {}
    ChunkCache(const ChunkCache&) = delete;
    ChunkCache& operator=(const ChunkCache&) = delete;

    // The words of chunk `index` of bin `popcount`, pinned until release(),
    // or nullptr when absent. `words` receives their number. A hit becomes
    // the most recently used of the kept.
    const uint64_t* pin(int popcount, uint64_t index, std::size_t* words = nullptr);
    // pin() of chunks index[0..n) of one bin under one lock: out[j] gets the
    // pinned words of chunk index[j], or nullptr when it is absent.
    void pinMany(int popcount, const uint64_t* index, std::size_t n, const uint64_t** out);
    // Keeps `words` as chunk `index` of bin `popcount` and returns them
    // pinned. When the chunk is kept already (another reader decoded it at
    // the same time), the kept words are pinned and returned instead.
    // Unpinned chunks are evicted, least recently used first, to stay within
    // the budget.
    const uint64_t* insertPinned(int popcount, uint64_t index, std::vector<uint64_t> words,
                                 std::size_t* count = nullptr);
    // Ends one pin of a chunk pinned by pin() or insertPinned(). A chunk that
    // no longer fits the budget goes once nothing pins it.
    void release(int popcount, uint64_t index);
    // release() of each chunk index[j] whose pinned[j] is not null, under one lock.
    void releaseMany(int popcount, const uint64_t* index, const uint64_t* const* pinned,
                     std::size_t n);

    // Whether a use moves a chunk up the order of eviction (the default). A
    // cache whose budget holds every chunk it will be asked for evicts
    // nothing, and keeping the order up costs a search over such a cache a
    // fifth of its time; unordered, it evicts in the order chunks came in.
    void setOrdered(bool ordered);

    std::size_t bytes() const;
    std::size_t chunks() const;
    std::size_t budget() const { return _budget; }
    // Drops every unpinned chunk.
    void clear();

   private:
    struct Entry {
        int popcount;
        uint64_t index;
        std::vector<uint64_t> words;
        bool kept = false;  // in _kept rather than _new
        std::list<Entry>::iterator self;
    };
    using Lru = std::list<Entry>;
    // What a pin needs, kept in the table itself: a search pins the chunks
    // of each block it reads, and going through the entry cost a cache miss
    // per chunk (a ninth of a top-100 on 245,000 molecules held whole).
    struct Slot {
        Entry* entry = nullptr;  // null when absent
        const uint64_t* words = nullptr;
        uint32_t count = 0;  // words
        uint32_t pins = 0;
    };
    Slot* slot(int popcount, uint64_t index, bool grow);
    const uint64_t* pinLocked(int popcount, uint64_t index, std::size_t* words);
    void unpinLocked(int popcount, uint64_t index);
    bool pinned(const Entry& e) const;
    void evictWithinBudget();
    void erase(Entry& e);

    void touch(Entry& e);

    const std::size_t _budget;
    mutable std::mutex _mutex;
    std::size_t _bytes = 0, _keptBytes = 0;
    bool _ordered = true;
    // Two segments, each most recently used first: a chunk enters _new and
    // moves to _kept when it is used again. Eviction takes from _new first,
    // so the chunks one query reads once cannot push out those that queries
    // keep returning to (the bins near the popular popcounts); _kept holds at
    // most four fifths of the budget, its overflow going back to _new.
    Lru _new, _kept;
    // _slots[popcount][index]: the chunk, its entry null when absent.
    std::vector<std::vector<Slot>> _slots;
};

}  // namespace qelvarn
