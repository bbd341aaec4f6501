// Inflating the streams our chunk coder writes (word_chunks.cpp): zlib, one
// final dynamic Huffman block of 257 literal/length codes (so literals and the
// end of block only), codes of at most 11 bits. Any other stream is refused,
// and the caller hands it to a general inflater.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvarn::chunks {

// Longest literal code the coder writes and this inflater reads.
constexpr unsigned kLiteralCodeBits = 11;

// Inflates `size` bytes of zlib stream into exactly `outSize` bytes at `out`,
// which has 8 writable bytes of slack after them. Returns false, and leaves
// `out` in any state, for a stream of another shape or with any flaw: a bad
// header or code, a block that ends early or late, bytes after the check
// value, a wrong Adler-32.
bool literalInflate(const uint8_t* in, size_t size, uint8_t* out, size_t outSize);

// Streams this thread has inflated (for tests): with a second decoder's output
// used, and front to back.
struct LiteralInflateCounts {
    uint64_t split = 0;
    uint64_t serial = 0;
};
LiteralInflateCounts& literalInflateCounts();

// For tests: this thread builds its tables without AVX-512 even where the processor
// has it.
void literalInflateScalarTables(bool on);

}  // namespace qelvarn::chunks
