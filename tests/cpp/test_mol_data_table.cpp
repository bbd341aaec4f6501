// The per-molecule record table: creation on first append, counts, rows, file layout.
#include <gtest/gtest.h>
#include <hdf5_hl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "molDataTable.h"
#include "names.h"
#include "temp_h5.h"

namespace {

TMolData makeRecord(const std::string& id, int popcount, hsize_t fpIndex,
                    const std::string& smiles) {
    TMolData r;
    // Zeroing the whole record first means any text shorter than its field is followed by zero
    // bytes, which is the terminator that strnlen and std::string(got.id) rely on.
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.id, id.data(), id.size());
    r.popcount = popcount;
    r.fpIndex = fpIndex;
    std::memcpy(r.smiles, smiles.data(), smiles.size());
    return r;
}

// Builds records first to first + n - 1, each with a distinct identifier. For example, i = 3 gives
// "MOL3", popcount 13, fpIndex 2^33 + 57 = 8589934649 and SMILES "CCCCO".
std::vector<TMolData> makeBatch(int first, int n) {
    std::vector<TMolData> batch;
    for (int i = first; i < first + n; ++i) {
        // fpIndex above 2^32 catches a narrowed column.
        batch.push_back(makeRecord("MOL" + std::to_string(i), 10 + i,
                                   (hsize_t{1} << 33) + 19 * static_cast<hsize_t>(i),
                                   "C" + std::string(static_cast<size_t>(i % 50), 'C') + "O"));
    }
    return batch;
}

// Text fields are compared only up to their first zero byte, or to the end of the field if there
// is none, so bytes after the terminator never cause a mismatch.
void expectSameRecord(const TMolData& got, const TMolData& want, size_t row) {
    EXPECT_EQ(std::string(got.id, strnlen(got.id, sizeof got.id)),
              std::string(want.id, strnlen(want.id, sizeof want.id)))
        << "row " << row;
    EXPECT_EQ(got.popcount, want.popcount) << "row " << row;
    EXPECT_EQ(got.fpIndex, want.fpIndex) << "row " << row;
    EXPECT_EQ(std::string(got.smiles, strnlen(got.smiles, sizeof got.smiles)),
              std::string(want.smiles, strnlen(want.smiles, sizeof want.smiles)))
        << "row " << row;
}

// Each test owns at most one MolDataTable, opened over the temporary file's root group. It is
// always destroyed before the file is reopened or closed.
class MolTable : public TempH5Test {
   protected:
    void TearDown() override {
        table_.reset();  // holds the root group's id; must go before the file
        TempH5Test::TearDown();
    }

    // The second argument tells the constructor whether the dataset is already in the file, so
    // after a reopen the existing table is opened rather than created. The returned reference is
    // valid until the next open, reopenFile or TearDown.
    MolDataTable& open(const char* mode) {
        // Modes "w" and "a" write the index, "r" does not.
        table_ = std::make_unique<MolDataTable>(root(), exists(root(), "MoleculeDataTable"),
                                                std::string(mode) != "r");
        return *table_;
    }

    // Drops the table before the file, for the same reason as TearDown.
    void reopenFile(unsigned flags) {
        table_.reset();
        reopen(flags);
    }

    // The count is asserted first so that readRecords is never asked for rows the table lacks. All
    // rows are read in one call starting at row 0.
    void expectRows(MolDataTable& t, const std::vector<TMolData>& want) {
        ASSERT_EQ(t.getNumberOfRecords(), want.size());
        std::vector<TMolData> got(want.size());
        t.readRecords(0, want.size(), got.data());
        for (size_t i = 0; i < want.size(); ++i) expectSameRecord(got[i], want[i], i);
    }

    std::unique_ptr<MolDataTable> table_;
};

// Opening in mode "w" creates nothing in the file. The dataset appears only with the first append.
TEST_F(MolTable, CreatedByFirstAppendThenExtended) {
    MolDataTable& t = open("w");
    EXPECT_FALSE(t.tableExists());
    EXPECT_EQ(t.getNumberOfRecords(), 0u);
    EXPECT_FALSE(exists(root(), "MoleculeDataTable"));

    std::vector<TMolData> all = makeBatch(0, 3);
    t.append(all.data(), 3);
    EXPECT_TRUE(t.tableExists());
    EXPECT_TRUE(exists(root(), "MoleculeDataTable"));
    expectRows(t, all);

    std::vector<TMolData> more = makeBatch(3, 2);
    t.append(more.data(), 2);
    all.insert(all.end(), more.begin(), more.end());
    expectRows(t, all);

    // The counts here come from the file through the HDF5 table API, not from the object's own
    // count.
    hsize_t nfields = 0, nrecords = 0;
    ASSERT_GE(H5TBget_table_info(root(), "MoleculeDataTable", &nfields, &nrecords), 0);
    EXPECT_EQ(nfields, 4u);
    EXPECT_EQ(nrecords, 5u);
}

TEST_F(MolTable, CountSurvivesReopening) {
    std::vector<TMolData> all = makeBatch(0, 4);
    open("w").append(all.data(), 4);

    reopenFile(H5F_ACC_RDONLY);
    expectRows(open("r"), all);

    reopenFile(H5F_ACC_RDWR);
    MolDataTable& t = open("a");
    EXPECT_TRUE(t.tableExists());
    // 4 + 1500 gives 1504 rows, so the append starts in the first chunk and ends in a later one.
    std::vector<TMolData> more = makeBatch(4, 1500);  // spans more than one 1000-row chunk
    t.append(more.data(), static_cast<int>(more.size()));
    all.insert(all.end(), more.begin(), more.end());

    reopenFile(H5F_ACC_RDONLY);
    expectRows(open("r"), all);
}

TEST_F(MolTable, LongestTextsAndRowRewrite) {
    std::vector<TMolData> rows = makeBatch(0, 3);
    open("w").append(rows.data(), 3);

    // 63 characters fill a 64-byte field up to its terminator. Distinct first and last characters
    // would expose a shift or a truncation.
    std::string id(63, 'I');
    id[0] = 'A';
    id[62] = 'Z';
    std::string smiles(1023, 'c');
    smiles[0] = 'N';
    smiles[1022] = 'S';
    // ~hsize_t{0} is the largest fpIndex, so any narrowing of that column would change it.
    const TMolData longest = makeRecord(id, 1024, ~hsize_t{0}, smiles);
    table_->writeRecord(1, &longest);
    rows[1] = longest;
    expectRows(*table_, rows);

    reopenFile(H5F_ACC_RDONLY);
    MolDataTable& t = open("r");
    TMolData got;
    // Filling with 0x7f means a missing terminator would show up as extra characters, rather than
    // being hidden by zeros left in the buffer.
    std::memset(&got, 0x7f, sizeof got);
    t.readRecords(1, 1, &got);
    EXPECT_EQ(std::string(got.id), id);  // the zero byte survived too
    EXPECT_EQ(std::string(got.smiles), smiles);
    EXPECT_EQ(got.popcount, 1024);
    EXPECT_EQ(got.fpIndex, ~hsize_t{0});
}

TEST_F(MolTable, FileLayoutOfTheTable) {
    std::vector<TMolData> rows = makeBatch(0, 2);
    open("w").append(rows.data(), 2);

    char names_buf[4][32];
    char* names[4] = {names_buf[0], names_buf[1], names_buf[2], names_buf[3]};
    size_t sizes[4], offsets[4], record_size = 0;
    ASSERT_GE(H5TBget_field_info(root(), "MoleculeDataTable", names, sizes, offsets,
                                 &record_size),
              0);
    // Fields at 0 (64 bytes), 64 (4), 72 (8) and 80 (1024) make 80 + 1024 = 1104. Bytes 68 to 71
    // are padding that aligns the 8-byte fpIndex.
    EXPECT_EQ(record_size, 1104u);
    const char* want_names[4] = {"ID", "popcount", "fpIndex", "SMILES"};
    const size_t want_sizes[4] = {64, 4, 8, 1024};
    const size_t want_offsets[4] = {0, 64, 72, 80};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(names[i], want_names[i]);
        EXPECT_EQ(sizes[i], want_sizes[i]) << want_names[i];
        EXPECT_EQ(offsets[i], want_offsets[i]) << want_names[i];
    }

    qelvarn::Hid ds = openDataset(root(), "MoleculeDataTable");
    qelvarn::Hid rec = qelvarn::ownType(H5Dget_type(ds.get()), "H5Dget_type");
    // Members 0 and 3 are the ID and SMILES fields, checked to be fixed-size strings of 64 and
    // 1024 bytes.
    for (unsigned member : {0u, 3u}) {
        EXPECT_EQ(H5Tget_member_class(rec.get(), member), H5T_STRING);
        qelvarn::Hid field = qelvarn::ownType(H5Tget_member_type(rec.get(), member), "member");
        EXPECT_EQ(H5Tget_size(field.get()), member == 0 ? 64u : 1024u);
    }

    qelvarn::Hid plist = createPlist(ds.get());
    hsize_t chunk = 0;
    ASSERT_EQ(H5Pget_layout(plist.get()), H5D_CHUNKED);
    H5Pget_chunk(plist.get(), 1, &chunk);
    EXPECT_EQ(chunk, qelvarn::limits::kTableChunkRecords);
    EXPECT_GE(H5Pget_filter_by_id2(plist.get(), H5Z_FILTER_DEFLATE, nullptr, nullptr, nullptr,
                                   0, nullptr, nullptr),
              0)
        << "chunks are compressed";

    char title[64] = {};
    ASSERT_GE(H5LTget_attribute_string(root(), "MoleculeDataTable", "TITLE", title), 0);
    EXPECT_STREQ(title, "MoleculeDataTable");
}

// Appending to a read-only file throws H5Error, and the two rows already stored still read back
// unchanged.
TEST_F(MolTable, FailedAppendChangesNothing) {
    std::vector<TMolData> rows = makeBatch(0, 2);
    open("w").append(rows.data(), 2);

    reopenFile(H5F_ACC_RDONLY);
    MolDataTable& t = open("r");
    std::vector<TMolData> more = makeBatch(2, 1);
    EXPECT_THROW(t.append(more.data(), 1), qelvarn::H5Error);
    expectRows(t, rows);
}

// With no table in a read-only file, the creating append fails and the object still reports no
// table and zero records.
TEST_F(MolTable, FailedCreationLeavesTableAbsent) {
    reopenFile(H5F_ACC_RDONLY);
    MolDataTable& t = open("r");
    std::vector<TMolData> rows = makeBatch(0, 1);
    EXPECT_THROW(t.append(rows.data(), 1), qelvarn::H5Error);
    EXPECT_FALSE(t.tableExists());
    EXPECT_EQ(t.getNumberOfRecords(), 0u);
}

// Claiming that the dataset exists when the file has none is refused at construction.
TEST_F(MolTable, ClaimedButAbsentTableIsRefused) {
    EXPECT_THROW(MolDataTable(root(), true, true), qelvarn::H5Error);
}

TEST_F(MolTable, LookupByIdentifier) {
    std::vector<TMolData> rows = makeBatch(0, 3);
    MolDataTable& t = open("w");
    t.append(rows.data(), 3);
    EXPECT_EQ(t.findRow("MOL2"), std::optional<hsize_t>(2));
    EXPECT_EQ(t.findRow("MOL9"), std::nullopt);

    // The record is preset so the test can show that a miss leaves it untouched and only prints
    // the exact message to stderr.
    TMolData got = makeRecord("untouched", 1, 2, "C");
    testing::internal::CaptureStderr();
    t.getMolDataFromId("MOL9", &got);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Molecule id 'MOL9' not found in molecule data table\n");
    EXPECT_STREQ(got.id, "untouched");
    t.getMolDataFromId("MOL1", &got);
    expectSameRecord(got, rows[1], 1);
}

}  // namespace
