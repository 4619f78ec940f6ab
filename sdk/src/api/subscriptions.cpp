/*
 * Keeps one user callback task for EEG batches and reports which streams have a subscription.
 * Subscribing spawns eeg_user_batch_task with a receiver of the broadcast channel; the task hands
 * its batches to a dispatcher that calls the user's callback. The task handle in eeg_user_task is
 * the shared state: subscribing, unsubscribing and listing touch it under its mutex, and aborting
 * that task ends the subscription.
 */
#include "api/subscriptions.hpp"

#include <mutex>
#include <shared_mutex>

#include <asio/this_coro.hpp>

#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

void run_callback_job(EegJob job) {
    auto callback = std::move(job.callback);
    (*callback)(std::move(job.batch));
}

// Runs until the channel closes or the task is aborted. Lag does not end it: the number of lost
// batches is logged and the next recv goes on.
asio::awaitable<void> eeg_user_batch_task(qx_ble_core::runtime::BroadcastReceiver<EegBatch> receiver,
                                          BatchCallback<model::EegDataPacket> callback) {
    CallbackDispatcher<EegJob> dispatcher("eeg_user_batch_callback", run_callback_job);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
        auto r = co_await receiver.recv();
        // Aborted (replaced or unsubscribed) while a batch was on its way to
        // us: it was sent after the subscription ended, so it is not ours.
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
        if (r.has_value()) {
            // The callback pointer is copied because later jobs need it too; the batch is moved.
            dispatcher.send(EegJob{callback, std::move(r).value()});
        } else if (r.is_lagged()) {
            log::warn(log::target::data_stream, "EEG user batch callback lag detected! Dropped {} batches", r.skipped());
        } else {
            log::info(log::target::data_stream, "EEG user batch callback channel closed");
            dispatcher.close();
            co_return;
        }
    }
}

namespace {

template <typename Packet>
void note_subscribed(std::vector<const char*>& out, const char* name, StreamSlots<Packet>& s) {
    std::shared_lock lock(s.subscriber->mutex);
    if (s.subscriber->value) out.push_back(name);
}

}  // namespace

// The streams are looked at one after the other, under separate locks, so the list is no snapshot
// of a single moment if someone subscribes meanwhile.
std::vector<const char*> subscribed_streams(StreamContext& ctx) {
    std::vector<const char*> out;
    {
        std::lock_guard lock(ctx.eeg_user_task->mutex);
        if (ctx.eeg_user_task->value) out.push_back("eeg_data");
    }
    note_subscribed(out, "imu_data", ctx.imu_data);
    note_subscribed(out, "mag_data", ctx.mag_data);
    note_subscribed(out, "adc_data", ctx.adc_data);
    note_subscribed(out, "ces_stream", ctx.ces_stream);
    note_subscribed(out, "adc_electrode_status", ctx.adc_electrode_status);
    note_subscribed(out, "adc_contact_test_status", ctx.adc_contact_test_status);
    note_subscribed(out, "adc_contact_test_progress", ctx.adc_contact_test_progress);
    note_subscribed(out, "adc_contact_test_measurement", ctx.adc_contact_test_measurement);
    note_subscribed(out, "adc_battery_status", ctx.adc_battery_status);
    return out;
}

void subscribe_eeg_data_batch(StreamContext& ctx, BatchCallback<model::EegDataPacket> callback) {
    std::optional<qx_ble_core::runtime::TaskHandle<void>> old;
    {
        std::lock_guard lock(ctx.eeg_user_task->mutex);
        old = std::move(ctx.eeg_user_task->value);
        // A moved-from optional still counts as holding a value; without the reset
        // subscribed_streams would go on listing the stream.
        ctx.eeg_user_task->value.reset();
    }
    if (old) old->abort();
    old.reset();
    // Subscribed before the spawn, so the receiver already exists for batches sent while the task
    // is starting.
    auto receiver = ctx.eeg_sender.subscribe();
    auto task = stream_task_runtime().spawn(eeg_user_batch_task(std::move(receiver), std::move(callback)));
    {
        std::lock_guard lock(ctx.eeg_user_task->mutex);
        // A concurrent subscription stored its task meanwhile: only ours stays.
        if (ctx.eeg_user_task->value) ctx.eeg_user_task->value->abort();
        ctx.eeg_user_task->value = std::move(task);
    }
}

void unsubscribe_eeg_data_batch(StreamContext& ctx) {
    std::optional<qx_ble_core::runtime::TaskHandle<void>> old;
    {
        std::lock_guard lock(ctx.eeg_user_task->mutex);
        old = std::move(ctx.eeg_user_task->value);
        ctx.eeg_user_task->value.reset();
    }
    if (old) old->abort();
}

}  // namespace corvane::api
