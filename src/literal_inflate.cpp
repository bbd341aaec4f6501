#include "literal_inflate.h"

#include <libdeflate.h>

#include <cstring>
#include <vector>

#include <immintrin.h>

// A literal-only stream is one long chain: where a code starts depends on the
// length of the code before it, so one decoder waits for each table look-up.
// Two things make it faster here:
// - A look-up of 8 bits yields every whole code in them (most bytes are zero,
//   with a one-bit code), and the tables are cheap to build: the table of one
//   code is built by doubling, and the table of several from it, a row per
//   number of bits (16 entries at a time with AVX-512), so no entry is decoded
//   twice.
// - A stream long enough is cut into two or three parts decoded at once: each
//   later decoder starts at its part's first bit as if a code began there.
//   Huffman codes of this kind fall into step after a few codes, so once a
//   decoder reaches a position the next one also passed, the next one's output
//   from there on is exactly what it would have written itself. The chains of
//   look-ups overlap in the processor. When a decoder does not meet the next
//   within the next one's first kRecorded look-ups, it goes on alone.

namespace qelvarn::chunks {

namespace {

constexpr unsigned kSingleBits = kLiteralCodeBits;
constexpr unsigned kMultiBits = 8;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLiterals = 257;  // the bytes and the end of block
// The input is copied with zeros after it, so that every refill loads 8 whole bytes.
constexpr size_t kPad = 16;
// Look-ups of a later decoder whose positions are kept for the one before to meet.
constexpr unsigned kRecorded = 64;
// Shorter bodies (in bits) are decoded front to back; longer ones by two decoders.
constexpr uint64_t kMinSplitBits = 4096;
// Bodies at least this long are decoded by three decoders.
constexpr uint64_t kMinSplitBits3 = 9000;

struct Tables {
    // One code: symbol << 4 | length, by the next kSingleBits bits.
    uint16_t single[1u << kSingleBits];
    // Every whole literal code in the next v bits (v = 0..kMultiBits), at (1 << v) + bits:
    // their bits (low byte, so that a shift by the entry shifts by them) and their count
    // (high byte); 0 when the first code is longer than v bits or is the end of block.
    uint16_t meta[2u << kMultiBits];
    uint64_t bytes[2u << kMultiBits];  // the literals, the first lowest
};

// Entry j of row v: the first code in j (zero-extended), then row v - length's entry
// for the bits after it; no literal when that code is longer than v bits or is the
// end of block. Rows v0 to v1.
void buildRowsScalar(const uint16_t* single, Tables& t, unsigned v0, unsigned v1) {
    for (unsigned v = v0; v <= v1; ++v) {
        const unsigned row = 1u << v;
        for (unsigned j = 0; j < row; ++j) {
            const unsigned e = single[j], len = e & 15, sym = e >> 4;
            if (len == 0 || len > v || sym == kEndOfBlock) {
                t.meta[row + j] = 0;
                t.bytes[row + j] = 0;
                continue;
            }
            const unsigned rest = (1u << (v - len)) + (j >> len);
            t.meta[row + j] = static_cast<uint16_t>(t.meta[rest] + 256 + len);
            t.bytes[row + j] = sym | (t.bytes[rest] << 8);
        }
    }
}

// GCC 12 flags its own AVX-512 intrinsics' unset pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Rows v0 (at least 4) to kMultiBits, sixteen entries at a time, the entries of
// shorter rows gathered.
__attribute__((target("avx512f"))) void buildRowsAvx512(const uint16_t* single, Tables& t,
                                                        unsigned v0) {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i fifteen = _mm512_set1_epi32(15), one = _mm512_set1_epi32(1);
    const __m512i end = _mm512_set1_epi32(kEndOfBlock), low16 = _mm512_set1_epi32(0xffff);
    for (unsigned v = v0; v <= kMultiBits; ++v) {
        const unsigned row = 1u << v;
        const __m512i vv = _mm512_set1_epi32(static_cast<int>(v));
        for (unsigned j0 = 0; j0 < row; j0 += 16) {
            const __m512i j = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(j0)), iota);
            const __m512i e = _mm512_cvtepu16_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(single + j0)));
            const __m512i len = _mm512_and_si512(e, fifteen);
            const __m512i sym = _mm512_srli_epi32(e, 4);
            const __mmask16 ok = _mm512_test_epi32_mask(len, len) &
                                 _mm512_cmple_epu32_mask(len, vv) &
                                 _mm512_cmpneq_epi32_mask(sym, end);
            const __m512i rest = _mm512_add_epi32(_mm512_sllv_epi32(one, _mm512_sub_epi32(vv, len)),
                                                  _mm512_srlv_epi32(j, len));
            // Two meta entries per gathered word; the one at `rest` is the low half.
            const __m512i restMeta = _mm512_and_si512(
                _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), ok, rest, t.meta, 2), low16);
            const __m512i meta =
                _mm512_maskz_add_epi32(ok, restMeta, _mm512_add_epi32(len, _mm512_set1_epi32(256)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.meta + row + j0),
                                _mm512_cvtepi32_epi16(meta));
            for (int half = 0; half < 2; ++half) {
                const __mmask8 k = static_cast<__mmask8>(ok >> (8 * half));
                const __m256i r =
                    half == 0 ? _mm512_castsi512_si256(rest) : _mm512_extracti64x4_epi64(rest, 1);
                const __m256i s =
                    half == 0 ? _mm512_castsi512_si256(sym) : _mm512_extracti64x4_epi64(sym, 1);
                const __m512i restBytes =
                    _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), k, r, t.bytes, 8);
                const __m512i bytes = _mm512_maskz_or_epi64(k, _mm512_slli_epi64(restBytes, 8),
                                                            _mm512_cvtepu32_epi64(s));
                _mm512_storeu_si512(t.bytes + row + j0 + 8 * half, bytes);
            }
        }
    }
}
#pragma GCC diagnostic pop

thread_local bool scalarTables = false;

bool wideTables() {
    static const bool have = __builtin_cpu_supports("avx512f");
    return have && !scalarTables;
}

void buildMulti(const uint16_t* single, Tables& t) {
    t.meta[1] = 0;
    t.bytes[1] = 0;
    if (wideTables()) {
        buildRowsScalar(single, t, 1, 3);
        buildRowsAvx512(single, t, 4);
        return;
    }
    buildRowsScalar(single, t, 1, kMultiBits);
}

// The tables of a complete code of at most kSingleBits bits, else false.
// `len` has 16 readable bytes past the last symbol's.
bool buildTables(const uint8_t* len, Tables& t) {
    // The used symbols, found 16 lengths at a time: most bytes of a fingerprint
    // chunk never occur, and a count incremented for each would wait on itself.
    uint16_t used[kLiterals];
    unsigned nused = 0;
    unsigned count[16] = {0};
    const __m128i zero = _mm_setzero_si128();
    for (unsigned s0 = 0; s0 < kLiterals; s0 += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(len + s0));
        unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xffff;
        if (s0 + 16 > kLiterals) mask &= (1u << (kLiterals - s0)) - 1;
        for (; mask != 0; mask &= mask - 1) {
            const unsigned s = s0 + static_cast<unsigned>(__builtin_ctz(mask));
            used[nused++] = static_cast<uint16_t>(s);
            ++count[len[s]];
        }
    }
    int left = 1;
    for (unsigned b = 1; b < 16; ++b) {
        left = (left << 1) - static_cast<int>(count[b]);
        if (left < 0 || (count[b] != 0 && b > kSingleBits)) return false;
    }
    if (left != 0) return false;
    // Symbols in canonical order: by length, then value.
    unsigned offset[kSingleBits + 2] = {0};
    for (unsigned b = 1; b <= kSingleBits; ++b) offset[b + 1] = offset[b] + count[b];
    uint16_t sorted[kLiterals];
    for (unsigned k = 0; k < nused; ++k) sorted[offset[len[used[k]]]++] = used[k];
    // A code of l bits owns the entries whose low l bits are its bits in stream order
    // (deflate sends a code's top bit first). Codes of length l are placed while the
    // table has 2^l entries, then the table is doubled, which repeats them in the
    // entries of every longer index. 0 marks an index where no code has ended yet.
    uint16_t* table = t.single;
    table[0] = table[1] = 0;
    unsigned size = 2, rev = 0, next = 0;
    for (unsigned l = 1; l <= kSingleBits; ++l) {
        if (l > 1) {
            std::memcpy(table + size, table, size * sizeof(uint16_t));
            size *= 2;
        }
        const unsigned all = (1u << l) - 1;
        for (unsigned c = 0; c < count[l]; ++c) {
            table[rev] = static_cast<uint16_t>((sorted[next++] << 4) | l);
            // The next code in canonical order, bit-reversed: its highest zero bit set,
            // the bits above it cleared (the last code, all ones, has no successor).
            if (rev != all) {
                const unsigned bit = 1u << (31 - __builtin_clz(rev ^ all));
                rev = (rev & (bit - 1)) | bit;
            }
        }
        if (l == kMultiBits) buildMulti(table, t);
    }
    return true;
}

// Everything on the decoding path is inlined, so that each decoder's state stays
// in registers rather than in memory that every output store might overwrite.
#define QELVARN_HOT inline __attribute__((always_inline))

struct Reader {
    const uint8_t* p = nullptr;
    uint64_t buf = 0;
    unsigned n = 0;  // bits of buf that are the stream's next bits
    uint8_t* o = nullptr;
    bool done = false;  // the end of block was read
    uint64_t endPos = 0;
    uint8_t* endOut = nullptr;

    // Whole words (the bits above n are the next bytes' own, so the load ORs the
    // same bits in). At least 56 bits afterwards.
    QELVARN_HOT void refill() {
        uint64_t w;
        std::memcpy(&w, p, 8);
        buf |= w << n;
        p += (63 - n) >> 3;
        n |= 56;
    }
    QELVARN_HOT uint64_t pos(const uint8_t* base) const {
        return 8 * static_cast<uint64_t>(p - base) - n;
    }
    QELVARN_HOT uint32_t take(unsigned k) {
        const uint32_t v = static_cast<uint32_t>(buf & ((1ull << k) - 1));
        buf >>= k;
        n -= k;
        return v;
    }
    void start(const uint8_t* base, uint64_t bit) {
        p = base + bit / 8;
        buf = 0;
        n = 0;
        refill();
        take(static_cast<unsigned>(bit % 8));
    }
    QELVARN_HOT void end(const uint8_t* base) {
        if (!done) {
            done = true;
            endPos = pos(base);
            endOut = o;
        }
    }
};

// One look-up: the literals of the next 8 bits, else one longer code. Needs 11 bits in
// the reader and 8 writable bytes at its output. Past the end of block it goes on
// decoding what follows; the caller keeps the state at the end (Reader::end).
QELVARN_HOT void step(Reader& r, const Tables& t, const uint8_t* base) {
    const unsigned idx = static_cast<unsigned>(r.buf & ((1u << kMultiBits) - 1));
    const unsigned m = t.meta[(1u << kMultiBits) + idx];
    if (__builtin_expect(m >= 256, 1)) {
        std::memcpy(r.o, &t.bytes[(1u << kMultiBits) + idx], 8);
        r.o += m >> 8;
        r.buf >>= m & 63;  // the bits; x86 shifts mask their count so
        r.n -= m & 63;
        return;
    }
    const unsigned e = t.single[r.buf & ((1u << kSingleBits) - 1)];
    r.buf >>= e & 15;
    r.n -= e & 15;
    if ((e >> 4) == kEndOfBlock) {
        r.end(base);
        return;
    }
    *r.o++ = static_cast<uint8_t>(e >> 4);
}

struct Bounds {
    const uint8_t* base;
    const uint8_t* pLimit;  // the last refill position with 8 bytes to load
};

// Four look-ups per refill (at most 44 bits) while the output has 32 bytes of room.
QELVARN_HOT bool roomFor4(const Reader& r, const Bounds& b, const uint8_t* oLimit) {
    return !r.done && r.p <= b.pLimit && r.o + 32 <= oLimit;
}

// Decodes to the end of block. `oEnd` is the end of the output; 8 bytes after it are
// writable. False when the stream runs out or the output overflows.
QELVARN_HOT bool finish(Reader& r, const Tables& t, const Bounds& b, uint8_t* oEnd) {
    while (roomFor4(r, b, oEnd + 8)) {
        r.refill();
        step(r, t, b.base);
        step(r, t, b.base);
        step(r, t, b.base);
        step(r, t, b.base);
    }
    while (!r.done) {
        if (r.p > b.pLimit) return false;
        r.refill();
        const unsigned e = t.single[r.buf & ((1u << kSingleBits) - 1)];
        r.take(e & 15);
        if ((e >> 4) == kEndOfBlock) {
            r.end(b.base);
            break;
        }
        if (r.o >= oEnd) return false;
        *r.o++ = static_cast<uint8_t>(e >> 4);
    }
    r.o = r.endOut;
    return true;
}

// The body from bit `first` to at most `last`, by N decoders: decoder k starts at
// the k-th N-th of the body and writes into a buffer of its own until the one before
// it stands where it stood (then the rest of its output is the one before's rest), or
// goes on to the end of block when the next one's positions are not met. Exactly
// outSize bytes at `out`, the end of block's position in *endPos; *split says whether
// a second decoder's output was used.
template <int N>
bool decodeSplit(const Reader& first0, const Tables& t, const Bounds& bounds, uint64_t first,
                 uint64_t last, uint8_t* out, size_t outSize, uint64_t* endPos, bool* split) {
    const uint8_t* const base = bounds.base;
    Reader r[N];
    uint64_t begin[N + 1];  // where each decoder starts; begin[N]: never reached
    uint8_t* origin[N];
    uint8_t* limit[N];  // each decoder's end of output (8 writable bytes after it)
    r[0] = first0;
    r[0].o = origin[0] = out;
    limit[0] = out + outSize;
    begin[0] = first;
    begin[N] = ~uint64_t{0};
    const size_t room = outSize + 8 * kRecorded + 64;
    thread_local std::vector<uint8_t> scratch;
    if (N > 1 && scratch.size() < (N - 1) * (room + 8)) scratch.resize((N - 1) * (room + 8));
    for (int k = 1; k < N; ++k) {
        // A start a whole number of bytes after the first, so that a stream of 8-bit
        // codes has its decoders in step at once.
        begin[k] = first + ((last - first) / N * k & ~uint64_t{7});
        r[k].start(base, begin[k]);
        r[k].o = origin[k] = scratch.data() + (k - 1) * (room + 8);
        limit[k] = origin[k] + room;
    }
    uint64_t recPos[N][kRecorded];
    uint32_t recOut[N][kRecorded];
    unsigned rec[N] = {0};
    auto allRoom = [&]() {
        bool ok = true;
        for (int k = 0; k < N; ++k) ok = ok && roomFor4(r[k], bounds, limit[k] + 8);
        return ok;
    };
    auto before = [&](int k) { return r[k].pos(base) < begin[k + 1]; };
    if (N > 1) {
        // Every decoder, the positions of all but the first kept.
        for (unsigned g = 0; g < kRecorded / 4 && allRoom(); ++g) {
            for (int k = 0; k < N; ++k) r[k].refill();
            for (int s = 0; s < 4; ++s) {
                for (int k = 0; k < N; ++k) {
                    if (k > 0 && !r[k].done) {
                        recPos[k][rec[k]] = r[k].pos(base);
                        recOut[k][rec[k]] = static_cast<uint32_t>(r[k].o - origin[k]);
                        ++rec[k];
                    }
                    step(r[k], t, base);
                }
            }
        }
        // Every decoder, until one reaches where the next one began.
        for (;;) {
            bool go = allRoom();
            for (int k = 0; k + 1 < N; ++k) go = go && before(k);
            if (!go) break;
            for (int k = 0; k < N; ++k) r[k].refill();
            for (int s = 0; s < 4; ++s) {
                for (int k = 0; k < N; ++k) step(r[k], t, base);
            }
        }
        for (int k = 0; k + 1 < N; ++k) {
            while (before(k) && roomFor4(r[k], bounds, limit[k] + 8)) {
                r[k].refill();
                step(r[k], t, base);
                step(r[k], t, base);
                step(r[k], t, base);
                step(r[k], t, base);
            }
        }
    }
    // The output, piece by piece: decoder k's from `from` to where it met the next
    // decoder, or to the end of block.
    uint8_t* o = out;
    const uint8_t* from = out;
    for (int k = 0;; ++k) {
        unsigned j = 0;
        bool met = false;
        if (k + 1 < N && !r[k].done && r[k].pos(base) >= begin[k + 1]) {
            // A look-up at a time, until it stands where the next decoder stood.
            for (;;) {
                const uint64_t at = r[k].pos(base);
                while (j < rec[k + 1] && recPos[k + 1][j] < at) ++j;
                if (j == rec[k + 1]) break;
                if (recPos[k + 1][j] == at) {
                    met = true;
                    break;
                }
                if (r[k].p > bounds.pLimit || r[k].o > limit[k]) break;
                r[k].refill();
                step(r[k], t, base);
                if (r[k].done) break;
            }
        }
        if (!met && !finish(r[k], t, bounds, limit[k])) return false;
        if (r[k].o < from) return false;
        const size_t piece = static_cast<size_t>(r[k].o - from);
        if (piece > outSize - static_cast<size_t>(o - out)) return false;
        if (k > 0) std::memcpy(o, from, piece);
        o += piece;
        if (!met) {
            *endPos = r[k].endPos;
            *split = k > 0;
            return o == out + outSize;
        }
        from = origin[k + 1] + recOut[k + 1][j];
    }
}

#undef QELVARN_HOT

thread_local LiteralInflateCounts counts;

}  // namespace

LiteralInflateCounts& literalInflateCounts() { return counts; }

void literalInflateScalarTables(bool on) { scalarTables = on; }

bool literalInflate(const uint8_t* in, size_t size, uint8_t* out, size_t outSize) {
    if (size < 2 + 4 + 8 || in[0] != 0x78 || ((in[0] << 8) | in[1]) % 31 != 0 || (in[1] & 0x20)) {
        return false;
    }
    thread_local std::vector<uint8_t> padded;
    padded.resize(size + kPad);
    std::memcpy(padded.data(), in, size);
    std::memset(padded.data() + size, 0, kPad);
    const Bounds bounds{padded.data(), padded.data() + size + kPad - 8};
    const uint8_t* const base = bounds.base;

    Reader a;
    a.start(base, 16);
    // One final block of dynamic codes, 257 literal/length codes, 2 distance codes.
    if (a.take(1) != 1 || a.take(2) != 2 || a.take(5) != 0 || a.take(5) != 1) return false;
    const unsigned hclen = a.take(4) + 4;
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t clLen[19] = {0};
    for (unsigned k = 0; k < hclen; ++k) {
        if (a.n < 3) a.refill();
        clLen[kOrder[k]] = static_cast<uint8_t>(a.take(3));
    }
    // The code-length code: complete, at most 7 bits, one entry per 7-bit index.
    uint16_t clTable[1 << 7];
    {
        unsigned count[8] = {0};
        for (unsigned i = 0; i < 19; ++i) ++count[clLen[i]];
        count[0] = 0;
        int left = 1;
        for (unsigned b = 1; b < 8; ++b) {
            left = (left << 1) - static_cast<int>(count[b]);
            if (left < 0) return false;
        }
        if (left != 0) return false;
        unsigned next[8] = {0}, c = 0;
        for (unsigned b = 1; b < 8; ++b) {
            c = (c + count[b - 1]) << 1;
            next[b] = c;
        }
        for (unsigned i = 0; i < 19; ++i) {
            const unsigned l = clLen[i];
            if (l == 0) continue;
            const unsigned v = next[l]++;
            unsigned r = 0;
            for (unsigned b = 0; b < l; ++b) r |= ((v >> b) & 1u) << (l - 1 - b);
            for (unsigned at = r; at < (1u << 7); at += 1u << l) {
                clTable[at] = static_cast<uint16_t>((i << 4) | l);
            }
        }
    }
    uint8_t lens[kLiterals + 2 + 16];
    std::memset(lens + kLiterals + 2, 0, 16);
    for (unsigned i = 0; i < kLiterals + 2;) {
        if (a.p > bounds.pLimit) return false;
        a.refill();
        const unsigned e = clTable[a.buf & 0x7f];
        a.take(e & 0xf);
        const unsigned sym = e >> 4;
        unsigned repeat = 1;
        uint8_t value = static_cast<uint8_t>(sym);
        if (sym >= 16) {
            if (sym == 16 && i == 0) return false;
            value = sym == 16 ? lens[i - 1] : 0;
            repeat = sym == 16 ? 3 + a.take(2) : sym == 17 ? 3 + a.take(3) : 11 + a.take(7);
        }
        if (i + repeat > kLiterals + 2) return false;
        std::memset(lens + i, value, repeat);
        i += repeat;
    }
    // The two distance codes are never used; the coder writes them as one bit each.
    if (lens[kLiterals] != 1 || lens[kLiterals + 1] != 1) return false;
    Tables t;
    if (!buildTables(lens, t)) return false;

    const uint64_t first = a.pos(base);
    const uint64_t last = 8 * static_cast<uint64_t>(size - 4);  // the Adler-32 check follows
    uint64_t endPos = 0;
    bool split = false;
    const uint64_t bits = last > first ? last - first : 0;
    const bool ok = bits >= kMinSplitBits3
                        ? decodeSplit<3>(a, t, bounds, first, last, out, outSize, &endPos, &split)
                    : bits >= kMinSplitBits
                        ? decodeSplit<2>(a, t, bounds, first, last, out, outSize, &endPos, &split)
                        : decodeSplit<1>(a, t, bounds, first, last, out, outSize, &endPos, &split);
    if (!ok) return false;
    // The block ends in the byte before the check value.
    if ((endPos + 7) / 8 != size - 4) return false;
    uint32_t stored = 0;
    for (int k = 0; k < 4; ++k) stored = (stored << 8) | in[size - 4 + k];
    if (stored != libdeflate_adler32(1, out, outSize)) return false;
    ++(split ? counts.split : counts.serial);
    return true;
}

}  // namespace qelvarn::chunks
