// The database lock and the journal's recovery, without the store around them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "dblock.h"
#include "journal.h"

namespace {

class ScratchDir : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "qelvarn_lock_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = dir_ + "/db.h5";
        qelvarn::setLockTimeout(0.2);
    }
    void TearDown() override {
        for (const std::string& p : {db_, qelvarn::DbLock::lockPath(db_),
                                     qelvarn::journal::journalPath(db_)}) {
            ::unlink(p.c_str());
        }
        ::rmdir(dir_.c_str());
        qelvarn::setLockTimeout(5);
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void spit(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string dir_, db_;
};

using Kind = qelvarn::DbLock::Kind;

TEST_F(ScratchDir, ReadersShareAndWritersExclude) {
    {
        qelvarn::DbLock a(db_, Kind::Shared), b(db_, Kind::Shared);
        EXPECT_TRUE(a.held() && b.held());
        try {
            qelvarn::DbLock w(db_, Kind::Exclusive);
            FAIL() << "a writer got in beside readers";
        } catch (const qelvarn::DatabaseLockedError& e) {
            EXPECT_EQ(std::string(e.what()), "database '" + db_ + "' is locked by another reader");
        }
    }
    qelvarn::DbLock w(db_, Kind::Exclusive);
    const auto start = std::chrono::steady_clock::now();
    try {
        qelvarn::DbLock r(db_, Kind::Shared);
        FAIL() << "a reader got in beside a writer";
    } catch (const qelvarn::DatabaseLockedError& e) {
        EXPECT_EQ(std::string(e.what()), "database '" + db_ + "' is locked by another writer");
    }
    // It waited for the timeout before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    w.release();
    EXPECT_TRUE(qelvarn::DbLock(db_, Kind::Exclusive).held());
}

TEST_F(ScratchDir, RecoveryWithoutJournalChangesNothing) {
    spit(db_, "unchanged");
    EXPECT_FALSE(qelvarn::journal::recover(db_));
    EXPECT_EQ(slurp(db_), "unchanged");
}

TEST_F(ScratchDir, TornJournalHeaderLeavesTheFileAlone) {
    // A header that fails its checksum was cut short while written: no write to the
    // database followed it, even when it claims the file was being created.
    const uint64_t magic = 0x314c4e524a565100ULL;
    uint64_t h[4] = {magic, 0, 1, 0};
    spit(db_, "half-made");
    std::string header(reinterpret_cast<const char*>(h), sizeof(h));
    spit(qelvarn::journal::journalPath(db_), header);
    EXPECT_TRUE(qelvarn::journal::recover(db_));
    EXPECT_EQ(slurp(db_), "half-made");
    EXPECT_NE(::access(qelvarn::journal::journalPath(db_).c_str(), F_OK), 0);
}

}  // namespace
