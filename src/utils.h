// Fingerprint text to compact arrays, identifiers in stored arrays, the clock.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib.h"

// A database path that does not exist; Python sees qelvarnLib.FileNotFoundError.
class FileNotFoundException : public std::runtime_error {
   public:
    explicit FileNotFoundException(const std::string& message) : std::runtime_error(message) {}
    ~FileNotFoundException() override = default;
};

namespace utils {

// Query form: one word per full 64-character piece, then the popcount of all pieces.
std::vector<uint64_t> getCompactFingerPrintArray(std::string& bit_string);

// Stored form: id_offset identifier words, the piece words, the popcount in the last word.
void BitStrToCompactFPArray(const std::string& bit_string, std::string mol_id, uint64_t* cfp_arr,
                            int id_offset, int total_size);

// The identifier held in the first max_mol_id_size + 1 bytes of a stored array.
std::string getMolIdFromCompactFPArray(uint64_t* cfp_arr, int max_mol_id_size);

// AND-popcount of two vectors; -1 when their sizes differ or are not a multiple of 8 words.
int bitwiseAndPopcount(std::vector<uint64_t> a, std::vector<uint64_t> b);

// Monotonic clock in milliseconds; 0.0 when it cannot be read.
double get_posix_clock_time();

// True when s is exactly `bits` characters, each '0' or '1'.
bool isStrictBitString(const std::string& s, size_t bits);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const std::string& s);

}  // namespace utils
