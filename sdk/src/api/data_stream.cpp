/*
 * Cuts decoded device packets into batches and passes them on without waiting for a receiver. A
 * frame's packets join their stream's buffer, whole batches leave from its front, and the buffer's
 * lock is released before anything is sent. Non-EEG batches go to one subscriber's queue; EEG
 * batches go to a broadcast channel and, during a recording, to its feed. Where two locks nest
 * here, the buffer's is taken first.
 */
#include "api/data_stream.hpp"

#include <algorithm>
#include <iterator>

#include "api/recording_state.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

using qx_ble_core::runtime::SendStatus;

// Allocates the members that have no initialiser of their own; in a default-constructed
// StreamContext they are null, and the dispatch functions dereference them. Copies of the result
// share these objects.
StreamContext StreamContext::create() {
    StreamContext c;
    c.eeg_batch_size = std::make_shared<RwLocked<std::size_t>>();
    // Left at its initial 0, the size would make take_batches return nothing while the buffer kept
    // growing.
    c.eeg_batch_size->value = kDefaultEegBatchSize;
    c.eeg_buffer = std::make_shared<Locked<std::vector<model::EegDataPacket>>>();
    c.eeg_user_task = std::make_shared<Locked<std::optional<qx_ble_core::runtime::TaskHandle<void>>>>();
    c.eeg_loss_stats = std::make_shared<EegLossStats>();
    c.edf_feed = std::make_shared<Locked<std::optional<qx_ble_core::runtime::QueueSender<EegBatch>>>>();
    return c;
}

namespace {

std::atomic<EdfStopHook> g_edf_stop_hook{nullptr};

// Takes whole batches off the front of `buf`: one per frame, and more while
// the carry-over exceeds the bound, so frames larger than a batch cannot
// grow the buffer without end. Every batch holds exactly `batch` packets.
template <typename P>
std::vector<std::vector<P>> take_batches(std::vector<P>& buf, std::size_t batch) {
    std::vector<std::vector<P>> out;
    if (batch == 0) return out;
    std::size_t taken = 0;
    // With a batch of 250 and 1600 packets buffered, the first batch leaves 1350; that exceeds 4 *
    // 250 = 1000, so two more go and the loop ends with 850 carried over.
    while (buf.size() - taken >= batch && (out.empty() || buf.size() - taken > kCarryOverBatches * batch)) {
        auto first = buf.begin() + static_cast<std::ptrdiff_t>(taken);
        out.emplace_back(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(batch)));
        taken += batch;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(taken));
    return out;
}

// The shared subscriber lock is held to the end, which keeps `sub` valid during the sends. A
// refused batch is lost, but the ones after it are still tried.
template <typename P>
void stream_steps(StreamSlots<P>& s, std::vector<P> packets, const char* warning) {
    std::unique_lock buffer_lock(s.buffer->mutex);
    std::shared_lock subscriber_lock(s.subscriber->mutex);
    StreamSubscriber<P>* sub = s.subscriber->value.get();
    // Nobody can ever receive these: keep nothing.
    if (!sub) return;
    auto& buf = s.buffer->value;
    buf.insert(buf.end(), std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end()));
    auto batches = take_batches(buf, static_cast<std::size_t>(sub->batch_size));
    buffer_lock.unlock();
    for (auto& batch : batches) {
        const SendStatus st = sub->sender.try_send(std::move(batch));
        // The level is tested first so that a refused batch costs no formatting while warnings are
        // off.
        if (st != SendStatus::Sent && log::enabled(log::target::data_stream, log::Level::Warn))
            log::warn(log::target::data_stream, "{}", fmt::format(fmt::runtime(warning), qx_ble_core::runtime::to_string(st)));
    }
}

template <typename P>
void stream_steps(StreamSlots<P>& s, Result<std::vector<P>> parsed, const char* warning) {
    if (!parsed) return;  // dropped whole, silently
    stream_steps(s, std::move(parsed).value(), warning);
}

// Only a snapshot: the feed can close once the lock is released, so offer_to_edf checks it again
// under its own lock.
bool edf_feed_open(StreamContext& ctx) {
    std::lock_guard lock(ctx.edf_feed->mutex);
    return ctx.edf_feed->value.has_value();
}

void offer_to_edf(StreamContext& ctx, EegBatch batch) {
    std::lock_guard lock(ctx.edf_feed->mutex);
    auto& feed = ctx.edf_feed->value;
    if (!feed) return;
    const SendStatus st = feed->try_send(std::move(batch));
    if (st == SendStatus::Sent) return;
    log::error(log::target::data_stream,
               "⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!",
               qx_ble_core::runtime::to_string(st));
    // Close the feed at the first refusal and stop once: later batches are
    // no longer offered, and no second stop can race the first.
    feed.reset();
    // Runs with the feed's mutex still held, so the hook must not lock that feed on this thread.
    // Its copy of the context shares this device's state.
    if (EdfStopHook hook = g_edf_stop_hook.load()) hook(ctx);
}

}  // namespace

// Unlike the other streams, EEG is buffered even when nobody listens; a batch that finds neither a
// receiver nor a recording is discarded in the loop below.
void dispatch_eeg_packets(StreamContext& ctx, std::span<const model::EegDataPacket> packets) {
    std::vector<EegBatch> batches;
    {
        std::lock_guard buffer_lock(ctx.eeg_buffer->mutex);
        auto& buf = ctx.eeg_buffer->value;
        buf.insert(buf.end(), packets.begin(), packets.end());
        std::size_t batch_size = 0;
        {
            std::shared_lock size_lock(ctx.eeg_batch_size->mutex);
            batch_size = ctx.eeg_batch_size->value;
        }
        batches = take_batches(buf, batch_size);
    }
    for (auto& batch : batches) {
        // Copied only when both a receiver and a recording want it. A
        // recording that starts meanwhile begins with the next batch.
        const bool recording = edf_feed_open(ctx);
        if (ctx.eeg_sender.receiver_count() > 0) {
            if (recording)
                ctx.eeg_sender.send(batch);
            else
                ctx.eeg_sender.send(std::move(batch));
        }
        // The batch is still intact here: with a recording open, the broadcast was given a copy at
        // most.
        if (recording) offer_to_edf(ctx, std::move(batch));
    }
}

qx_ble_core::runtime::Runtime& data_path_runtime() {
    // Never destroyed: its tasks may outlive any owner, up to the process's end.
    static auto* runtime = [] {
        qx_ble_core::runtime::RuntimeOptions options;
        options.worker_threads = 1;
        options.worker_name = "corvane-data";
        options.blocking_name = "corvane-callback";
        return new qx_ble_core::runtime::Runtime(options);
    }();
    return *runtime;
}

namespace {
std::atomic<bool> g_streams_on_data_path{false};
}  // namespace

void use_data_path_for_streams() { g_streams_on_data_path.store(true); }

// The flag is read on each call, so switching it does not affect a reference already returned.
qx_ble_core::runtime::Runtime& stream_task_runtime() {
    if (g_streams_on_data_path.load()) return data_path_runtime();
    return qx_ble_core::runtime::current_or_global_runtime();
}

void set_edf_stop_hook(EdfStopHook hook) { g_edf_stop_hook.store(hook); }

// Locals are destroyed in reverse order, so the mutex is released before `gone` drops the sender;
// swapping the two declarations would close the queue under the lock.
void release_edf_feed(Locked<std::optional<qx_ble_core::runtime::QueueSender<EegBatch>>>& feed) {
    std::optional<qx_ble_core::runtime::QueueSender<EegBatch>> gone;  // closed outside the lock
    std::lock_guard lock(feed.mutex);
    gone = std::move(feed.value);
    // Moving from an optional leaves it engaged, so without this reset edf_feed_open would still
    // report an open feed.
    feed.value.reset();
}

// The whole field goes to 0, valid bit included (the reset stores 0 there too).
void restart_eeg_loss_baseline(EegLossStats& stats) { stats.last_seq.store(0, std::memory_order_relaxed); }

// The counters are loaded separately, so a frame counted meanwhile may show in one and not in the
// other. For 300 received and 100 lost, the rate is 100 / 400 * 100 = 25.0.
EegLossReport read_eeg_loss_stats(const EegLossStats& stats) {
    EegLossReport r;
    r.total_received = stats.total_received.load(std::memory_order_relaxed);
    r.total_lost = stats.total_lost.load(std::memory_order_relaxed);
    r.loss_rate = r.total_received == 0 ? 0.0
                                        : static_cast<double>(r.total_lost) /
                                              static_cast<double>(r.total_received + r.total_lost) * 100.0;
    return r;
}

// last_arrival_ns can keep its old value: with the valid bit cleared, the next packet measures no
// gap and then overwrites it.
void reset_eeg_loss_stats(EegLossStats& stats) {
    stats.reserved.store(0, std::memory_order_relaxed);
    stats.total_received.store(0, std::memory_order_relaxed);
    stats.total_lost.store(0, std::memory_order_relaxed);
    restart_eeg_loss_baseline(stats);
}

// One writer (the device's frame handling): the state is read once, the
// packets counted from locals and the counters written once per frame.
void count_eeg_packets(EegLossStats& stats, std::span<const model::EegDataPacket> packets, std::int64_t now_ns) {
    constexpr std::uint32_t kValid = 1u << 31;
    constexpr std::uint32_t kSeqMask = 0xFFFFFF;
    if (packets.empty()) return;
    std::uint32_t state = stats.last_seq.load(std::memory_order_relaxed);
    std::int64_t last_arrival = stats.last_arrival_ns.load(std::memory_order_relaxed);
    std::uint64_t lost = 0;
    for (const auto& packet : packets) {
        const std::uint32_t seq = packet.seq_num;
        if (state & kValid) {
            // The difference is taken modulo 2^24, so a wrap is counted correctly: from 0xFFFFFE
            // to 1 the gap is 2, for the skipped 0xFFFFFF and 0. The next number in line gives 0;
            // a repeated one gives 0xFFFFFF, which the 2^23 limit below rejects.
            const std::uint32_t gap = (seq - (state & kSeqMask) - 1) & kSeqMask;
            // Clamped because a negative difference would turn into a huge unsigned value in the
            // cast below.
            const std::int64_t elapsed_ns = std::max<std::int64_t>(0, now_ns - last_arrival);
            // Half a second since the last packet allows 16000 + 8000 = 24000 missing ones. After
            // the first packet of a frame the elapsed time is 0, so the bound there is 16000.
            const std::uint64_t plausible =
                kMaxEegRateHz + static_cast<std::uint64_t>(elapsed_ns) * kMaxEegRateHz / 1'000'000'000ull;
            // A jump of half the number space or more reads as going backwards.
            if (gap != 0 && gap < (1u << 23) && gap <= plausible) lost += gap;
        }
        last_arrival = now_ns;
        // Taken over even after a rejected jump, so that the next packet is measured against the
        // new numbering.
        state = seq | kValid;
    }
    if (lost) stats.total_lost.fetch_add(lost, std::memory_order_relaxed);
    stats.total_received.fetch_add(packets.size(), std::memory_order_relaxed);
    stats.last_arrival_ns.store(last_arrival, std::memory_order_relaxed);
    stats.last_seq.store(state, std::memory_order_relaxed);
}

// The payload is parsed before the subscriber is looked up, so a stream nobody takes still costs
// its parsing. A payload that fails to parse leaves the stream's buffer unchanged.
void dispatch_stream_packet(StreamContext& ctx, const protocol::Frame& frame) {
    const auto& p = frame.payload;
    switch (frame.msg_type) {
        case 0x2F:
            stream_steps(ctx.imu_data, model::parse_imu_packets(p),
                         "⚠️ Failed to send IMU batch to callback (lagging or closed): {}");
            break;
        case 0x3F:
            stream_steps(ctx.mag_data, model::parse_mag_packets(p),
                         "⚠️ Failed to send MAG batch to callback (lagging or closed): {}");
            break;
        case 0x52:
            stream_steps(ctx.adc_data, model::parse_adc_packets(p),
                         "⚠️ Failed to send ADC batch to callback (lagging or closed): {}");
            break;
        case 0x53:
            stream_steps(ctx.ces_stream, model::parse_ces_stream_packets(p),
                         "⚠️ Failed to send ADC CES stream batch to callback (lagging or closed): {}");
            break;
        case 0x54:
            stream_steps(ctx.adc_electrode_status, model::parse_adc_electrode_status_packets(p),
                         "⚠️ Failed to send ADC electrode status batch to callback (lagging or closed): {}");
            break;
        case 0x57:
            stream_steps(ctx.adc_contact_test_status, model::parse_adc_contact_test_status_packets(p),
                         "⚠️ Failed to send ADC contact test status batch to callback (lagging or closed): {}");
            break;
        case 0x58:
            stream_steps(ctx.adc_contact_test_progress, model::parse_adc_contact_test_progress_packets(p),
                         "⚠️ Failed to send ADC contact test progress batch to callback (lagging or closed): {}");
            break;
        case 0x5A:
            stream_steps(ctx.adc_contact_test_measurement, model::parse_adc_contact_test_measurement_packets(p),
                         "⚠️ Failed to send ADC contact test measurement batch to callback (lagging or closed): {}");
            break;
        case 0x5B:
            stream_steps(ctx.adc_battery_status, model::parse_adc_battery_status_packets(p),
                         "⚠️ Failed to send ADC battery status batch to callback (lagging or closed): {}");
            break;
        default:
            break;  // not a data frame
    }
}

// A size of 500 passes and 300 fails the multiple test; the largest accepted is 1048500, the last
// multiple of 250 below 2^20. Packets already buffered are kept and leave in batches of the new
// size.
Status set_eeg_batch_size(StreamContext& ctx, std::size_t batch_size) {
    if (recording_active())
        return Error("Cannot change batch size during EDF recording. Please stop recording first.");
    if (batch_size == 0 || batch_size % 250 != 0) return Error("Batch size must be a multiple of 250 and greater than 0");
    if (batch_size > kMaxBatchSize) return Error(fmt::format("Batch size must not exceed {}", kMaxBatchSize));
    {
        // Released before the buffer is locked: dispatch_eeg_packets takes the size lock inside
        // the buffer lock, so holding both here in the opposite order could deadlock.
        std::unique_lock size_lock(ctx.eeg_batch_size->mutex);
        ctx.eeg_batch_size->value = batch_size;
    }
    std::lock_guard buffer_lock(ctx.eeg_buffer->mutex);
    auto& buf = ctx.eeg_buffer->value;
    buf.reserve(buf.size() + batch_size);
    return ok_status();
}

}  // namespace corvane::api
