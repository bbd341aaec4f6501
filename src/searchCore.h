// The pieces every similarity walk is made of: the metric, the view of one
// loaded bin, the order of hits and the bounded heap of the best hits. Nothing
// here knows about files or identifier strings, so each piece is tested alone
// and a new metric is a new small type, not a new copy of the walks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qelvarn::search {

// Tanimoto similarity c / (a + b - c) of two fingerprints with popcounts a and
// b sharing c bits. Both counts are exact in single precision, so one IEEE
// division gives the correctly rounded quotient: 15/50 is 0.3f and identical
// fingerprints score exactly 1.0f.
struct Tanimoto {
    static float score(uint32_t common, uint32_t a, uint32_t b) {
        const uint32_t uni = a + b - common;
        return uni == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(uni);
    }

    // Best score a fingerprint of popcount p can reach against one of popcount
    // q when they share at most `common` bits.
    static float bound(uint32_t common, uint32_t p, uint32_t q) {
        return score(std::min(common, std::min(p, q)), p, q);
    }

    // Best score any fingerprint of popcount p can reach against popcount q.
    static float binBound(uint32_t p, uint32_t q) { return bound(std::min(p, q), p, q); }

    // Least number of common bits with which popcounts p and q score at least
    // `threshold`; min(p, q) + 1 when no count does. The score rises with the
    // common count, so a search over the exact scores finds the edge without
    // any rounding slack: the bound never drops a true hit.
    static uint32_t minCommon(uint32_t p, uint32_t q, float threshold) {
        uint32_t lo = 0, hi = std::min(p, q) + 1;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (score(mid, p, q) >= threshold) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }
};

// In every metric below the first popcount is the stored molecule's and the
// second the query's, as in Tanimoto; only Tversky tells them apart.

// Bounds of a metric whose score never falls as the common count rises (with
// both popcounts fixed). The walks prune with nothing else, so any such metric
// gets exact pruning: a cluster row's count with the query bounds the count of
// each member, and the bin's least passing count is found over exact scores.
template <typename Metric>
struct RisingInCommon {
    float bound(uint32_t common, uint32_t p, uint32_t q) const {
        return self().score(std::min(common, std::min(p, q)), p, q);
    }
    float binBound(uint32_t p, uint32_t q) const { return bound(std::min(p, q), p, q); }
    uint32_t minCommon(uint32_t p, uint32_t q, float threshold) const {
        uint32_t lo = 0, hi = std::min(p, q) + 1;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (self().score(mid, p, q) >= threshold) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }

   private:
    const Metric& self() const { return static_cast<const Metric&>(*this); }
};

// Dice similarity 2c / (a + b): both counts are exact in single precision, so
// one division is the correctly rounded quotient, as for Tanimoto.
struct Dice : RisingInCommon<Dice> {
    float score(uint32_t common, uint32_t a, uint32_t b) const {
        const uint32_t sum = a + b;
        return sum == 0 ? 0.0f
                        : static_cast<float>(2 * common) / static_cast<float>(sum);
    }
};

// Tversky similarity c / (alpha (|q| - c) + beta (|m| - c) + c) of a query q and
// a molecule m: alpha weighs the query's own bits, beta the molecule's. With
// weights that are not integers the quotient is taken in double precision, in
// that order of terms, and rounded once to single precision, which is what
// double-precision tools compare after rounding their scores to float. The
// weights are never negative, so the score never falls as c rises.
struct Tversky : RisingInCommon<Tversky> {
    double alpha = 1.0;
    double beta = 1.0;
    Tversky(double a, double b) : alpha(a), beta(b) {}

    float score(uint32_t common, uint32_t m, uint32_t q) const {
        const double c = common;
        const double denom = alpha * (static_cast<double>(q) - c) +
                             beta * (static_cast<double>(m) - c) + c;
        return denom == 0.0 ? 0.0f : static_cast<float>(c / denom);
    }
};

// Substructure screen: the molecules that set every bit the query sets. It is
// Tversky with alpha 1 and beta 0 at 1.0, answered with integers: score 1 when
// all query bits are common, else 0. An empty query screens nothing, as its
// Tversky score is 0.
struct Containment : RisingInCommon<Containment> {
    float score(uint32_t common, uint32_t /*m*/, uint32_t q) const {
        return q > 0 && common >= q ? 1.0f : 0.0f;
    }
};

// Which metric a search asks for, with Tversky's weights.
enum class MetricKind { Tanimoto, Tversky, Dice, Substructure };

struct MetricSpec {
    MetricKind kind = MetricKind::Tanimoto;
    double alpha = 1.0;
    double beta = 1.0;

    // The weights of a Tversky search; a negative weight would let the score
    // fall as common bits rise, which no bound of the walks allows for.
    void check() const {
        if (kind != MetricKind::Tversky) return;
        if (!std::isfinite(alpha) || !std::isfinite(beta) || alpha < 0 || beta < 0) {
            throw std::invalid_argument("The Tversky weights alpha and beta must be numbers >= 0");
        }
    }

    // The screen asks only for containment, whatever threshold comes with it.
    float effectiveThreshold(float threshold) const {
        return kind == MetricKind::Substructure ? 1.0f : std::max(threshold, 0.0f);
    }

    // Same score whichever fingerprint is the query.
    bool symmetric() const {
        return kind == MetricKind::Tanimoto || kind == MetricKind::Dice ||
               (kind == MetricKind::Tversky && alpha == beta);
    }
};

// Calls f with the metric object `spec` names, so that a walk written once as
// a template runs with each metric's own inlined score.
template <typename F>
decltype(auto) withMetric(const MetricSpec& spec, F&& f) {
    switch (spec.kind) {
        case MetricKind::Tversky:
            return f(Tversky(spec.alpha, spec.beta));
        case MetricKind::Dice:
            return f(Dice{});
        case MetricKind::Substructure:
            return f(Containment{});
        case MetricKind::Tanimoto:
            break;
    }
    return f(Tanimoto{});
}

// Width of the disk mode's member folds, in words, where the cache holds
// every member: a member's fold (a quarter of its bytes) bounds its common bits
// with a query, which lets a scan skip most full comparisons.
constexpr size_t kFoldWords = 4;

// Which of the 256 fold positions each fingerprint bit lands on. Any map
// gives a true bound (a common bit always lands on a position both folds
// set); the bound is tight when no position gathers bits that are often set.
// The balanced map gives each of the most frequent bits a position of its
// own and spreads the rare ones so that every position is set about as
// often: on Morgan fingerprints its bound lets through a fifth of the members
// the plain fold (bit b on position b % 256) lets through.
class FoldMap {
   public:
    // bitCounts[b]: how often bit b is set in the data (a sample will do).
    // Bits go by falling count, each onto the position set least often so
    // far (ties to the lowest bit and position, so a map is reproducible).
    // `kSlots` is the width of the folds in bits, a multiple of 64.
    static FoldMap balanced(const std::vector<uint64_t>& bitCounts,
                            size_t kSlots = kFoldWords * 64) {
        std::vector<uint32_t> order(bitCounts.size());
        for (uint32_t b = 0; b < order.size(); ++b) order[b] = b;
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t x, uint32_t y) { return bitCounts[x] > bitCounts[y]; });
        std::vector<uint64_t> load(kSlots, 0);
        std::vector<uint32_t> bits(kSlots, 0);
        FoldMap m;
        m.words_ = kSlots / 64;
        m.slot_.resize(bitCounts.size());
        for (uint32_t b : order) {
            // Least load first; among equals the position with fewest bits,
            // so bits never set still spread out.
            size_t best = 0;
            for (size_t s = 1; s < kSlots; ++s) {
                if (load[s] < load[best] || (load[s] == load[best] && bits[s] < bits[best])) {
                    best = s;
                }
            }
            m.slot_[b] = static_cast<uint16_t>(best);
            load[best] += bitCounts[b];
            ++bits[best];
        }
        return m;
    }

    size_t bits() const { return slot_.size(); }
    // Words of one fold.
    size_t words() const { return words_; }
    uint32_t slot(size_t bit) const { return slot_[bit]; }

    // Calls f(position) for every set bit of fp.
    template <typename F>
    void forEachSlot(const uint64_t* fp, size_t fpWords, F&& f) const {
        for (size_t w = 0; w < fpWords; ++w) {
            for (uint64_t x = fp[w]; x != 0; x &= x - 1) {
                f(static_cast<uint32_t>(slot_[w * 64 + static_cast<size_t>(__builtin_ctzll(x))]));
            }
        }
    }

    void fold(const uint64_t* fp, size_t fpWords, uint64_t* out) const {
        for (size_t w = 0; w < words_; ++w) out[w] = 0;
        forEachSlot(fp, fpWords, [&](uint32_t s) { out[s / 64] |= uint64_t{1} << (s % 64); });
    }

   private:
    std::vector<uint16_t> slot_;
    size_t words_ = kFoldWords;
};

// Where the words of a stored array are: `stride` words per array, the
// fingerprint at [fpOffset, fpOffset + fpWords), the popcount at popcountIndex.
struct RowLayout {
    size_t stride = 0;
    size_t fpOffset = 0;
    size_t fpWords = 0;
    size_t popcountIndex = 0;
};

// One loaded popcount bin: its cluster rows (word 0 of row k is the end of
// cluster k's members in the member block, in words; the fingerprint words are
// the OR of the members) and, when loaded, the member block itself.
struct BinView {
    uint32_t popcount = 0;
    size_t numClusters = 0;
    const uint64_t* rows = nullptr;
    const uint64_t* members = nullptr;
    // The members' folds (the disk mode's, see FPSearchEngine); null when absent.
    const uint64_t* folds = nullptr;
    // Its cluster ORs folded the same way; null when absent.
    const uint64_t* clusterFolds = nullptr;

    bool usable() const { return numClusters > 0 && rows != nullptr; }
    uint64_t memberBegin(size_t cluster, size_t stride) const {
        return cluster == 0 ? 0 : rows[(cluster - 1) * stride];
    }
    uint64_t memberEnd(size_t cluster, size_t stride) const { return rows[cluster * stride]; }
};

// A hit: the stored array it was found in (identifier words first) and its score.
struct Hit {
    float score;
    const uint64_t* array;
};

// Hits in result order: higher score first, then identifier bytes ascending.
// Identifiers are zero-terminated within `idBytes`, and a shorter one sorts
// before any longer one it begins.
struct HitOrder {
    size_t idBytes = 0;

    bool idLess(const uint64_t* a, const uint64_t* b) const {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Eight bytes at a time: ties at the k-th best score are common, and
        // identifiers often share a long prefix. Byte j of a word is bits
        // 8j..8j+7 here; bytes past the terminator never count.
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
        for (size_t i = 0, left = idBytes; left > 0; ++i) {
            const uint64_t x = a[i], y = b[i];
            const size_t n = left < 8 ? left : 8;
            // The lowest flagged byte is x's first zero byte (flags above it may be false).
            const uint64_t zeros = (x - kOnes) & ~x & kHighs;
            const size_t z = zeros != 0 ? static_cast<size_t>(__builtin_ctzll(zeros)) / 8 : 8;
            const uint64_t diff = x ^ y;
            const size_t d = diff != 0 ? static_cast<size_t>(__builtin_ctzll(diff)) / 8 : 8;
            if (d < n && d <= z) return ((x >> (8 * d)) & 0xff) < ((y >> (8 * d)) & 0xff);
            if (z < n) return false;
            left -= n;
        }
        return false;
#else
        const auto* x = reinterpret_cast<const unsigned char*>(a);
        const auto* y = reinterpret_cast<const unsigned char*>(b);
        for (size_t i = 0; i < idBytes; ++i) {
            if (x[i] != y[i]) return x[i] < y[i];
            if (x[i] == 0) return false;
        }
        return false;
#endif
    }
    bool operator()(const Hit& a, const Hit& b) const {
        if (a.score != b.score) return a.score > b.score;
        return idLess(a.array, b.array);
    }
};

// The k first entries seen so far under a strict order `Before`. The last kept
// entry sits at the front of a heap, so a newcomer is judged in constant time.
template <typename Entry, typename Before>
class TopK {
   public:
    TopK(size_t k, Before before) : k_(k), before_(before) {
        heap_.reserve(std::min<size_t>(k, 4096));
    }

    size_t capacity() const { return k_; }
    size_t size() const { return heap_.size(); }
    bool full() const { return heap_.size() >= k_; }
    // The entry a newcomer has to come before; only meaningful when full().
    const Entry& last() const { return heap_.front(); }

    // Keeps `e` when fewer than k entries are kept or it comes before the last
    // kept one (which then goes). True when `e` was kept.
    bool offer(const Entry& e) {
        if (k_ == 0) return false;
        if (heap_.size() < k_) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), before_);
            return true;
        }
        if (!before_(e, heap_.front())) return false;
        // The newcomer takes the place of the last kept entry and sinks to
        // its level: one pass down instead of a pop and a push.
        const size_t n = heap_.size();
        size_t i = 0;
        for (;;) {
            const size_t l = 2 * i + 1;
            if (l >= n) break;
            const size_t c = l + 1 < n && before_(heap_[l], heap_[l + 1]) ? l + 1 : l;
            if (!before_(e, heap_[c])) break;
            heap_[i] = heap_[c];
            i = c;
        }
        heap_[i] = e;
        return true;
    }

    // The kept entries in order; the heap is left empty.
    std::vector<Entry> take() {
        std::sort_heap(heap_.begin(), heap_.end(), before_);
        std::vector<Entry> out;
        out.swap(heap_);
        return out;
    }

   private:
    size_t k_;
    Before before_;
    std::vector<Entry> heap_;
};

// The least score a hit still needs to matter: the threshold, or the score of
// the k-th best hit once k are kept (a tie can still enter by identifier).
template <typename Heap>
float scoreFloor(const Heap& top, float threshold) {
    return top.full() ? std::max(threshold, top.last().score) : threshold;
}

// Calls visit(first, last) for each run of neighbouring clusters whose count of
// common bits reaches `least`: members of neighbouring clusters lie together,
// and one scan of a run costs less than a call per cluster (a dozen members).
// `least` is read at every step, since a top-k walk raises it as hits come.
template <typename Visit>
void forEachPassingRun(const uint32_t* counts, size_t n, const uint32_t& least, Visit&& visit) {
    size_t c = 0;
    while (c < n) {
        if (counts[c] < least) {
            ++c;
            continue;
        }
        size_t last = c;
        while (last + 1 < n && counts[last + 1] >= least) ++last;
        visit(c, last);
        c = last + 1;
    }
}

}  // namespace qelvarn::search
