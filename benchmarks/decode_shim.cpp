// One entry point into a build's chunk decoder, for bench_decode.cpp. Compiled
// once against this tree and once against another (its namespace renamed with
// -Dqelvarn=...), so that both decoders run in one process, in turns.
#include <cstddef>
#include <cstdint>

#include "word_chunks.h"

#ifndef QELVARN_DECODE_SHIM
#error "define QELVARN_DECODE_SHIM as the entry point's name"
#endif

void QELVARN_DECODE_SHIM(const uint8_t* bytes, size_t size, uint32_t skipped, uint64_t chunkWords,
                         uint64_t* out) {
    namespace ch = qelvarn::chunks;
    static thread_local ch::WordCodec codec;
    if (codec.chunkWords != chunkWords) {
        codec.chunkWords = chunkWords;
        codec.filters = {ch::Filter::Shuffle, ch::Filter::Deflate, ch::Filter::Fletcher32};
        codec.level = 1;
    }
    ch::decode(codec, bytes, size, skipped, out);
}
