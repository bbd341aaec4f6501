// The HDF5 build is not thread-safe, and the store's and engine's calls run
// without the interpreter lock: every use of HDF5 in the process happens under
// one plain mutex. A public call of the store or the engine takes it once, at
// its start; the private functions it calls take a `const Hdf5Lock&` as proof
// that it is held, so none of them can take it a second time.
#pragma once

#include <mutex>

namespace qelvarn {

class Hdf5Lock {
   public:
    // Blocks until the lock is free. Taking it again on a thread that holds it
    // is a fault of ours and throws std::logic_error rather than deadlocking.
    Hdf5Lock();
    ~Hdf5Lock();
    Hdf5Lock(const Hdf5Lock&) = delete;
    Hdf5Lock& operator=(const Hdf5Lock&) = delete;

    // Whether the calling thread holds the lock.
    static bool heldByThisThread() noexcept;

   private:
    std::unique_lock<std::mutex> _lock;
};

}  // namespace qelvarn
