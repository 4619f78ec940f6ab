/*
 * Runs one io_context on a fixed set of worker threads and adds spare threads while workers sit in
 * blocking calls. Two thread-locals tell a thread which runtime it belongs to and whether it is a
 * worker; task placement and the blocking bookkeeping depend on them. The spare counts, the exit
 * list and the stop flag share spare_mutex_, and threads are joined outside it. Shutdown drains
 * the blocking pool first, then stops the io_context and joins the workers and spares.
 */
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <pthread.h>

#include "utils/logging.hpp"

namespace qx_ble_core::runtime {

namespace {
constexpr std::string_view kTarget = "qx_ble_core::runtime";

// How long an idle spare worker waits before it checks whether it is still needed.
constexpr std::chrono::milliseconds kSparePoll{20};

std::atomic<bool> g_threads_started{false};

thread_local Runtime* tl_runtime = nullptr;
thread_local bool tl_worker = false;

// Linux allows 15 characters plus the terminator and refuses a longer name outright, hence the
// cut.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::size_t default_workers() {
    // hardware_concurrency() may return 0 when the count is unknown; one worker is the least that
    // can run tasks.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void join_or_detach(std::thread& t) {
    if (!t.joinable()) return;
    // A thread cannot join itself, so its own handle is detached instead.
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      // One worker: tell asio, so that a handler that queues another does not
      // also wake a thread (or interrupt the reactor) for it.
      context_(options_.worker_threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(context_.get_executor()),
      pool_(BlockingPool::Options{options_.max_blocking_threads, options_.blocking_keep_alive, options_.blocking_name,
                                  [this] {
                                      tl_runtime = this;
                                      // Pool threads belong to the runtime but are not workers: a
                                      // job that blocks there must not call for a spare.
                                      tl_worker = false;
                                  }}) {
    const std::size_t n = options_.worker_threads == 0 ? default_workers() : options_.worker_threads;
    g_threads_started.store(true, std::memory_order_release);
    (void)detail::aborted_exception();  // made now, not first while the process exits
    try {
        workers_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker_main(); });
    } catch (...) {
        // The destructor does not run for a half-built object, and destroying a joinable
        // std::thread terminates the process, so the workers already started are stopped and
        // joined here.
        work_.reset();
        context_.stop();
        for (auto& t : workers_) t.join();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

bool runtime_threads_started() noexcept { return g_threads_started.load(std::memory_order_acquire); }

Runtime* Runtime::current() noexcept { return tl_runtime; }

bool Runtime::is_worker_thread() const noexcept { return tl_runtime == this && tl_worker; }

namespace detail {
bool runs_alone_here(const asio::execution_context* context) noexcept {
    Runtime* rt = Runtime::current();
    return rt && rt->is_worker_thread() && rt->single_worker() && &rt->get_executor().context() == context;
}
}  // namespace detail

void Runtime::worker_main() {
    name_this_thread(options_.worker_name);
    tl_runtime = this;
    tl_worker = true;
    for (;;) {
        // A handler's exception leaves run(), which may be called again without a restart, so the
        // worker logs it and carries on. A normal return means the context was stopped or has no
        // work left.
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            corvane::log::error(kTarget, "Uncaught exception on a runtime worker: {}", e.what());
        } catch (...) {
            corvane::log::error(kTarget, "Uncaught exception on a runtime worker");
        }
    }
}

void Runtime::enter_blocking() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(spare_mutex_);
        ++blocked_workers_;
        reap_spares_locked(finished);
        // Spares are matched to blocked workers: with 2 blocked and 1 spare another is started,
        // with 2 and 2 none. The new thread takes spare_mutex_ first, so it sees the counts only
        // after they are updated here.
        if (!stopping_ && spare_workers_ < blocked_workers_) {
            try {
                spares_.emplace_back([this] { spare_main(); });
                ++spare_workers_;
            } catch (const std::system_error& e) {
                // The blocked worker's tasks then wait for the other workers.
                corvane::log::warn(kTarget, "Could not start a spare runtime worker: {}", e.what());
            }
        }
    }
    for (auto& t : finished) t.join();
}

void Runtime::leave_blocking() {
    std::lock_guard lock(spare_mutex_);
    // No spare is woken here; a surplus one notices at its next check, after a handler or at most
    // kSparePoll of idling.
    if (blocked_workers_ > 0) --blocked_workers_;
}

std::size_t Runtime::spare_worker_count() const {
    std::lock_guard lock(spare_mutex_);
    return spare_workers_;
}

void Runtime::spare_main() {
    name_this_thread(options_.worker_name);
    tl_runtime = this;
    tl_worker = true;
    for (;;) {
        {
            std::lock_guard lock(spare_mutex_);
            // With 2 spares and blocked_workers_ down to 1, the first to check sees 2 > 1 and
            // leaves; the other sees 1 > 1 and stays. Counting down under the lock keeps both from
            // leaving.
            if (stopping_ || spare_workers_ > blocked_workers_) {
                --spare_workers_;
                spares_exited_.push_back(std::this_thread::get_id());
                return;
            }
        }
        try {
            context_.run_one_for(kSparePoll);
        } catch (const std::exception& e) {
            corvane::log::error(kTarget, "Uncaught exception on a runtime worker: {}", e.what());
        } catch (...) {
            corvane::log::error(kTarget, "Uncaught exception on a runtime worker");
        }
    }
}

// A thread cannot join itself on its way out, so it leaves its id and a later enter_blocking()
// collects the handle. Caller holds spare_mutex_ and joins what lands in `out` after releasing it.
void Runtime::reap_spares_locked(std::vector<std::thread>& out) {
    for (auto id : spares_exited_) {
        auto it = std::find_if(spares_.begin(), spares_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it != spares_.end()) {
            out.push_back(std::move(*it));
            spares_.erase(it);
        }
    }
    spares_exited_.clear();
}

void Runtime::shutdown() {
    {
        std::lock_guard lock(spare_mutex_);
        if (stopping_) return;
        // From here on enter_blocking() starts no spare, so the list taken below is complete.
        stopping_ = true;
    }
    // The workers still run at this point, so a running job that waits for a task can finish.
    pool_.shutdown();
    work_.reset();
    context_.stop();
    for (auto& t : workers_) join_or_detach(t);
    std::list<std::thread> spares;
    {
        std::lock_guard lock(spare_mutex_);
        // Joined from a local list without the lock, because each spare needs spare_mutex_ to see
        // stopping_ and exit.
        spares.swap(spares_);
        spares_exited_.clear();
    }
    for (auto& t : spares) join_or_detach(t);
}

namespace {
std::atomic<Runtime*> g_global{nullptr};
std::mutex g_global_mutex;
}  // namespace

GlobalRuntime GLOBAL_RUNTIME;

Runtime& GlobalRuntime::get() {
    if (Runtime* r = g_global.load(std::memory_order_acquire)) return *r;
    std::lock_guard lock(g_global_mutex);
    // Another thread may have created it while this one waited for the mutex, which already gives
    // the ordering, so relaxed is enough.
    if (Runtime* r = g_global.load(std::memory_order_relaxed)) return *r;
    // Never deleted: it must outlive every task, up to the end of the process.
    auto* r = new Runtime(RuntimeOptions{});
    g_global.store(r, std::memory_order_release);
    return *r;
}

bool GlobalRuntime::exists() const noexcept { return g_global.load(std::memory_order_acquire) != nullptr; }

Runtime& current_or_global_runtime() {
    if (Runtime* r = Runtime::current()) return *r;
    return GLOBAL_RUNTIME.get();
}

}  // namespace qx_ble_core::runtime
