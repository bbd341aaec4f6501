// Many readers or one writer per database file: a lock on "<db>.lock" beside
// it, taken with flock(2), so that it works whether HDF5's own file locking
// is on or off.
#pragma once

#include <stdexcept>
#include <string>

#include "names.h"

namespace qelvarn {

// The lock could not be taken before the timeout ran out.
class DatabaseLockedError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// Seconds to wait for a lock: QELVARN_LOCK_TIMEOUT when set, else 5;
// set_lock_timeout() overrides both. Zero means do not wait.
double lockTimeout();
void setLockTimeout(double seconds);

class DbLock {
   public:
    enum class Kind { Shared, Exclusive };

    DbLock() noexcept = default;
    // Waits up to lockTimeout(); throws DatabaseLockedError on time-out.
    DbLock(const std::string& dbPath, Kind kind);
    ~DbLock() { release(); }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    DbLock(DbLock&& o) noexcept : _fd(o._fd), _kind(o._kind) { o._fd = -1; }
    DbLock& operator=(DbLock&& o) noexcept;

    bool held() const noexcept { return _fd >= 0; }
    Kind kind() const noexcept { return _kind; }
    void release() noexcept;

    static std::string lockPath(const std::string& dbPath) { return dbPath + names::kLockSuffix; }

   private:
    int _fd = -1;
    Kind _kind = Kind::Shared;
};

}  // namespace qelvarn
