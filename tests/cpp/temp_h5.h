// Scratch HDF5 file for tests: a private directory per test, removed afterwards.
#pragma once

#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

class TempH5Test : public ::testing::Test {
   protected:
    void SetUp() override {
        // Several tests provoke HDF5 failures on purpose; keep its stack dumps out of the log.
        H5::Exception::dontPrint();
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
        file_ = std::make_unique<H5::H5File>(path_, flags);
        root_ = std::make_unique<H5::Group>(file_->openGroup("/"));
    }

    void closeFile() {
        root_.reset();
        if (file_) file_->close();
        file_.reset();
    }

    H5::Group* root() { return root_.get(); }

    std::string dir_;
    std::string path_;
    std::unique_ptr<H5::H5File> file_;
    std::unique_ptr<H5::Group> root_;
};
