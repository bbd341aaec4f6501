// One top-k query on one thread against the same query on several, through
// the engine's own search (memory mode), in turns: wall and process CPU time
// per query, every answer compared with the one-thread answer.
//
//   bench_query_threads FILE QUERIES K PASSES [SETTINGS [probe|bins|parts [BLOCKS]]]
//
// SETTINGS is a comma-separated list of search-thread settings (default
// "1,2"); each pass runs every query once under each setting, the settings'
// order turned round from one pass to the next. A query's figure is its
// fastest pass; the summary gives the median and p90 over the queries, and
// the spread of the per-pass medians. Pin it with taskset (-c 0,1 for two
// threads).
//
// bins, parts: the two-thread walk replayed with every claim timed, as the
// engine ran it before bins were cut into parts and as it runs it now (parts
// of BLOCKS blocks, default 16; see timeline() below).
//
// probe: instead, each query's one-thread walk with the time spent in each
// bin it visited: how much of the walk the first bin (counted whole) and the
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
//     `partBlocks` blocks and offer to one shared heap (the engine now).
// Per query: how long the caller walked before calling the helper in, how
// long the helper took to wake, how the work was shared, and how long one
// thread waited for the other at the end.
struct Timeline {
    double start = 0, calledIn = -1, helperFirst = -1, helperEnd = -1, callerEnd = -1,
           finished = 0;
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

std::vector<qs::BinPart> partsOf(const qs::PackedIndex& index,
                                 const std::vector<qs::BinReach>& reach, uint32_t partBlocks) {
    std::vector<qs::BinPart> work;
    for (const qs::BinReach& r : reach) {
        const auto n = static_cast<uint32_t>(index.bins()[r.bin].numBlocks());
        for (uint32_t from = 0; from < n; from += partBlocks) {
            work.push_back({r.bin, r.bound, from, std::min(from + partBlocks, n)});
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
        qs::WalkScratch ws;
        qs::walkTopK(index,
                     TimedClaims<qs::BinReach>{qelvarn::SharedList<qs::BinReach>::Claims(shared),
                                               t.claims[1]},
                     pq, 0.0f, ws, second, qs::Tanimoto{}, &floor);
        t.helperEnd = nowUs();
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
                     qs::PackedQuery pq, size_t k, uint32_t partBlocks,
                     std::vector<qs::Hit>& out) {
    const qs::HitOrder order{index.idWords() * 8};
    Timeline t;
    t.start = nowUs();
    const std::vector<qs::BinPart> work = partsOf(index, reach, partBlocks);
    qelvarn::SharedList<qs::BinPart> shared(work);
    qs::SharedTopK<qs::Hit, qs::HitOrder> top(k, order);
    auto helper = [&](size_t) {
        qs::WalkScratch ws;
        qs::walkTopK(index,
                     TimedClaims<qs::BinPart>{qelvarn::SharedList<qs::BinPart>::Claims(shared),
                                              t.claims[1]},
                     pq, 0.0f, ws, top, qs::Tanimoto{});
        t.helperEnd = nowUs();
    };
    qelvarn::Helpers helpers;
    t.calledIn = nowUs();
    helpers.start(2, helper);
    {
        qs::WalkScratch ws;
        qs::walkTopK(index,
                     TimedClaims<qs::BinPart>{qelvarn::SharedList<qs::BinPart>::Claims(shared),
                                              t.claims[0]},
                     pq, 0.0f, ws, top, qs::Tanimoto{});
    }
    t.callerEnd = nowUs();
    helpers.finish();
    t.finished = nowUs();
    out = top.take();
    return t;
}

void timeline(const qs::PackedIndex& index, const std::vector<std::string>& queries, size_t k,
              int passes, const std::string& scheme, uint32_t partBlocks) {
    const qs::HitOrder order{index.idWords() * 8};
    std::vector<Timeline> lines(queries.size());
    std::vector<double> bestWall(queries.size(), 1e30);
    size_t wrong = 0;
    for (int p = 0; p < passes; ++p) {
        for (size_t qi = 0; qi < queries.size(); ++qi) {
            uint32_t pop = 0;
            const std::vector<uint64_t> fp = toWords(queries[qi], index.fpWords(), pop);
            const std::vector<qs::BinReach> reach = reachOf(index, pop);
            const qs::PackedQuery pq{fp.data(), pop};
            std::vector<qs::Hit> hits;
            const Timeline t = scheme == "bins" ? replayBins(index, reach, pq, k, hits)
                                                : replayParts(index, reach, pq, k, partBlocks, hits);
            if (p == 0) {
                qs::TopK<qs::Hit, qs::HitOrder> alone(k, order);
                qs::WalkScratch ws;
                qs::walkTopK(index, reach, pq, 0.0f, ws, alone, qs::Tanimoto{});
                const std::vector<qs::Hit> expected = alone.take();
                bool same = expected.size() == hits.size();
                for (size_t i = 0; same && i < hits.size(); ++i) {
                    same = expected[i].array == hits[i].array && expected[i].score == hits[i].score;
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
    std::vector<double> wall, alone, wake, helperShare, tail, helperIdle;
    size_t noHelp = 0;
    for (Timeline& t : lines) {
        if (!t.claims[1].empty()) t.helperFirst = t.claims[1].front().first;
        wall.push_back(t.finished - t.start);
        alone.push_back(t.calledIn - t.start);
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
    if (scheme != "bins") std::printf(" of %u blocks", partBlocks);
    std::printf("), top-%zu, %zu queries (each its fastest of %d passes), microseconds; "
                "answers differing from one thread's: %zu\n",
                k, queries.size(), passes, wrong);
    auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-44s median %7.1f  p10 %7.1f  p90 %7.1f\n", what, pct(v, 0.5), pct(v, 0.1),
                    pct(v, 0.9));
    };
    row("wall", wall);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE QUERIES K PASSES [SETTINGS [probe]]\n", argv[0]);
        return 2;
    }
    const std::string file = argv[1];
    const size_t k = std::stoul(argv[3]);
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
    if (mode == "bins" || mode == "parts") {
        const uint32_t partBlocks = argc > 7 ? static_cast<uint32_t>(std::stoul(argv[7])) : 16;
        timeline(engine.packedIndex(), queries, k, passes, mode, partBlocks);
        return 0;
    }
    const size_t n = queries.size(), ns = settings.size();
    // best[s][q] (wall), cpu[s][q] at that pass; medians of each pass.
    std::vector<std::vector<double>> best(ns, std::vector<double>(n, 1e30)),
        cpu(ns, std::vector<double>(n, 0.0)), passMedian(ns), passCpu(ns);
    std::vector<SearchResults> expected(n);
    size_t wrong = 0;
    for (int p = 0; p < passes; ++p) {
        std::vector<std::vector<double>> wall(ns, std::vector<double>(n)),
            used(ns, std::vector<double>(n));
        for (size_t qi = 0; qi < n; ++qi) {
            for (size_t j = 0; j < ns; ++j) {
                const size_t s = (p % 2 == 0) ? j : ns - 1 - j;
                qelvarn::setSearchThreads(settings[s]);
                const double c0 = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
                const double w0 = wallMs();
                SearchResults got = engine.search(queries[qi], 0.0f, static_cast<int>(k));
                wall[s][qi] = wallMs() - w0;
                used[s][qi] = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - c0;
                if (p == 0 && s == 0) {
                    expected[qi] = std::move(got);
                } else if (got != expected[qi]) {
                    ++wrong;
                }
            }
        }
        for (size_t s = 0; s < ns; ++s) {
            passMedian[s].push_back(pct(wall[s], 0.5));
            passCpu[s].push_back(pct(used[s], 0.5));
            for (size_t qi = 0; qi < n; ++qi) {
                if (wall[s][qi] < best[s][qi]) {
                    best[s][qi] = wall[s][qi];
                    cpu[s][qi] = used[s][qi];
                }
            }
        }
    }
    std::printf("top-%zu, %zu queries, %d passes; answers differing from the first setting's: %zu\n",
                k, n, passes, wrong);
    std::printf("%8s %10s %10s %18s %10s %18s\n", "threads", "wall med", "wall p90",
                "pass medians", "cpu med", "cpu pass medians");
    for (size_t s = 0; s < ns; ++s) {
        std::printf("%8d %10.3f %10.3f %8.3f-%-9.3f %10.3f %8.3f-%-9.3f\n", settings[s],
                    pct(best[s], 0.5), pct(best[s], 0.9),
                    *std::min_element(passMedian[s].begin(), passMedian[s].end()),
                    *std::max_element(passMedian[s].begin(), passMedian[s].end()),
                    pct(cpu[s], 0.5), *std::min_element(passCpu[s].begin(), passCpu[s].end()),
                    *std::max_element(passCpu[s].begin(), passCpu[s].end()));
    }
    return wrong == 0 ? 0 : 1;
}
