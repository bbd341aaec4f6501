// The process-wide HDF5 lock: one holder at a time, never taken twice by one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hdf5_lock.h"

namespace {

TEST(Hdf5Lock, SecondTakingOnOneThreadIsRefusedNotDeadlocked) {
    {
        const qelvarn::Hdf5Lock held;
        EXPECT_TRUE(qelvarn::Hdf5Lock::heldByThisThread());
        EXPECT_THROW(qelvarn::Hdf5Lock(), std::logic_error);
        // The refused attempt changed nothing: the lock is still held.
        EXPECT_TRUE(qelvarn::Hdf5Lock::heldByThisThread());
    }
    EXPECT_FALSE(qelvarn::Hdf5Lock::heldByThisThread());
    const qelvarn::Hdf5Lock again;  // free once more
}

TEST(Hdf5Lock, OtherThreadsWaitForTheHolder) {
    std::atomic<bool> taken{false};
    std::atomic<bool> released{false};
    std::thread other;
    {
        const qelvarn::Hdf5Lock held;
        other = std::thread([&] {
            const qelvarn::Hdf5Lock mine;
            EXPECT_TRUE(released.load());
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(taken.load());
        released = true;
    }
    other.join();
    EXPECT_TRUE(taken.load());
}

}  // namespace
