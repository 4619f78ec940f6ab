// One task that an owner (a device's transport) keeps from its start to the
// owner's end.
//
//   TaskSlot frames;
//   frames.set(runtime.spawn(body));   // an earlier handle is let go, its task left running
//   co_await frames.stop();            // a shutdown: abort, then wait for the end
//   // when the slot goes: a task still held is aborted, not waited for
//
// Any thread may use it; its lock is held only to store or take the handle,
// never across a wait.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace qx_ble_core::runtime {

class TaskSlot {
public:
    TaskSlot() = default;
    explicit TaskSlot(TaskHandle<void> task) : task_(std::move(task)) {}
    TaskSlot(const TaskSlot&) = delete;
    TaskSlot& operator=(const TaskSlot&) = delete;
    ~TaskSlot() {
        if (auto task = take()) task->abort();
    }

    void set(TaskHandle<void> task) {
        std::optional<TaskHandle<void>> old;  // let go outside the lock
        std::lock_guard lock(mutex_);
        old = std::exchange(task_, std::move(task));
    }

    std::optional<TaskHandle<void>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(task_, std::nullopt);
    }

    // Takes the task out, aborts it and waits for its end (its result is
    // discarded); nothing when the slot is empty.
    asio::awaitable<void> stop() {
        auto task = take();
        if (!task) co_return;
        task->abort();
        (void)co_await task->join();
    }

private:
    std::mutex mutex_;
    std::optional<TaskHandle<void>> task_;
};

}  // namespace qx_ble_core::runtime
