#include "layout.h"

#include <stdexcept>
#include <string>

#include "names.h"

namespace qelvarn {

std::optional<Layout> Layout::of(long long molIdMaxLength, long long fpWords) {
    if (molIdMaxLength < 0 || molIdMaxLength > limits::kMaxMolIdChars) return std::nullopt;
    if (fpWords < 1 || fpWords > static_cast<long long>(limits::kMaxFpWords)) return std::nullopt;
    return Layout(static_cast<int>(molIdMaxLength), static_cast<std::size_t>(fpWords));
}

Layout Layout::forNewFile(int molIdMaxLength, int fpBits) {
    if (molIdMaxLength < 0 || molIdMaxLength > limits::kMaxMolIdChars) {
        throw std::invalid_argument("mol_id_max_chars must be between 0 and " +
                                    std::to_string(limits::kMaxMolIdChars) + ", got " +
                                    std::to_string(molIdMaxLength));
    }
    if (fpBits < 64) {
        throw std::invalid_argument("fpSize must be at least 64 bits, got " +
                                    std::to_string(fpBits));
    }
    // Wider fingerprints would make a file that no store or engine opens again.
    const long long maxBits = static_cast<long long>(limits::kMaxFpWords) * 64;
    if (fpBits > maxBits) {
        throw std::invalid_argument("fpSize must be at most " + std::to_string(maxBits) +
                                    " bits, got " + std::to_string(fpBits));
    }
    // A width that is not a multiple of 64 loses its last partial word.
    return *of(molIdMaxLength, fpBits / 64);
}

}  // namespace qelvarn
