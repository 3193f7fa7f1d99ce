// Work split over the cores, with failures passed back to the caller instead
// of ending the process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorial::logs {

//! The hardware threads of the machine (at least 1): what a parallel step uses
//! unless it has a reason of its own to use fewer.
inline unsigned hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

//! Runs work(from, to) over consecutive parts of [0, n) on up to `threads`
//! threads, the caller's among them; returns when every part has ended. The
//! first exception is passed on once all have ended, so no thread outlives the
//! call. When no thread can be started the caller does the rest itself.
//! Work of uneven size is spread with parallelFor(k, k, ...) and an atomic
//! counter of items inside `work`, each thread taking the next free item.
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
        pool.reserve(threads - 1);
        for (; k < threads; ++k) pool.emplace_back(guarded, n * k / threads, n * (k + 1) / threads);
    } catch (...) {  // no thread to be had: the rest runs here
    }
    for (unsigned rest = k; rest < threads; ++rest) guarded(n * rest / threads, n * (rest + 1) / threads);
    guarded(0, n / threads);
    for (auto& t : pool) t.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace vantorial::logs
