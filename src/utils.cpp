/*
 * Turns fingerprint bit text into 64-bit words in two layouts. The query layout is the piece words
 * followed by a popcount word. The stored layout puts identifier words first, then the piece
 * words, then the popcount in the last word. Both layouts read each 64-character piece through
 * pieceToWord. getMolIdFromCompactFPArray reads an identifier back out of a stored array. The file
 * also holds a strict bit-text check, a UTF-8 check, an AND-popcount wrapper, a monotonic
 * millisecond clock and the release of a record's two malloc'd buffers.
 */
#include "utils.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "popcnt.h"

namespace utils {

namespace {

// Reads one piece as std::stoull(piece, nullptr, 2) does. Pieces of plain
// 0/1 digits (every well-formed fingerprint) skip the library call.
uint64_t pieceToWord(const std::string& s, size_t offset, size_t len) {
    uint64_t v = 0;
    const char* p = s.data() + offset;
    for (size_t i = 0; i < len; ++i) {
        char c = p[i];
        if (c == '0' || c == '1') {
            // The first character ends up as the most significant bit, so "101" gives 5; a short
            // piece is not padded, so its bits sit in the low end of the word.
            v = (v << 1) | static_cast<uint64_t>(c - '0');
        } else {
            // Any other character hands the whole piece to std::stoull, which throws
            // std::invalid_argument when it finds no binary digits to read.
            return std::stoull(s.substr(offset, len), nullptr, 2);
        }
    }
    return v;
}

}  // namespace

std::vector<uint64_t> getCompactFingerPrintArray(std::string& bit_string) {
    const size_t L = bit_string.size();
    const size_t W = L / 64;
    // There are W + 1 words. For L = 100, W is 1: the first piece goes to out[0], the 36-character
    // piece goes to out[1] and is counted, and then out[1] becomes the popcount. Empty text gives
    // a single zero word.
    std::vector<uint64_t> out(W + 1, 0);
    if (L == 0) return out;
    uint64_t popcount = 0;
    for (size_t offset = 0; offset < L; offset += 64) {
        const size_t len = std::min<size_t>(64, L - offset);
        const uint64_t word = pieceToWord(bit_string, offset, len);
        out[offset / 64] = word;  // a short last piece lands on word W, overwritten below
        popcount += static_cast<uint64_t>(__builtin_popcountll(word));
    }
    out[W] = popcount;
    return out;
}

void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr,
                            int id_offset, int total_size) {
    if (id_offset > 0) {
        // Bytes after the identifier's zero byte carry no meaning; keep them zero.
        const size_t region = static_cast<size_t>(id_offset) * 8;
        // Zeroing first leaves a zero byte after any identifier shorter than the region; an
        // identifier of region bytes or more fills it, cut, with no zero byte left.
        std::memset(cfp_arr, 0, region);
        std::memcpy(cfp_arr, mol_id.data(), std::min(region, mol_id.size()));
    }
    uint64_t popcount = 0;
    const size_t L = bit_string.size();
    for (size_t offset = 0; offset < L; offset += 64) {
        // Piece words start right after the id_offset identifier words.
        const long long word_index = static_cast<long long>(id_offset) +
                                     static_cast<long long>(offset / 64);
        // Pieces that would land past the array are cut, never written.
        if (word_index >= total_size) break;
        const size_t len = std::min<size_t>(64, L - offset);
        const uint64_t word = pieceToWord(bit_string, offset, len);
        cfp_arr[word_index] = word;
        popcount += static_cast<uint64_t>(__builtin_popcountll(word));
    }
    // The popcount counts only the pieces written before the cut; with total_size of 0, nothing is
    // written here.
    if (total_size > 0) cfp_arr[total_size - 1] = popcount;
}

std::string getMolIdFromCompactFPArray(uint64_t* cfp_arr, int max_mol_id_size) {
    if (max_mol_id_size < 0) return std::string();
    // For a max_mol_id_size of 20, the 21 bytes that hold up to 20 characters and a zero byte are
    // scanned.
    const size_t n = static_cast<size_t>(max_mol_id_size) + 1;
    const char* bytes = reinterpret_cast<const char*>(cfp_arr);
    // Without a zero byte all n bytes are returned; nothing beyond them is read.
    return std::string(bytes, strnlen(bytes, n));
}

int bitwiseAndPopcount(std::vector<uint64_t> a, std::vector<uint64_t> b) {
    if (a.size() != b.size()) return -1;
    if ((a.size() * 64) % 512 != 0) return -1;
    // Empty vectors of equal size give 0 without calling bitwise_and_popcount.
    if (a.empty()) return 0;
    return static_cast<int>(bitwise_and_popcount(a.data(), b.data(), a.size()));
}

double get_posix_clock_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    // The seconds become whole nanoseconds in integer arithmetic, and the sum is then scaled to
    // milliseconds with a fractional part.
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL;
    return (static_cast<double>(ns) + static_cast<double>(ts.tv_nsec)) / 1000000.0;
}

bool isStrictBitString(const std::string& s, size_t bits) {
    if (s.size() != bits) return false;
    for (char c : s) {
        if (c != '0' && c != '1') return false;
    }
    return true;
}

bool isValidUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // Lead bytes C0 and C1 could only start overlong two-byte forms, so they fall to the
        // rejecting branch; bytes F5 and above would start values past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte first, an overlong lead, or past U+10FFFF
        }
        // A sequence cut off by the end of the string is rejected before its continuation bytes
        // are read.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // A three-byte form below 0x800 is overlong, for example E0 80 80. Only three-byte forms
        // can reach surrogates, and ED A0 80 decodes to 0xD800 and is rejected.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& record) {
    if (record.clusterFp != nullptr) std::free(record.clusterFp);
    if (record.fp != nullptr) std::free(record.fp);
}

}  // namespace utils
