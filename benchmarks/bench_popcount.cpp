// AND-popcounts per second of each kernel over 1024-bit fingerprints laid out
// as stored arrays (19 words apart, fingerprint words at offset 2), one core.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "popcnt.h"

namespace {

// Layout of a stored row: each fingerprint takes 19 words, and its 16 words (1024 bits) start at
// word 2 of the row.
constexpr size_t kStride = 19;
constexpr size_t kOffset = 2;
constexpr size_t kWords = 16;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs scan once untimed, then again and again until at least one second of steady-clock time has
// passed; returns millions of fingerprints per second, e.g. 20000 fingerprints scanned 5000 times
// in 1.02 s gives about 98.
template <typename Scan>
double rate(size_t count, Scan scan) {
    scan();  // warm caches and page tables
    size_t done = 0;
    auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        scan();
        done += count;
        elapsed = seconds_since(t0);
    } while (elapsed < 1.0);
    return static_cast<double>(done) / elapsed / 1e6;
}

}  // namespace

int main() {
    // A fixed seed gives the same rows and query on every run.
    std::mt19937_64 rng(42);
    std::printf("%-14s %12s %22s\n", "kernel", "fingerprints", "M AND-popcounts/s");
    // At 152 bytes per row the three sizes take 0.76 MB, 3.04 MB and 304 MB.
    for (size_t count : {size_t(5000), size_t(20000), size_t(2000000)}) {
        std::vector<uint64_t> rows(count * kStride);
        for (auto& w : rows) w = rng() & rng();  // about a quarter of the bits set
        std::vector<uint64_t> query(kWords);
        for (auto& w : query) w = rng() & rng();
        std::vector<uint32_t> out(count);
        uint64_t checksum = 0;

        double inline_rate = rate(count, [&] {
            uint64_t s = 0;
            for (size_t i = 0; i < count; ++i) {
                // Row i's fingerprint starts at word i*kStride + kOffset.
                s += bitwise_and_popcount(query.data(), rows.data() + i * kStride + kOffset, kWords);
            }
            // Adding each scan's sum into checksum, printed below, keeps the results in use so the
            // loop cannot be dropped.
            checksum += s;
        });
        std::printf("%-14s %12zu %22.1f\n", "scalar-inline", count, inline_rate);

        for (auto k : {popcnt::Kernel::Scalar, popcnt::Kernel::AVX512}) {
            // A kernel this CPU cannot run gets a row saying so instead of a rate.
            if (!popcnt::kernel_supported(k)) {
                std::printf("%-14s %12zu %22s\n", popcnt::kernel_name(k), count, "unsupported");
                continue;
            }
            auto fn = popcnt::strided_kernel(k);
            double r = rate(count, [&] {
                // The strided kernel gets the address of the first fingerprint and the stride, and
                // writes one count per fingerprint into out.
                fn(query.data(), rows.data() + kOffset, kStride, count, kWords, out.data());
                checksum += out[count - 1];
            });
            std::printf("%-14s %12zu %22.1f\n", popcnt::kernel_name(k), count, r);
        }
        std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    }
    return 0;
}
