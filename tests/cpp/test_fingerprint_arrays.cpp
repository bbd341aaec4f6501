// Bit-string packing, identifiers inside stored arrays, AND-popcount of vectors, the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils.h"

namespace {

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTopBit = uint64_t{1} << 63;
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ULL;

// Seeding the generator from `seed` makes each string reproducible, so a failing case can be
// rerun. Each character is '1' with probability `density`, so a density of 0.0 gives all zeros and
// 1.0 gives all ones.
std::string randomBits(size_t length, double density, uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution one(density);
    std::string s(length, '0');
    for (char& c : s) c = one(rng) ? '1' : '0';
    return s;
}

// Independent packing of the full 64-character pieces: character j of a piece is bit 63 - j.
std::vector<uint64_t> packFullPieces(const std::string& bits) {
    // Only whole pieces get a word: 1000 characters give 1000 / 64 = 15 words, and the last 40
    // characters are ignored here. The tests expect the code under test to drop those characters
    // too.
    std::vector<uint64_t> words(bits.size() / 64, 0);
    for (size_t i = 0; i < words.size() * 64; ++i) {
        // `i / 64` selects the word and `63 - i % 64` the bit. For example, i = 64 sets bit 63 of
        // word 1, and i = 127 sets bit 0 of word 1.
        if (bits[i] == '1') words[i / 64] |= uint64_t{1} << (63 - i % 64);
    }
    return words;
}

// Counts every '1', the short tail included. For pure 0/1 strings this equals the final count word
// the code under test is expected to produce.
uint64_t countOnes(const std::string& bits) {
    return static_cast<uint64_t>(std::count(bits.begin(), bits.end(), '1'));
}

// Checks each bit of each word separately, as a reference for the library's popcount. It indexes
// `b` with `a`'s indices, so it is only called for cases marked valid, where the sizes are equal.
int naiveAndCount(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    int c = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int bit = 0; bit < 64; ++bit) c += static_cast<int>(((a[i] & b[i]) >> bit) & 1u);
    }
    return c;
}

std::vector<uint64_t> randomWords(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v(n);
    // `std::mt19937_64` yields full 64-bit values, so every bit position gets exercised.
    for (auto& w : v) w = rng();
    return v;
}

// Passes only if `convert` throws `std::invalid_argument` whose `what()` is exactly "stoull". That
// means the error is the one raised by `std::stoull` itself, not a rewrapped one. A normal return
// records a failure, and any other exception type escapes and fails the test.
void expectStoullError(const std::function<void()>& convert) {
    try {
        convert();
        ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stoull");
    }
}

// ---------------------------------------------------------------- query form

TEST(QueryForm, RandomStringsMatchReferencePacking) {
    struct Case {
        size_t length;
        double density;
    };
    // 1000 and 1030 end with a short piece whose bits count but whose word is dropped.
    const Case cases[] = {{64, 0.5},    {128, 0.0},  {1024, 0.5}, {1024, 1.0},
                          {1024, 0.05}, {2048, 0.3}, {1000, 0.5}, {1030, 0.7}};
    // The seed is bumped for each case so that no two strings share a random stream.
    uint32_t seed = 11;
    for (const auto& c : cases) {
        std::string bits = randomBits(c.length, c.density, seed++);
        std::vector<uint64_t> expected = packFullPieces(bits);
        // The expected query form is one word per full piece, followed by the total count of set
        // bits.
        expected.push_back(countOnes(bits));
        EXPECT_EQ(utils::getCompactFingerPrintArray(bits), expected)
            << "length " << c.length << " density " << c.density;
    }
}

TEST(QueryForm, LiteralCases) {
    const std::string zeros63(63, '0');
    struct Case {
        const char* label;
        std::string bits;
        std::vector<uint64_t> expected;
    };
    // Each full piece is parsed the way `std::stoull` parses base 2, and the count adds up the
    // bits of the parsed words. So "10x1…" yields word 2 and count 1 even though the piece has 62
    // '1' characters. "-1" is negated by `stoull` into a word with all 64 bits set.
    const std::vector<Case> cases = {
        {"empty", "", {0}},
        {"leading one is the top bit", "1" + zeros63, {kTopBit, 1}},
        {"trailing one is bit 0", zeros63 + "1", {1, 1}},
        {"short string keeps only its popcount", "101", {2}},
        {"short tail counted but dropped", std::string(100, '1'), {kAllOnes, 100}},
        {"second full piece", std::string(64, '1') + zeros63 + "1", {kAllOnes, 1, 65}},
        // A full piece with foreign characters is read like std::stoull reads it.
        {"blanks skipped, stops at x", "  101" + std::string(59, 'x'), {5, 2}},
        {"stops at first non-digit", "10x1" + std::string(60, '1'), {2, 1}},
        {"minus wraps around", "-1" + std::string(62, 'x'), {kAllOnes, 64}},
    };
    for (const auto& c : cases) {
        // The call gets a separate copy, so any change it makes to its argument shows up in the
        // comparison with `c.bits`.
        std::string bits = c.bits;
        EXPECT_EQ(utils::getCompactFingerPrintArray(bits), c.expected) << c.label;
        EXPECT_EQ(bits, c.bits) << c.label << ": input must stay unchanged";
    }
}

// ---------------------------------------------------------------- piece words

// With no identifier region and two words, word 0 is the piece and word 1 its popcount.
TEST(PieceConversion, SinglePieceWordAndPopcount) {
    struct Case {
        std::string piece;
        uint64_t word;
        uint64_t popcount;
    };
    // "+11" shows that a leading plus sign is accepted, as with `stoull`. "-1" wraps around to all
    // ones, whose count is 64.
    const std::vector<Case> cases = {
        {"1" + std::string(63, '0'), kTopBit, 1},
        {std::string(63, '0') + "1", 1, 1},
        {"101", 5, 2},
        {"  101", 5, 2},
        {"10x1", 2, 1},
        {"+11", 3, 2},
        {"-1", kAllOnes, 64},
        {std::string(64, '1'), kAllOnes, 64},
    };
    for (const auto& c : cases) {
        // Both slots start as the sentinel, so each one must actually be written for the checks to
        // pass.
        uint64_t arr[2] = {kSentinel, kSentinel};
        // An empty identifier with offset 0 and total 2 leaves no identifier region: slot 0 gets
        // the piece and slot 1, the last slot, gets the count.
        utils::BitStrToCompactFPArray(c.piece, "", arr, 0, 2);
        EXPECT_EQ(arr[0], c.word) << '"' << c.piece << '"';
        EXPECT_EQ(arr[1], c.popcount) << '"' << c.piece << '"';
    }
}

TEST(PieceConversion, PieceWithoutDigitsThrowsStoull) {
    // The two-character case fails in its second piece, after a valid first piece. The single
    // blank has no full piece at all yet still throws, so the short tail also goes through the
    // `stoull`-style conversion.
    const std::vector<std::string> bad = {
        "x101",
        "x" + std::string(63, '1'),
        std::string(64, '1') + "x1",  // the failing piece is the second one
        " ",
    };
    for (const auto& bits : bad) {
        SCOPED_TRACE('"' + bits + '"');
        expectStoullError([&] {
            std::string copy = bits;
            utils::getCompactFingerPrintArray(copy);
        });
        expectStoullError([&] {
            uint64_t arr[8] = {};
            // Both the query form and the stored form must report the same `stoull` error.
            utils::BitStrToCompactFPArray(bits, "_", arr, 2, 8);
        });
    }
}

// ---------------------------------------------------------------- stored form

TEST(StoredForm, DefaultGeometryLayout) {
    const std::string bits = randomBits(1024, 0.4, 7);
    const std::vector<uint64_t> pieces = packFullPieces(bits);
    // The default geometry uses 19 words: 2 identifier words (16 bytes), 16 words for 1024 bits,
    // and 1 count word.
    uint64_t arr[19];
    std::fill(std::begin(arr), std::end(arr), kSentinel);

    utils::BitStrToCompactFPArray(bits, "M123456", arr, 2, 19);

    // Reading the array as bytes in memory order checks where the identifier characters actually
    // land.
    const auto* bytes = reinterpret_cast<const unsigned char*>(arr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 7), "M123456");
    // The identifier is followed by a zero byte inside the two-word region.
    EXPECT_EQ(bytes[7], 0);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(arr[2 + k], pieces[k]) << "word " << 2 + k;
    EXPECT_EQ(arr[18], countOnes(bits));
    // A maximum of 15 characters leaves one of the 16 identifier bytes for the terminating zero.
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(arr, 15), "M123456");
}

TEST(StoredForm, IdentifierRoundTrip) {
    struct Case {
        std::string id;
        int id_offset;
        int max_len;
    };
    const std::vector<Case> cases = {
        {"_", 2, 15},
        {"", 2, 15},
        {"M123456", 2, 15},
        {"ABCDEFGHIJKLMNO", 2, 15},  // 15 characters and the zero byte fill the region
        {"CHEMBL1234567", 2, 15},
        {std::string(63, 'z'), 8, 63},
    };
    const std::string bits = randomBits(1024, 0.5, 3);
    for (const auto& c : cases) {
        // The total is the identifier words, plus 16 fingerprint words for 1024 bits, plus one
        // count word.
        const int total = c.id_offset + 17;
        std::vector<uint64_t> arr(static_cast<size_t>(total), kSentinel);
        utils::BitStrToCompactFPArray(bits, c.id, arr.data(), c.id_offset, total);
        const auto* bytes = reinterpret_cast<const char*>(arr.data());
        EXPECT_EQ(std::memcmp(bytes, c.id.data(), c.id.size()), 0) << c.id;
        // The zero byte follows the identifier even when it is empty. It is byte 0 for "", and
        // byte 15 for a 15-character identifier.
        EXPECT_EQ(bytes[c.id.size()], '\0') << c.id;
        EXPECT_EQ(utils::getMolIdFromCompactFPArray(arr.data(), c.max_len), c.id);
    }
}

TEST(StoredForm, ReadsIdentifierFromHandWrittenWords) {
    // "AB" then a zero byte in word 0; what follows the zero byte is not part of it.
    uint64_t arr[3] = {0x4241ULL | (0x5AULL << 32), 0x5A5A5A5A5A5A5A5AULL, 0};
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(arr, 15), "AB");
}

TEST(StoredForm, ShortBitStringsLeaveUnreachedWordsAlone) {
    struct Case {
        size_t length;
        int words_written;  // fingerprint words that the pieces reach
    };
    // 100 characters reach two words: one full piece plus a word touched by the 36-character tail.
    // That tail word is not compared, and only words from `2 + words_written` up to 17 must keep
    // the sentinel.
    const Case cases[] = {{0, 0}, {64, 1}, {128, 2}, {100, 2}};
    for (const auto& c : cases) {
        const std::string bits = randomBits(c.length, 0.5, 5);
        uint64_t arr[19];
        std::fill(std::begin(arr), std::end(arr), kSentinel);
        utils::BitStrToCompactFPArray(bits, "_", arr, 2, 19);

        const std::vector<uint64_t> pieces = packFullPieces(bits);
        for (size_t k = 0; k < pieces.size(); ++k) EXPECT_EQ(arr[2 + k], pieces[k]);
        for (int w = 2 + c.words_written; w < 18; ++w) {
            EXPECT_EQ(arr[w], kSentinel) << "length " << c.length << " word " << w;
        }
        // The count always goes to the last word (index 18), however few pieces the string has.
        EXPECT_EQ(arr[18], countOnes(bits)) << "length " << c.length;
        EXPECT_EQ(utils::getMolIdFromCompactFPArray(arr, 15), "_");
    }
}

TEST(StoredForm, OverlongBitStringNeverWritesPastTheArray) {
    // 24 pieces offered to an array that has room for only 16 fingerprint words.
    const std::string bits = randomBits(64 * 24, 0.5, 9);
    // Eight guard words past the 19 the call is told about catch any out-of-bounds write.
    std::vector<uint64_t> buf(19 + 8, kSentinel);
    try {
        utils::BitStrToCompactFPArray(bits, "M1", buf.data(), 2, 19);
    } catch (const std::exception&) {
        // Refusing the string is acceptable; writing beyond the array is not.
    }
    for (size_t w = 19; w < buf.size(); ++w) EXPECT_EQ(buf[w], kSentinel) << "word " << w;
}

// ---------------------------------------------------------------- vectors

TEST(BitwiseAndPopcountVectors, SizesAndCounts) {
    struct Case {
        size_t size_a, size_b;
        bool valid;
    };
    // In these cases, equal sizes of 0, 8, 16 and 24 words give the bit count. Unequal sizes, and
    // sizes of 17 or 4 words, give -1.
    const Case cases[] = {{16, 16, true},  {8, 8, true},   {24, 24, true}, {0, 0, true},
                          {17, 17, false}, {16, 8, false}, {4, 4, false},  {8, 0, false}};
    uint64_t seed = 1;
    for (const auto& c : cases) {
        auto a = randomWords(c.size_a, seed++);
        auto b = randomWords(c.size_b, seed++);
        const int expected = c.valid ? naiveAndCount(a, b) : -1;
        EXPECT_EQ(utils::bitwiseAndPopcount(a, b), expected) << c.size_a << " vs " << c.size_b;
    }
    const std::vector<uint64_t> ones(16, kAllOnes);
    // 16 words of all ones give 16 × 64 = 1024.
    EXPECT_EQ(utils::bitwiseAndPopcount(ones, ones), 1024);
}

TEST(BitStringCheck, AcceptsOnlyExactZeroOneStrings) {
    struct Case {
        std::string s;
        size_t bits;
        bool ok;
    };
    // A string passes only if its length equals `bits` exactly and every character is '0' or '1'.
    // The empty string with 0 bits is accepted.
    const std::vector<Case> cases = {
        {"0101", 4, true}, {"", 0, true},     {"0102", 4, false}, {"010", 4, false},
        {"01010", 4, false}, {" 101", 4, false}, {"-101", 4, false},
        {std::string(1024, '1'), 1024, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::isStrictBitString(c.s, c.bits), c.ok) << '"' << c.s << '"' << c.bits;
    }
}

// ---------------------------------------------------------------- clock

TEST(MonotonicClock, MillisecondsOfTheMonotonicClock) {
    using Ms = std::chrono::duration<double, std::milli>;
    const double before = utils::get_posix_clock_time();
    // steady_clock reads the same monotonic clock; it must fall between our two readings.
    const double steady = Ms(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double after = utils::get_posix_clock_time();
    EXPECT_GT(before, 0.0);
    EXPECT_LE(before, after);
    // The 1e-3 ms slack allows for rounding when the two clocks convert to a `double` of
    // milliseconds.
    EXPECT_LE(before, steady + 1e-3);
    EXPECT_GE(after, steady - 1e-3);

    double last = after;
    // A thousand back-to-back reads must never decrease.
    for (int i = 0; i < 1000; ++i) {
        const double now = utils::get_posix_clock_time();
        ASSERT_GE(now, last);
        last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // `sleep_for` waits at least 5 ms, so the reading must advance by at least 5.0 ms, within a
    // 1e-6 ms rounding slack.
    EXPECT_GE(utils::get_posix_clock_time() - after, 5.0 - 1e-6);
}

}  // namespace
