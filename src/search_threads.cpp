#include "search_threads.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qelvarn {

namespace {

// -1: not set by the program; the environment or automatic decides.
std::atomic<int> g_searchThreads{-1};

// The environment's setting, or -1 when it names none we can use.
int threadsFromEnvironment() {
    const char* text = std::getenv("QELVARN_SEARCH_THREADS");
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0 || n > kMaxSearchThreads) return -1;
    return static_cast<int>(n);
}

std::atomic<size_t> g_helperParts{0};

thread_local bool t_inBatch = false;
thread_local bool t_inHelper = false;

// How long a helper that has ended its part watches for the next task
// before it sleeps. Idle, the pool so takes no CPU a moment after its last
// query.
constexpr auto kSpin = std::chrono::microseconds(100);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Helpers that sleep until a task is posted. One task at a time: the caller
// that posts it runs part 0 and, once that returns, closes the task so that
// helpers not yet started stay out, then waits for those that did.
class Pool {
   public:
    // True when the caller now holds the helpers with parts 1.. offered.
    bool start(size_t parts, void (*task)(void*, size_t), void* ctx) {
        std::unique_lock<std::mutex> lock(m_);
        if (busy_ || parts < 2) return false;
        busy_ = true;
        // A helper that cannot be started (the system's thread limit) only
        // means fewer parts run.
        try {
            while (handles_.size() < parts - 1) {
                std::thread helper(&Pool::helperLoop, this);
                handles_.push_back(helper.native_handle());
                helper.detach();
                ++helpers_;
                awayFrom_ = -1;
            }
        } catch (const std::system_error&) {
        }
        keepAwayFromCaller();
        task_ = task;
        ctx_ = ctx;
        parts_ = parts;
        next_ = 1;
        failure_ = nullptr;
        open_ = true;
        posted_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        wake_.notify_all();
        return true;
    }

    // Ends the caller's hold: parts not yet taken stay undone.
    size_t finish(std::exception_ptr& failure) {
        std::unique_lock<std::mutex> lock(m_);
        open_ = false;
        const size_t ran = next_ - 1;
        done_.wait(lock, [&] { return running_ == 0; });
        busy_ = false;
        failure = failure_;
        failure_ = nullptr;
        return ran;
    }

    // Whether a helper is watching for the next task rather than asleep.
    bool watching() const { return watching_.load(std::memory_order_relaxed) > 0; }

   private:
    std::mutex m_;
    std::condition_variable wake_, done_;
    size_t helpers_ = 0;
    std::vector<pthread_t> handles_;
    // The CPU the helpers were last kept off, or -1.
    int awayFrom_ = -1;

    // Keeps the helpers off the caller's CPU. Woken by a caller that is
    // running, a helper is otherwise often queued on the caller's own CPU
    // when the other CPUs are busy, where it only takes turns with its
    // caller; elsewhere it at worst shares a CPU with other work while the
    // caller goes on at full speed.
    void keepAwayFromCaller() {
        const int cpu = sched_getcpu();
        if (cpu < 0 || cpu == awayFrom_) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0 || !CPU_ISSET(cpu, &set)) return;
        CPU_CLR(cpu, &set);
        if (CPU_COUNT(&set) == 0) return;
        for (pthread_t h : handles_) pthread_setaffinity_np(h, sizeof(set), &set);
        awayFrom_ = cpu;
    }
    bool busy_ = false, open_ = false;
    // Tasks posted so far, read without the lock by helpers that spin.
    std::atomic<uint64_t> posted_{0};
    // Helpers now watching for a task rather than asleep.
    std::atomic<int> watching_{0};
    void (*task_)(void*, size_t) = nullptr;
    void* ctx_ = nullptr;
    size_t parts_ = 0, next_ = 0, running_ = 0;
    std::exception_ptr failure_;

    void helperLoop() {
        t_inHelper = true;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (!(open_ && next_ < parts_)) {
                // Watch for the next task a little before sleeping: queries
                // that come one after another then find the helper awake,
                // where a sleeping one takes tens of microseconds to wake
                // (more on a virtual machine), a tenth of a query's time.
                const uint64_t seen = posted_.load(std::memory_order_relaxed);
                lock.unlock();
                watching_.fetch_add(1, std::memory_order_relaxed);
                const auto until = std::chrono::steady_clock::now() + kSpin;
                while (posted_.load(std::memory_order_acquire) == seen &&
                       std::chrono::steady_clock::now() < until) {
                    for (int i = 0; i < 64; ++i) pause();
                }
                watching_.fetch_sub(1, std::memory_order_relaxed);
                lock.lock();
            }
            wake_.wait(lock, [&] { return open_ && next_ < parts_; });
            const size_t part = next_++;
            ++running_;
            g_helperParts.fetch_add(1, std::memory_order_relaxed);
            auto* task = task_;
            void* ctx = ctx_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                task(ctx, part);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !failure_) failure_ = failure;
            if (--running_ == 0) done_.notify_all();
        }
    }
};

// Never destroyed: helpers may still wait on it while the process exits.
// A child process of fork() has none of the parent's helpers and perhaps
// a mutex held by one of them, so it starts a pool of its own.
std::atomic<Pool*> g_pool{nullptr};

void forgetPoolInChild() { g_pool.store(nullptr); }

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, forgetPoolInChild); });
    auto* made = new Pool();
    if (g_pool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *p;
}

}  // namespace

int searchThreads() {
    const int set = g_searchThreads.load();
    if (set >= 0) return set;
    const int env = threadsFromEnvironment();
    return env >= 0 ? env : 0;
}

void setSearchThreads(int n) {
    if (n < 0 || n > kMaxSearchThreads) {
        throw std::invalid_argument("The search threads must be from 0 (automatic) to " +
                                    std::to_string(kMaxSearchThreads));
    }
    g_searchThreads.store(n);
}

int availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

namespace {

// The one-minute load average, read again at most once a second (reading it
// takes a few microseconds, as long as a short query).
double recentLoad() {
    static std::atomic<int64_t> readAt{-2000};
    static std::atomic<double> load{0.0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = readAt.load(std::memory_order_relaxed);
    if (now - last >= 1000 && readAt.compare_exchange_strong(last, now)) {
        double avg[1];
        load.store(getloadavg(avg, 1) == 1 ? avg[0] : 0.0, std::memory_order_relaxed);
    }
    return load.load(std::memory_order_relaxed);
}

}  // namespace

int automaticThreads(int cpus, double load) { return load < cpus ? cpus : 1; }

QueryThreads threadsForQuery() {
    if (t_inBatch || t_inHelper || omp_in_parallel()) return {1, false};
    const int set = searchThreads();
    if (set != 0) return {set, false};
    const int cpus = availableCpus();
    return {cpus > 1 ? automaticThreads(cpus, recentLoad()) : 1, true};
}

size_t helperPartsRun() { return g_helperParts.load(); }

bool helpersAwake() {
    const Pool* p = g_pool.load(std::memory_order_acquire);
    return p != nullptr && p->watching();
}

BatchScope::BatchScope() : previous_(t_inBatch) { t_inBatch = true; }
BatchScope::~BatchScope() { t_inBatch = previous_; }

Helpers::~Helpers() {
    if (started_) {
        std::exception_ptr ignored;
        pool().finish(ignored);
    }
}

bool Helpers::start(size_t parts, void (*task)(void*, size_t), void* ctx) {
    if (started_) return false;
    started_ = pool().start(parts, task, ctx);
    return started_;
}

size_t Helpers::finish() {
    if (!started_) return 0;
    started_ = false;
    std::exception_ptr failure;
    const size_t ran = pool().finish(failure);
    if (failure) std::rethrow_exception(failure);
    return ran;
}

size_t runParts(size_t parts, void (*task)(void*, size_t), void* ctx) {
    Helpers helpers;
    helpers.start(parts, task, ctx);
    task(ctx, 0);
    return 1 + helpers.finish();
}

}  // namespace qelvarn
