#include "chunk_cache.h"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace qelvarn {

namespace {

constexpr std::size_t kDefaultDiskCacheBytes = std::size_t{64} << 20;
// SIZE_MAX: not set by the program; the environment or the default decides.
std::atomic<std::size_t> g_diskCacheBytes{SIZE_MAX};

std::size_t diskCacheFromEnvironment() {
    const char* text = std::getenv("QELVARN_DISK_CACHE_MB");
    if (text == nullptr || *text == '\0') return kDefaultDiskCacheBytes;
    char* end = nullptr;
    const double mb = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(mb >= 0) || mb > 1e9) return kDefaultDiskCacheBytes;
    return static_cast<std::size_t>(mb * 1048576.0);
}

}  // namespace

std::size_t diskCacheBytes() {
    const std::size_t set = g_diskCacheBytes.load();
    return set != SIZE_MAX ? set : diskCacheFromEnvironment();
}

void setDiskCacheBytes(std::size_t bytes) { g_diskCacheBytes.store(bytes == SIZE_MAX ? bytes - 1 : bytes); }

const std::vector<uint64_t>* ChunkCache::find(int popcount, uint64_t index) {
    auto it = _where.find(keyOf(popcount, index));
    if (it == _where.end()) return nullptr;
    _lru.splice(_lru.begin(), _lru, it->second);
    return &it->second->words;
}

const std::vector<uint64_t>* ChunkCache::insert(int popcount, uint64_t index,
                                               std::vector<uint64_t> words) {
    const std::size_t size = words.size() * sizeof(uint64_t);
    if (size > _budget) return nullptr;
    const uint64_t key = keyOf(popcount, index);
    auto old = _where.find(key);
    if (old != _where.end()) {
        _bytes -= old->second->words.size() * sizeof(uint64_t);
        _lru.erase(old->second);
        _where.erase(old);
    }
    while (_bytes + size > _budget && !_lru.empty()) {
        _bytes -= _lru.back().words.size() * sizeof(uint64_t);
        _where.erase(_lru.back().key);
        _lru.pop_back();
    }
    _lru.push_front(Entry{key, std::move(words)});
    _where[key] = _lru.begin();
    _bytes += size;
    return &_lru.front().words;
}

void ChunkCache::clear() {
    _lru.clear();
    _where.clear();
    _bytes = 0;
}

}  // namespace qelvarn
