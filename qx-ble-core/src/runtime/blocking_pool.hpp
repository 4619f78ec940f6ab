// Grow-on-demand pool of threads for jobs that block.
//
// A job starts at once on an idle thread, or on a new one while fewer than
// `max_threads` exist; otherwise it waits its turn in FIFO order. A thread that
// finds no job for `keep_alive` exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_function.hpp"

namespace qx_ble_core::runtime {

class BlockingPool {
public:
    using Job = UniqueFunction<void()>;

    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive{10000};
        std::string thread_name = "qx-rt-blocking";
        // Runs first on every pool thread (the runtime marks its threads).
        std::function<void()> on_thread_start;
    };

    explicit BlockingPool(Options options);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job. After shutdown() the job is destroyed unrun, which is
    // how its owner learns that it could not run.
    void submit(Job job);

    // Destroys the jobs not started yet, then waits for the running ones and
    // joins every thread. Idempotent; must not be called from a pool thread.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t queued_count() const;
    std::size_t max_threads() const { return options_.max_threads; }

private:
    void worker_main();
    void reap_locked(std::vector<std::thread>& out);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> exited_;  // threads that have left worker_main
    std::size_t alive_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace qx_ble_core::runtime
