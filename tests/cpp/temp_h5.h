// Scratch HDF5 file for tests: a private directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "h5_error.h"

class TempH5Test : public ::testing::Test {
   protected:
    void SetUp() override {
        // Several tests provoke HDF5 failures on purpose; keep its stack dumps out of the log.
        qelvarn::silenceH5AutoPrint();
        std::string tmpl = ::testing::TempDir() + "qelvarn_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/db.h5";
        reopen(H5F_ACC_TRUNC);
    }

    void TearDown() override {
        closeFile();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    // Closes the current handle (if any) and opens the file again with `flags`.
    void reopen(unsigned flags) {
        closeFile();
        file_ = flags == H5F_ACC_TRUNC
                    ? qelvarn::ownFile(H5Fcreate(path_.c_str(), flags, H5P_DEFAULT, H5P_DEFAULT),
                                       "H5Fcreate")
                    : qelvarn::ownFile(H5Fopen(path_.c_str(), flags, H5P_DEFAULT), "H5Fopen");
        root_ = qelvarn::ownGroup(H5Gopen2(file_.get(), "/", H5P_DEFAULT), "H5Gopen2");
    }

    void closeFile() {
        root_.reset();
        file_.close("H5Fclose");
    }

    hid_t root() const { return root_.get(); }

   public:
    // Direct reads of the file, bypassing the code under test.
    static bool exists(hid_t loc, const std::string& name) {
        return H5Lexists(loc, name.c_str(), H5P_DEFAULT) > 0;
    }
    static std::vector<std::string> linkNames(hid_t loc) {
        std::vector<std::string> names;
        H5Literate(loc, H5_INDEX_NAME, H5_ITER_INC, nullptr,
                   [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
                       static_cast<std::vector<std::string>*>(out)->emplace_back(name);
                       return 0;
                   },
                   &names);
        return names;
    }
    static int numAttrs(hid_t loc) {
        H5O_info_t info;
        if (H5Oget_info(loc, &info) < 0) return -1;
        return static_cast<int>(info.num_attrs);
    }
    static qelvarn::Hid openDataset(hid_t loc, const std::string& name) {
        return qelvarn::ownDataset(H5Dopen2(loc, name.c_str(), H5P_DEFAULT), "H5Dopen2");
    }
    static qelvarn::Hid createPlist(hid_t dset) {
        return qelvarn::ownPlist(H5Dget_create_plist(dset), "H5Dget_create_plist");
    }

   protected:
    std::string dir_;
    std::string path_;
    qelvarn::Hid file_;
    qelvarn::Hid root_;
};
