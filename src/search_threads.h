// Threads that one search may spread over, and the pool that lends them.
//
// A single query can be walked by several threads at once for latency. The
// choice is process-wide: set_search_threads(n) from Python, else the
// environment's QELVARN_SEARCH_THREADS, else 0, automatic. Automatic uses the
// CPUs this process may run on, and only for a query whose work pays for
// waking a second thread; 1 keeps every query on its caller's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace qelvarn {

// The setting: 0 for automatic, else the threads a query may use.
int searchThreads();
// 0 (automatic) to kMaxSearchThreads; std::invalid_argument otherwise.
void setSearchThreads(int n);
constexpr int kMaxSearchThreads = 256;
// CPUs this process may run on (its affinity mask), at least 1.
int availableCpus();

// Threads for one query whose walk would read about `work` members, or
// `parallelFrom` or more of them for automatic to use more than one. One when
// the caller is already inside a batch (see BatchScope) or a parallel region.
int threadsForQuery(size_t work, size_t parallelFrom);

// Marks the calling thread as running one query of a batch for its
// lifetime: the batch spreads its queries over the cores already.
class BatchScope {
   public:
    BatchScope();
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

   private:
    bool previous_;
};

// Runs task(ctx, part) for part 0 on the calling thread and, for parts 1 to
// parts - 1, on helper threads of a pool that lives as long as the process.
// Helpers sleep on a condition variable between tasks, so an idle pool takes
// no CPU. A part whose helper has not started by the time part 0 returns is
// never run: a task must let any part do all the work (claim it piece by
// piece, see BinClaims). Only one task holds the helpers at a time; another
// caller meanwhile runs its part 0 alone. Returns the parts that ran. The
// first exception of any part is rethrown here, after every started part
// has finished.
size_t runParts(size_t parts, void (*task)(void* ctx, size_t part), void* ctx);

// Parts that helper threads have run since the process started, for tests
// that must know the helpers took part.
size_t helperPartsRun();

// The same for a callable `f(size_t part)`.
template <typename F>
size_t runParts(size_t parts, F& f) {
    return runParts(
        parts, [](void* ctx, size_t part) { (*static_cast<F*>(ctx))(part); }, &f);
}

// The entries of a list, best first, handed out one at a time to the threads
// that share it: each thread walks its own Claims, and together they visit
// every entry exactly once, both starting on the best ones. A thread that
// starts late, or is slowed by other work, just takes fewer entries.
template <typename T>
class SharedList {
   public:
    explicit SharedList(const std::vector<T>& items) : items_(items) {}

    // One thread's view, iterated once by a range for.
    class Claims {
       public:
        explicit Claims(SharedList& list) : list_(list) {}
        struct End {};
        class Iterator {
           public:
            Iterator(SharedList& list, size_t at) : list_(list), at_(at) {}
            const T& operator*() const { return list_.items_[at_]; }
            Iterator& operator++() {
                at_ = list_.claim();
                return *this;
            }
            bool operator!=(End) const { return at_ < list_.items_.size(); }

           private:
            SharedList& list_;
            size_t at_;
        };
        Iterator begin() const { return Iterator(list_, list_.claim()); }
        End end() const { return {}; }

       private:
        SharedList& list_;
    };

   private:
    const std::vector<T>& items_;
    std::atomic<size_t> next_{0};
    size_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace qelvarn
