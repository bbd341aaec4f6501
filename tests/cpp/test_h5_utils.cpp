// HDF5 helpers: word datasets, plain datasets, attributes, groups, replacement of links.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "h5_utils.h"
#include "temp_h5.h"

namespace {

// Fill value for read buffers: a slot still holding it afterwards was not written by the call.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ULL;

// Reads a whole word dataset through the HDF5 API directly, bypassing the helpers.
std::vector<uint64_t> readAllWords(hid_t g, const std::string& name) {
    // Opens the dataset and reads it without going through the helpers under test.
    qelvarn::Hid ds = TempH5Test::openDataset(g, name);
    qelvarn::Hid space = qelvarn::ownSpace(H5Dget_space(ds.get()), "H5Dget_space");
    hsize_t len = 0;
    // Word datasets are one-dimensional, so a single extent gives the element count.
    H5Sget_simple_extent_dims(space.get(), &len, nullptr);
    std::vector<uint64_t> words(len);
    // The read is skipped for an empty dataset, where the vector has no storage to receive data.
    if (len > 0) {
        EXPECT_GE(H5Dread(ds.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, words.data()), 0);
    }
    return words;
}

// The stored type of an attribute, opened.
qelvarn::Hid attrType(hid_t loc, const char* name) {
    qelvarn::Hid attr = qelvarn::ownAttr(H5Aopen(loc, name, H5P_DEFAULT), "H5Aopen");
    return qelvarn::ownType(H5Aget_type(attr.get()), "H5Aget_type");
}

// The temporary handle returned by `attrType` lives until the end of the full expression, so its
// class is read before it is released.
H5T_class_t attrClass(hid_t loc, const char* name) { return H5Tget_class(attrType(loc, name).get()); }

void makeGroup(hid_t loc, const char* name) {
    // The returned handle is discarded at once; only the new link in `loc` matters.
    qelvarn::ownGroup(H5Gcreate2(loc, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2");
}

// Distinct, recognisable words: value encodes its position in the stream.
std::vector<uint64_t> wordsFrom(uint64_t first, size_t n) {
    std::vector<uint64_t> v(n);
    // Multiplying by 2^32 + 1 copies a small index into both 32-bit halves. Every word is
    // therefore distinct, and a misplaced word shows which position it came from.
    for (size_t i = 0; i < n; ++i) v[i] = (first + i) * 0x100000001ULL;
    return v;
}

using H5Helpers = TempH5Test;

// ---------------------------------------------------------------- groups

TEST_F(H5Helpers, CreateOrOpenGroupOpensExistingGroup) {
    qelvarn::Hid created = utils::createOrOpenGroup(root(), "bins");
    // The child created through the first handle must be visible through the second, which proves
    // the existing group was opened rather than replaced.
    makeGroup(created.get(), "child");
    qelvarn::Hid opened = utils::createOrOpenGroup(root(), "bins");
    EXPECT_EQ(linkNames(opened.get()), std::vector<std::string>{"child"});
    EXPECT_EQ(linkNames(root()), std::vector<std::string>{"bins"});
}

TEST_F(H5Helpers, RemoveAndOpenGroupGivesEmptyGroup) {
    {
        qelvarn::Hid g = utils::createOrOpenGroup(root(), "clusters");
        makeGroup(g.get(), "old");
        uint64_t w = 1;
        utils::appendFingerPrintDatasetToH5(g.get(), "words", &w, 1, 1);
        utils::set_scaler_attribute<int>(g.get(), "n", H5T_NATIVE_INT, 3);
    }
    // The group had a child group, a dataset and an attribute. The returned group has none of
    // them, and no renamed copy is left in the root.
    qelvarn::Hid fresh = utils::removeAndOpenGroup(root(), "clusters");
    EXPECT_TRUE(linkNames(fresh.get()).empty());
    EXPECT_EQ(numAttrs(fresh.get()), 0);
    // Deleted, not moved aside.
    EXPECT_EQ(linkNames(root()), std::vector<std::string>{"clusters"});

    // With no link of that name, `removeAndOpenGroup` simply creates the group.
    qelvarn::Hid created = utils::removeAndOpenGroup(root(), "absent");
    EXPECT_TRUE(linkNames(created.get()).empty());
    EXPECT_TRUE(exists(root(), "absent"));
}

// ---------------------------------------------------------------- plain datasets

TEST_F(H5Helpers, AddDataSetReplacesExistingLink) {
    const std::vector<int> first = {1, 2, 3, 4, 5};
    utils::addDataSetToH5(root(), "ids", H5T_NATIVE_INT, first.data(), first.size());
    const std::vector<int> second = {-7, 0, 9};
    // A second write under the same name replaces the first dataset, even though it has a
    // different length (3 instead of 5).
    utils::addDataSetToH5(root(), "ids", H5T_NATIVE_INT, second.data(), second.size());

    std::vector<int> read;
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "ids", read));
    EXPECT_EQ(read, second);
    EXPECT_EQ(linkNames(root()), std::vector<std::string>{"ids"});

    // Any link kind is replaced, a group included.
    makeGroup(root(), "list");
    // Only the first 2 of the 3 values are stored, because the count given is 2.
    utils::addDataSetToH5(root(), "list", H5T_NATIVE_INT, second.data(), 2);
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "list", read));
    EXPECT_EQ(read, (std::vector<int>{-7, 0}));
}

TEST_F(H5Helpers, PlainDatasetIsContiguousOfTheGivenType) {
    const std::vector<unsigned long> values = {1, 2};
    utils::addDataSetToH5(root(), "pc", H5T_NATIVE_ULONG, values.data(), 2);
    qelvarn::Hid ds = openDataset(root(), "pc");
    // Plain datasets are stored contiguously with a fixed one-dimensional extent, unlike the
    // chunked word datasets.
    EXPECT_EQ(H5Pget_layout(createPlist(ds.get()).get()), H5D_CONTIGUOUS);
    qelvarn::Hid type = qelvarn::ownType(H5Dget_type(ds.get()), "H5Dget_type");
    EXPECT_GT(H5Tequal(type.get(), H5T_NATIVE_ULONG), 0);
    qelvarn::Hid space = qelvarn::ownSpace(H5Dget_space(ds.get()), "H5Dget_space");
    EXPECT_EQ(H5Sget_simple_extent_ndims(space.get()), 1);
}

TEST_F(H5Helpers, ReadDataSetResizesVector) {
    const std::vector<int> ints = {3, -1, 7};
    utils::addDataSetToH5(root(), "ints", H5T_NATIVE_INT, ints.data(), 3);
    // The vector is resized to the stored length both when it starts longer and when it starts
    // shorter.
    std::vector<int> longer(10, 42);
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "ints", longer));
    EXPECT_EQ(longer, ints);

    std::vector<int> shorter = {9};
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "ints", shorter));
    EXPECT_EQ(shorter, ints);

    // These values need more than 32 bits, which checks that `unsigned long` data is stored at
    // full width.
    const std::vector<unsigned long> big = {(1UL << 40) + 1, 0, ~0UL};
    utils::addDataSetToH5(root(), "big", H5T_NATIVE_ULONG, big.data(), 3);
    std::vector<unsigned long> ul(1, 5);
    ASSERT_TRUE(utils::readDataSetFromH5<unsigned long>(root(), "big", ul));
    EXPECT_EQ(ul, big);

    // A zero-length dataset written from a null pointer reads back as an empty vector.
    utils::addDataSetToH5(root(), "none", H5T_NATIVE_INT, nullptr, 0);
    std::vector<int> emptied = {1, 2};
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "none", emptied));
    EXPECT_TRUE(emptied.empty());
}

TEST_F(H5Helpers, ReadMissingDataSetLeavesVectorUntouched) {
    std::vector<int> ints = {4, 5, 6};
    // A missing dataset returns false and leaves the vector's contents as they were.
    EXPECT_FALSE(utils::readDataSetFromH5<int>(root(), "missing", ints));
    EXPECT_EQ(ints, (std::vector<int>{4, 5, 6}));
    std::vector<unsigned long> ul = {8};
    EXPECT_FALSE(utils::readDataSetFromH5<unsigned long>(root(), "missing", ul));
    EXPECT_EQ(ul, std::vector<unsigned long>{8});
}

// ---------------------------------------------------------------- word datasets

TEST_F(H5Helpers, AppendsAccumulateInOrder) {
    struct Case {
        const char* name;
        hsize_t cfp_size;
        std::vector<hsize_t> appends;  // words per call
    };
    // Zero-word appends must work both as the first call and between other calls. The `cfp_size`
    // is passed on every call.
    const std::vector<Case> cases = {
        {"one_block", 19, {38}},
        {"starts_empty", 19, {0, 19, 57}},
        {"zero_in_between", 3, {6, 0, 9}},
        {"crosses_chunks", 1, {1500, 700, 1}},  // chunk is 1000 words here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A dataset that does not exist yet reports a size of 0.
        EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), c.name), 0u);
        std::vector<uint64_t> model;
        for (hsize_t n : c.appends) {
            // Starting the numbering at `model.size()` makes the words continue across calls, so
            // an out-of-order append is detectable.
            std::vector<uint64_t> block = wordsFrom(model.size(), n);
            utils::appendFingerPrintDatasetToH5(root(), c.name, block.data(), n, c.cfp_size);
            model.insert(model.end(), block.begin(), block.end());
            ASSERT_TRUE(exists(root(), c.name));
            EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), c.name), model.size());
        }
        EXPECT_EQ(readAllWords(root(), c.name), model);
    }
}

TEST_F(H5Helpers, WordDatasetLayout) {
    struct Case {
        const char* group;  // where the dataset goes (names repeat across bins)
        const char* name;
        bool empty_creator;  // createEmptyFpDataset rather than appendFingerPrintDatasetToH5
        hsize_t size;
        hsize_t cfp_size;
        hsize_t arrays_per_chunk;  // from the first contents
    };
    // For the names other than `fpArrayInCluster`, up to 5 arrays give 16 arrays per chunk and 100
    // or more give 128. For `fpArrayInCluster`, 5 arrays give 5, 0 give 1, and 2001 give 32. The
    // chunk length is always `cfp_size` times this number.
    const Case cases[] = {
        // Grown by appends: a power of two from 16 to 128 arrays.
        {"a", "appended_19", false, 38, 19, 16},
        {"a", "appended_3", false, 0, 3, 16},
        {"a", "appended_100", false, 19 * 100, 19, 128},
        {"a", "empty_19", true, 19 * 5, 19, 16},
        {"a", "empty_1500", true, 5 * 1500, 5, 128},
        {"a", "cfpData", false, 19 * 3, 19, 16},
        {"a", "clusterFP", false, 19 * 600, 19, 128},
        // Members, read a cluster at a time: small chunks, fewer for a small bin.
        {"a", "fpArrayInCluster", true, 19 * 2001, 19, 32},
        {"b", "fpArrayInCluster", false, 19 * 5, 19, 5},
        {"c", "fpArrayInCluster", true, 0, 19, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + "/" + c.name);
        qelvarn::Hid group = utils::createOrOpenGroup(root(), c.group);
        if (c.empty_creator) {
            utils::createEmptyFpDataset(group.get(), c.name, c.size, c.cfp_size);
        } else {
            std::vector<uint64_t> data = wordsFrom(0, c.size);
            utils::appendFingerPrintDatasetToH5(group.get(), c.name, data.data(), c.size,
                                                c.cfp_size);
        }
        qelvarn::Hid ds = openDataset(group.get(), c.name);
        qelvarn::Hid plist = createPlist(ds.get());
        // The unlimited maximum checked below requires chunked storage.
        ASSERT_EQ(H5Pget_layout(plist.get()), H5D_CHUNKED);
        hsize_t chunk = 0;
        // `H5Pget_chunk` returns the chunk rank, which must be 1 for these datasets.
        EXPECT_EQ(H5Pget_chunk(plist.get(), 1, &chunk), 1);
        EXPECT_EQ(chunk, c.cfp_size * c.arrays_per_chunk);
        // Every word dataset is shuffled, deflated and checksummed (the
        // checksum last, over the stored bytes).
        const std::vector<H5Z_filter_t> expected{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE,
                                                 H5Z_FILTER_FLETCHER32};
        ASSERT_EQ(H5Pget_nfilters(plist.get()), static_cast<int>(expected.size()));
        for (unsigned i = 0; i < expected.size(); ++i) {
            // Buffers large enough for what `H5Pget_filter2` writes; only the returned filter id
            // is checked.
            unsigned flags = 0, config = 0, values[4];
            size_t nvalues = 4;
            char name[32];
            EXPECT_EQ(H5Pget_filter2(plist.get(), i, &flags, &nvalues, values, sizeof(name), name,
                                     &config),
                      expected[i]);
        }

        qelvarn::Hid space = qelvarn::ownSpace(H5Dget_space(ds.get()), "H5Dget_space");
        ASSERT_EQ(H5Sget_simple_extent_ndims(space.get()), 1);
        hsize_t cur = 0, max = 0;
        H5Sget_simple_extent_dims(space.get(), &cur, &max);
        EXPECT_EQ(cur, c.size);
        // An unlimited maximum lets later appends extend the dataset.
        EXPECT_EQ(max, H5S_UNLIMITED);
        qelvarn::Hid type = qelvarn::ownType(H5Dget_type(ds.get()), "H5Dget_type");
        EXPECT_GT(H5Tequal(type.get(), H5T_NATIVE_UINT64), 0);

        H5D_fill_value_t fill;
        ASSERT_GE(H5Pfill_value_defined(plist.get(), &fill), 0);
        // Datasets from `createEmptyFpDataset` have no defined fill value, so their unwritten
        // words have no defined content. The test below writes the whole block before reading.
        EXPECT_EQ(fill, c.empty_creator ? H5D_FILL_VALUE_UNDEFINED : H5D_FILL_VALUE_DEFAULT);
    }
}

TEST_F(H5Helpers, CreateEmptyLeavesExistingDatasetAlone) {
    const std::vector<uint64_t> data = wordsFrom(1, 38);
    std::vector<uint64_t> copy = data;
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", copy.data(), copy.size(), 19);
    // Whatever size is requested, an existing dataset keeps its words and its length.
    for (hsize_t size : {0u, 19u, 190u}) {
        utils::createEmptyFpDataset(root(), "cfpData", size, 19);
        EXPECT_EQ(readAllWords(root(), "cfpData"), data) << "size " << size;
    }
    // A dataset made empty, then filled in place and extended, reads back as written.
    utils::createEmptyFpDataset(root(), "clusterFps", 6, 3);
    std::vector<uint64_t> block = wordsFrom(100, 6);
    ASSERT_TRUE(utils::updateFingerprintAtIndex(root(), "clusterFps", 0, 6, block.data()));
    std::vector<uint64_t> tail = wordsFrom(200, 3);
    utils::appendFingerPrintDatasetToH5(root(), "clusterFps", tail.data(), 3, 3);
    block.insert(block.end(), tail.begin(), tail.end());
    EXPECT_EQ(readAllWords(root(), "clusterFps"), block);
}

TEST_F(H5Helpers, PartialReadAndWriteByWordRange) {
    // Four stored arrays of five words each.
    std::vector<uint64_t> model = wordsFrom(0, 20);
    std::vector<uint64_t> init = model;
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", init.data(), 20, 5);

    struct Range {
        hsize_t index, count;
    };
    // The ranges include the whole dataset, a span across array boundaries, the last word, and a
    // zero-word range.
    const Range ranges[] = {{10, 5}, {0, 20}, {3, 7}, {19, 1}, {0, 1}, {7, 0}};
    uint64_t next = 1000;
    for (const auto& r : ranges) {
        SCOPED_TRACE("index " + std::to_string(r.index) + " count " + std::to_string(r.count));
        // One extra sentinel slot past `r.count` catches a read that writes one word too many.
        std::vector<uint64_t> got(r.count + 1, kSentinel);
        ASSERT_TRUE(utils::getFingerprintFromIndex(root(), "cfpData", r.index, r.count, got.data()));
        for (hsize_t i = 0; i < r.count; ++i) EXPECT_EQ(got[i], model[r.index + i]);
        EXPECT_EQ(got[r.count], kSentinel);

        std::vector<uint64_t> fresh = wordsFrom(next, r.count);
        next += r.count;
        ASSERT_TRUE(
            utils::updateFingerprintAtIndex(root(), "cfpData", r.index, r.count, fresh.data()));
        // The model is updated the same way, so each later read must reflect every earlier write.
        std::copy(fresh.begin(), fresh.end(), model.begin() + static_cast<long>(r.index));
        EXPECT_EQ(readAllWords(root(), "cfpData"), model);
    }
}

TEST_F(H5Helpers, MissingWordDatasetIsReportedNotCreated) {
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root(), "missing"), 0u);
    // A failed read must leave the buffer untouched.
    uint64_t buf[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_FALSE(utils::getFingerprintFromIndex(root(), "missing", 0, 4, buf));
    for (uint64_t w : buf) EXPECT_EQ(w, kSentinel);
    EXPECT_FALSE(utils::updateFingerprintAtIndex(root(), "missing", 0, 4, buf));
    // A failed update must not create the missing dataset.
    EXPECT_FALSE(exists(root(), "missing"));
}

TEST_F(H5Helpers, RangeBeyondTheDatasetThrows) {
    std::vector<uint64_t> data = wordsFrom(0, 10);
    utils::appendFingerPrintDatasetToH5(root(), "cfpData", data.data(), 10, 5);
    std::vector<uint64_t> buf(5, 0);
    // Words 8 through 12 exceed the 10 stored words. The same applies to 6 through 10 in the
    // update below.
    EXPECT_THROW((void)utils::getFingerprintFromIndex(root(), "cfpData", 8, 5, buf.data()),
                 qelvarn::H5Error);
    EXPECT_THROW((void)utils::updateFingerprintAtIndex(root(), "cfpData", 6, 5, buf.data()),
                 qelvarn::H5Error);
    // The refused update leaves the stored words exactly as before.
    EXPECT_EQ(readAllWords(root(), "cfpData"), wordsFrom(0, 10));
}

// ---------------------------------------------------------------- attributes

TEST_F(H5Helpers, ScalarAttributeTakesTheLatestWritersType) {
    qelvarn::Hid g = utils::createOrOpenGroup(root(), "bin");

    // Each set replaces the attribute with the type of the latest writer: float, then int, then
    // string, then float again. Only one attribute "x" ever exists.
    utils::set_scaler_attribute<float>(g.get(), "x", H5T_NATIVE_FLOAT, 0.75f);
    EXPECT_EQ(attrClass(g.get(), "x"), H5T_FLOAT);
    EXPECT_EQ(utils::get_scaler_attribute<float>(g.get(), "x"), 0.75f);

    utils::set_scaler_attribute<int>(g.get(), "x", H5T_NATIVE_INT, -12);
    {
        EXPECT_GT(H5Tequal(attrType(g.get(), "x").get(), H5T_NATIVE_INT), 0);
        qelvarn::Hid attr = qelvarn::ownAttr(H5Aopen(g.get(), "x", H5P_DEFAULT), "H5Aopen");
        qelvarn::Hid space = qelvarn::ownSpace(H5Aget_space(attr.get()), "H5Aget_space");
        EXPECT_EQ(H5Sget_simple_extent_type(space.get()), H5S_SCALAR);
    }
    EXPECT_EQ(utils::get_scaler_attribute<int>(g.get(), "x"), -12);

    utils::set_string_attribute(g.get(), "x", "text");
    EXPECT_EQ(attrClass(g.get(), "x"), H5T_STRING);
    utils::set_scaler_attribute<float>(g.get(), "x", H5T_NATIVE_FLOAT, 2.5f);
    EXPECT_EQ(attrClass(g.get(), "x"), H5T_FLOAT);
    EXPECT_EQ(utils::get_scaler_attribute<float>(g.get(), "x"), 2.5f);
    EXPECT_EQ(numAttrs(g.get()), 1);
}

TEST_F(H5Helpers, UnsignedLongAttributes) {
    // A 32-bit stored type keeps the low half of the value.
    utils::set_scaler_attribute<unsigned long>(root(), "count32", H5T_NATIVE_UINT32,
                                               (7UL << 32) | 5UL);
    EXPECT_EQ(H5Tget_size(attrType(root(), "count32").get()), 4u);
    EXPECT_EQ(utils::get_scaler_attribute<unsigned long>(root(), "count32"), 5UL);

    const unsigned long wide = (1UL << 40) + 3;
    utils::set_scaler_attribute<unsigned long>(root(), "count64", H5T_NATIVE_ULONG, wide);
    EXPECT_EQ(utils::get_scaler_attribute<unsigned long>(root(), "count64"), wide);
}

TEST_F(H5Helpers, MissingAttributesAreAbsent) {
    // A missing attribute yields `std::nullopt`, and reading does not create one, as the zero
    // count below confirms.
    EXPECT_EQ(utils::get_scaler_attribute<int>(root(), "nope"), std::nullopt);
    EXPECT_EQ(utils::get_scaler_attribute<float>(root(), "nope"), std::nullopt);
    EXPECT_EQ(utils::get_scaler_attribute<unsigned long>(root(), "nope"), std::nullopt);
    EXPECT_EQ(utils::get_string_attribute(root(), "nope"), std::nullopt);
    EXPECT_EQ(numAttrs(root()), 0);
}

TEST_F(H5Helpers, AttributesOfAnotherShapeOrKindAreRefused) {
    // A list where one value belongs, and a number where text belongs.
    const hsize_t two = 2;
    qelvarn::Hid space = qelvarn::ownSpace(H5Screate_simple(1, &two, nullptr), "H5Screate_simple");
    // Two integers are written directly, so the attribute is not scalar.
    qelvarn::Hid attr = qelvarn::ownAttr(
        H5Acreate2(root(), "pair", H5T_NATIVE_INT, space.get(), H5P_DEFAULT, H5P_DEFAULT),
        "H5Acreate2");
    const int values[2] = {1, 2};
    ASSERT_GE(H5Awrite(attr.get(), H5T_NATIVE_INT, values), 0);
    // The attribute handle is released before the helper opens the attribute again.
    attr.reset();
    // The getters reject an attribute whose shape is not scalar, and also one whose class does not
    // match the kind requested.
    EXPECT_THROW(utils::get_scaler_attribute<int>(root(), "pair"), qelvarn::H5Error);
    utils::set_scaler_attribute<int>(root(), "number", H5T_NATIVE_INT, 3);
    EXPECT_THROW(utils::get_string_attribute(root(), "number"), qelvarn::H5Error);
}

TEST_F(H5Helpers, StringAttributesRoundTrip) {
    // The values cover an empty string, UTF-8 multi-byte characters, and a 5000-character value.
    const std::vector<std::string> values = {
        "", "0.7", "fingerprint store", "caf\xc3\xa9 na\xc3\xafve", std::string(5000, 'q'),
        "not-found",
    };
    for (const auto& v : values) {
        utils::set_string_attribute(root(), "info", v);
        EXPECT_EQ(utils::get_string_attribute(root(), "info"), v);
        // Every string written this way is stored as a variable-length scalar string.
        EXPECT_GT(H5Tis_variable_str(attrType(root(), "info").get()), 0);
        qelvarn::Hid attr = qelvarn::ownAttr(H5Aopen(root(), "info", H5P_DEFAULT), "H5Aopen");
        qelvarn::Hid space = qelvarn::ownSpace(H5Aget_space(attr.get()), "H5Aget_space");
        EXPECT_EQ(H5Sget_simple_extent_type(space.get()), H5S_SCALAR);
    }
    EXPECT_EQ(numAttrs(root()), 1);
}

TEST_F(H5Helpers, FixedLengthStringAttributeIsRead) {
    qelvarn::Hid fixed = qelvarn::ownType(H5Tcopy(H5T_C_S1), "H5Tcopy");
    ASSERT_GE(H5Tset_size(fixed.get(), 8), 0);
    qelvarn::Hid space = qelvarn::ownSpace(H5Screate(H5S_SCALAR), "H5Screate");
    qelvarn::Hid attr = qelvarn::ownAttr(
        H5Acreate2(root(), "fixed", fixed.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
        "H5Acreate2");
    // In an eight-byte fixed field, the value stops at the first zero byte.
    const char text[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    ASSERT_GE(H5Awrite(attr.get(), fixed.get(), text), 0);
    attr.reset();
    EXPECT_EQ(utils::get_string_attribute(root(), "fixed"), "abc");
    // Eight characters fill the field without a zero byte.
    ASSERT_GE(H5Adelete(root(), "fixed"), 0);
    attr = qelvarn::ownAttr(
        H5Acreate2(root(), "fixed", fixed.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
        "H5Acreate2");
    // The literal has nine bytes, but the eight-byte type makes the write take only the first
    // eight.
    ASSERT_GE(H5Awrite(attr.get(), fixed.get(), "abcdefgh"), 0);
    attr.reset();
    EXPECT_EQ(utils::get_string_attribute(root(), "fixed"), "abcdefgh");
}

// ---------------------------------------------------------------- random names

TEST(RandomString, LengthsAndAlphabet) {
    EXPECT_EQ(utils::randomString(0), "");
    const std::string s = utils::randomString(8);
    ASSERT_EQ(s.size(), 8u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(RandomString, CharacterIsRandModuloAlphabet) {
    const std::string alphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Reseeding with the same value before `randomString` and before the loop replays the same
    // `rand()` sequence. Each character must then be `alphabet[rand() % 62]`.
    std::srand(12345);
    const std::string s = utils::randomString(500);
    std::srand(12345);
    ASSERT_EQ(s.size(), 500u);
    for (size_t i = 0; i < s.size(); ++i) {
        ASSERT_EQ(s[i], alphabet[static_cast<size_t>(std::rand() % 62)]) << "position " << i;
    }
}

// ---------------------------------------------------------------- refused deletion

// A user-defined link class that HDF5 lets us rename but not delete: its delete
// callback refuses unless a move (which deletes the old name last) is under way.
constexpr H5L_type_t kPinnedLink = static_cast<H5L_type_t>(H5L_TYPE_UD_MIN + 37);
// Set by the move callback and consumed by the next delete callback, so a delete succeeds only as
// the final step of a move.
bool g_moving_pinned_link = false;

// Traversal always fails, so the link never resolves to an object.
hid_t pinnedTraverse(const char*, hid_t, const void*, size_t, hid_t, hid_t) { return -1; }
herr_t pinnedMove(const char*, hid_t, const void*, size_t) {
    g_moving_pinned_link = true;
    return 0;
}
// Without a pending move, the delete is refused; with one, the flag is cleared so only that single
// delete is allowed.
herr_t pinnedDelete(const char*, hid_t, const void*, size_t) {
    if (!g_moving_pinned_link) return -1;
    g_moving_pinned_link = false;
    return 0;
}

class RefusedUnlink : public TempH5Test {
   protected:
    void SetUp() override {
        // The class description is static, so it persists beyond this call.
        static const H5L_class_t pinned = {H5L_LINK_CLASS_T_VERS, kPinnedLink, "pinned", nullptr,
                                           pinnedMove, nullptr, pinnedTraverse, pinnedDelete,
                                           nullptr};
        // The class is registered before `TempH5Test::SetUp` and before the link is created, so
        // the link type is known when it is made.
        ASSERT_GE(H5Lregister(&pinned), 0);
        TempH5Test::SetUp();
        ASSERT_GE(H5Lcreate_ud(root(), "old", kPinnedLink, nullptr, 0, H5P_DEFAULT,
                               H5P_DEFAULT),
                  0);
        // The link really is undeletable by itself.
        ASSERT_LT(H5Ldelete(root(), "old", H5P_DEFAULT), 0);
    }
    void TearDown() override {
        TempH5Test::TearDown();
        // The class is unregistered only after the base fixture's teardown.
        H5Lunregister(kPinnedLink);
    }

    // The one link besides "old" whose name starts with `prefix`, checked to end in
    // exactly eight alphanumeric characters.
    void expectMovedAside(const std::string& prefix) {
        std::vector<std::string> names = linkNames(root());
        ASSERT_EQ(names.size(), 2u);
        // Of the two root links, the one not named "old" is the renamed original.
        const std::string moved = names[0] == "old" ? names[1] : names[0];
        ASSERT_EQ(moved.size(), prefix.size() + 8) << moved;
        EXPECT_EQ(moved.substr(0, prefix.size()), prefix);
        for (size_t i = prefix.size(); i < moved.size(); ++i) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(moved[i]))) << moved;
        }
        H5L_info_t info;
        ASSERT_GE(H5Lget_info(root(), moved.c_str(), &info, H5P_DEFAULT), 0);
        // The renamed link still has the pinned type, so it was moved rather than recreated.
        EXPECT_EQ(info.type, kPinnedLink);
    }
};

TEST_F(RefusedUnlink, GroupReplacementMovesOldLinkAside) {
    // The exact diagnostic printed on a refused unlink is checked.
    testing::internal::CaptureStderr();
    qelvarn::Hid g = utils::removeAndOpenGroup(root(), "old");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to unlink old. moving it to new random location.\n");
    EXPECT_TRUE(linkNames(g.get()).empty());
    H5O_info_t info;
    ASSERT_GE(H5Oget_info_by_name(root(), "old", &info, H5P_DEFAULT), 0);
    // "old" is now a real group created in place of the pinned link.
    EXPECT_EQ(info.type, H5O_TYPE_GROUP);
    expectMovedAside("old_toBeRemove_");
}

TEST_F(RefusedUnlink, DatasetReplacementMovesOldLinkAside) {
    const std::vector<int> values = {4, 2};
    testing::internal::CaptureStderr();
    utils::addDataSetToH5(root(), "old", H5T_NATIVE_INT, values.data(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to unlink old. moving it to new random location.\n");
    std::vector<int> read;
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root(), "old", read));
    EXPECT_EQ(read, values);
    // On the dataset path, a '-' comes between the prefix and the eight random characters, which
    // the group path does not add.
    expectMovedAside("old_toBeRemove_-");
}

}  // namespace
