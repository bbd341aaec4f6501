/*
 * Takes and drops the per-database lock declared in dblock.h. The wait comes from setLockTimeout()
 * if it was called, else from the environment, else 5 seconds. The constructor opens the lock file
 * and retries a non-blocking flock, pausing between tries, until it holds the lock or the deadline
 * passes. A held lock is just an open descriptor: release(), the destructor or a move hands it off
 * or closes it.
 */
#include "dblock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qelvarn {

namespace {

constexpr double kDefaultTimeout = 5.0;
// -1 marks "unset". setLockTimeout() stores only values of 0 or more, so lockTimeout() reads the
// environment only until then.
std::atomic<double> g_timeout{-1.0};

double timeoutFromEnvironment() {
    const char* text = std::getenv("QELVARN_LOCK_TIMEOUT");
    if (text == nullptr || *text == '\0') return kDefaultTimeout;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The whole text must parse and not be negative: "2.5" gives 2.5, while "2s" or "-1" gives 5.
    return (end != text && *end == '\0' && v >= 0) ? v : kDefaultTimeout;
}

}  // namespace

double lockTimeout() {
    const double t = g_timeout.load();
    return t >= 0 ? t : timeoutFromEnvironment();
}

void setLockTimeout(double seconds) {
    // Written as a negation so that NaN is refused as well.
    if (!(seconds >= 0)) throw std::invalid_argument("the lock timeout must be at least 0 seconds");
    g_timeout.store(seconds);
}

DbLock::DbLock(const std::string& dbPath, Kind kind) : _kind(kind) {
    const std::string path = lockPath(dbPath);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && kind == Kind::Shared && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // A read-only place: an existing lock file is still honoured; without
        // one nobody can write there either.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The lock stays unheld (held() is false) and no error is thrown.
        if (fd < 0) return;
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "unable to open the lock file '" + path + "'");
    }
    const int op = (kind == Kind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(lockTimeout());
    // Pauses double from 2 ms: 2, 4, 8, 16, 32, then 50 ms each. A zero timeout tries once, then
    // throws.
    auto pause = std::chrono::milliseconds(2);
    while (::flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(),
                                    "unable to lock '" + dbPath + "'");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Who holds it: a writer, unless a shared lock can be had.
            bool writer = true;
            // Getting a shared lock means only readers hold it. This is tried only for exclusive
            // requests, since a shared request is blocked only by a writer.
            if (kind == Kind::Exclusive && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
                writer = false;
                ::flock(fd, LOCK_UN);
            }
            ::close(fd);
            throw DatabaseLockedError("database '" + dbPath + "' is locked by another " +
                                      (writer ? "writer" : "reader"));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    _fd = fd;
}

DbLock& DbLock::operator=(DbLock&& o) noexcept {
    if (this != &o) {
        release();
        _fd = o._fd;
        _kind = o._kind;
        o._fd = -1;
    }
    return *this;
}

void DbLock::release() noexcept {
    if (_fd >= 0) {
        ::close(_fd);  // closing the descriptor drops the lock
        _fd = -1;
    }
}

}  // namespace qelvarn
