// The compact identifier index, with hashes forced to collide: every answer must
// come from the stored identifiers, never from the hash alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "id_index.h"

namespace {

// Three buckets: identifiers of equal length modulo 3 collide.
struct LengthHash {
    std::uint64_t operator()(std::string_view id) const { return id.size() % 3; }
};
struct ConstantHash {
    std::uint64_t operator()(std::string_view) const { return 42; }
};

// The rows of a table held in a map, with the rows each read looked at.
struct Table {
    std::map<std::uint64_t, std::string> rows;
    int reads = 0;
    std::vector<std::string> read(const std::vector<std::uint64_t>& at) {
        ++reads;
        std::vector<std::string> out;
        for (std::uint64_t r : at) out.push_back(rows.count(r) ? rows.at(r) : std::string());
        return out;
    }
};

template <class Index>
void load(Index& index, Table& table, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        const std::uint64_t row = table.rows.size();
        table.rows[row] = id;
        index.add(id, row);
    }
}

// Every stored identifier at its row, every other one absent, batch and single alike.
template <class Index>
void expectAnswers(Index& index, Table& table, const std::vector<std::string>& absent) {
    auto reader = [&](const std::vector<std::uint64_t>& at) { return table.read(at); };
    std::vector<std::string> queries = absent;
    std::vector<std::optional<std::uint64_t>> want(absent.size());
    for (const auto& [row, id] : table.rows) {
        queries.push_back(id);
        want.push_back(row);
        EXPECT_EQ(index.find(id, reader), std::optional<std::uint64_t>(row)) << id;
    }
    for (const auto& id : absent) EXPECT_EQ(index.find(id, reader), std::nullopt) << id;
    EXPECT_EQ(index.findMany(queries, reader), want);
}

template <class H>
class IdIndexCollisions : public ::testing::Test {};
using Hashes = ::testing::Types<LengthHash, ConstantHash, qelvarn::IdHash>;
TYPED_TEST_SUITE(IdIndexCollisions, Hashes);

TYPED_TEST(IdIndexCollisions, FindsEveryColliderAndNoAbsentOne) {
    qelvarn::BasicIdIndex<TypeParam> index;
    Table table;
    load(index, table, {"a", "bb", "ccc", "dddd", "ee", "f", "gggg", "hhhhhhh"});
    // Absent identifiers sharing a hash (a length) with stored ones, and the empty one.
    expectAnswers(index, table, {"x", "yy", "zzz", "", "qqqq", "a "});
}

TYPED_TEST(IdIndexCollisions, FollowsAppendsRemovalsAndMoves) {
    qelvarn::BasicIdIndex<TypeParam> index;
    Table table;
    load(index, table, {"a", "bb", "ccc", "dddd", "ee", "f"});
    expectAnswers(index, table, {"zz"});
    // An append after a lookup (the tail merged into the sorted entries).
    load(index, table, {"g", "hh"});
    expectAnswers(index, table, {"zz"});
    // Rows 1 ("bb") and 3 ("dddd") removed; the last rows move into their places, as
    // the table does it.
    EXPECT_TRUE(index.remove({{"bb", 1}, {"dddd", 3}}));
    EXPECT_TRUE(index.move("g", 6, 1));
    EXPECT_TRUE(index.move("hh", 7, 3));
    table.rows = {{0, "a"}, {1, "g"}, {2, "ccc"}, {3, "hh"}, {4, "ee"}, {5, "f"}};
    expectAnswers(index, table, {"bb", "dddd", "zz"});
    // Rows the index does not hold change nothing.
    EXPECT_FALSE(index.remove({{"a", 6}, {"f", 17}}));
    EXPECT_FALSE(index.move("ee", 7, 0));
    EXPECT_EQ(index.size(), 6u);
    expectAnswers(index, table, {"bb", "dddd"});
}

TYPED_TEST(IdIndexCollisions, RowHoldingAnotherIdentifierIsNotAHit) {
    // A row rewritten behind the index's back must not
    // answer for the identifier it no longer holds.
    qelvarn::BasicIdIndex<TypeParam> index;
    Table table;
    load(index, table, {"a", "bb"});
    table.rows[1] = "xx";
    auto reader = [&](const std::vector<std::uint64_t>& at) { return table.read(at); };
    EXPECT_EQ(index.find("bb", reader), std::nullopt);
    EXPECT_EQ(index.find("a", reader), std::optional<std::uint64_t>(0));
}

TEST(IdIndex, SameIdentifierInTwoRowsAnswersTheLast) {
    qelvarn::BasicIdIndex<ConstantHash> index;
    Table table;
    load(index, table, {"a", "b", "a"});
    auto reader = [&](const std::vector<std::uint64_t>& at) { return table.read(at); };
    EXPECT_EQ(index.find("a", reader), std::optional<std::uint64_t>(2));
    EXPECT_TRUE(index.remove({{"a", 2}}));
    table.rows.erase(2);
    EXPECT_EQ(index.find("a", reader), std::optional<std::uint64_t>(0));
}

TEST(IdIndex, BatchReadsTheTableOnceAndEmptyIndexNever) {
    qelvarn::BasicIdIndex<LengthHash> index;
    Table table;
    auto reader = [&](const std::vector<std::uint64_t>& at) { return table.read(at); };
    EXPECT_EQ(index.findMany(std::vector<std::string>{"a", "b"}, reader),
              (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(table.reads, 0);
    std::vector<std::string> ids;
    for (int i = 0; i < 500; ++i) ids.push_back("MOL" + std::to_string(i));
    load(index, table, ids);
    std::vector<std::string> queries(ids.rbegin(), ids.rend());
    const auto rows = index.findMany(queries, reader);
    EXPECT_EQ(table.reads, 1);
    for (size_t k = 0; k < queries.size(); ++k) {
        EXPECT_EQ(rows[k], std::optional<std::uint64_t>(499 - k));
    }
}

// Entries read from a saved index are not proof: a row holding another identifier
// than its entry was saved under is answered (for the caller to report the
// damage), while a confirmed row still wins and an identifier without an entry
// of its hash stays absent.
TEST(IdIndex, UnverifiedEntriesAnswerTheirRowForTheCallerToCheck) {
    qelvarn::BasicIdIndex<qelvarn::IdHash> index;
    Table table;
    table.rows = {{0, "A"}, {1, "B"}};
    index.add("A", 1);  // saved swapped
    index.add("B", 0);
    auto reader = [&](const std::vector<std::uint64_t>& at) { return table.read(at); };
    EXPECT_EQ(index.find("A", reader), std::nullopt);
    index.markUnverified();
    EXPECT_EQ(index.find("A", reader), std::optional<std::uint64_t>(1));
    EXPECT_EQ(index.findMany(std::vector<std::string>{"B", "C"}, reader),
              (std::vector<std::optional<std::uint64_t>>{0, std::nullopt}));
    index.add("A", 0);  // a confirmed row of A as well
    EXPECT_EQ(index.find("A", reader), std::optional<std::uint64_t>(0));
    index.clear();
    EXPECT_FALSE(index.unverified());
}

}  // namespace
