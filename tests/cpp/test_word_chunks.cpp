// Our own chunk coding against HDF5's filters: each reads what the other wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "h5_error.h"
#include "temp_h5.h"
#include "literal_inflate.h"
#include "word_chunks.h"

namespace {

namespace ch = qelvarn::chunks;
using WordChunks = TempH5Test;

// Sparse words, like fingerprints: most bytes zero, some dense.
std::vector<uint64_t> sparseWords(size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v(n);
    for (auto& w : v) w = (rng() & rng() & rng()) ^ (rng() % 7 == 0 ? rng() : 0);
    return v;
}

enum Pipeline { kAll, kFastest, kChecksumOnly, kNoChecksum, kChecksumFirst };

// A dataset of `length` words in chunks of `chunk`, written by HDF5 through its filters.
qelvarn::Hid hdf5Dataset(hid_t loc, const char* name, hsize_t chunk, Pipeline p,
                         const std::vector<uint64_t>& words) {
    const hsize_t length = words.size(), unlimited = H5S_UNLIMITED;
    qelvarn::Hid space = qelvarn::ownSpace(H5Screate_simple(1, &length, &unlimited), "space");
    qelvarn::Hid dcpl = qelvarn::ownPlist(H5Pcreate(H5P_DATASET_CREATE), "dcpl");
    H5Pset_chunk(dcpl.get(), 1, &chunk);
    if (p == kChecksumFirst) H5Pset_fletcher32(dcpl.get());
    if (p != kChecksumOnly) {
        H5Pset_shuffle(dcpl.get());
        H5Pset_deflate(dcpl.get(), p == kFastest ? 1 : 4);
    }
    if (p == kAll || p == kFastest || p == kChecksumOnly) H5Pset_fletcher32(dcpl.get());
    qelvarn::Hid ds = qelvarn::ownDataset(
        H5Dcreate2(loc, name, H5T_STD_U64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
        "H5Dcreate2");
    if (length > 0) {
        EXPECT_GE(H5Dwrite(ds.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, words.data()),
                  0);
    }
    return ds;
}

std::vector<uint64_t> hdf5Read(hid_t ds, size_t n) {
    std::vector<uint64_t> out(n);
    EXPECT_GE(H5Dread(ds, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0);
    return out;
}

TEST_F(WordChunks, EachReadsWhatTheOtherWrote) {
    struct Case {
        Pipeline pipeline;
        hsize_t chunk;
        size_t length;
    };
    // Whole chunks, a partial last chunk, one chunk smaller than its size.
    // Level 1 is our own literal-only coder, other levels libdeflate's.
    const Case cases[] = {{kAll, 32 * 19, 32 * 19 * 4},     {kAll, 32 * 19, 32 * 19 * 3 + 5 * 19},
                          {kFastest, 32 * 19, 32 * 19 * 4}, {kFastest, 32 * 19, 32 * 19 * 3 + 5 * 19},
                          {kAll, 16, 7},                    {kFastest, 1, 3},
                          {kChecksumOnly, 64, 64 * 3 + 1},  {kNoChecksum, 40, 100},
                          {kChecksumFirst, 40, 100}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        const std::vector<uint64_t> words = sparseWords(c.length, 7 + k);
        const std::string theirs = "hdf5_" + std::to_string(k), ours = "ours_" + std::to_string(k);
        ++k;
        qelvarn::Hid ds = hdf5Dataset(root(), theirs.c_str(), c.chunk, c.pipeline, words);
        const std::optional<ch::WordCodec> codec = ch::probe(ds.get());
        ASSERT_TRUE(codec.has_value());
        EXPECT_EQ(codec->chunkWords, c.chunk);
        // HDF5 wrote, we read: the whole, and ranges across chunk edges.
        std::vector<uint64_t> got(c.length);
        ch::readWords(ds.get(), *codec, 0, c.length, got.data());
        EXPECT_EQ(got, words);
        for (uint64_t start : {uint64_t{1}, uint64_t{c.chunk - 1}, uint64_t{c.length / 2}}) {
            if (start >= c.length) continue;
            const uint64_t count = std::min<uint64_t>(c.length - start, c.chunk + 3);
            std::vector<uint64_t> part(count);
            ch::readWords(ds.get(), *codec, start, count, part.data());
            EXPECT_TRUE(std::equal(part.begin(), part.end(), words.begin() + start)) << start;
        }
        // We write, HDF5 reads: a fresh dataset whole, then a range inside another.
        qelvarn::Hid mine =
            hdf5Dataset(root(), ours.c_str(), c.chunk, c.pipeline, std::vector<uint64_t>(c.length));
        ch::writeWords(mine.get(), *codec, 0, c.length, words.data());
        mine.reset();
        mine = openDataset(root(), ours);
        EXPECT_EQ(hdf5Read(mine.get(), c.length), words);
        std::vector<uint64_t> expected = words;
        const uint64_t start = c.length / 3, count = std::min<uint64_t>(c.chunk + 2, c.length - start);
        const std::vector<uint64_t> patch = sparseWords(count, 99);
        std::copy(patch.begin(), patch.end(), expected.begin() + start);
        ch::writeWords(mine.get(), *codec, start, count, patch.data());
        mine.reset();
        mine = openDataset(root(), ours);
        EXPECT_EQ(hdf5Read(mine.get(), c.length), expected);
    }
}

// Byte distributions at the literal coder's edges: one byte value only, all
// 256 equally, and counts so skewed (Fibonacci) that Huffman's code would
// exceed deflate's 15 bits. zlib (through HDF5's filter) must inflate each.
TEST_F(WordChunks, LiteralCoderEdgeDistributions) {
    const size_t words = 32 * 19, bytes = words * 8;
    std::vector<std::vector<uint8_t>> contents;
    contents.emplace_back(bytes, 0);
    contents.emplace_back(bytes);
    for (size_t i = 0; i < bytes; ++i) contents.back()[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> fib;
    for (uint32_t a = 1, b = 1, sym = 0; fib.size() + a <= bytes; ++sym) {
        fib.insert(fib.end(), a, static_cast<uint8_t>(sym * 13));
        const uint32_t c = a + b;
        a = b;
        b = c;
    }
    fib.resize(bytes, 200);
    std::shuffle(fib.begin(), fib.end(), std::mt19937(3));
    contents.push_back(fib);
    int k = 0;
    for (const std::vector<uint8_t>& content : contents) {
        SCOPED_TRACE(k);
        std::vector<uint64_t> w(words);
        std::memcpy(w.data(), content.data(), bytes);
        const std::string name = "edge_" + std::to_string(k++);
        qelvarn::Hid ds = hdf5Dataset(root(), name.c_str(), words, kFastest,
                                      std::vector<uint64_t>(words, 1));
        const ch::WordCodec codec = *ch::probe(ds.get());
        EXPECT_EQ(codec.level, 1);
        ch::writeWords(ds.get(), codec, 0, words, w.data());
        EXPECT_EQ(hdf5Read(ds.get(), words), w);
        std::vector<uint64_t> back(words);
        ch::readWords(ds.get(), codec, 0, words, back.data());
        EXPECT_EQ(back, w);
    }
}

// Fletcher32 where its sums wrap: all-ones words (a sum that is a positive
// multiple of 65535, which HDF5 stores as 65535, not 0), zeros, and chunks
// long enough for the sums to be carried over many times. HDF5 checks our
// checksums when it reads, and we check its.
TEST_F(WordChunks, ChecksumsAgreeWithHdf5WhereTheirSumsWrap) {
    int k = 0;
    for (const hsize_t chunk : {hsize_t{1}, hsize_t{3}, hsize_t{257}, hsize_t{5000}}) {
        for (const uint64_t fill : {~uint64_t{0}, uint64_t{0}, uint64_t{0x00ff00ff00ff00ffu}}) {
            for (const Pipeline p : {kChecksumOnly, kAll}) {
                SCOPED_TRACE(k);
                std::vector<uint64_t> words(chunk * 2, fill);
                if (chunk > 1) words[chunk + 1] = 12345;  // the second chunk differs
                const std::string theirs = "t" + std::to_string(k), ours = "o" + std::to_string(k);
                ++k;
                qelvarn::Hid ds = hdf5Dataset(root(), theirs.c_str(), chunk, p, words);
                const ch::WordCodec codec = *ch::probe(ds.get());
                std::vector<uint64_t> got(words.size());
                ch::readWords(ds.get(), codec, 0, words.size(), got.data());
                EXPECT_EQ(got, words);
                qelvarn::Hid mine = hdf5Dataset(root(), ours.c_str(), chunk, p,
                                                std::vector<uint64_t>(words.size(), 1));
                ch::writeWords(mine.get(), codec, 0, words.size(), words.data());
                EXPECT_EQ(hdf5Read(mine.get(), words.size()), words);
            }
        }
    }
}

TEST_F(WordChunks, OtherPipelinesAreLeftToHdf5) {
    const std::vector<uint64_t> words = sparseWords(50, 3);
    const hsize_t length = words.size(), chunk = 10;
    qelvarn::Hid space = qelvarn::ownSpace(H5Screate_simple(1, &length, nullptr), "space");
    auto make = [&](const char* name, hid_t type, bool filtered, bool chunked) {
        qelvarn::Hid dcpl = qelvarn::ownPlist(H5Pcreate(H5P_DATASET_CREATE), "dcpl");
        if (chunked) H5Pset_chunk(dcpl.get(), 1, &chunk);
        if (filtered) H5Pset_deflate(dcpl.get(), 1);
        return qelvarn::ownDataset(
            H5Dcreate2(root(), name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
            "H5Dcreate2");
    };
    EXPECT_FALSE(ch::probe(make("contiguous", H5T_STD_U64LE, false, false).get()));
    EXPECT_FALSE(ch::probe(make("unfiltered", H5T_STD_U64LE, false, true).get()));
    EXPECT_FALSE(ch::probe(make("big_endian", H5T_STD_U64BE, true, true).get()));
    EXPECT_FALSE(ch::probe(make("narrow", H5T_STD_U32LE, true, true).get()));
    EXPECT_TRUE(ch::probe(make("deflated", H5T_STD_I64LE, true, true).get()));
}

TEST_F(WordChunks, DamagedChunksAndShortRangesFail) {
    const std::vector<uint64_t> words = sparseWords(32 * 19 * 2, 5);
    qelvarn::Hid ds = hdf5Dataset(root(), "w", 32 * 19, kAll, words);
    const ch::WordCodec codec = *ch::probe(ds.get());
    // The second chunk's stored bytes, one bit flipped.
    hsize_t offset = 32 * 19, bytes = 0;
    ASSERT_GE(H5Dget_chunk_storage_size(ds.get(), &offset, &bytes), 0);
    std::vector<uint8_t> raw(bytes);
    uint32_t mask = 0;
    ASSERT_GE(H5Dread_chunk(ds.get(), H5P_DEFAULT, &offset, &mask, raw.data()), 0);
    raw[raw.size() / 2] ^= 0x10;
    ASSERT_GE(H5Dwrite_chunk(ds.get(), H5P_DEFAULT, 0, &offset, raw.size(), raw.data()), 0);
    std::vector<uint64_t> out(words.size());
    // The first chunk still reads; any range touching the second fails, as HDF5's read does.
    ch::readWords(ds.get(), codec, 0, 32 * 19, out.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32 * 19, words.begin()));
    EXPECT_THROW(ch::readWords(ds.get(), codec, 32 * 19 - 1, 2, out.data()), std::runtime_error);
    qelvarn::silenceH5AutoPrint();
    EXPECT_LT(H5Dread(ds.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()), 0);
    H5Eclear2(H5E_DEFAULT);
    // Past the end, both ways.
    EXPECT_THROW(ch::readWords(ds.get(), codec, words.size() - 1, 2, out.data()), qelvarn::H5Error);
    EXPECT_THROW(ch::writeWords(ds.get(), codec, words.size(), 1, out.data()), qelvarn::H5Error);
    // A chunk cut short (checksum-only codec: stored bytes are the words and 4).
    ch::WordCodec plain{4, {ch::Filter::Fletcher32}, 1};
    std::vector<uint8_t> enc = ch::encode(plain, words.data());
    std::vector<uint64_t> four(4);
    ch::decode(plain, enc.data(), enc.size(), 0, four.data());
    EXPECT_TRUE(std::equal(four.begin(), four.end(), words.begin()));
    EXPECT_THROW(ch::decode(plain, enc.data(), enc.size() - 8, 0, four.data()), std::runtime_error);
    EXPECT_THROW(ch::decode(codec, enc.data(), enc.size(), 0, out.data()), std::runtime_error);
}

// Our literal decoder meets damaged streams of its own shape: each flipped
// bit or cut either fails or, never silently, yields other words.
TEST(WordChunkStreams, DamagedLiteralStreamsFailOrDecodeExactly) {
    const ch::WordCodec codec{32 * 19, {ch::Filter::Shuffle, ch::Filter::Deflate}, 1};
    const std::vector<uint64_t> words = sparseWords(32 * 19, 21);
    const std::vector<uint8_t> good = ch::encode(codec, words.data());
    std::vector<uint64_t> out(words.size());
    ch::decode(codec, good.data(), good.size(), 0, out.data());
    ASSERT_EQ(out, words);
    std::mt19937 rng(5);
    int failed = 0;
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<uint8_t> bad = good;
        if (trial % 4 == 3) {
            bad.resize(rng() % bad.size());
        } else {
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        try {
            ch::decode(codec, bad.data(), bad.size(), 0, out.data());
            EXPECT_EQ(out, words) << trial;
        } catch (const std::runtime_error&) {
            ++failed;
        }
    }
    EXPECT_GT(failed, 300);
}

// The literal inflater's tables built with and without AVX-512, on chunks of
// every size class (front to back, two and three decoders) and byte spread.
TEST(WordChunkStreams, TablesBuiltEitherWayDecodeAlike) {
    int k = 0;
    for (const uint64_t n : {uint64_t{19}, uint64_t{32 * 19}, uint64_t{4096}}) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(k++);
            std::vector<uint64_t> words = sparseWords(n, seed);
            if (seed == 3) {
                // Every byte value, so that the codes run to their longest.
                for (size_t i = 0; i < n; i += 7) words[i] = 0x0123456789abcdefull * (i + 1);
            }
            const ch::WordCodec codec{n, {ch::Filter::Shuffle, ch::Filter::Deflate}, 1};
            const std::vector<uint8_t> stream = ch::encode(codec, words.data());
            for (const bool scalar : {false, true}) {
                ch::literalInflateScalarTables(scalar);
                const ch::LiteralInflateCounts before = ch::literalInflateCounts();
                std::vector<uint64_t> out(n);
                ch::decode(codec, stream.data(), stream.size(), 0, out.data());
                const ch::LiteralInflateCounts after = ch::literalInflateCounts();
                EXPECT_EQ(out, words) << scalar;
                EXPECT_EQ(after.split + after.serial, before.split + before.serial + 1) << scalar;
            }
            ch::literalInflateScalarTables(false);
        }
    }
}

TEST_F(WordChunks, ChunksWhoseDeflateWasSkippedAndChunksNeverWritten) {
    // HDF5 stores a chunk without an optional filter when that filter fails,
    // and says so in the chunk's mask; chunks never written read as the fill value.
    const std::vector<uint64_t> words = sparseWords(64, 11);
    qelvarn::Hid ds = hdf5Dataset(root(), "w", 16, kAll, std::vector<uint64_t>(64, 0));
    const ch::WordCodec codec = *ch::probe(ds.get());
    const ch::WordCodec noDeflate{16, {ch::Filter::Shuffle, ch::Filter::Fletcher32}, 1};
    const std::vector<uint8_t> raw = ch::encode(noDeflate, words.data() + 16);
    const hsize_t offset = 16;
    ASSERT_GE(H5Dwrite_chunk(ds.get(), H5P_DEFAULT, 0x2u, &offset, raw.size(), raw.data()), 0);
    std::vector<uint64_t> expected(64, 0);
    std::copy(words.begin() + 16, words.begin() + 32, expected.begin() + 16);
    std::vector<uint64_t> got(64, 1);
    ch::readWords(ds.get(), codec, 0, 64, got.data());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(hdf5Read(ds.get(), 64), expected);

    // Fill value 0 in chunks no one wrote, extending past them.
    qelvarn::Hid grown = hdf5Dataset(root(), "grown", 16, kAll, words);
    const hsize_t longer = 100;
    ASSERT_GE(H5Dset_extent(grown.get(), &longer), 0);
    std::vector<uint64_t> all(100, 7);
    ch::readWords(grown.get(), codec, 0, 100, all.data());
    std::vector<uint64_t> want(words);
    want.resize(100, 0);
    EXPECT_EQ(all, want);
    // A write into the unwritten tail keeps the words before it in its first chunk.
    const std::vector<uint64_t> tail = sparseWords(30, 12);
    ch::writeWords(grown.get(), codec, 70, 30, tail.data());
    std::copy(tail.begin(), tail.end(), want.begin() + 70);
    EXPECT_EQ(hdf5Read(grown.get(), 100), want);
}

}  // namespace
