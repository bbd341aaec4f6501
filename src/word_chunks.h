// Reading and writing the chunks of a word dataset ourselves. HDF5 runs its
// filters (shuffle, deflate through zlib, Fletcher32) one chunk at a time on
// one thread; a clustering rewrites every member chunk of a bin and a search
// decodes chunks one by one. Here the same filters run through libdeflate
// and our own coder for deflate's fastest level (literals only; see
// word_chunks.cpp), and chunks move as raw bytes (H5Dread_chunk /
// H5Dwrite_chunk).
// The bytes are what HDF5's filters read and write: any HDF5 reader reads our
// chunks and we read theirs. A dataset whose pipeline holds anything else, or
// that is not chunked, is read and written by HDF5 as before.
//
// Writes go through the file's driver like any other, so they are journaled.
// Callers hold the HDF5 lock.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qelvarn::chunks {

enum class Filter : uint8_t { Shuffle, Deflate, Fletcher32 };

// What a word dataset's chunks are and how they are coded.
struct WordCodec {
    uint64_t chunkWords = 0;
    std::vector<Filter> filters;  // in pipeline order (applied when writing)
    int level = 1;                // deflate level when writing
};

// The codec of a 1-D chunked dataset of 8-byte words whose filters we code,
// else std::nullopt (HDF5 reads and writes it).
std::optional<WordCodec> probe(hid_t dataset);

// Words [start, start + count) of the dataset (whose length is at least
// start + count) into `out`. A chunk that fails its checksum or does not
// inflate throws std::runtime_error naming the chunk; a chunk never written
// is read through HDF5 (fill value).
void readWords(hid_t dataset, const WordCodec& codec, uint64_t start, uint64_t count,
               uint64_t* out);

// Writes words [start, start + count) (the dataset already that long): whole
// chunks are encoded and written raw; the words of a first or last chunk
// outside the range are read and written back with it.
void writeWords(hid_t dataset, const WordCodec& codec, uint64_t start, uint64_t count,
                const uint64_t* words);

// decode() of the chunk whose first word is `firstWord`, a damaged chunk
// throwing std::runtime_error naming it as readWords() does; for bytes read
// from the file directly.
void decodeChunk(const WordCodec& codec, const uint8_t* bytes, size_t size, uint32_t skipped,
                 uint64_t firstWord, uint64_t* words);

// One chunk's bytes as stored, and back (exposed for tests). `words` holds
// codec.chunkWords words; decode() throws on a damaged chunk. A filter whose
// bit is set in `skipped` was not applied to the stored bytes.
std::vector<uint8_t> encode(const WordCodec& codec, const uint64_t* words);
void decode(const WordCodec& codec, const uint8_t* bytes, size_t size, uint32_t skipped,
            uint64_t* words);

}  // namespace qelvarn::chunks
