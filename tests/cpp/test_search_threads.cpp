// The pool that lends one query more threads, the list its threads claim
// bins from, and the setting that chooses how many.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "search_threads.h"

namespace {

using qelvarn::runParts;
using qelvarn::SharedList;

// Restores the process-wide setting after a test.
struct Setting {
    int before = qelvarn::searchThreads();
    ~Setting() { qelvarn::setSearchThreads(before); }
};

// Each part claims items until none are left; returns how often each item
// was visited and which parts visited any.
struct Claimed {
    std::vector<std::atomic<int>> visits;
    std::vector<std::atomic<int>> byPart;
    explicit Claimed(size_t items, size_t parts) : visits(items), byPart(parts) {}
};

void claimAll(const std::vector<int>& items, size_t parts, Claimed& out,
              std::chrono::microseconds perItem = std::chrono::microseconds(0)) {
    SharedList<int> list(items);
    auto task = [&](size_t part) {
        const SharedList<int>::Claims mine(list);
        for (int i : mine) {
            ++out.visits[static_cast<size_t>(i)];
            ++out.byPart[part];
            if (perItem.count() > 0) std::this_thread::sleep_for(perItem);
        }
    };
    runParts(parts, task);
}

TEST(SearchPool, PartsShareTheItemsEachVisitedOnce) {
    std::vector<int> items(500);
    for (int i = 0; i < 500; ++i) items[static_cast<size_t>(i)] = i;
    for (size_t parts : {size_t{1}, size_t{2}, size_t{4}}) {
        Claimed c(items.size(), parts);
        // Slow items, so that helpers woken after the first have work left.
        claimAll(items, parts, c, std::chrono::microseconds(20));
        for (const auto& v : c.visits) ASSERT_EQ(v.load(), 1) << parts << " parts";
        EXPECT_GT(c.byPart[0].load(), 0);
        if (parts > 1) {
            int helped = 0;
            for (size_t p = 1; p < parts; ++p) helped += c.byPart[p].load();
            EXPECT_GT(helped, 0) << "no helper took an item in " << parts << " parts";
        }
    }
}

TEST(SearchPool, CallersFromSeveralThreadsEachGetEveryItemOnce) {
    std::vector<int> items(200);
    for (int i = 0; i < 200; ++i) items[static_cast<size_t>(i)] = i;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                Claimed c(items.size(), 2);
                claimAll(items, 2, c);
                for (const auto& v : c.visits) wrong += v.load() != 1;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SearchPool, AFailingPartIsRethrownAfterEveryPartHasStopped) {
    std::atomic<int> running{0}, ran{0};
    auto task = [&](size_t part) {
        ++running;
        ++ran;
        std::this_thread::sleep_for(std::chrono::milliseconds(part == 0 ? 20 : 1));
        --running;
        if (part == 1) throw std::runtime_error("part 1 failed");
    };
    // The helper may start too late to run its part; then nothing fails.
    for (int attempt = 0; attempt < 20; ++attempt) {
        ran = 0;
        try {
            runParts(2, task);
            EXPECT_EQ(ran.load(), 1);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "part 1 failed");
            EXPECT_EQ(running.load(), 0);
            EXPECT_EQ(ran.load(), 2);
            break;
        }
    }
    // The pool still works.
    std::vector<int> items(64);
    for (int i = 0; i < 64; ++i) items[static_cast<size_t>(i)] = i;
    Claimed c(items.size(), 2);
    claimAll(items, 2, c);
    for (const auto& v : c.visits) EXPECT_EQ(v.load(), 1);
}

TEST(SearchPool, ThreadsForAQueryFollowTheSettingAndBatches) {
    const Setting restore;
    EXPECT_THROW(qelvarn::setSearchThreads(-1), std::invalid_argument);
    EXPECT_THROW(qelvarn::setSearchThreads(qelvarn::kMaxSearchThreads + 1), std::invalid_argument);
    qelvarn::setSearchThreads(1);
    EXPECT_EQ(qelvarn::threadsForQuery().threads, 1);
    qelvarn::setSearchThreads(3);
    EXPECT_EQ(qelvarn::searchThreads(), 3);
    EXPECT_EQ(qelvarn::threadsForQuery().threads, 3);
    EXPECT_FALSE(qelvarn::threadsForQuery().automatic);
    {
        const qelvarn::BatchScope batch;
        EXPECT_EQ(qelvarn::threadsForQuery().threads, 1);
    }
    EXPECT_EQ(qelvarn::threadsForQuery().threads, 3);
    qelvarn::setSearchThreads(0);
    const qelvarn::QueryThreads automatic = qelvarn::threadsForQuery();
    EXPECT_TRUE(automatic.automatic);
    EXPECT_TRUE(automatic.threads == 1 || automatic.threads == qelvarn::availableCpus());
    // Automatic leaves CPUs that other work keeps busy alone.
    EXPECT_EQ(qelvarn::automaticThreads(2, 0.3), 2);
    EXPECT_EQ(qelvarn::automaticThreads(2, 1.9), 2);
    EXPECT_EQ(qelvarn::automaticThreads(2, 2.0), 1);
    EXPECT_EQ(qelvarn::automaticThreads(8, 5.5), 8);
    EXPECT_EQ(qelvarn::automaticThreads(8, 9.0), 1);
    // A helper of the pool never calls in helpers of its own.
    std::vector<int> seen(2, -1);
    auto task = [&](size_t part) {
        seen[part] = qelvarn::threadsForQuery().threads;
        if (part == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    if (runParts(2, task) == 2) {
        EXPECT_EQ(seen[1], 1);
    }
}

// Help called in part-way: the caller's claims go first, the helper takes
// what is left, and finishing twice or without a start is harmless.
TEST(SearchPool, HelpersCalledInPartWayTakeTheRest) {
    std::vector<int> items(300);
    for (int i = 0; i < 300; ++i) items[static_cast<size_t>(i)] = i;
    SharedList<int> list(items);
    Claimed c(items.size(), 2);
    auto helper = [&](size_t part) {
        for (int i : SharedList<int>::Claims(list)) {
            ++c.visits[static_cast<size_t>(i)];
            ++c.byPart[part];
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };
    qelvarn::Helpers helpers;
    EXPECT_EQ(helpers.finish(), 0u);
    struct Ctx {
        qelvarn::Helpers& helpers;
        decltype(helper)& task;
        int claims = 0;
    } ctx{helpers, helper};
    const SharedList<int>::Claims mine(
        list,
        [](void* p) {
            auto& x = *static_cast<Ctx*>(p);
            if (++x.claims == 10) {
                EXPECT_TRUE(x.helpers.start(2, x.task));
            }
        },
        &ctx);
    for (int i : mine) {
        ++c.visits[static_cast<size_t>(i)];
        ++c.byPart[0];
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    helpers.finish();
    EXPECT_EQ(helpers.finish(), 0u);
    for (const auto& v : c.visits) ASSERT_EQ(v.load(), 1);
    EXPECT_GE(c.byPart[0].load(), 10);
    EXPECT_GT(c.byPart[1].load(), 0);
}

}  // namespace
