// Task runtimes: an io_context run by a set of worker threads, plus a pool
// for blocking jobs. GLOBAL_RUNTIME is the process-wide one; other owners
// (the asyncio bridge) make runtimes of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace qx_ble_core::runtime {

struct RuntimeOptions {
    std::size_t worker_threads = 0;  // 0: one per CPU; 1: the io_context is told it has one
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
    std::string worker_name = "qx-rt-worker";
    std::string blocking_name = "qx-rt-blocking";
};

class Runtime {
public:
    using executor_type = asio::io_context::executor_type;

    // Starts the worker threads. Throws std::system_error when the system
    // refuses threads or I/O resources.
    explicit Runtime(RuntimeOptions options = {});
    // Shuts down (see shutdown()).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    executor_type get_executor() noexcept { return context_.get_executor(); }
    std::size_t worker_count() const noexcept { return workers_.size(); }
    BlockingPool& blocking_pool() noexcept { return pool_; }

    // Starts a task on this runtime; see spawn_on. With a single worker the
    // io_context runs one handler at a time already, so tasks get no strand:
    // a resumption then costs no strand hand-over.
    template <typename T>
    TaskHandle<T> spawn(asio::awaitable<T> body) {
        if (single_worker()) return spawn_serialised_on(asio::any_io_executor(get_executor()), std::move(body));
        return spawn_on(get_executor(), std::move(body));
    }
    template <detail::AwaitableFactory F>
    auto spawn(F f) {
        return spawn(detail::call_owned(std::move(f)));
    }

    // Made with one worker thread (spare workers stand in for it only while it blocks).
    bool single_worker() const noexcept { return options_.worker_threads == 1; }

    // The runtime whose worker or blocking-pool thread the calling thread
    // is, or nullptr (threads of Python, of the Bluetooth stack, main).
    static Runtime* current() noexcept;
    // True on this runtime's worker threads (not on its blocking pool).
    bool is_worker_thread() const noexcept;

    // Drops the blocking jobs not started yet, waits for the running ones,
    // then stops the workers and joins every thread. Tasks still suspended
    // are destroyed with the io_context. Idempotent; not from own threads.
    void shutdown();

    // While a worker thread blocks (runtime_block_on), a spare thread runs
    // the io_context in its place, so N blocked workers cannot stall tasks.
    void enter_blocking();
    void leave_blocking();
    std::size_t spare_worker_count() const;

private:
    void worker_main();
    void spare_main();
    void reap_spares_locked(std::vector<std::thread>& out);

    const RuntimeOptions options_;
    asio::io_context context_;
    asio::executor_work_guard<executor_type> work_;
    BlockingPool pool_;
    std::vector<std::thread> workers_;

    mutable std::mutex spare_mutex_;
    std::list<std::thread> spares_;
    std::vector<std::thread::id> spares_exited_;
    std::size_t blocked_workers_ = 0;
    std::size_t spare_workers_ = 0;
    bool stopping_ = false;
};

// The process-wide runtime, created on its first use (once, also when several
// threads ask at once) and never shut down.
class GlobalRuntime {
public:
    // Creates it when it does not exist yet. A failure to create it throws
    // std::system_error to that caller; the next call tries again.
    Runtime& get();
    bool exists() const noexcept;
};

extern GlobalRuntime GLOBAL_RUNTIME;

// Whether any runtime of this process has started its threads (a child
// forked after that has none of them).
bool runtime_threads_started() noexcept;

// The calling thread's runtime, else GLOBAL_RUNTIME (created if need be).
Runtime& current_or_global_runtime();

}  // namespace qx_ble_core::runtime
