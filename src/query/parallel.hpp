// Work split over the cores, with failures passed back to the caller instead
// of ending the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorial::query {

//! The threads a parallel step uses: the machine's cores, at most 8.
inline unsigned cores() { return std::max(1u, std::min(std::thread::hardware_concurrency(), 8u)); }

// Runs work(from, to) over parts of [0, n) on up to `threads` threads, the
// caller's among them. The first exception is passed on once all have ended;
// when no thread can be started the caller does the rest itself.
template <class F>
void parallelFor(std::size_t n, unsigned threads, F&& work) {
    threads = unsigned(std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(n, 1)));
    if (threads == 1) {
        work(std::size_t(0), n);
        return;
    }
    std::exception_ptr failed;
    std::mutex failedMutex;
    auto guarded = [&](std::size_t from, std::size_t to) {
        try {
            work(from, to);
        } catch (...) {
            std::lock_guard lock(failedMutex);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    unsigned k = 1;
    try {
        for (; k < threads; ++k) pool.emplace_back(guarded, n * k / threads, n * (k + 1) / threads);
    } catch (...) {  // no thread to be had: the rest runs here
    }
    for (unsigned rest = k; rest < threads; ++rest) guarded(n * rest / threads, n * (rest + 1) / threads);
    guarded(0, n / threads);
    for (auto& t : pool) t.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace vantorial::query
