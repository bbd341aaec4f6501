/*
 * Resolves the disk cache budget and keeps decoded chunks, each keyed by a popcount and an index,
 * in a two-list least-recently-used cache. The budget comes from setDiskCacheBytes if called, else
 * from QELVARN_DISK_CACHE_MB in megabytes, else from a default; SIZE_MAX in g_diskCacheBytes marks
 * it unset. Chunks enter through insertPinned and are read through pin or pinMany; each pin must
 * be matched by release or releaseMany before eviction or clear may drop the chunk. When ordered,
 * a chunk pinned again moves from the new list to the kept list, which may hold four fifths of the
 * budget. The helpers without a lock guard expect _mutex already held.
 */
#include "chunk_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace qelvarn {

namespace {

constexpr std::size_t kDefaultDiskCacheBytes = std::size_t{64} << 20;
constexpr std::size_t kLeastDefaultBytes = std::size_t{1} << 20;
// SIZE_MAX: not set by the program; the environment or the default decides.
std::atomic<std::size_t> g_diskCacheBytes{SIZE_MAX};

// The environment's budget, or SIZE_MAX when it names none.
std::size_t diskCacheFromEnvironment() {
    const char* text = std::getenv("QELVARN_DISK_CACHE_MB");
    if (text == nullptr || *text == '\0') return SIZE_MAX;
    char* end = nullptr;
    const double mb = std::strtod(text, &end);
    // Rejects trailing text, negatives, NaN (which fails mb >= 0) and values above 1e9; "1.5"
    // gives 1572864 bytes.
    if (end == text || *end != '\0' || !(mb >= 0) || mb > 1e9) return SIZE_MAX;
    return static_cast<std::size_t>(mb * 1048576.0);
}

std::size_t chosenBytes() {
    const std::size_t set = g_diskCacheBytes.load();
    return set != SIZE_MAX ? set : diskCacheFromEnvironment();
}

}  // namespace

std::size_t diskCacheBytes() {
    const std::size_t chosen = chosenBytes();
    return chosen != SIZE_MAX ? chosen : kDefaultDiskCacheBytes;
}

bool diskCacheBytesChosen() { return chosenBytes() != SIZE_MAX; }

std::size_t diskCacheBytesFor(std::size_t memberBytes) {
    const std::size_t chosen = chosenBytes();
    if (chosen != SIZE_MAX) return chosen;
    // With no budget chosen, a 200 KiB member gets 1 MiB, a 10 MiB member gets 10 MiB and a 1 GiB
    // member gets 64 MiB.
    return std::clamp(memberBytes, kLeastDefaultBytes, kDefaultDiskCacheBytes);
}

void setDiskCacheBytes(std::size_t bytes) {
    // SIZE_MAX means unset, so asking for it stores SIZE_MAX - 1, which still counts as chosen.
    g_diskCacheBytes.store(bytes == SIZE_MAX ? bytes - 1 : bytes);
}

ChunkCache::Slot* ChunkCache::slot(int popcount, uint64_t index, bool grow) {
    const auto p = static_cast<std::size_t>(static_cast<unsigned>(popcount));
    if (p >= _slots.size()) {
        if (!grow) return nullptr;
        _slots.resize(p + 1);
    }
    std::vector<Slot>& bin = _slots[p];
    if (index >= bin.size()) {
        if (!grow) return nullptr;
        // Only inserts grow the table, doubling a bin so rising indices resize it rarely; lookups
        // never allocate.
        bin.resize(std::max<std::size_t>(index + 1, bin.size() * 2));
    }
    return &bin[index];
}

void ChunkCache::setOrdered(bool ordered) {
    const std::lock_guard<std::mutex> guard(_mutex);
    _ordered = ordered;
}

void ChunkCache::touch(Entry& e) {
    if (!_ordered) return;
    if (e.kept) {
        // A chunk already kept just moves to the front of the kept list.
        _kept.splice(_kept.begin(), _kept, e.self);
        return;
    }
    e.kept = true;
    _keptBytes += e.words.size() * sizeof(uint64_t);
    _kept.splice(_kept.begin(), _new, e.self);
    // The kept overflow goes back to the front of the new.
    const std::size_t keptBudget = _budget / 5 * 4;
    while (_keptBytes > keptBudget && _kept.size() > 1) {
        Entry& last = _kept.back();
        last.kept = false;
        _keptBytes -= last.words.size() * sizeof(uint64_t);
        _new.splice(_new.begin(), _kept, last.self);
    }
}

const uint64_t* ChunkCache::pinLocked(int popcount, uint64_t index, std::size_t* words) {
    Slot* at = slot(popcount, index, false);
    // A miss leaves pins and list order unchanged.
    if (at == nullptr || at->entry == nullptr) return nullptr;
    if (_ordered) touch(*at->entry);
    ++at->pins;
    if (words != nullptr) *words = at->count;
    return at->words;
}

const uint64_t* ChunkCache::pin(int popcount, uint64_t index, std::size_t* words) {
    const std::lock_guard<std::mutex> guard(_mutex);
    return pinLocked(popcount, index, words);
}

void ChunkCache::pinMany(int popcount, const uint64_t* index, std::size_t n,
                         const uint64_t** out) {
    const std::lock_guard<std::mutex> guard(_mutex);
    for (std::size_t j = 0; j < n; ++j) out[j] = pinLocked(popcount, index[j], nullptr);
}

const uint64_t* ChunkCache::insertPinned(int popcount, uint64_t index, std::vector<uint64_t> words,
                                         std::size_t* count) {
    const std::lock_guard<std::mutex> guard(_mutex);
    Slot* at = slot(popcount, index, true);
    // The words passed in are then dropped with the argument.
    if (at->entry != nullptr) {
        // Another reader kept it meanwhile; theirs serves.
        touch(*at->entry);
    } else {
        _bytes += words.size() * sizeof(uint64_t);
        _new.push_front(Entry{popcount, index, std::move(words), false, {}});
        Entry& e = _new.front();
        e.self = _new.begin();
        *at = Slot{&e, e.words.data(), static_cast<uint32_t>(e.words.size()), 0};
    }
    ++at->pins;
    const uint64_t* kept = at->words;
    if (count != nullptr) *count = at->count;
    // Pinned, the chunk stays even beyond the budget until released.
    evictWithinBudget();
    return kept;
}

void ChunkCache::unpinLocked(int popcount, uint64_t index) {
    Slot* at = slot(popcount, index, false);
    // Releasing an unknown or unpinned chunk does nothing.
    if (at == nullptr || at->entry == nullptr || at->pins == 0) return;
    --at->pins;
}

bool ChunkCache::pinned(const Entry& e) const {
    return _slots[static_cast<unsigned>(e.popcount)][e.index].pins != 0;
}

void ChunkCache::release(int popcount, uint64_t index) {
    const std::lock_guard<std::mutex> guard(_mutex);
    unpinLocked(popcount, index);
    if (_bytes > _budget) evictWithinBudget();
}

void ChunkCache::releaseMany(int popcount, const uint64_t* index, const uint64_t* const* pinned,
                             std::size_t n) {
    const std::lock_guard<std::mutex> guard(_mutex);
    for (std::size_t j = 0; j < n; ++j) {
        if (pinned[j] != nullptr) unpinLocked(popcount, index[j]);
    }
    if (_bytes > _budget) evictWithinBudget();
}

void ChunkCache::erase(Entry& e) {
    const std::size_t size = e.words.size() * sizeof(uint64_t);
    _bytes -= size;
    if (e.kept) _keptBytes -= size;
    // The emptied slot has a null entry and zero pins, so later lookups miss.
    _slots[static_cast<unsigned>(e.popcount)][e.index] = Slot{};
    (e.kept ? _kept : _new).erase(e.self);
}

void ChunkCache::evictWithinBudget() {
    // Least recently used first, the new before the kept; pinned chunks are
    // skipped (there are only as many as readers hold).
    for (Lru* list : {&_new, &_kept}) {
        auto it = list->end();
        while (_bytes > _budget && it != list->begin()) {
            --it;
            if (pinned(*it)) continue;
            // Advancing the iterator before erase keeps it valid; the next step back reaches the
            // entry before the erased one.
            Entry& e = *it++;
            erase(e);
        }
    }
}

std::size_t ChunkCache::bytes() const {
    const std::lock_guard<std::mutex> guard(_mutex);
    return _bytes;
}

std::size_t ChunkCache::chunks() const {
    const std::lock_guard<std::mutex> guard(_mutex);
    return _new.size() + _kept.size();
}

void ChunkCache::clear() {
    const std::lock_guard<std::mutex> guard(_mutex);
    for (Lru* list : {&_new, &_kept}) {
        for (auto it = list->begin(); it != list->end();) {
            Entry& e = *it++;
            // Pinned chunks survive clear and stay counted in _bytes.
            if (!pinned(e)) erase(e);
        }
    }
}

}  // namespace qelvarn
