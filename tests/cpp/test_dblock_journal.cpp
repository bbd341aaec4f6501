// The database lock and the journal's recovery, without the store around them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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

// After a failed write HDF5 goes on as if it had succeeded (it does not recover
// from a failed flush), so it must read back what it wrote since: a rewritten
// compressed chunk moves to new space, and reading that space from the file
// would hand HDF5 bytes it never wrote. Afterwards rollback restores the file.
TEST_F(ScratchDir, AfterAFailedWriteHdf5ReadsBackWhatItWroteAndRollbackRestores) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    constexpr hsize_t kWords = 64 * 1024, kChunk = 512;
    auto open = [&](unsigned flags) {
        qelvarn::Hid fapl = qelvarn::journal::fileAccess();
        H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG);
        hid_t id = flags == H5F_ACC_TRUNC ? H5Fcreate(db_.c_str(), flags, H5P_DEFAULT, fapl.get())
                                          : H5Fopen(db_.c_str(), flags, fapl.get());
        return qelvarn::Hid(id, H5Fclose);
    };
    auto dataset = [](hid_t file) {
        // No chunk cache: every chunk goes to the file as soon as it is written.
        qelvarn::Hid dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
        H5Pset_chunk_cache(dapl.get(), 0, 0, 1.0);
        return qelvarn::Hid(H5Dopen2(file, "d", dapl.get()), H5Dclose);
    };
    const std::vector<uint64_t> zeros(kWords, 0);
    {
        qelvarn::Hid file = open(H5F_ACC_TRUNC);
        ASSERT_GE(file.get(), 0);
        qelvarn::Hid space(H5Screate_simple(1, &kWords, nullptr), H5Sclose);
        qelvarn::Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        H5Pset_chunk(dcpl.get(), 1, &kChunk);
        H5Pset_deflate(dcpl.get(), 4);
        H5Pset_fletcher32(dcpl.get());
        qelvarn::Hid d(H5Dcreate2(file.get(), "d", H5T_NATIVE_UINT64, space.get(), H5P_DEFAULT,
                                  dcpl.get(), H5P_DEFAULT),
                       H5Dclose);
        ASSERT_GE(H5Dwrite(d.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data()),
                  0);
        d.reset();
        qelvarn::journal::commit(file.get());
    }
    const std::string before = slurp(db_);
    std::vector<uint64_t> noise(kWords);
    std::mt19937_64 rng(7);
    for (auto& w : noise) w = rng();
    {
        qelvarn::Hid file = open(H5F_ACC_RDWR);
        ASSERT_GE(file.get(), 0);
        qelvarn::Hid d = dataset(file.get());
        // Incompressible chunks no longer fit where the zeros were.
        qelvarn::journal::injectWriteFailure(3);
        const herr_t wrote =
            H5Dwrite(d.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, noise.data());
        qelvarn::journal::injectWriteFailure(-1);
        EXPECT_GE(wrote, 0);
        EXPECT_NE(qelvarn::journal::takeIoError(file.get()), "");
        std::vector<uint64_t> back(kWords, 1);
        EXPECT_GE(H5Dread(d.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), 0);
        EXPECT_TRUE(back == noise) << "HDF5 read back other bytes than it wrote";
        d.reset();
        qelvarn::journal::discardWrites(file.get());
    }
    EXPECT_TRUE(qelvarn::journal::recover(db_));
    EXPECT_EQ(slurp(db_), before);
    qelvarn::Hid file = open(H5F_ACC_RDONLY);
    ASSERT_GE(file.get(), 0);
    qelvarn::Hid d = dataset(file.get());
    std::vector<uint64_t> back(kWords, 1);
    EXPECT_GE(H5Dread(d.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), 0);
    EXPECT_TRUE(back == zeros) << "the rollback did not restore the data";
}

}  // namespace
