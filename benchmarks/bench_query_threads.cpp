// One top-k query on one thread against the same query on several, through
// the engine's own search (memory mode), in turns: wall and process CPU time
// per query, every answer compared with the one-thread answer.
//
//   bench_query_threads FILE QUERIES K|tT PASSES [SETTINGS]
//   bench_query_threads FILE QUERIES K PASSES 1 probe
//   bench_query_threads FILE QUERIES K PASSES 1 bins|parts|parts1 [BLOCKS [FIRST]]
//   bench_query_threads FILE QUERIES K PASSES 1 compare VARIANT...
//
// K is a top-k with no threshold, tT (t0.7) a threshold search with no limit.
// SETTINGS is a comma-separated list of search-thread settings (default
// "1,2"); each pass runs every query once under each setting, one setting
// after the other, their order turned round from one pass to the next. A
// query's figure is its fastest pass; the summary gives the median and p90
// over the queries, and the spread of the per-pass medians; the CPU time is
// the process's (every thread, a helper's watching between queries too) over
// a pass, per query: the least and most of the passes. Pin it with
// taskset (-c 0,1 for two threads).
//
// bins, parts: the two-thread walk replayed on the index with every claim
// timed, as the engine ran it before bins were cut into parts and as it runs
// it now (parts of BLOCKS blocks, default 128, the first two FIRST, default
// 16; see timeline() below). parts1: the parts walked by the caller alone.
//
// compare: variants of the walk in turns (see compare() below), for choosing
// how to cut the bins.
//
// probe: each query's one-thread walk with the time spent in each bin it
// visited: how much of the walk the first bin (counted whole) and the
// largest bin take, and how many bins and blocks the walk visits.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "searchEngine.h"
#include "search_threads.h"

namespace qs = qelvarn::search;

namespace {

double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
double cpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::vector<uint64_t> toWords(const std::string& bits, size_t words, uint32_t& pop) {
    std::vector<uint64_t> fp(words, 0);
    pop = 0;
    for (size_t i = 0; i < bits.size() && i < words * 64; ++i) {
        if (bits[i] == '1') {
            fp[i / 64] |= uint64_t{1} << (63 - i % 64);  // text is most significant bit first
            ++pop;
        }
    }
    return fp;
}

std::vector<qs::BinReach> reachOf(const qs::PackedIndex& index, uint32_t pop) {
    std::vector<qs::BinReach> reach;
    for (size_t i = 0; i < index.bins().size(); ++i) {
        const qs::PackedBin& b = index.bins()[i];
        if (b.numMembers == 0) continue;
        reach.push_back({static_cast<uint32_t>(i), qs::Tanimoto::binBound(b.popcount, pop)});
    }
    std::sort(reach.begin(), reach.end(), [&](const qs::BinReach& a, const qs::BinReach& b) {
        if (a.bound != b.bound) return a.bound > b.bound;
        const long pa = index.bins()[a.bin].popcount, pb = index.bins()[b.bin].popcount;
        return std::abs(pa - long{pop}) < std::abs(pb - long{pop});
    });
    return reach;
}

// A walk's bins, timed: the time is taken each time the walk asks for the
// next bin.
struct TimedReach {
    const std::vector<qs::BinReach>& reach;
    std::vector<double>& at;
    struct End {};
    struct Iterator {
        const TimedReach* r;
        size_t i;
        const qs::BinReach& operator*() const { return r->reach[i]; }
        Iterator& operator++() {
            ++i;
            r->at.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID));
            return *this;
        }
        bool operator!=(End) const { return i < r->reach.size(); }
    };
    Iterator begin() const {
        at.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID));
        return {this, 0};
    }
    End end() const { return {}; }
};

void probe(const qs::PackedIndex& index, const std::vector<std::string>& queries, size_t k,
           int passes) {
    const qs::HitOrder order{index.idWords() * 8};
    std::printf("%4s %4s %8s %5s %7s %7s %7s %7s %8s %8s %8s %8s\n", "q", "pop", "ms", "bins",
                "blocks", "cblocks", "spared", "cands", "bin0ms", "bin0blk", "maxbinms", "floor");
    std::vector<double> share0, shareMax;
    for (size_t qi = 0; qi < queries.size(); ++qi) {
        uint32_t pop = 0;
        const std::vector<uint64_t> fp = toWords(queries[qi], index.fpWords(), pop);
        const std::vector<qs::BinReach> reach = reachOf(index, pop);
        std::vector<double> best;
        double bestTotal = 1e30;
        size_t blocks = 0, cblocks = 0, spared = 0, cands = 0;
        float floor = 0;
        for (int p = 0; p < passes; ++p) {
            std::vector<double> at;
            qs::WalkScratch ws;
            qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
            const TimedReach timed{reach, at};
            qs::walkTopK(index, timed, qs::PackedQuery{fp.data(), pop}, 0.0f, ws, top,
                         qs::Tanimoto{});
            const double total = at.back() - at.front();
            if (total < bestTotal) {
                bestTotal = total;
                best.clear();
                for (size_t i = 1; i < at.size(); ++i) best.push_back(at[i] - at[i - 1]);
                blocks = ws.blocksFiltered;
                cblocks = ws.clusterBlocksFiltered;
                spared = ws.blocksSpared;
                cands = ws.candidates;
                floor = top.full() ? top.last().score : 0.0f;
            }
        }
        const double maxBin = *std::max_element(best.begin(), best.end());
        share0.push_back(best[0] / bestTotal);
        shareMax.push_back(maxBin / bestTotal);
        std::printf("%4zu %4u %8.3f %5zu %7zu %7zu %7zu %7zu %8.3f %8zu %8.3f %8.3f\n", qi, pop,
                    bestTotal, best.size(), blocks, cblocks, spared, cands, best[0], index.bins()[reach[0].bin].numBlocks(), maxBin,
                    static_cast<double>(floor));
    }
    std::printf("first bin share of the walk: median %.2f p90 %.2f; largest bin: median %.2f p90 %.2f\n",
                pct(share0, 0.5), pct(share0, 0.9), pct(shareMax, 0.5), pct(shareMax, 0.9));
}

// The two-thread walk replayed on the index with each claim timed, in one of
// two schemes:
//   bins: the caller walks alone until its heap is full, calls the helper in
//     at its next claim, and both claim whole bins with heaps of their own
//     and a shared floor (the engine before parts);
//   parts: the helper is called in at the start, both claim parts of
//     `partBlocks` blocks (the first two `firstBlocks`), with heaps of their
//     own and a shared floor (the engine now).
// Per query: how long the caller walked before calling the helper in, how
// long the helper took to wake, how the work was shared, and how long one
// thread waited for the other at the end.
struct Timeline {
    double start = 0, calledIn = -1, helperFirst = -1, helperEnd = -1, callerEnd = -1,
           finished = 0;
    // CPU time of each thread's walk (the caller's from the query's start).
    double cpu[2] = {0, 0};
    // Blocks filtered, members counted whole, candidates: both threads.
    size_t blocks = 0, counted = 0, candidates = 0;
    std::vector<std::pair<double, uint32_t>> claims[2];
};

double nowUs() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread's claims of a SharedList, each one timed.
template <typename T>
struct TimedClaims {
    using Claims = typename qelvarn::SharedList<T>::Claims;
    Claims claims;
    std::vector<std::pair<double, uint32_t>>& at;
    struct End {};
    struct Iterator {
        typename Claims::Iterator it;
        std::vector<std::pair<double, uint32_t>>* at;
        const T& operator*() const { return *it; }
        Iterator& operator++() {
            ++it;
            if (it != typename Claims::End{}) at->push_back({nowUs(), (*it).bin});
            return *this;
        }
        bool operator!=(End) const { return it != typename Claims::End{}; }
    };
    Iterator begin() const {
        auto it = claims.begin();
        if (it != typename Claims::End{}) at.push_back({nowUs(), (*it).bin});
        return {it, &at};
    }
    End end() const { return {}; }
};

// Parts of `partBlocks` blocks; with `firstBlocks`, the first two parts of
// the first bin are that long.
std::vector<qs::BinPart> partsOf(const qs::PackedIndex& index,
                                 const std::vector<qs::BinReach>& reach, uint32_t partBlocks,
                                 uint32_t firstBlocks = 0) {
    std::vector<qs::BinPart> work;
    for (const qs::BinReach& r : reach) {
        const auto n = static_cast<uint32_t>(index.bins()[r.bin].numBlocks());
        for (uint32_t from = 0; from < n;) {
            const uint32_t size = work.size() < 2 && firstBlocks > 0 ? firstBlocks : partBlocks;
            work.push_back({r.bin, r.bound, from, std::min(from + size, n)});
            from += size;
        }
    }
    return work;
}

// One query on two threads; its hits into `out`.
Timeline replayBins(const qs::PackedIndex& index, const std::vector<qs::BinReach>& reach,
                    qs::PackedQuery pq, size_t k, std::vector<qs::Hit>& out) {
    using Heap = qs::TopK<qs::Hit, qs::HitOrder>;
    const qs::HitOrder order{index.idWords() * 8};
    Timeline t;
    qelvarn::SharedList<qs::BinReach> shared(reach);
    qs::SharedFloor floor;
    Heap first(k, order), second(k, order);
    auto helper = [&](size_t) {
        const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        qs::WalkScratch ws;
        qs::walkTopK(index,
                     TimedClaims<qs::BinReach>{qelvarn::SharedList<qs::BinReach>::Claims(shared),
                                               t.claims[1]},
                     pq, 0.0f, ws, second, qs::Tanimoto{}, &floor);
        t.helperEnd = nowUs();
        t.cpu[1] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    };
    qelvarn::Helpers helpers;
    struct CallIn {
        qelvarn::Helpers& helpers;
        decltype(helper)& task;
        const Heap& first;
        Timeline& t;
        bool tried = false;
    } callIn{helpers, helper, first, t};
    t.start = nowUs();
    const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    {
        qs::WalkScratch ws;
        const qelvarn::SharedList<qs::BinReach>::Claims mine(
            shared,
            [](void* ctx) {
                auto& c = *static_cast<CallIn*>(ctx);
                if (c.tried || !c.first.full()) return;
                c.tried = true;
                c.t.calledIn = nowUs();
                c.helpers.start(2, c.task);
            },
            &callIn);
        qs::walkTopK(index, TimedClaims<qs::BinReach>{mine, t.claims[0]}, pq, 0.0f, ws, first,
                     qs::Tanimoto{}, &floor);
    }
    t.callerEnd = nowUs();
    t.cpu[0] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    helpers.finish();
    t.finished = nowUs();
    out = first.take();
    const std::vector<qs::Hit> more = second.take();
    out.insert(out.end(), more.begin(), more.end());
    std::sort(out.begin(), out.end(), order);
    if (out.size() > k) out.resize(k);
    return t;
}

Timeline replayParts(const qs::PackedIndex& index, const std::vector<qs::BinReach>& reach,
                     qs::PackedQuery pq, size_t k, uint32_t partBlocks, bool help,
                     std::vector<qs::Hit>& out, uint32_t firstBlocks = 0) {
    const qs::HitOrder order{index.idWords() * 8};
    Timeline t;
    t.start = nowUs();
    const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    const std::vector<qs::BinPart> work = partsOf(index, reach, partBlocks, firstBlocks);
    qelvarn::SharedList<qs::BinPart> shared(work);
    qs::SharedFloor floor;
    qs::TopK<qs::Hit, qs::HitOrder> mine(k, order), theirs(k, order);
    qs::WalkScratch helperWork, callerWork;
    auto helper = [&](size_t) {
        const double h0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        qs::WalkScratch ws;
        qs::walkTopK(index,
                     TimedClaims<qs::BinPart>{qelvarn::SharedList<qs::BinPart>::Claims(shared),
                                              t.claims[1]},
                     pq, 0.0f, ws, theirs, qs::Tanimoto{}, &floor);
        t.helperEnd = nowUs();
        t.cpu[1] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - h0;
        helperWork = ws;
    };
    qelvarn::Helpers helpers;
    t.calledIn = nowUs();
    if (help) helpers.start(2, helper);
    {
        qs::WalkScratch ws;
        qs::walkTopK(index,
                     TimedClaims<qs::BinPart>{qelvarn::SharedList<qs::BinPart>::Claims(shared),
                                              t.claims[0]},
                     pq, 0.0f, ws, mine, qs::Tanimoto{}, &floor);
        callerWork = ws;
    }
    t.callerEnd = nowUs();
    t.cpu[0] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    helpers.finish();
    t.finished = nowUs();
    t.blocks = callerWork.blocksFiltered + helperWork.blocksFiltered;
    t.counted = callerWork.membersCounted + helperWork.membersCounted;
    t.candidates = callerWork.candidates + helperWork.candidates;
    out = mine.take();
    const std::vector<qs::Hit> more = theirs.take();
    out.insert(out.end(), more.begin(), more.end());
    std::sort(out.begin(), out.end(), order);
    if (out.size() > k) out.resize(k);
    return t;
}

// Each thread walks its own half of every bin, bins in order, in parts of
// `partBlocks` blocks that follow each other in memory: no claims, and no
// balancing.
Timeline replayHalves(const qs::PackedIndex& index, const std::vector<qs::BinReach>& reach,
                      qs::PackedQuery pq, size_t k, uint32_t partBlocks, std::vector<qs::Hit>& out) {
    const qs::HitOrder order{index.idWords() * 8};
    Timeline t;
    t.start = nowUs();
    const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
    std::vector<qs::BinPart> halves[2];
    for (const qs::BinReach& r : reach) {
        const auto n = static_cast<uint32_t>(index.bins()[r.bin].numBlocks());
        const uint32_t mid = (n + 1) / 2;
        for (int h = 0; h < 2; ++h) {
            const uint32_t from = h == 0 ? 0 : mid, to = h == 0 ? mid : n;
            for (uint32_t at = from; at < to; at += partBlocks) {
                halves[h].push_back({r.bin, r.bound, at, std::min(at + partBlocks, to)});
            }
        }
    }
    qs::SharedFloor floor;
    qs::TopK<qs::Hit, qs::HitOrder> mine(k, order), theirs(k, order);
    qs::WalkScratch helperWork, callerWork;
    auto helper = [&](size_t) {
        const double h0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        t.claims[1].push_back({nowUs(), 0});
        qs::walkTopK(index, halves[1], pq, 0.0f, helperWork, theirs, qs::Tanimoto{}, &floor);
        t.helperEnd = nowUs();
        t.cpu[1] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - h0;
    };
    qelvarn::Helpers helpers;
    t.calledIn = nowUs();
    helpers.start(2, helper);
    qs::walkTopK(index, halves[0], pq, 0.0f, callerWork, mine, qs::Tanimoto{}, &floor);
    t.callerEnd = nowUs();
    t.cpu[0] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    if (helpers.finish() == 0) {
        // The helper never came: its half is walked here.
        qs::walkTopK(index, halves[1], pq, 0.0f, helperWork, theirs, qs::Tanimoto{}, &floor);
        t.cpu[0] = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
    t.finished = nowUs();
    t.blocks = callerWork.blocksFiltered + helperWork.blocksFiltered;
    t.counted = callerWork.membersCounted + helperWork.membersCounted;
    t.candidates = callerWork.candidates + helperWork.candidates;
    out = mine.take();
    const std::vector<qs::Hit> more = theirs.take();
    out.insert(out.end(), more.begin(), more.end());
    std::sort(out.begin(), out.end(), order);
    if (out.size() > k) out.resize(k);
    return t;
}

void timeline(const qs::PackedIndex& index, const std::vector<std::string>& queries, size_t k,
              int passes, const std::string& scheme, uint32_t partBlocks, uint32_t firstBlocks) {
    const qs::HitOrder order{index.idWords() * 8};
    std::vector<Timeline> lines(queries.size());
    std::vector<double> bestWall(queries.size(), 1e30), oneThread(queries.size(), 1e30);
    size_t wrong = 0;
    std::vector<std::vector<qs::Hit>> expected(queries.size());
    for (int p = 0; p < passes; ++p) {
        // One thread alone over every query, then two threads over every
        // query: a helper that watches for the next query finds it.
        for (size_t qi = 0; qi < queries.size(); ++qi) {
            uint32_t pop = 0;
            const std::vector<uint64_t> fp = toWords(queries[qi], index.fpWords(), pop);
            const std::vector<qs::BinReach> reach = reachOf(index, pop);
            qs::TopK<qs::Hit, qs::HitOrder> alone(k, order);
            qs::WalkScratch ws;
            const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
            qs::walkTopK(index, reach, {fp.data(), pop}, 0.0f, ws, alone, qs::Tanimoto{});
            oneThread[qi] = std::min(oneThread[qi], 1e3 * (cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0));
            expected[qi] = alone.take();
        }
        for (size_t qi = 0; qi < queries.size(); ++qi) {
            uint32_t pop = 0;
            const std::vector<uint64_t> fp = toWords(queries[qi], index.fpWords(), pop);
            const std::vector<qs::BinReach> reach = reachOf(index, pop);
            const qs::PackedQuery pq{fp.data(), pop};
            std::vector<qs::Hit> hits;
            const Timeline t = scheme == "bins"
                                   ? replayBins(index, reach, pq, k, hits)
                                   : replayParts(index, reach, pq, k, partBlocks,
                                                 scheme == "parts", hits, firstBlocks);
            {
                bool same = expected[qi].size() == hits.size();
                for (size_t i = 0; same && i < hits.size(); ++i) {
                    same = expected[qi][i].array == hits[i].array &&
                           expected[qi][i].score == hits[i].score;
                }
                wrong += !same;
            }
            if (t.finished - t.start < bestWall[qi]) {
                bestWall[qi] = t.finished - t.start;
                lines[qi] = t;
            }
        }
    }
    // Times in microseconds from the query's start.
    std::vector<double> wall, alone, wake, helperShare, tail, helperIdle, cpuMax, cpuSum;
    size_t noHelp = 0;
    for (Timeline& t : lines) {
        if (!t.claims[1].empty()) t.helperFirst = t.claims[1].front().first;
        wall.push_back(t.finished - t.start);
        alone.push_back(t.calledIn - t.start);
        cpuMax.push_back(1e3 * std::max(t.cpu[0], t.cpu[1]));
        cpuSum.push_back(1e3 * (t.cpu[0] + t.cpu[1]));
        if (t.helperFirst < 0) {
            ++noHelp;
            continue;
        }
        wake.push_back(t.helperFirst - t.calledIn);
        const double callerBusy = t.callerEnd - t.start, helperBusy = t.helperEnd - t.helperFirst;
        helperShare.push_back(helperBusy / (callerBusy + helperBusy));
        tail.push_back(std::abs(t.callerEnd - t.helperEnd));
        helperIdle.push_back((t.finished - t.start) - helperBusy);
    }
    std::printf("timeline (%s", scheme.c_str());
    if (scheme != "bins") std::printf(" of %u blocks, the first two %u", partBlocks, firstBlocks);
    std::printf("), top-%zu, %zu queries (each its fastest of %d passes), microseconds; "
                "answers differing from one thread's: %zu\n",
                k, queries.size(), passes, wrong);
    auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-44s median %7.1f  p10 %7.1f  p90 %7.1f\n", what, pct(v, 0.5), pct(v, 0.1),
                    pct(v, 0.9));
    };
    row("one thread alone, CPU", oneThread);
    row("wall", wall);
    row("CPU of the busier thread", cpuMax);
    row("CPU of both threads", cpuSum);
    row("caller alone before calling the helper in", alone);
    row("helper's wake-up (call to its first claim)", wake);
    row("helper's share of the busy time", helperShare);
    row("one thread waiting for the other at the end", tail);
    row("query time the helper was not walking", helperIdle);
    std::printf("  queries the helper missed entirely: %zu\n", noHelp);
    for (size_t qi = 0; qi < std::min<size_t>(lines.size(), 3); ++qi) {
        const Timeline& t = lines[qi];
        std::printf("  query %zu: wall %.0f, helper called at %.0f, first claim %.0f, ends %.0f / %.0f\n",
                    qi, t.finished - t.start, t.calledIn - t.start, t.helperFirst - t.start,
                    t.callerEnd - t.start, t.helperEnd - t.start);
        for (int th = 0; th < 2; ++th) {
            std::printf("    thread %d (at:popcount):", th);
            for (const auto& c : t.claims[th]) {
                std::printf(" %.0f:%u", c.first - t.start, index.bins()[c.second].popcount);
            }
            std::printf("\n");
        }
    }
}

// Variants of the walk in turns, each a whole pass over the queries, their
// order turned round from pass to pass: "alone" (one thread over whole bins),
// "bins" (two threads, the old scheme), "parts:P[:F]" (two threads over parts
// of P blocks, the first two F), "parts1:P[:F]" (the same parts, one thread),
// "twin" (each thread walks the whole query alone at the same time; its
// wall column is the caller's CPU time).
// Per variant: the median and p90 of each query's fastest wall time, and the
// median over the queries of its time against the first variant's.
void compare(const qs::PackedIndex& index, const std::vector<std::string>& queries, size_t k,
             int passes, const std::vector<std::string>& variants) {
    const qs::HitOrder order{index.idWords() * 8};
    const size_t n = queries.size(), nv = variants.size();
    std::vector<std::vector<double>> best(nv, std::vector<double>(n, 1e30)),
        cpu(nv, std::vector<double>(n, 0.0)), blocks(nv, std::vector<double>(n, 0.0)),
        counted(nv, std::vector<double>(n, 0.0)), cands(nv, std::vector<double>(n, 0.0));
    std::vector<std::vector<qs::Hit>> expected(n);
    size_t wrong = 0;
    struct Prepared {
        std::vector<uint64_t> fp;
        uint32_t pop = 0;
        std::vector<qs::BinReach> reach;
    };
    std::vector<Prepared> prepared(n);
    for (size_t qi = 0; qi < n; ++qi) {
        prepared[qi].fp = toWords(queries[qi], index.fpWords(), prepared[qi].pop);
        prepared[qi].reach = reachOf(index, prepared[qi].pop);
        qs::TopK<qs::Hit, qs::HitOrder> alone(k, order);
        qs::WalkScratch ws;
        qs::walkTopK(index, prepared[qi].reach, {prepared[qi].fp.data(), prepared[qi].pop}, 0.0f,
                     ws, alone, qs::Tanimoto{});
        expected[qi] = alone.take();
    }
    for (int p = 0; p < passes; ++p) {
        for (size_t j = 0; j < nv; ++j) {
            const size_t v = (j + static_cast<size_t>(p)) % nv;
            std::vector<std::string> scheme;
            {
                std::stringstream in(variants[v]);
                for (std::string item; std::getline(in, item, ':');) scheme.push_back(item);
            }
            const uint32_t partBlocks = scheme.size() > 1 ? static_cast<uint32_t>(std::stoul(scheme[1])) : 128;
            const uint32_t firstBlocks = scheme.size() > 2 ? static_cast<uint32_t>(std::stoul(scheme[2])) : 0;
            for (size_t qi = 0; qi < n; ++qi) {
                const qs::PackedQuery pq{prepared[qi].fp.data(), prepared[qi].pop};
                std::vector<qs::Hit> hits;
                double wall = 0, used = 0;
                if (scheme[0] == "twin") {
                    // Both threads walk the whole query, each alone: what
                    // running beside the other costs a walk by itself.
                    double helperCpu = 0;
                    auto helper = [&](size_t) {
                        qs::TopK<qs::Hit, qs::HitOrder> top(k, order);
                        qs::WalkScratch ws;
                        const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
                        qs::walkTopK(index, prepared[qi].reach, pq, 0.0f, ws, top, qs::Tanimoto{});
                        helperCpu = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
                    };
                    qelvarn::Helpers helpers;
                    helpers.start(2, helper);
                    qs::TopK<qs::Hit, qs::HitOrder> alone(k, order);
                    qs::WalkScratch ws;
                    const double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
                    qs::walkTopK(index, prepared[qi].reach, pq, 0.0f, ws, alone, qs::Tanimoto{});
                    const double mine = cpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
                    const size_t ran = helpers.finish();
                    // Only the caller's walk, and only when the helper ran beside it.
                    wall = ran > 0 ? 1e3 * mine : 1e30;
                    used = 1e3 * (mine + helperCpu);
                    hits = alone.take();
                } else if (scheme[0] == "alone") {
                    qs::TopK<qs::Hit, qs::HitOrder> alone(k, order);
                    qs::WalkScratch ws;
                    const double w0 = nowUs();
                    qs::walkTopK(index, prepared[qi].reach, pq, 0.0f, ws, alone, qs::Tanimoto{});
                    wall = used = nowUs() - w0;
                    hits = alone.take();
                    blocks[v][qi] = static_cast<double>(ws.blocksFiltered);
                    counted[v][qi] = static_cast<double>(ws.membersCounted);
                    cands[v][qi] = static_cast<double>(ws.candidates);
                } else {
                    const Timeline t =
                        scheme[0] == "bins" ? replayBins(index, prepared[qi].reach, pq, k, hits)
                        : scheme[0] == "halves"
                            ? replayHalves(index, prepared[qi].reach, pq, k, partBlocks, hits)
                            : replayParts(index, prepared[qi].reach, pq, k, partBlocks,
                                          scheme[0] == "parts", hits, firstBlocks);
                    wall = t.finished - t.start;
                    used = 1e3 * (t.cpu[0] + t.cpu[1]);
                    blocks[v][qi] = static_cast<double>(t.blocks);
                    counted[v][qi] = static_cast<double>(t.counted);
                    cands[v][qi] = static_cast<double>(t.candidates);
                }
                bool same = hits.size() == expected[qi].size();
                for (size_t i = 0; same && i < hits.size(); ++i) {
                    same = hits[i].array == expected[qi][i].array &&
                           hits[i].score == expected[qi][i].score;
                }
                wrong += !same;
                if (wall < best[v][qi]) {
                    best[v][qi] = wall;
                    cpu[v][qi] = used;
                }
            }
        }
    }
    std::printf("top-%zu, %zu queries, %d passes, microseconds; answers differing from one "
                "thread's: %zu\n",
                k, n, passes, wrong);
    std::printf("%-16s %9s %9s %12s %12s %9s %9s %9s\n", "variant", "wall med", "wall p90",
                "vs first", "CPU med", "blocks", "counted", "cands");
    for (size_t v = 0; v < nv; ++v) {
        std::vector<double> ratio(n);
        for (size_t qi = 0; qi < n; ++qi) ratio[qi] = best[v][qi] / best[0][qi];
        std::printf("%-16s %9.1f %9.1f %12.3f %12.1f %9.0f %9.0f %9.0f\n", variants[v].c_str(),
                    pct(best[v], 0.5), pct(best[v], 0.9), pct(ratio, 0.5), pct(cpu[v], 0.5),
                    pct(blocks[v], 0.5), pct(counted[v], 0.5), pct(cands[v], 0.5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE QUERIES K PASSES [SETTINGS [probe]]\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    // K: a limit (threshold 0), or tT for threshold T with no limit.
    const std::string kArg = argv[3];
    const bool byThreshold = kArg[0] == 't';
    const float threshold = byThreshold ? std::stof(kArg.substr(1)) : 0.0f;
    const size_t k = byThreshold ? 0 : std::stoul(kArg);
    const int passes = std::stoi(argv[4]);
    std::vector<int> settings;
    {
        std::stringstream list(argc > 5 ? argv[5] : "1,2");
        for (std::string item; std::getline(list, item, ',');) settings.push_back(std::stoi(item));
    }
    const std::string mode = argc > 6 ? argv[6] : "";
    std::vector<std::string> queries;
    {
        std::ifstream in(argv[2]);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) queries.push_back(line);
        }
    }
    FPSearchEngine engine(file, SearchMode::Memory);
    if (mode == "probe") {
        probe(engine.packedIndex(), queries, k, passes);
        return 0;
    }
    if (mode == "bins" || mode == "parts" || mode == "parts1") {
        const uint32_t partBlocks = argc > 7 ? static_cast<uint32_t>(std::stoul(argv[7])) : 128;
        const uint32_t firstBlocks = argc > 8 ? static_cast<uint32_t>(std::stoul(argv[8])) : 16;
        timeline(engine.packedIndex(), queries, k, passes, mode, partBlocks, firstBlocks);
        return 0;
    }
    if (mode == "compare") {
        std::vector<std::string> variants(argv + 7, argv + argc);
        compare(engine.packedIndex(), queries, k, passes, variants);
        return 0;
    }
    const size_t n = queries.size(), ns = settings.size();
    // best[s][q] (wall), cpu[s][q] at that pass; medians of each pass.
    std::vector<std::vector<double>> best(ns, std::vector<double>(n, 1e30)), passMedian(ns),
        passCpu(ns);
    std::vector<SearchResults> expected(n);
    size_t wrong = 0;
    for (int p = 0; p < passes; ++p) {
        std::vector<std::vector<double>> wall(ns, std::vector<double>(n));
        // Each setting over all the queries in a row (a helper that watches
        // for the next query would not find it if another setting came
        // between), the settings' order turned round from pass to pass.
        for (size_t j = 0; j < ns; ++j) {
            const size_t s = (p % 2 == 0) ? j : ns - 1 - j;
            qelvarn::setSearchThreads(settings[s]);
            // The process's CPU time over the whole pass: read per query it
            // misses what a helper still running on another CPU has used
            // since the last tick.
            const double c0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
            for (size_t qi = 0; qi < n; ++qi) {
                const double w0 = wallMs();
                SearchResults got = engine.search(queries[qi], threshold,
                                                  byThreshold ? -1 : static_cast<int>(k));
                wall[s][qi] = wallMs() - w0;
                if (p == 0 && s == 0) {
                    expected[qi] = std::move(got);
                } else if (got != expected[qi]) {
                    ++wrong;
                }
            }
            passCpu[s].push_back((cpuMs(CLOCK_PROCESS_CPUTIME_ID) - c0) / static_cast<double>(n));
        }
        for (size_t s = 0; s < ns; ++s) {
            passMedian[s].push_back(pct(wall[s], 0.5));
            for (size_t qi = 0; qi < n; ++qi) best[s][qi] = std::min(best[s][qi], wall[s][qi]);
        }
    }
    std::printf("%s%s, %zu queries, %d passes; answers differing from the first setting's: %zu\n",
                byThreshold ? "threshold " : "top-", kArg.c_str() + (byThreshold ? 1 : 0), n,
                passes, wrong);
    std::printf("%8s %10s %10s %18s %22s %12s\n", "threads", "wall med", "wall p90",
                "pass medians", "CPU/query (passes)", "wall mean");
    for (size_t s = 0; s < ns; ++s) {
        double mean = 0;
        for (double w : best[s]) mean += w / static_cast<double>(n);
        std::printf("%8d %10.3f %10.3f %8.3f-%-9.3f %10.3f-%-11.3f %12.3f\n", settings[s],
                    pct(best[s], 0.5), pct(best[s], 0.9),
                    *std::min_element(passMedian[s].begin(), passMedian[s].end()),
                    *std::max_element(passMedian[s].begin(), passMedian[s].end()),
                    *std::min_element(passCpu[s].begin(), passCpu[s].end()),
                    *std::max_element(passCpu[s].begin(), passCpu[s].end()), mean);
    }
    return wrong == 0 ? 0 : 1;
}
