/*
 * Runs blocking jobs on threads that are started as the queue outgrows the idle ones. submit()
 * queues a job and wakes or starts a worker; worker_main takes jobs from the front and runs them
 * unlocked. One mutex guards the queue, the thread list and the counters. A worker that leaves
 * records its id, and a later submit() or shutdown() joins it.
 */
#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <exception>

#include <pthread.h>

#include "utils/logging.hpp"

namespace qx_ble_core::runtime {

namespace {
constexpr std::string_view kTarget = "qx_ble_core::runtime";

void name_this_thread(const std::string& name) {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
    std::vector<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            job = nullptr;  // destroyed unrun, outside the lock
            return;
        }
        reap_locked(finished);
        queue_.push_back(std::move(job));
        // Every idle thread will take one queued job; start threads for the rest.
        if (queue_.size() > idle_ && alive_ < std::max<std::size_t>(options_.max_threads, 1)) {
            // With one idle thread and two queued jobs, the second job gets a new thread. idle_
            // still includes a thread that was notified but has not yet run, so testing it for
            // zero would not be enough.
            threads_.emplace_back([this] { worker_main(); });
            // Counted here under the lock, not by the new thread, so that concurrent submits
            // cannot exceed the limit.
            ++alive_;
            if (idle_ > 0) cv_.notify_one();
        } else if (idle_ > 0) {
            cv_.notify_one();
        }
    }
    // Joined without the lock; these threads have already finished their work and are only
    // returning.
    for (auto& t : finished) t.join();
}

void BlockingPool::worker_main() {
    name_this_thread(options_.thread_name);
    if (options_.on_thread_start) options_.on_thread_start();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            // False only when keep_alive has passed with no job and no stop request; spurious
            // wake-ups go on waiting.
            const bool woken = cv_.wait_for(lock, options_.keep_alive, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken) break;  // idle for keep_alive
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // An exception leaving a thread's function would end the process through std::terminate.
        try {
            job();
        } catch (const std::exception& e) {
            corvane::log::error(kTarget, "Blocking job failed with an uncaught exception: {}", e.what());
        } catch (...) {
            corvane::log::error(kTarget, "Blocking job failed with an uncaught exception");
        }
        job = nullptr;  // its captures go before the thread looks for more work
        lock.lock();
    }
    --alive_;
    // A thread cannot join itself, so it leaves its id for others to find.
    exited_.push_back(std::this_thread::get_id());
    cv_.notify_all();
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
    for (auto id : exited_) {
        auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it != threads_.end()) {
            out.push_back(std::move(*it));
            threads_.erase(it);
        }
    }
    exited_.clear();
}

void BlockingPool::shutdown() {
    std::deque<Job> dropped;
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Swapped out under the lock but destroyed after it, since destroying a job may run its
        // owner's code. A second shutdown() finds both lists empty.
        dropped.swap(queue_);
        threads.swap(threads_);
        exited_.clear();
        cv_.notify_all();
    }
    dropped.clear();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

std::size_t BlockingPool::queued_count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace qx_ble_core::runtime
