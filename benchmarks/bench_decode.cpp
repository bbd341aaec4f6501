// Decode speed of the cluster-member chunks of a database file: this build's
// decoder, another build's (the base) and libdeflate's inflate, in turns on one
// thread. Every decoder's words are first checked against libdeflate's inflate
// followed by a plain un-shuffle.
//
//   bench_decode FILE [--chunks N] [--rounds R]
//
// MB/s are decoded (raw) megabytes (10^6 bytes) per second of the thread's CPU
// time; each round decodes every sampled chunk once into one reused buffer.
// Run it through benchmarks/decode.sh, which builds both decoders.
#include <hdf5.h>
#include <libdeflate.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "literal_inflate.h"
#include "word_chunks.h"

void decodeMine(const uint8_t* bytes, size_t size, uint32_t skipped, uint64_t chunkWords,
                uint64_t* out);
void decodeBase(const uint8_t* bytes, size_t size, uint32_t skipped, uint64_t chunkWords,
                uint64_t* out);

namespace {

struct Chunk {
    std::vector<uint8_t> bytes;
    uint32_t skipped;
    uint64_t words;  // the dataset's chunk size (small bins have smaller chunks)
};

// Seconds of CPU time used by the calling thread alone, so time the thread spends off the CPU is
// not counted; the difference of two calls gives the time of the code between them.
double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Filled by visitBin through H5Literate's data pointer; datasets counts every dataset whose
// pipeline matched, even one with no stored chunks.
struct Collected {
    std::vector<Chunk> chunks;
    size_t datasets = 0;
};

// Every stored chunk of every bin's members whose pipeline is shuffle, deflate
// level 1, Fletcher32 (what new files write).
herr_t visitBin(hid_t group, const char* name, const H5L_info_t*, void* data) {
    auto* got = static_cast<Collected*>(data);
    const std::string path = std::string(name) + "/clusters/fpArrayInCluster";
    // H5Lexists fails rather than returning false when an inner part of a path is missing, so each
    // level is checked before the longer path: the bin, then its clusters group, then the dataset.
    // Returning 0 skips this bin and lets the iteration go on.
    if (H5Lexists(group, name, H5P_DEFAULT) <= 0) return 0;
    const std::string clusters = std::string(name) + "/clusters";
    if (H5Lexists(group, clusters.c_str(), H5P_DEFAULT) <= 0 ||
        H5Lexists(group, path.c_str(), H5P_DEFAULT) <= 0) {
        return 0;
    }
    hid_t ds = H5Dopen2(group, path.c_str(), H5P_DEFAULT);
    // A negative return stops H5Literate and makes it report failure.
    if (ds < 0) return -1;
    const std::optional<qelvarn::chunks::WordCodec> codec = qelvarn::chunks::probe(ds);
    using F = qelvarn::chunks::Filter;
    if (!codec || codec->level != 1 ||
        codec->filters != std::vector<F>{F::Shuffle, F::Deflate, F::Fletcher32}) {
        H5Dclose(ds);
        return 0;
    }
    ++got->datasets;
    hid_t space = H5Dget_space(ds);
    hsize_t length = 0;
    H5Sget_simple_extent_dims(space, &length, nullptr);
    H5Sclose(space);
    // Only whole chunks are read: with a length of 10 and 4 words per chunk, the chunks at 0 and 4
    // are read and the 2 words from 8 are left out.
    for (hsize_t at = 0; at + codec->chunkWords <= length; at += codec->chunkWords) {
        hsize_t offset = at, bytes = 0;
        // A chunk with no storage reports 0 bytes and is passed over, as is one whose size query
        // or read fails.
        if (H5Dget_chunk_storage_size(ds, &offset, &bytes) < 0 || bytes == 0) continue;
        Chunk c;
        c.words = codec->chunkWords;
        c.bytes.resize(bytes);
        if (H5Dread_chunk(ds, H5P_DEFAULT, &offset, &c.skipped, c.bytes.data()) < 0) continue;
        got->chunks.push_back(std::move(c));
    }
    H5Dclose(ds);
    return 0;
}

// The reference: libdeflate's inflate of the body, then byte k of word i from k*n + i.
bool reference(const Chunk& c, libdeflate_decompressor* d, std::vector<uint8_t>& scratch,
               uint64_t* out) {
    const uint64_t chunkWords = c.words;
    // One stored chunk as read raw from the file: its filtered bytes, the filter mask
    // H5Dread_chunk reports in skipped (a set bit means that filter was not applied), and its word
    // count.
    const size_t raw = chunkWords * 8;
    scratch.resize(raw);
    size_t got = 0;
    // Any skipped filter leaves the body in another form, so such a chunk counts as unreadable.
    // The last 4 bytes are the Fletcher32 checksum, dropped to leave the zlib stream; a stream
    // that inflates to anything but exactly chunkWords*8 bytes is refused too.
    if (c.skipped != 0 ||
        libdeflate_zlib_decompress(d, c.bytes.data(), c.bytes.size() - 4, scratch.data(), raw,
                                   &got) != LIBDEFLATE_SUCCESS ||
        got != raw) {
        return false;
    }
    uint8_t* o = reinterpret_cast<uint8_t*>(out);
    for (size_t i = 0; i < chunkWords; ++i) {
        // With 4 words, byte 1 of word 2 comes from scratch[1*4+2], that is scratch[6].
        for (unsigned k = 0; k < 8; ++k) o[i * 8 + k] = scratch[k * chunkWords + i];
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--chunks N] [--rounds R]\n", argv[0]);
        return 2;
    }
    size_t maxChunks = 20000;
    int rounds = 7;
    // Options are read in pairs from argv[2]; an unknown name is ignored, and a name with no value
    // after it is never looked at.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--chunks") == 0)
            maxChunks = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    hid_t file = H5Fopen(argv[1], H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return 1;
    hid_t bins = H5Gopen2(file, "popCountBins", H5P_DEFAULT);
    Collected all;
    H5Literate(bins, H5_INDEX_NAME, H5_ITER_INC, nullptr, visitBin, &all);
    H5Gclose(bins);
    H5Fclose(file);
    if (all.chunks.empty()) {
        std::fprintf(stderr, "no member chunks of the expected pipeline in %s\n", argv[1]);
        return 1;
    }
    // An even sample over the bins.
    std::vector<Chunk> sample;
    const size_t total = all.chunks.size();
    const size_t take = std::min(total, maxChunks);
    // Evenly spaced indices k*total/take: with 50000 chunks and take 20000, k = 1, 2, 3 pick 2, 5
    // and 7. Since take never exceeds total, no chunk is picked twice.
    for (size_t k = 0; k < take; ++k) sample.push_back(std::move(all.chunks[k * total / take]));
    all.chunks.clear();
    // cw, the largest chunk's word count, sizes the shared buffers so one allocation serves every
    // chunk.
    size_t stored = 0, rawBytes = 0, cw = 0;
    for (const Chunk& c : sample) {
        stored += c.bytes.size();
        rawBytes += c.words * 8;
        cw = std::max<size_t>(cw, c.words);
    }
    const double rawMB = static_cast<double>(rawBytes) / 1e6;

    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> scratch;
    std::vector<uint64_t> want(cw), got(cw + 8);
    // Each sampled chunk is checked once before any timing: the reference must read it, then each
    // build's output must match it; the first failure ends the run with status 1.
    for (size_t k = 0; k < sample.size(); ++k) {
        want.resize(sample[k].words);
        if (!reference(sample[k], d, scratch, want.data())) {
            std::fprintf(stderr, "chunk %zu: libdeflate does not read it\n", k);
            return 1;
        }
        for (auto* fn : {decodeMine, decodeBase}) {
            // Filling with all-ones bits before each call makes a word the decoder leaves
            // unwritten differ from the reference unless the true word is itself all ones. Only
            // the chunk's own words (want's size) are compared.
            std::fill(got.begin(), got.end(), ~uint64_t{0});
            fn(sample[k].bytes.data(), sample[k].bytes.size(), sample[k].skipped, sample[k].words,
               got.data());
            if (!std::equal(want.begin(), want.end(), got.begin())) {
                std::fprintf(stderr, "chunk %zu: %s differs from the reference\n", k,
                             fn == decodeMine ? "this build" : "the base");
                return 1;
            }
        }
    }
    const qelvarn::chunks::LiteralInflateCounts how = qelvarn::chunks::literalInflateCounts();
    std::printf(
        "this build's literal inflater: %llu streams decoded in parts at once, %llu front to "
        "back\n",
        static_cast<unsigned long long>(how.split), static_cast<unsigned long long>(how.serial));
    std::printf(
        "%s: %zu datasets, %zu of %zu chunks (mean %.0f raw bytes), stored %.3f of raw; "
        "all %zu decoded exactly by both builds\n",
        argv[1], all.datasets, sample.size(), total,
        static_cast<double>(rawBytes) / static_cast<double>(sample.size()),
        static_cast<double>(stored) / static_cast<double>(rawBytes), sample.size());

    const char* names[3] = {"this build", "base", "libdeflate inflate only"};
    std::vector<double> mbps[3];
    // Reading got[0] into a volatile after each decode keeps the decodes' results in use, so the
    // calls cannot be dropped from the timed loop.
    volatile uint64_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        // Within a round the three decoders run one after another over the same sample, so slow
        // spells of the machine fall on all of them alike.
        for (int m = 0; m < 3; ++m) {
            const double t0 = cpuSeconds();
            for (const Chunk& c : sample) {
                if (m == 0) {
                    decodeMine(c.bytes.data(), c.bytes.size(), c.skipped, c.words, got.data());
                } else if (m == 1) {
                    decodeBase(c.bytes.data(), c.bytes.size(), c.skipped, c.words, got.data());
                } else {
                    size_t n = 0;
                    // The result is not checked here; this row times inflate alone, without the
                    // un-shuffle.
                    libdeflate_zlib_decompress(d, c.bytes.data(), c.bytes.size() - 4,
                                               reinterpret_cast<uint8_t*>(got.data()), c.words * 8,
                                               &n);
                }
                sink = sink + got[0];
            }
            // One figure per decoder per round: raw megabytes of the whole sample over the CPU
            // seconds of that pass.
            mbps[m].push_back(rawMB / (cpuSeconds() - t0));
        }
    }
    libdeflate_free_decompressor(d);
    std::printf("%-26s %10s %10s %10s %12s\n", "decoder", "MB/s med", "min", "max", "us/chunk");
    double med[3];
    for (int m = 0; m < 3; ++m) {
        std::vector<double> v = mbps[m];
        std::sort(v.begin(), v.end());
        // The middle value after sorting; with an even number of rounds it is the upper of the two
        // middles (6 rounds give index 3).
        med[m] = v[v.size() / 2];
        // The last column turns the median back into time: 100 raw MB at 500 MB/s is 0.2 s a
        // round, which over 20000 chunks is 10 microseconds per chunk.
        std::printf("%-26s %10.0f %10.0f %10.0f %12.2f\n", names[m], med[m], v.front(), v.back(),
                    rawMB / med[m] * 1e6 / static_cast<double>(sample.size()));
    }
    // The ratio within each round, where both builds met the same load.
    std::vector<double> ratio;
    // Entry r of mbps[0] and mbps[1] come from the same round, so each ratio compares the builds
    // under the same conditions.
    for (int r = 0; r < rounds; ++r) ratio.push_back(mbps[0][r] / mbps[1][r]);
    std::sort(ratio.begin(), ratio.end());
    std::printf("this build / base: %.2fx (ratio of medians); per round %.2fx (%.2f-%.2f)\n",
                med[0] / med[1], ratio[ratio.size() / 2], ratio.front(), ratio.back());
    return 0;
}
