// The record layout of a database file: the identifier limit and the
// fingerprint width, from which every size and offset of a stored array
// follows (identifier words, fingerprint words, popcount word). A Layout is
// only ever made valid, so code holding one indexes arrays by it without
// checking again; it is small and passed by value.
#pragma once

#include <cstddef>
#include <optional>

namespace qelvarn {

class Layout {
   public:
    // The layout of a new file; std::invalid_argument for values a file
    // could not hold or could not be opened with again.
    static Layout forNewFile(int molIdMaxLength, int fpBits);
    // std::nullopt unless 0 <= molIdMaxLength <= 63 and 1 <= fpWords <= the
    // widest fingerprint a file may declare.
    static std::optional<Layout> of(long long molIdMaxLength, long long fpWords);

    int molIdMaxLength() const { return _molIdMaxLength; }
    // Words of the identifier region: the identifier and its zero byte.
    std::size_t idWords() const { return (static_cast<std::size_t>(_molIdMaxLength) + 1 + 7) / 8; }
    std::size_t fpWords() const { return _fpWords; }
    std::size_t popcountIndex() const { return idWords() + _fpWords; }
    std::size_t cfpWords() const { return popcountIndex() + 1; }

    bool operator==(const Layout& o) const {
        return _molIdMaxLength == o._molIdMaxLength && _fpWords == o._fpWords;
    }

   private:
    Layout(int molIdMaxLength, std::size_t fpWords)
        : _molIdMaxLength(molIdMaxLength), _fpWords(fpWords) {}
    int _molIdMaxLength;
    std::size_t _fpWords;
};

}  // namespace qelvarn
