// Device-level stream subscriptions: the EEG user batch task behind the
// broadcast channel, and for the nine other streams a bounded queue per
// subscription drained by a forwarding task. Callbacks run on the blocking
// pool, one at a time per subscription.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/callback_dispatcher.hpp"
#include "api/data_stream.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// Takes one batch by value; callable from any thread.
template <typename Packet>
using BatchCallback = std::shared_ptr<const std::function<void(std::vector<Packet>)>>;

inline constexpr std::size_t kSubscriptionQueueCapacity = 1024;

struct EegJob {
    BatchCallback<model::EegDataPacket> callback;
    EegBatch batch;
};
void run_callback_job(EegJob job);

// The streams of `ctx` with a subscription, by their names in the
// subscribe functions ("eeg_data", "imu_data", ...).
std::vector<const char*> subscribed_streams(StreamContext& ctx);

void subscribe_eeg_data_batch(StreamContext& ctx, BatchCallback<model::EegDataPacket> callback);
void unsubscribe_eeg_data_batch(StreamContext& ctx);
asio::awaitable<void> eeg_user_batch_task(qx_ble_core::runtime::BroadcastReceiver<EegBatch> receiver,
                                          BatchCallback<model::EegDataPacket> callback);

template <typename Packet>
asio::awaitable<void> stream_forwarder_task(qx_ble_core::runtime::QueueReceiver<std::vector<Packet>> rx,
                                            BatchCallback<Packet> callback) {
    for (;;) {
        std::optional<std::vector<Packet>> batch = co_await rx.recv();
        if (!batch) co_return;
        // g++ 12: see suspend()
        auto job = [cb = callback, b = std::move(*batch)]() mutable { (*cb)(std::move(b)); };
        try {
            co_await qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));
        } catch (const qx_ble_core::runtime::BlockingJobDropped&) {
            co_return;  // the pool is going away: this subscription delivers nothing more
        }
    }
}

// Without a callback: ends the stream's subscription.
template <typename Packet>
Status subscribe_stream_batch(StreamSlots<Packet>& s, std::uint64_t batch_size, std::optional<BatchCallback<Packet>> callback);

template <typename Packet>
void unsubscribe_stream_batch(StreamSlots<Packet>& s) {
    std::shared_ptr<StreamSubscriber<Packet>> old_subscriber;
    {
        std::unique_lock lock(s.subscriber->mutex);
        old_subscriber = std::move(s.subscriber->value);
    }
    old_subscriber.reset();  // closes the old queue for sending
    {
        std::lock_guard lock(s.buffer->mutex);
        s.buffer->value.clear();  // keeps the storage
    }
    std::optional<qx_ble_core::runtime::TaskHandle<void>> task;
    {
        std::lock_guard lock(s.task->mutex);
        task = std::move(s.task->value);
        s.task->value.reset();
    }
    if (task) task->abort();
}

template <typename Packet>
Status subscribe_stream_batch(StreamSlots<Packet>& s, std::uint64_t batch_size, std::optional<BatchCallback<Packet>> callback) {
    if (callback && batch_size == 0) return Error("Batch size must be greater than 0");
    if (callback && batch_size > kMaxBatchSize) return Error(fmt::format("Batch size must not exceed {}", kMaxBatchSize));
    unsubscribe_stream_batch(s);
    if (!callback) return ok_status();

    auto [tx, rx] = qx_ble_core::runtime::bounded_queue<std::vector<Packet>>(kSubscriptionQueueCapacity);
    auto task = stream_task_runtime().spawn(stream_forwarder_task<Packet>(std::move(rx), std::move(*callback)));
    {
        std::lock_guard lock(s.task->mutex);
        s.task->value = std::move(task);  // a concurrent subscribe's handle is released, not aborted
    }
    auto subscriber = std::make_shared<StreamSubscriber<Packet>>();
    subscriber->sender = std::move(tx);
    subscriber->batch_size = batch_size;
    std::shared_ptr<StreamSubscriber<Packet>> displaced;
    {
        std::unique_lock lock(s.subscriber->mutex);
        displaced = std::exchange(s.subscriber->value, std::move(subscriber));
    }
    displaced.reset();
    {
        std::lock_guard lock(s.buffer->mutex);
        auto& buf = s.buffer->value;
        if (buf.capacity() - buf.size() < batch_size) buf.reserve(buf.size() + static_cast<std::size_t>(batch_size));
    }
    return ok_status();
}

}  // namespace corvane::api
