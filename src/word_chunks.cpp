#include "word_chunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <smmintrin.h>

#include "h5_error.h"
#include "literal_inflate.h"

namespace qelvarn::chunks {

namespace {

constexpr unsigned kWordBytes = 8;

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
// odd last byte counts as the high half of one more). HDF5 folds its sums into
// 16 bits every 360 halves; folding keeps a sum's value modulo 65535 and keeps
// a positive sum positive, so its result is the exact sum reduced to 1..65535,
// or 0 when the sum is 0. The exact sums are kept here, eight halves a step
// (SSE4.1, which the build requires): each half h at position q of n adds h to
// the first sum and (n - q) h to the second, so per lane the loop keeps the
// total and, block by block, the running total before the block.
uint32_t fletcher32(const uint8_t* data, size_t size) {
    auto reduce = [](uint64_t s) { return s == 0 ? 0 : (s - 1) % 65535 + 1; };
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i zero = _mm_setzero_si128();
    auto lanes = [](__m128i v, uint32_t* to) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    };
    uint64_t sum1 = 0, sum2 = 0;
    size_t blocks = size / 16;
    while (blocks > 0) {
        // 32-bit lanes hold the sums of up to 128 blocks (at most 2^30 each).
        const size_t run = std::min<size_t>(blocks, 128);
        blocks -= run;
        __m128i totalLo = zero, totalHi = zero, beforeLo = zero, beforeHi = zero;
        for (size_t k = 0; k < run; ++k) {
            const __m128i h =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), swap);
            beforeLo = _mm_add_epi32(beforeLo, totalLo);
            beforeHi = _mm_add_epi32(beforeHi, totalHi);
            totalLo = _mm_add_epi32(totalLo, _mm_unpacklo_epi16(h, zero));
            totalHi = _mm_add_epi32(totalHi, _mm_unpackhi_epi16(h, zero));
            data += 16;
        }
        uint32_t t[8], b[8];
        lanes(totalLo, t);
        lanes(totalHi, t + 4);
        lanes(beforeLo, b);
        lanes(beforeHi, b + 4);
        // Half l of block k is at position 8k + l of the run's 8 * run halves.
        uint64_t total = 0, weighted = 0;
        for (unsigned l = 0; l < 8; ++l) {
            total += t[l];
            weighted += 8 * uint64_t{b[l]} + (8 - l) * uint64_t{t[l]};
        }
        sum2 += 8 * run * sum1 + weighted;
        sum1 += total;
        sum1 = reduce(sum1);
        sum2 = reduce(sum2);
    }
    for (size_t halves = (size % 16) / 2; halves > 0; --halves) {
        sum1 += (static_cast<uint32_t>(data[0]) << 8) | data[1];
        sum2 += sum1;
        data += 2;
    }
    if (size % 2 != 0) {
        sum1 += static_cast<uint32_t>(*data) << 8;
        sum2 += sum1;
    }
    return static_cast<uint32_t>((reduce(sum2) << 16) | reduce(sum1));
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

// Sixteen elements at a time: 16 bytes of each of the 8 rows, transposed by
// interleaving bytes, then pairs, then quadruples (SSE2, every x86-64 has it).
void unshuffle(const uint8_t* in, size_t size, uint8_t* out) {
    const size_t n = size / kWordBytes;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i r[8];
        for (unsigned k = 0; k < 8; ++k) {
            r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * n + i));
        }
        const __m128i b0 = _mm_unpacklo_epi8(r[0], r[1]), b1 = _mm_unpackhi_epi8(r[0], r[1]);
        const __m128i b2 = _mm_unpacklo_epi8(r[2], r[3]), b3 = _mm_unpackhi_epi8(r[2], r[3]);
        const __m128i b4 = _mm_unpacklo_epi8(r[4], r[5]), b5 = _mm_unpackhi_epi8(r[4], r[5]);
        const __m128i b6 = _mm_unpacklo_epi8(r[6], r[7]), b7 = _mm_unpackhi_epi8(r[6], r[7]);
        const __m128i c0 = _mm_unpacklo_epi16(b0, b2), c1 = _mm_unpackhi_epi16(b0, b2);
        const __m128i c2 = _mm_unpacklo_epi16(b1, b3), c3 = _mm_unpackhi_epi16(b1, b3);
        const __m128i c4 = _mm_unpacklo_epi16(b4, b6), c5 = _mm_unpackhi_epi16(b4, b6);
        const __m128i c6 = _mm_unpacklo_epi16(b5, b7), c7 = _mm_unpackhi_epi16(b5, b7);
        const __m128i d[8] = {_mm_unpacklo_epi32(c0, c4), _mm_unpackhi_epi32(c0, c4),
                              _mm_unpacklo_epi32(c1, c5), _mm_unpackhi_epi32(c1, c5),
                              _mm_unpacklo_epi32(c2, c6), _mm_unpackhi_epi32(c2, c6),
                              _mm_unpacklo_epi32(c3, c7), _mm_unpackhi_epi32(c3, c7)};
        for (unsigned k = 0; k < 8; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i + 2 * k) * kWordBytes), d[k]);
        }
    }
    for (; i < n; ++i) {
        for (unsigned k = 0; k < kWordBytes; ++k) out[i * kWordBytes + k] = in[k * n + i];
    }
    std::memcpy(out + n * kWordBytes, in + n * kWordBytes, size - n * kWordBytes);
}

// ---- Deflate's fastest level: literals only, one Huffman block.
// Shuffled fingerprint words are bytes of a skewed distribution (mostly zero)
// with few repeats worth a match: a code for the bytes alone compresses them
// within a few percent of a match-finding deflate and costs a fraction of it.
// The stream is plain zlib (RFC 1950/1951): every inflater reads it.

// The longest literal code we write (kLiteralCodeBits, 11): libdeflate decodes
// codes of up to 11 bits with one table look-up, longer ones through a second table.

// Code lengths of at most `limit` bits for symbols of frequency `freq` (0:
// unused). At least two symbols must be used. Huffman's construction; when a
// code is too long the frequencies are flattened and it is built again.
void huffmanLengths(const uint32_t* freq, size_t nsym, unsigned limit, uint8_t* len) {
    constexpr size_t kMax = 257;
    uint32_t f[kMax];
    std::memcpy(f, freq, nsym * sizeof(uint32_t));
    uint64_t leaves[kMax];  // frequency above, symbol below: sorts by frequency
    uint64_t weight[2 * kMax];
    uint32_t parent[2 * kMax], depth[2 * kMax];
    for (;;) {
        size_t n = 0;
        for (size_t i = 0; i < nsym; ++i) {
            if (f[i] != 0) leaves[n++] = (static_cast<uint64_t>(f[i]) << 16) | i;
        }
        std::sort(leaves, leaves + n);
        for (size_t i = 0; i < n; ++i) weight[i] = leaves[i] >> 16;
        // Two queues: leaves by weight, and the merged nodes, made in weight order.
        size_t leaf = 0, merged = n, next = n;
        auto take = [&]() {
            if (leaf < n && (merged >= next || weight[leaf] <= weight[merged])) return leaf++;
            return merged++;
        };
        for (size_t k = 0; k + 1 < n; ++k) {
            const size_t a = take(), b = take();
            weight[next] = weight[a] + weight[b];
            parent[a] = parent[b] = static_cast<uint32_t>(next);
            ++next;
        }
        unsigned longest = 0;
        depth[next - 1] = 0;
        for (size_t i = next - 1; i-- > 0;) {
            depth[i] = depth[parent[i]] + 1;
            if (i < n) longest = std::max<unsigned>(longest, depth[i]);
        }
        if (longest <= limit) {
            std::fill(len, len + nsym, 0);
            for (size_t i = 0; i < n; ++i) len[leaves[i] & 0xffff] = static_cast<uint8_t>(depth[i]);
            return;
        }
        for (size_t i = 0; i < nsym; ++i) {
            if (f[i] != 0) f[i] = (f[i] + 1) / 2;
        }
    }
}

// Canonical codes of the lengths, bit-reversed: deflate sends a code's top bit first.
void canonicalCodes(const uint8_t* len, size_t nsym, uint16_t* code) {
    unsigned count[16] = {0}, next[16] = {0};
    for (size_t i = 0; i < nsym; ++i) ++count[len[i]];
    count[0] = 0;
    unsigned c = 0;
    for (unsigned bits = 1; bits < 16; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    for (size_t i = 0; i < nsym; ++i) {
        if (len[i] == 0) continue;
        unsigned v = next[len[i]]++, r = 0;
        for (unsigned b = 0; b < len[i]; ++b) r |= ((v >> b) & 1u) << (len[i] - 1 - b);
        code[i] = static_cast<uint16_t>(r);
    }
}

// Bits into a buffer sized beforehand, first bit lowest; at most 16 bits a put.
struct BitWriter {
    uint8_t* p;
    uint64_t buf = 0;
    unsigned n = 0;
    void put(uint32_t bits, unsigned count) {
        buf |= static_cast<uint64_t>(bits) << n;
        n += count;
        if (n >= 32) {
            std::memcpy(p, &buf, 4);
            p += 4;
            buf >>= 32;
            n -= 32;
        }
    }
    void flushToByte() {
        for (; n > 0; n = n >= 8 ? n - 8 : 0) {
            *p++ = static_cast<uint8_t>(buf);
            buf >>= 8;
        }
    }
};

void literalDeflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    constexpr size_t kLit = 257;  // the bytes and the end of block
    // Four counts per byte value: the data is mostly one value (zero), and one
    // counter incremented byte after byte waits on itself.
    uint32_t part[4][256] = {{0}};
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++part[0][data[i]];
        ++part[1][data[i + 1]];
        ++part[2][data[i + 2]];
        ++part[3][data[i + 3]];
    }
    for (; i < size; ++i) ++part[0][data[i]];
    uint32_t freq[kLit];
    for (unsigned v = 0; v < 256; ++v) freq[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    freq[256] = 1;
    if (size == 0) freq[0] = 1;  // a code needs two symbols
    uint8_t litLen[kLit];
    huffmanLengths(freq, kLit, kLiteralCodeBits, litLen);
    uint16_t litCode[kLit];
    canonicalCodes(litLen, kLit, litCode);

    // The lengths of the 257 literal codes and of two distance codes of one
    // bit (unused, but a complete distance code is what every inflater takes),
    // run-length coded: 16 repeats the previous length, 17 and 18 runs of zeros.
    constexpr size_t kLens = kLit + 2;
    uint8_t lens[kLens];
    std::memcpy(lens, litLen, kLit);
    lens[kLit] = lens[kLit + 1] = 1;
    struct Run {
        uint8_t sym, extraBits, extra;
    };
    Run runs[kLens];
    size_t nruns = 0;
    for (size_t i = 0; i < kLens;) {
        const uint8_t v = lens[i];
        size_t run = 1;
        while (i + run < kLens && lens[i + run] == v) ++run;
        size_t left = run;
        if (v == 0) {
            while (left >= 11) {
                const size_t r = std::min<size_t>(left, 138);
                runs[nruns++] = {18, 7, static_cast<uint8_t>(r - 11)};
                left -= r;
            }
            if (left >= 3) {
                runs[nruns++] = {17, 3, static_cast<uint8_t>(left - 3)};
                left = 0;
            }
            for (; left > 0; --left) runs[nruns++] = {0, 0, 0};
        } else {
            runs[nruns++] = {v, 0, 0};
            --left;
            while (left >= 3) {
                const size_t r = std::min<size_t>(left, 6);
                runs[nruns++] = {16, 2, static_cast<uint8_t>(r - 3)};
                left -= r;
            }
            for (; left > 0; --left) runs[nruns++] = {v, 0, 0};
        }
        i += run;
    }
    uint32_t clFreq[19] = {0};
    for (size_t r = 0; r < nruns; ++r) ++clFreq[runs[r].sym];
    uint8_t clLen[19];
    huffmanLengths(clFreq, 19, 7, clLen);
    uint16_t clCode[19];
    canonicalCodes(clLen, 19, clCode);
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    unsigned hclen = 19;
    while (hclen > 4 && clLen[kOrder[hclen - 1]] == 0) --hclen;

    // Header and tables under 300 bytes, at most 15 bits a byte, the check, slack for 4-byte stores.
    out.resize(2 + 300 + (size * 15 + 7) / 8 + 4 + 8);
    out[0] = 0x78;  // deflate, 32 kB window
    out[1] = 0x01;  // fastest; header check
    BitWriter bits{out.data() + 2};
    bits.put(1, 1);  // final block
    bits.put(2, 2);  // dynamic Huffman codes
    bits.put(0, 5);  // 257 literal/length codes
    bits.put(1, 5);  // 2 distance codes
    bits.put(hclen - 4, 4);
    for (unsigned k = 0; k < hclen; ++k) bits.put(clLen[kOrder[k]], 3);
    for (size_t r = 0; r < nruns; ++r) {
        bits.put(clCode[runs[r].sym], clLen[runs[r].sym]);
        if (runs[r].extraBits != 0) bits.put(runs[r].extra, runs[r].extraBits);
    }
    uint32_t table[256];
    for (unsigned b = 0; b < 256; ++b) table[b] = litCode[b] | (static_cast<uint32_t>(litLen[b]) << 16);
    // Three codes (at most 45 bits) to the bits held (under 8), then whole bytes out.
    for (; bits.n >= 8; bits.n -= 8) {
        *bits.p++ = static_cast<uint8_t>(bits.buf);
        bits.buf >>= 8;
    }
    uint64_t buf = bits.buf;
    unsigned n = bits.n;
    uint8_t* q = bits.p;
    size_t k = 0;
    for (; k + 3 <= size; k += 3) {
        const uint32_t e0 = table[data[k]], e1 = table[data[k + 1]], e2 = table[data[k + 2]];
        buf |= static_cast<uint64_t>(e0 & 0xffff) << n;
        n += e0 >> 16;
        buf |= static_cast<uint64_t>(e1 & 0xffff) << n;
        n += e1 >> 16;
        buf |= static_cast<uint64_t>(e2 & 0xffff) << n;
        n += e2 >> 16;
        std::memcpy(q, &buf, 8);
        q += n >> 3;
        buf = (n >> 3) == 8 ? 0 : buf >> ((n >> 3) * 8);
        n &= 7;
    }
    bits.buf = buf;
    bits.n = n;
    bits.p = q;
    for (; k < size; ++k) {
        const uint32_t e = table[data[k]];
        bits.put(e & 0xffff, e >> 16);
    }
    bits.put(litCode[256], litLen[256]);
    bits.flushToByte();
    uint8_t* p = bits.p;
    const uint32_t adler = libdeflate_adler32(1, data, size);
    for (int b = 3; b >= 0; --b) *p++ = static_cast<uint8_t>(adler >> (8 * b));
    out.resize(static_cast<size_t>(p - out.data()));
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
    // Each filter reads `cur` and writes the other buffer.
    std::vector<uint8_t> a, b;
    const uint8_t* cur = reinterpret_cast<const uint8_t*>(words);
    size_t size = codec.chunkWords * kWordBytes;
    std::vector<uint8_t>* spare = &a;
    auto produced = [&](std::vector<uint8_t>* buf) {
        cur = buf->data();
        size = buf->size();
        spare = buf == &a ? &b : &a;
    };
    for (Filter f : codec.filters) {
        std::vector<uint8_t>* dst = spare;
        switch (f) {
            case Filter::Shuffle:
                dst->resize(size);
                shuffle(cur, size, dst->data());
                break;
            case Filter::Deflate:
                if (codec.level <= 1) {
                    literalDeflate(cur, size, *dst);
                } else {
                    libdeflate_compressor* c = compressor(codec.level);
                    dst->resize(libdeflate_zlib_compress_bound(c, size));
                    const size_t out = libdeflate_zlib_compress(c, cur, size, dst->data(), dst->size());
                    if (out == 0) throw std::runtime_error("deflate failed");
                    dst->resize(out);
                }
                break;
            case Filter::Fletcher32: {
                const uint32_t sum = fletcher32(cur, size);
                dst->resize(size + 4);
                std::memcpy(dst->data(), cur, size);
                for (int k = 0; k < 4; ++k) (*dst)[size + k] = static_cast<uint8_t>(sum >> (8 * k));
                break;
            }
        }
        produced(dst);
    }
    if (cur == reinterpret_cast<const uint8_t*>(words)) {
        return std::vector<uint8_t>(cur, cur + size);
    }
    return std::move(spare == &a ? b : a);
}

namespace {

// The pipeline new files write (shuffle, deflate, Fletcher32) or the same without
// the checksum, every filter applied: checked where the bytes lie, inflated into
// a buffer of this thread, un-shuffled straight into the words.
bool decodeShuffledDeflate(const WordCodec& codec, const uint8_t* bytes, size_t size,
                           uint32_t skipped, uint64_t* words) {
    const std::vector<Filter>& f = codec.filters;
    const bool checksum = f.size() == 3 && f[2] == Filter::Fletcher32;
    if (skipped != 0 || (f.size() != 2 && !checksum) || f[0] != Filter::Shuffle ||
        f[1] != Filter::Deflate) {
        return false;
    }
    if (checksum) {
        if (size < 4) damagedChunk("chunk too short for its checksum");
        size -= 4;
        uint32_t stored = 0;
        for (int b = 0; b < 4; ++b) stored |= static_cast<uint32_t>(bytes[size + b]) << (8 * b);
        const uint32_t sum = fletcher32(bytes, size);
        // HDF5 before 1.6.3 stored the two halves byte-swapped; it accepts both.
        const uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
        if (stored != sum && stored != swapped) {
            damagedChunk("data error detected by Fletcher32 checksum");
        }
    }
    const size_t raw = codec.chunkWords * kWordBytes;
    thread_local std::vector<uint8_t> inflated;
    if (inflated.size() < raw + 64) inflated.resize(raw + 64);
    if (!literalInflate(bytes, size, inflated.data(), raw)) {
        size_t out = 0;
        if (libdeflate_zlib_decompress(decompressor(), bytes, size, inflated.data(), raw + 64,
                                       &out) != LIBDEFLATE_SUCCESS) {
            damagedChunk("chunk does not inflate");
        }
        if (out != raw) damagedChunk("chunk decodes to the wrong size");
    }
    unshuffle(inflated.data(), raw, reinterpret_cast<uint8_t*>(words));
    return true;
}

}  // namespace

void decode(const WordCodec& codec, const uint8_t* bytes, size_t size, uint32_t skipped,
            uint64_t* words) {
    if (decodeShuffledDeflate(codec, bytes, size, skipped, words)) return;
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
                size_t before = raw;
                for (size_t k = 0; k < i; ++k) {
                    const bool applied = !(k < 32 && (skipped >> k) & 1u);
                    if (applied && codec.filters[k] == Filter::Fletcher32) before += 4;
                }
                next.resize(before + 8);
                if (literalInflate(data.data(), data.size(), next.data(), before)) {
                    next.resize(before);
                    data.swap(next);
                    break;
                }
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

void decodeChunk(const WordCodec& codec, const uint8_t* bytes, size_t size, uint32_t skipped,
                 uint64_t firstWord, uint64_t* words) {
    try {
        decode(codec, bytes, size, skipped, words);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " in the chunk at word " +
                                 std::to_string(firstWord));
    }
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
        decodeChunk(codec, stored.data(), stored.size(), skipped, c0, dst);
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

    // On one thread: encoding the chunks of a bin on two (OpenMP) took more
    // CPU and no less time on a busy two-core machine (threads waiting for
    // each other at the end of every bin), and a bin's chunks take about as
    // long to encode as to write.
    for (uint64_t k = 0; k < n; ++k) {
        const std::vector<uint8_t> encoded = encode(codec, buffer.data() + k * cw);
        const hsize_t offset = (first + k) * cw;
        h5check(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &offset, encoded.size(), encoded.data()),
                "H5Dwrite_chunk");
    }
}

}  // namespace qelvarn::chunks
