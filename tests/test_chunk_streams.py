"""Stored member chunks (shuffle, deflate, Fletcher32) decoded by the native coder, against
zlib's own inflate: every stream, however damaged, is either refused or decoded exactly."""
import random
import struct
import zlib

import h5py
import numpy as np
import pytest

import qelvarnLib

ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


def fletcher32(data):
    """HDF5's checksum as its filter computes it: big-endian halves, sums folded every 360."""
    def fold(s):
        return (s & 0xFFFF) + (s >> 16)

    sum1 = sum2 = 0
    halves, i = len(data) // 2, 0
    while halves:
        run = min(halves, 360)
        halves -= run
        for _ in range(run):
            sum1 += (data[i] << 8) | data[i + 1]
            sum2 += sum1
            i += 2
        sum1, sum2 = fold(sum1), fold(sum2)
    if len(data) % 2:
        sum1 += data[i] << 8
        sum2 += sum1
        sum1, sum2 = fold(sum1), fold(sum2)
    return (fold(sum2) << 16) | fold(sum1)


def stored(stream, checksum=None):
    return stream + struct.pack("<I", fletcher32(stream) if checksum is None else checksum)


def zlib_words(stream, chunk_words):
    """The words zlib makes of a stream, or None where it refuses it or it has the wrong size."""
    d = zlib.decompressobj()
    try:
        out = d.decompress(stream)
    except zlib.error:
        return None
    if not d.eof or len(out) != chunk_words * 8:
        return None
    return np.frombuffer(out, np.uint8).reshape(8, chunk_words).T.tobytes()


def decode(chunk, chunk_words):
    """(words, how) from the native decoder, or (None, None) when it refuses the chunk."""
    try:
        return qelvarnLib._decode_member_chunk(chunk, chunk_words)
    except RuntimeError:
        return None, None


def check(stream, chunk_words, outcomes, checksum=None):
    """Refused, or decoded to exactly zlib's words (never when zlib or the checksum refuses)."""
    got, how = decode(stored(stream, checksum), chunk_words)
    want = zlib_words(stream, chunk_words) if checksum is None else None
    if got is None:
        outcomes["refused"] += 1
        return None
    assert want is not None, "decoded a chunk that zlib or its checksum refuses"
    assert got == want
    outcomes[how] += 1
    return how


class Bits:
    """Deflate's bit order: first bit lowest; Huffman codes sent top bit first."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits.extend((value >> k) & 1 for k in range(count))

    def code(self, code, length):
        self.bits.extend((code >> k) & 1 for k in reversed(range(length)))

    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(b[i + k] << k for k in range(8)) for i in range(0, len(b), 8))


def canonical(lengths):
    codes, code = {}, 0
    for length in range(1, 16):
        for sym, n in enumerate(lengths):
            if n == length:
                codes[sym] = code
                code += 1
        code <<= 1
    return codes


def literal_stream(data, lit_lens, dist_lens=(1, 1), eob=True, adler=None):
    """One final dynamic block of literals written from scratch (independent of our coder):
    the code-length code gives each of the lengths 0..15 four bits, so HCLEN is 19."""
    w = Bits()
    w.put(1, 1)
    w.put(2, 2)
    w.put(len(lit_lens) - 257, 5)
    w.put(len(dist_lens) - 1, 5)
    w.put(19 - 4, 4)
    cl_lens = [4 if s < 16 else 0 for s in range(19)]
    for s in ORDER:
        w.put(cl_lens[s], 3)
    cl_codes = canonical(cl_lens)
    for n in list(lit_lens) + list(dist_lens):
        w.code(cl_codes[n], 4)
    codes = canonical(lit_lens)
    for byte in data:
        w.code(codes[byte], lit_lens[byte])
    if eob:
        w.code(codes[256], lit_lens[256])
    body = bytes([0x78, 0x01]) + w.bytes()
    return body + struct.pack(">I", zlib.adler32(data) if adler is None else adler)


def lengths_one_to_eleven(rng):
    """A complete code with every length from 1 to 11: ten byte values of 1..10 bits, one of
    11, and the end of block of 11."""
    values = rng.sample(range(256), 11)
    lens = [0] * 257
    for k, v in enumerate(values):
        lens[v] = min(k + 1, 11)
    lens[256] = 11
    return lens


def draw(lens, n, rng):
    """n bytes whose frequencies follow the code (a byte of l bits about 2^-l of the time)."""
    values = [v for v in range(256) if lens[v]]
    return bytes(rng.choices(values, weights=[2.0 ** -lens[v] for v in values], k=n))


def fingerprint_words(n, rng):
    """Shuffled sparse words, like a chunk of fingerprints: mostly zero bytes."""
    words = np.array([rng.getrandbits(64) & rng.getrandbits(64) & rng.getrandbits(64)
                      & rng.getrandbits(64) for _ in range(n)], dtype=np.uint64)
    return np.frombuffer(words.tobytes(), np.uint8).reshape(n, 8).T.tobytes()


def huffman_only(raw):
    c = zlib.compressobj(1, zlib.DEFLATED, 15, 9, zlib.Z_HUFFMAN_ONLY)
    return c.compress(raw) + c.flush()


def damaged(stream, rng):
    """The ways a stream goes wrong: a flipped bit (often near its middle, where the second
    decoder starts), a cut, trailing bytes, bytes dropped or repeated inside."""
    out = []
    n = len(stream)
    for _ in range(6):
        b = bytearray(stream)
        at = rng.randrange(n) if rng.random() < 0.5 else min(n - 1, max(0, n // 2 + rng.randrange(-48, 48)))
        b[at] ^= 1 << rng.randrange(8)
        out.append(bytes(b))
    out.append(stream[:rng.randrange(1, n)])
    out.append(stream[:-5] + stream[-4:])
    out.append(stream + bytes([rng.randrange(256)]))
    out.append(stream + stream[-4:])
    mid = n // 2
    out.append(stream[:mid] + stream[mid + 1:])
    out.append(stream[:mid] + stream[mid - 1:])
    return out


@pytest.fixture(scope="module")
def our_chunks(tmp_path_factory, sample):
    """Member chunks as the library writes them: (stored bytes, chunk words)."""
    ids, smiles, bits = sample
    path = str(tmp_path_factory.mktemp("chunks") / "db.h5")
    st = qelvarnLib.FingerprintStore(path, mode="w")
    st.append_fingerprints(list(zip(ids, bits, smiles)))
    st.perform_clustering_write()
    st.close()
    chunks = []
    with h5py.File(path, "r") as f:
        for name in f["popCountBins"]:
            d = f[f"popCountBins/{name}"].get("clusters/fpArrayInCluster")
            if d is None or d.compression != "gzip":
                continue
            assert d.shuffle and d.fletcher32
            cw = d.chunks[0]
            for at in range(0, d.shape[0] - cw + 1, cw):
                mask, raw = d.id.read_direct_chunk((at,))
                assert mask == 0
                chunks.append((raw, cw))
    return chunks


def test_our_chunks_are_read_by_the_literal_inflater_and_survive_damage(our_chunks):
    outcomes = {"split": 0, "serial": 0, "general": 0, "refused": 0}
    rng = random.Random(11)
    for raw, cw in our_chunks:
        stream = raw[:-4]
        assert struct.unpack("<I", raw[-4:])[0] == fletcher32(stream)
        assert check(stream, cw, outcomes) in ("split", "serial")
    # Long chunks are decoded from both ends of their middle, short ones front to back.
    assert outcomes["split"] > 0 and outcomes["serial"] > 0
    for raw, cw in rng.sample(our_chunks, min(60, len(our_chunks))):
        stream = raw[:-4]
        for bad in damaged(stream, rng):
            check(bad, cw, outcomes)
        # A good stream with a bad checksum, or read as a chunk of another size.
        check(stream, cw, outcomes, checksum=fletcher32(stream) ^ 0x10000)
        assert decode(raw, cw + 1) == (None, None)
        assert decode(raw, cw - 1) == (None, None) or cw == 1
    assert outcomes["refused"] > 500


@pytest.mark.parametrize("words", [1, 7, 64, 608, 5000])
def test_streams_from_zlib_decode_exactly_or_fail(words):
    """zlib's own literal-only streams (Huffman only): fingerprint-like bytes, uniform bytes,
    all zero, eight equally frequent values (codes of 3 bits, on which the second decoder
    rarely falls into step), and skewed bytes whose codes exceed 11 bits."""
    rng = random.Random(words)
    outcomes = {"split": 0, "serial": 0, "general": 0, "refused": 0}
    n = words * 8
    fib = []
    a, b, sym = 1, 1, 0
    while len(fib) + a <= n:
        fib += [sym] * a
        a, b, sym = b, a + b, sym + 1
    fib += [255] * (n - len(fib))
    rng.shuffle(fib)
    contents = [fingerprint_words(words, rng), rng.randbytes(n), bytes(n),
                bytes(rng.choice(b"\x00\x01\x02\x04\x08\x10\x20\x40") for _ in range(n)),
                bytes(fib)]
    for raw in contents:
        stream = huffman_only(raw)
        check(stream, words, outcomes)
        for bad in damaged(stream, rng):
            check(bad, words, outcomes)
    assert outcomes["refused"] > 0
    assert sum(outcomes[k] for k in ("split", "serial", "general")) >= len(contents)


def test_handmade_streams_at_the_literal_inflaters_edges():
    """Streams written bit by bit: every code length up to 11, codes of 12 bits, a block that
    ends early or late or never, codes that are incomplete or oversubscribed, a bad Adler-32,
    other distance codes."""
    rng = random.Random(5)
    outcomes = {"split": 0, "serial": 0, "general": 0, "refused": 0}
    for words in (1, 19, 608, 2000):
        n = words * 8
        for trial in range(8):
            lens = lengths_one_to_eleven(rng)
            data = draw(lens, n, rng)
            stream = literal_stream(data, lens)
            assert check(stream, words, outcomes) in ("split", "serial")
            for bad in damaged(stream, rng):
                check(bad, words, outcomes)
        lens = lengths_one_to_eleven(rng)
        data = draw(lens, n, rng)
        # Still valid deflate, but with codes of 12 bits: left to the general inflater.
        long_lens = list(lens)
        v11 = lens.index(11)
        long_lens[v11] = 12
        long_lens[rng.choice([v for v in range(256) if not lens[v]])] = 12
        assert check(literal_stream(data, long_lens), words, outcomes) == "general"
        # A single distance code of one bit (allowed), and three (one unused).
        assert check(literal_stream(data, lens, dist_lens=(1,)), words, outcomes) is not None
        assert check(literal_stream(data, lens, dist_lens=(1, 2, 2)), words, outcomes) is not None
        must_fail = [
            literal_stream(data[:-1], lens),                    # ends a byte early
            literal_stream(data + data[:1], lens),              # a byte too many
            literal_stream(data, lens, eob=False),              # never ends
            literal_stream(data, lens, adler=zlib.adler32(data) ^ 1),
        ]
        incomplete = list(lens)
        incomplete[v11] = 0
        over = list(lens)
        over[rng.choice([v for v in range(256) if not lens[v]])] = 3
        for bad_lens in (incomplete, over):
            try:
                must_fail.append(literal_stream(data, bad_lens))
            except KeyError:  # a byte of the data without a code: write it with none
                must_fail.append(literal_stream(bytes(b for b in data if bad_lens[b]), bad_lens))
        for stream in must_fail:
            got, _ = decode(stored(stream), words)
            assert got is None
            outcomes["refused"] += 1
    assert outcomes["split"] > 0 and outcomes["serial"] > 0 and outcomes["general"] > 0
