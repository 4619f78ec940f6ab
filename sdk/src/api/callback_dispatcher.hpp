// A named worker with a bounded job queue whose jobs run one at a time on
// the blocking pool. A full queue drops the job; a queue whose worker has
// gone is replaced by a new queue and worker on the next send.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/bounded_queue.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

inline constexpr std::size_t kDispatcherQueueCapacity = 1024;

template <typename Job>
class CallbackDispatcher {
public:
    using Handler = void (*)(Job job);

    CallbackDispatcher(const char* name, Handler handler) : name_(name), handler_(handler) {}
    CallbackDispatcher(const CallbackDispatcher&) = delete;
    CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

    void send(Job job) {
        for (;;) {
            qx_ble_core::runtime::QueueSender<Job> sender = current_sender();
            // try_send leaves the job in place unless it was accepted.
            const auto st = sender.try_send(std::move(job));
            if (st == qx_ble_core::runtime::SendStatus::Sent) return;
            if (st == qx_ble_core::runtime::SendStatus::Full) {
                log::warn(log::target::callback_dispatcher,
                          "⚠️  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!",
                          name_);
                return;
            }
            {
                std::lock_guard lock(mutex_);
                sender_.reset();
            }
            log::warn(log::target::callback_dispatcher, "Restarting {} callback dispatcher after send failure", name_);
        }
    }

    // Gives up the queue's sending end: the worker ends after the queued jobs.
    void close() {
        std::lock_guard lock(mutex_);
        sender_.reset();
    }

private:
    qx_ble_core::runtime::QueueSender<Job> current_sender() {
        std::lock_guard lock(mutex_);
        if (!sender_) {
            auto [tx, rx] = qx_ble_core::runtime::bounded_queue<Job>(kDispatcherQueueCapacity);
            std::string name = name_;
            qx_ble_core::runtime::runtime_spawn(worker(std::move(rx), std::move(name), handler_));
            sender_.emplace(std::move(tx));
        }
        return *sender_;
    }

    static asio::awaitable<void> worker(qx_ble_core::runtime::QueueReceiver<Job> rx, std::string name, Handler handler) {
        for (;;) {
            std::optional<Job> job = co_await rx.recv();
            if (!job) break;
            bool ran = true;
            // g++ 12: see suspend()
            auto run = [handler, j = std::move(*job)]() mutable { handler(std::move(j)); };
            try {
                co_await qx_ble_core::runtime::runtime_spawn_blocking(std::move(run));
            } catch (const qx_ble_core::runtime::BlockingJobDropped&) {
                ran = false;
            }
            // A job that could not run (the pool is shutting down) ends the
            // worker; the next send starts a new one.
            if (!ran) co_return;
        }
        log::warn(log::target::callback_dispatcher, "{} callback dispatcher stopped", name);
    }

    const char* name_;
    Handler handler_;
    std::mutex mutex_;
    std::optional<qx_ble_core::runtime::QueueSender<Job>> sender_;
};

}  // namespace corvane::api
