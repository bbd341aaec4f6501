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

// Threads one query may use now, and whether they were chosen
// automatically (then a query calls its helpers only once its walk has
// run long enough to pay for waking them). One inside a batch (see
// BatchScope), a helper or a parallel region.
struct QueryThreads {
    int threads = 1;
    bool automatic = false;
};
QueryThreads threadsForQuery();
// What automatic chooses for a process that may run on `cpus` CPUs while
// the system's one-minute load average is `load`: all of them, unless the
// CPUs are already kept busy by other work (load at or above their number),
// where a helper would only queue behind it.
int automaticThreads(int cpus, double load);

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

// Parts of one task run by the helper threads of a pool that lives as long
// as the process, beside the caller. The caller calls start() when it wants
// help (at once, or part-way through its own work), goes on with its own
// part, and then finish(): parts whose helper has not started by then are
// never run, so a task must let any part do all the work (claim it piece by
// piece, see SharedList), and a late or busy helper never holds the caller
// up for more than the piece it took. Between tasks a helper watches for the
// next one for 100 microseconds (queries that follow each other find it
// awake), then sleeps on a condition variable, so an idle pool takes no CPU.
// Only one task holds the helpers at a time; another caller meanwhile works
// alone.
class Helpers {
   public:
    Helpers() = default;
    // Also finishes, swallowing a helper's failure (see finish()).
    ~Helpers();
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Offers parts 1 to parts - 1 of task(ctx, part) to the helpers. False,
    // and nothing offered, when the helpers are busy with another caller's
    // task or fewer than two parts are asked for.
    bool start(size_t parts, void (*task)(void* ctx, size_t part), void* ctx);
    template <typename F>
    bool start(size_t parts, F& f) {
        return start(
            parts, [](void* ctx, size_t part) { (*static_cast<F*>(ctx))(part); }, &f);
    }
    // Closes the task to helpers not yet started, waits for those that did
    // and rethrows the first exception of their parts. Returns the parts
    // that helpers ran.
    size_t finish();

   private:
    bool started_ = false;
};

// Runs task(ctx, 0) on the calling thread with parts 1 to parts - 1 offered
// to the helpers from the start; the first exception of any part is
// rethrown once every started part has ended. Returns the parts that ran.
size_t runParts(size_t parts, void (*task)(void* ctx, size_t part), void* ctx);

// Parts that helper threads have run since the process started, for tests
// that must know the helpers took part.
size_t helperPartsRun();

// Whether a helper is awake, watching for the next task (it ended one less
// than 100 microseconds ago): calling it in then costs next to nothing.
bool helpersAwake();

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

    // One thread's view, iterated once by a range for. `beforeClaim`, when
    // given, is called before each claim after the first (so a thread can
    // call in help part-way through).
    class Claims {
       public:
        explicit Claims(SharedList& list, void (*beforeClaim)(void*) = nullptr, void* ctx = nullptr)
            : list_(list), beforeClaim_(beforeClaim), ctx_(ctx) {}
        struct End {};
        class Iterator {
           public:
            Iterator(const Claims& claims, size_t at) : claims_(claims), at_(at) {}
            const T& operator*() const { return claims_.list_.items_[at_]; }
            Iterator& operator++() {
                if (claims_.beforeClaim_ != nullptr) claims_.beforeClaim_(claims_.ctx_);
                at_ = claims_.list_.claim();
                return *this;
            }
            bool operator!=(End) const { return at_ < claims_.list_.items_.size(); }

           private:
            const Claims& claims_;
            size_t at_;
        };
        Iterator begin() const { return Iterator(*this, list_.claim()); }
        End end() const { return {}; }

       private:
        SharedList& list_;
        void (*beforeClaim_)(void*);
        void* ctx_;
    };

   private:
    const std::vector<T>& items_;
    std::atomic<size_t> next_{0};
    size_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace qelvarn
