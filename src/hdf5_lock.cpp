#include "hdf5_lock.h"

#include <hdf5.h>

#include <stdexcept>

namespace qelvarn {

namespace {

std::mutex& hdf5Mutex() {
    static std::mutex mutex;
    return mutex;
}

thread_local bool tHeld = false;

}  // namespace

Hdf5Lock::Hdf5Lock() {
    if (tHeld) throw std::logic_error("the HDF5 lock is already held by this thread");
    _lock = std::unique_lock<std::mutex>(hdf5Mutex());
    tHeld = true;
    // HDF5 keeps freed blocks on free lists without bound by default; a scan
    // of a compressed table then holds a copy of every chunk it inflated.
    static const bool limited = H5set_free_list_limits(16 << 20, 4 << 20, 16 << 20, 4 << 20,
                                                       16 << 20, 4 << 20) >= 0;
    (void)limited;
}

Hdf5Lock::~Hdf5Lock() { tHeld = false; }

bool Hdf5Lock::heldByThisThread() noexcept { return tHeld; }

}  // namespace qelvarn
