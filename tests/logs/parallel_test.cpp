// The one parallel-for of the code base: every index handled once, whatever the
// counts, and a failure passed back to the caller only after every part ended.
#include "logs/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorial::logs {
namespace {

TEST(ParallelFor, EveryIndexOnceOnAtMostTheThreadsAsked) {
    struct Case {
        std::size_t n;
        unsigned threads;
        int parts;  // no more parts than indexes, at least one
    };
    const Case cases[] = {{0, 4, 1}, {1, 4, 1}, {3, 8, 3}, {10, 0, 1}, {10, 1, 1}, {1000, 3, 3}, {7, 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", threads " + std::to_string(c.threads));
        std::vector<std::atomic<int>> seen(c.n);
        std::mutex idsMutex;
        std::set<std::thread::id> ids;
        std::atomic<int> calls{0};
        parallelFor(c.n, c.threads, [&](std::size_t from, std::size_t to) {
            ++calls;
            ASSERT_LE(from, to);
            ASSERT_LE(to, c.n);
            for (std::size_t i = from; i < to; ++i) ++seen[i];
            std::lock_guard lock(idsMutex);
            ids.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), 1) << "index " << i;
        EXPECT_EQ(calls.load(), c.parts);
        EXPECT_EQ(ids.size(), std::size_t(c.parts));         // each part on a thread of its own
        EXPECT_TRUE(ids.count(std::this_thread::get_id()));  // the caller's among them
    }
}

TEST(ParallelFor, AFailureReachesTheCallerAfterEveryPartEnded) {
    for (std::size_t failing : {std::size_t(0), std::size_t(3)}) {  // the caller's part, another thread's
        SCOPED_TRACE("failing part " + std::to_string(failing));
        std::atomic<int> finished{0};
        try {
            parallelFor(4, 4, [&](std::size_t from, std::size_t) {
                if (from == failing) throw std::runtime_error("part " + std::to_string(from));
                std::this_thread::yield();
                ++finished;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "part " + std::to_string(failing));
        }
        EXPECT_EQ(finished.load(), 3);
    }
}

}  // namespace
}  // namespace vantorial::logs
