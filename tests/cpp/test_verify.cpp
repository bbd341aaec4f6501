// Checks of cluster rows and members read from a file, and of UTF-8 input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils.h"
#include "verify.h"

namespace {

using qelvarn::DamagedFileError;
namespace v = qelvarn::verify;

// One identifier word, two fingerprint words, the popcount word.
qelvarn::Layout smallGeometry() { return *qelvarn::Layout::of(7, 2); }

std::vector<uint64_t> array(uint64_t w0, uint64_t w1, uint64_t pc, uint64_t id = 0x41) {
    return {id, w0, w1, pc};
}

// Two clusters of bin 3: {a, b} and {c}.
struct Bin {
    std::vector<uint64_t> members, rows;
    Bin() {
        for (auto m : {array(0b111, 0, 3), array(0b1011, 0, 3), array(0, 0b111, 3)}) {
            members.insert(members.end(), m.begin(), m.end());
        }
        rows = {8, 0b1111, 0, 4, 12, 0, 0b111, 3};
    }
};

std::string damage(const std::function<void()>& f) {
    try {
        f();
    } catch (const DamagedFileError& e) {
        return e.what();
    }
    return "";
}

TEST(Verify, SoundRowsAndMembersPass) {
    Bin b;
    const qelvarn::Layout g = smallGeometry();
    EXPECT_NO_THROW(v::checkClusterRows(b.rows.data(), 2, 12, g, "f.h5", "rows"));
    EXPECT_NO_THROW(v::checkMembers(b.members.data(), 3, 3, g, b.rows.data(), 2, 0, "f.h5", "m"));
    // A block starting at the second cluster is checked against that cluster's row.
    EXPECT_NO_THROW(v::checkMembers(b.members.data() + 8, 1, 3, g, b.rows.data(), 2, 8, "f.h5", "m"));
}

TEST(Verify, DamagedRowsAreRefused) {
    const qelvarn::Layout g = smallGeometry();
    struct Case {
        const char* name;
        size_t word;
        uint64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {"offsets not increasing", 4, 8, "row 1 ends its members at word 8 after 8"},
        {"offset not a multiple", 0, 6, "row 0 ends its members at word 6"},
        {"offset past the members", 4, 16, "row 1 ends its members at word 16"},
        {"row popcount word", 7, 1u << 30, "row 1 has popcount word 1073741824 for 3 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bin b;
        b.rows[c.word] = c.value;
        const std::string what =
            damage([&] { v::checkClusterRows(b.rows.data(), 2, 12, g, "f.h5", "bin/clusterFP"); });
        EXPECT_EQ(what.rfind("database 'f.h5' is damaged: bin/clusterFP: ", 0), 0u) << what;
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
    Bin b;
    EXPECT_NE(damage([&] { v::checkClusterRows(b.rows.data(), 2, 16, g, "f", "r"); })
                  .find("rows end at word 12 but the members hold 16"),
              std::string::npos);
}

TEST(Verify, DamagedMembersAreRefused) {
    const qelvarn::Layout g = smallGeometry();
    struct Case {
        const char* name;
        size_t word;
        uint64_t value;
        const char* expected;
    };
    const Case cases[] = {
        {"popcount word past the table", 3, 1ull << 40, "member 0 has popcount word 1099511627776"},
        {"popcount word off by one", 7, 4, "member 1 has popcount word 4 and 3 bits"},
        {"a bit flipped", 10, 0b11, "member 2 has popcount word 3 and 2 bits"},
        // Three bits still, but one outside the row of its cluster.
        {"a bit outside the row", 5, 0b10011, "member 1 has bits outside its cluster's row 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bin b;
        b.members[c.word] = c.value;
        const std::string what = damage(
            [&] { v::checkMembers(b.members.data(), 3, 3, g, b.rows.data(), 2, 0, "f", "m"); });
        EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
}

// The cluster found for a block's first member is handed back; a hint that
// names another cluster (stale or out of range) is not trusted.
TEST(Verify, AClusterHintIsCheckedBeforeUse) {
    const qelvarn::Layout g = smallGeometry();
    for (uint64_t hint : {UINT64_MAX, uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{99}}) {
        SCOPED_TRACE(hint);
        Bin b;
        uint64_t first = hint;
        // The block of the last member alone lies in cluster 1.
        EXPECT_NO_THROW(v::checkMembers(b.members.data() + 8, 1, 3, g, b.rows.data(), 2, 8,
                                        "f", "m", &first));
        EXPECT_EQ(first, 1u);
        first = hint;
        EXPECT_NO_THROW(
            v::checkMembers(b.members.data(), 3, 3, g, b.rows.data(), 2, 0, "f", "m", &first));
        EXPECT_EQ(first, 0u);
        // Checked against the right row whatever the hint (its three bits
        // fit neither row).
        b.members[9] = 0b1;
        b.members[10] = 0b11;
        first = hint;
        const std::string what = damage([&] {
            v::checkMembers(b.members.data() + 8, 1, 3, g, b.rows.data(), 2, 8, "f", "m", &first);
        });
        EXPECT_NE(what.find("member 2 has bits outside its cluster's row 1"), std::string::npos)
            << what;
    }
}

TEST(Verify, Utf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"CCO", true},
        {"\xc3\x96lsa\xcc\x88ure", true},            // Ö, a + combining diaeresis
        {"\xe5\x88\x86\xe5\xad\x90", true},          // 分子
        {"\xf0\x9f\x98\x80", true},                  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
        {"\xff", false},
        {"M\x80", false},                            // continuation byte first
        {"\xc3", false},                             // cut short
        {"\xc0\xaf", false},                         // overlong '/'
        {"\xe0\x80\xaf", false},                     // overlong, three bytes
        {"\xed\xa0\x80", false},                     // surrogate U+D800
        {"\xf4\x90\x80\x80", false},                 // past U+10FFFF
        {"\xe5\x88\x41", false},                     // continuation replaced by 'A'
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(utils::isValidUtf8(text), valid) << testing::PrintToString(text);
    }
}

}  // namespace
