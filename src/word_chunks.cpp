#include "word_chunks.h"

#include <libdeflate.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "h5_error.h"

namespace qelvarn::chunks {

namespace {

constexpr unsigned kWordBytes = 8;
// Below this many chunks a write is encoded on the calling thread: starting
// the team costs more than it saves.
constexpr uint64_t kParallelChunks = 8;

// One compressor per thread and level: libdeflate's are not shared.
struct Compressor {
    int level = -1;
    libdeflate_compressor* c = nullptr;
    ~Compressor() {
        if (c != nullptr) libdeflate_free_compressor(c);
    }
    libdeflate_compressor* at(int want) {
        if (c == nullptr || level != want) {
            if (c != nullptr) libdeflate_free_compressor(c);
            c = libdeflate_alloc_compressor(want);
            if (c == nullptr) throw std::bad_alloc();
            level = want;
        }
        return c;
    }
};

struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d != nullptr) libdeflate_free_decompressor(d);
    }
};

libdeflate_compressor* compressor(int level) {
    thread_local Compressor mine;
    return mine.at(level);
}

libdeflate_decompressor* decompressor() {
    thread_local Decompressor mine;
    if (mine.d == nullptr) throw std::bad_alloc();
    return mine.d;
}

// Fletcher's checksum over 16-bit big-endian halves as HDF5 computes it (an
// odd last byte counts as the high half of one more).
uint32_t fletcher32(const uint8_t* data, size_t size) {
    size_t halves = size / 2;
    uint32_t sum1 = 0, sum2 = 0;
    while (halves > 0) {
        size_t run = std::min<size_t>(halves, 360);
        halves -= run;
        do {
            sum1 += (static_cast<uint32_t>(data[0]) << 8) | data[1];
            data += 2;
            sum2 += sum1;
        } while (--run);
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (size % 2 != 0) {
        sum1 += static_cast<uint32_t>(*data) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

// Byte k of every element together: byte k of element i goes to k*n + i.
// Bytes past the last whole element stay where they are.
void shuffle(const uint8_t* in, size_t size, uint8_t* out) {
    const size_t n = size / kWordBytes;
    for (size_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < kWordBytes; ++k) out[k * n + i] = in[i * kWordBytes + k];
    }
    std::memcpy(out + n * kWordBytes, in + n * kWordBytes, size - n * kWordBytes);
}

void unshuffle(const uint8_t* in, size_t size, uint8_t* out) {
    const size_t n = size / kWordBytes;
    for (size_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < kWordBytes; ++k) out[i * kWordBytes + k] = in[k * n + i];
    }
    std::memcpy(out + n * kWordBytes, in + n * kWordBytes, size - n * kWordBytes);
}

[[noreturn]] void damagedChunk(const std::string& why) { throw std::runtime_error(why); }

hsize_t extentOf(hid_t dataset) {
    Hid space = ownSpace(H5Dget_space(dataset), "H5Dget_space");
    hsize_t n = 0;
    h5check(H5Sget_simple_extent_dims(space.get(), &n, nullptr), "H5Sget_simple_extent_dims");
    return n;
}

void checkRange(hid_t dataset, uint64_t start, uint64_t count) {
    const hsize_t length = extentOf(dataset);
    if (start > length || count > length - start) {
        throw H5Error("words [" + std::to_string(start) + ", " + std::to_string(start + count) +
                          ") lie beyond the dataset's " + std::to_string(length) + " words",
                      "");
    }
}

// Words through HDF5 itself (its filters, its fill value).
void readThroughHdf5(hid_t dataset, uint64_t start, uint64_t count, uint64_t* out) {
    Hid fspace = ownSpace(H5Dget_space(dataset), "H5Dget_space");
    const hsize_t s = start, c = count;
    h5check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &s, nullptr, &c, nullptr),
            "H5Sselect_hyperslab");
    Hid mspace = ownSpace(H5Screate_simple(1, &c, nullptr), "H5Screate_simple");
    h5check(H5Dread(dataset, H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT, out),
            "H5Dread");
}

}  // namespace

std::optional<WordCodec> probe(hid_t dataset) {
    Hid type = ownType(H5Dget_type(dataset), "H5Dget_type");
    if (H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_size(type.get()) != kWordBytes ||
        H5Tget_order(type.get()) != H5T_ORDER_LE) {
        return std::nullopt;
    }
    Hid space = ownSpace(H5Dget_space(dataset), "H5Dget_space");
    if (H5Sget_simple_extent_ndims(space.get()) != 1) return std::nullopt;
    Hid plist = ownPlist(H5Dget_create_plist(dataset), "H5Dget_create_plist");
    if (H5Pget_layout(plist.get()) != H5D_CHUNKED) return std::nullopt;
    hsize_t chunk = 0;
    if (h5check(H5Pget_chunk(plist.get(), 1, &chunk), "H5Pget_chunk") != 1 || chunk == 0) {
        return std::nullopt;
    }
    WordCodec codec;
    codec.chunkWords = chunk;
    const int n = h5check(H5Pget_nfilters(plist.get()), "H5Pget_nfilters");
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, config = 0;
        unsigned cd[8] = {0};
        size_t ncd = 8;
        char name[64];
        const H5Z_filter_t id = H5Pget_filter2(plist.get(), static_cast<unsigned>(i), &flags, &ncd,
                                               cd, sizeof name, name, &config);
        if (id < 0) throwH5Error("H5Pget_filter2");
        if (id == H5Z_FILTER_SHUFFLE) {
            if (ncd >= 1 && cd[0] != kWordBytes) return std::nullopt;
            codec.filters.push_back(Filter::Shuffle);
        } else if (id == H5Z_FILTER_DEFLATE) {
            codec.level = ncd >= 1 ? static_cast<int>(std::min(cd[0], 9u)) : 6;
            codec.filters.push_back(Filter::Deflate);
        } else if (id == H5Z_FILTER_FLETCHER32) {
            codec.filters.push_back(Filter::Fletcher32);
        } else {
            return std::nullopt;
        }
    }
    // Unfiltered chunks: HDF5 reads and writes just the words asked for.
    if (codec.filters.empty()) return std::nullopt;
    return codec;
}

std::vector<uint8_t> encode(const WordCodec& codec, const uint64_t* words) {
    const size_t raw = codec.chunkWords * kWordBytes;
    std::vector<uint8_t> data(reinterpret_cast<const uint8_t*>(words),
                              reinterpret_cast<const uint8_t*>(words) + raw);
    std::vector<uint8_t> next;
    for (Filter f : codec.filters) {
        switch (f) {
            case Filter::Shuffle:
                next.resize(data.size());
                shuffle(data.data(), data.size(), next.data());
                data.swap(next);
                break;
            case Filter::Deflate: {
                libdeflate_compressor* c = compressor(codec.level);
                next.resize(libdeflate_zlib_compress_bound(c, data.size()));
                const size_t out =
                    libdeflate_zlib_compress(c, data.data(), data.size(), next.data(), next.size());
                if (out == 0) throw std::runtime_error("deflate failed");
                next.resize(out);
                data.swap(next);
                break;
            }
            case Filter::Fletcher32: {
                const uint32_t sum = fletcher32(data.data(), data.size());
                for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(sum >> (8 * b)));
                break;
            }
        }
    }
    return data;
}

void decode(const WordCodec& codec, const uint8_t* bytes, size_t size, uint32_t skipped,
            uint64_t* words) {
    const size_t raw = codec.chunkWords * kWordBytes;
    std::vector<uint8_t> data(bytes, bytes + size), next;
    for (size_t i = codec.filters.size(); i-- > 0;) {
        if (i < 32 && (skipped >> i) & 1u) continue;
        switch (codec.filters[i]) {
            case Filter::Fletcher32: {
                if (data.size() < 4) damagedChunk("chunk too short for its checksum");
                const size_t n = data.size() - 4;
                uint32_t stored = 0;
                for (int b = 0; b < 4; ++b) stored |= static_cast<uint32_t>(data[n + b]) << (8 * b);
                const uint32_t sum = fletcher32(data.data(), n);
                // HDF5 before 1.6.3 stored the two halves byte-swapped; it accepts both.
                const uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
                if (stored != sum && stored != swapped) {
                    damagedChunk("data error detected by Fletcher32 checksum");
                }
                data.resize(n);
                break;
            }
            case Filter::Deflate: {
                // Whatever precedes deflate in the pipeline adds at most a few checksums.
                next.resize(raw + 64);
                size_t out = 0;
                if (libdeflate_zlib_decompress(decompressor(), data.data(), data.size(),
                                               next.data(), next.size(),
                                               &out) != LIBDEFLATE_SUCCESS) {
                    damagedChunk("chunk does not inflate");
                }
                next.resize(out);
                data.swap(next);
                break;
            }
            case Filter::Shuffle:
                next.resize(data.size());
                unshuffle(data.data(), data.size(), next.data());
                data.swap(next);
                break;
        }
    }
    if (data.size() != raw) damagedChunk("chunk decodes to the wrong size");
    std::memcpy(words, data.data(), raw);
}

void readWords(hid_t dataset, const WordCodec& codec, uint64_t start, uint64_t count,
               uint64_t* out) {
    if (count == 0) return;
    checkRange(dataset, start, count);
    const uint64_t cw = codec.chunkWords;
    const uint64_t end = start + count;
    std::vector<uint8_t> stored;
    std::vector<uint64_t> whole;
    for (uint64_t c = start / cw; c * cw < end; ++c) {
        const uint64_t c0 = c * cw;
        const uint64_t from = std::max(start, c0), to = std::min(end, c0 + cw);
        hsize_t offset = c0, bytes = 0;
        if (H5Dget_chunk_storage_size(dataset, &offset, &bytes) < 0 || bytes == 0) {
            H5Eclear2(H5E_DEFAULT);
            readThroughHdf5(dataset, from, to - from, out + (from - start));
            continue;
        }
        stored.resize(bytes);
        uint32_t skipped = 0;
        h5check(H5Dread_chunk(dataset, H5P_DEFAULT, &offset, &skipped, stored.data()),
                "H5Dread_chunk");
        const bool inPlace = from == c0 && to == c0 + cw;
        if (!inPlace) whole.resize(cw);
        uint64_t* dst = inPlace ? out + (c0 - start) : whole.data();
        try {
            decode(codec, stored.data(), stored.size(), skipped, dst);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) + " in the chunk at word " +
                                     std::to_string(c0));
        }
        if (!inPlace) std::memcpy(out + (from - start), whole.data() + (from - c0), (to - from) * 8);
    }
}

void writeWords(hid_t dataset, const WordCodec& codec, uint64_t start, uint64_t count,
                const uint64_t* words) {
    if (count == 0) return;
    checkRange(dataset, start, count);
    const uint64_t cw = codec.chunkWords;
    const uint64_t end = start + count;
    const uint64_t first = start / cw, last = (end - 1) / cw;
    const uint64_t n = last - first + 1;
    const uint64_t base = first * cw;
    std::vector<uint64_t> buffer(n * cw, 0);
    // Words of the first and last chunks that this write keeps.
    if (start > base) readWords(dataset, codec, base, start - base, buffer.data());
    const uint64_t stored = std::min<uint64_t>(extentOf(dataset), (last + 1) * cw);
    if (end < stored) readWords(dataset, codec, end, stored - end, buffer.data() + (end - base));
    std::memcpy(buffer.data() + (start - base), words, count * 8);

    std::vector<std::vector<uint8_t>> encoded(n);
    std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 4) if (n >= kParallelChunks)
    for (uint64_t k = 0; k < n; ++k) {
        try {
            encoded[k] = encode(codec, buffer.data() + k * cw);
        } catch (...) {
            failed = true;
        }
    }
    if (failed) throw std::runtime_error("cannot encode chunks (out of memory?)");
    for (uint64_t k = 0; k < n; ++k) {
        const hsize_t offset = (first + k) * cw;
        h5check(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &offset, encoded[k].size(),
                               encoded[k].data()),
                "H5Dwrite_chunk");
    }
}

}  // namespace qelvarn::chunks
