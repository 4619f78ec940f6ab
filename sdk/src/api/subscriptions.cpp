#include "api/subscriptions.hpp"

#include <asio/this_coro.hpp>

#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

void run_callback_job(EegJob job) {
    auto callback = std::move(job.callback);
    (*callback)(std::move(job.batch));
}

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

void subscribe_eeg_data_batch(StreamContext& ctx, BatchCallback<model::EegDataPacket> callback) {
    std::optional<qx_ble_core::runtime::TaskHandle<void>> old;
    {
        std::lock_guard lock(ctx.eeg_user_task->mutex);
        old = std::move(ctx.eeg_user_task->value);
        ctx.eeg_user_task->value.reset();
    }
    if (old) old->abort();
    old.reset();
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
