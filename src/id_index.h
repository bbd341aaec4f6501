// Identifier -> row index of the molecule table, compact in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvarn {

struct IdHash {
    std::uint64_t operator()(std::string_view id) const {
        return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id));
    }
};

// (hash of the identifier, row) pairs sorted by hash: 16 bytes a molecule where a
// hash map of strings takes over 50. A hash only names candidate rows; each is
// confirmed against the identifier stored in that row (`readIds`), so identifiers
// sharing a hash are all found and an absent one is never reported present.
// When several rows hold one identifier the highest row answers, as the last
// write into a map would.
template <class Hash = IdHash>
class BasicIdIndex {
   public:
    struct Entry {
        std::uint64_t hash;
        std::uint64_t row;
    };
    // The identifiers stored at `rows`, in that order.
    using ReadIds = std::function<std::vector<std::string>(const std::vector<std::uint64_t>& rows)>;

    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    void reserve(std::size_t n) { _entries.reserve(n); }
    void clear() {
        _entries.clear();
        _entries.shrink_to_fit();
        _sorted = 0;
        _unverified = false;
    }

    // Entries read from the file's saved index rather than built from the table's
    // rows: a row that does not hold the identifier its entry was saved under is
    // damage, which a lookup must report rather than answer "not found" (an
    // update would then store a second copy). Such a lookup answers the entry's
    // row, unconfirmed, and the caller's check of the row names the damage.
    void markUnverified() { _unverified = true; }
    bool unverified() const { return _unverified; }

    // Entries added since the last lookup are sorted in when the next one needs them.
    void add(std::string_view id, std::uint64_t row) { _entries.push_back({_hash(id), row}); }

    std::optional<std::uint64_t> find(std::string_view id, const ReadIds& readIds) {
        return findMany(std::vector<std::string_view>{id}, readIds)[0];
    }

    // (position in `ids`, row) of every entry sharing the hash of an identifier,
    // unconfirmed, grouped by hash.
    template <class Text>
    std::vector<std::pair<std::size_t, std::uint64_t>> candidates(const std::vector<Text>& ids) {
        _sort();
        std::vector<std::pair<std::uint64_t, std::size_t>> queries(ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k) queries[k] = {_hash(std::string_view(ids[k])), k};
        std::sort(queries.begin(), queries.end());
        std::vector<std::pair<std::size_t, std::uint64_t>> candidates;  // (query, row)
        auto from = _entries.begin();
        for (const auto& [h, k] : queries) {
            from = std::lower_bound(from, _entries.end(), h,
                                    [](const Entry& e, std::uint64_t v) { return e.hash < v; });
            for (auto it = from; it != _entries.end() && it->hash == h; ++it) {
                candidates.emplace_back(k, it->row);
            }
        }
        return candidates;
    }

    // One read of the stored identifiers of all candidates, in row order.
    template <class Text>
    std::vector<std::optional<std::uint64_t>> findMany(const std::vector<Text>& ids,
                                                       const ReadIds& readIds) {
        const std::vector<std::pair<std::size_t, std::uint64_t>> candidates = this->candidates(ids);
        std::vector<std::optional<std::uint64_t>> rows(ids.size());
        if (candidates.empty()) return rows;
        std::vector<std::uint64_t> wanted(candidates.size());
        for (std::size_t c = 0; c < candidates.size(); ++c) wanted[c] = candidates[c].second;
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        const std::vector<std::string> stored = readIds(wanted);
        for (const auto& [k, row] : candidates) {
            const std::size_t at = static_cast<std::size_t>(
                std::lower_bound(wanted.begin(), wanted.end(), row) - wanted.begin());
            if (stored[at] == std::string_view(ids[k]) && (!rows[k] || *rows[k] < row)) rows[k] = row;
        }
        if (_unverified) {
            for (const auto& [k, row] : candidates) {
                if (!rows[k]) rows[k] = row;
            }
        }
        return rows;
    }

    // Drops the entries of (identifier, row) pairs, each given with the identifier
    // its row holds (a row has one entry, found by that hash); false when one had none.
    bool remove(const std::vector<std::pair<std::string_view, std::uint64_t>>& gone) {
        _sort();
        bool all = true;
        for (const auto& [id, row] : gone) {
            Entry* e = _entryOf(id, row);
            if (e == nullptr) {
                all = false;
                continue;
            }
            e->row = kGone;
        }
        // A stable removal keeps the order by hash.
        _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                                      [](const Entry& e) { return e.row == kGone; }),
                       _entries.end());
        _sorted = _entries.size();
        return all;
    }

    // Renames the row of `id` from `from` to `to`; false when it had no entry.
    bool move(std::string_view id, std::uint64_t from, std::uint64_t to) {
        _sort();
        Entry* e = _entryOf(id, from);
        if (e == nullptr) return false;
        e->row = to;
        return true;
    }

   private:
    static constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t _hash(std::string_view id) const { return static_cast<std::uint64_t>(Hash{}(id)); }

    Entry* _entryOf(std::string_view id, std::uint64_t row) {
        const std::uint64_t h = _hash(id);
        auto it = std::lower_bound(_entries.begin(), _entries.end(), h,
                                   [](const Entry& e, std::uint64_t v) { return e.hash < v; });
        for (; it != _entries.end() && it->hash == h; ++it) {
            if (it->row == row) return &*it;
        }
        return nullptr;
    }

    void _sort() {
        if (_sorted == _entries.size()) return;
        auto byHash = [](const Entry& a, const Entry& b) { return a.hash < b.hash; };
        const auto mid = _entries.begin() + static_cast<std::ptrdiff_t>(_sorted);
        // A small tail is merged in; a large one (a first build) is sorted with the
        // rest in place, without the merge's buffer.
        if (_entries.size() - _sorted < _entries.size() / 8) {
            std::sort(mid, _entries.end(), byHash);
            std::inplace_merge(_entries.begin(), mid, _entries.end(), byHash);
        } else {
            std::sort(_entries.begin(), _entries.end(), byHash);
        }
        _sorted = _entries.size();
    }

    std::vector<Entry> _entries;
    std::size_t _sorted = 0;
    bool _unverified = false;
};

using IdIndex = BasicIdIndex<>;

}  // namespace qelvarn
