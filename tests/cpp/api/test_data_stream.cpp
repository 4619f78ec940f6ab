// Stream dispatch: buffers, batches, subscriber queues, the EEG channel, the
// EDF feed, and the EEG batch size.
#include <gtest/gtest.h>

#include <atomic>

#include "api/data_stream.hpp"
#include "api_test_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace api_test;
using corvane::api::EegBatch;
using corvane::api::StreamContext;
using corvane::api::StreamSlots;
using corvane::api::StreamSubscriber;
using corvane::log::Level;
using corvane::testing::LogCapture;

// Exercises the path from incoming frames to delivered batches: dispatch_stream_packet for the
// non-EEG streams, dispatch_eeg_packets for EEG and the recording feed, plus loss counting and
// batch size changes. The dispatch tests build a StreamContext, attach a receiver where one is
// needed, push frames made by the api_test helpers, then compare the received batches, the packets
// left in the buffer and the captured log records. A receiver has to be attached before the frames
// it should see. The stop hook and the g_ variables it fills are shared by the whole process, so
// StopHookGuard brackets their use.
constexpr std::string_view kDataStream = "corvane_sdk::api::data_stream";

// Installs a new subscriber under the slot's mutex, replacing any earlier one, and hands back the
// receiving end of its queue. The packet buffer is not touched, so packets gathered for an earlier
// subscriber carry over to the new one. The capacity counts batches, not packets.
template <typename P>
rt::QueueReceiver<std::vector<P>> subscribe(StreamSlots<P>& s, std::uint64_t batch, std::size_t capacity = 64) {
    auto [tx, rx] = rt::bounded_queue<std::vector<P>>(capacity);
    std::unique_lock lock(s.subscriber->mutex);
    s.subscriber->value = std::make_shared<StreamSubscriber<P>>(StreamSubscriber<P>{std::move(tx), batch});
    // A structured binding is not moved implicitly on return, so the move has to be spelled out.
    return std::move(rx);
}

// Keeps the messages logged under the dispatcher's own target, in order, so that records from
// other components cannot upset the exact comparisons made on the result.
std::vector<std::string> stream_records(const LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.target == kDataStream) out.push_back(r.message);
    return out;
}

// One row of the stream table. The pointer to member picks the stream's slots out of a context,
// which lets check_stream run the same steps on streams whose packet types differ.
template <typename P>
struct StreamCase {
    const char* name;
    StreamSlots<P> StreamContext::*slots;
    std::uint8_t type;
    std::size_t record_size;
    bool can_refuse;  // the parser has a length rule
    const char* warning;
};

// Takes one stream through its whole life on a single context: no subscriber, a working queue, a
// full queue, a dropped receiver and, where the parser has a length rule, a malformed payload. The
// steps build on each other, since the packets left by one are counted in the next.
template <typename P>
void check_stream(const StreamCase<P>& c) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    StreamContext ctx = StreamContext::create();
    auto& s = ctx.*c.slots;
    auto dispatch = [&](std::size_t n) {
        corvane::api::dispatch_stream_packet(ctx, frame_of(c.type, records(c.record_size, n)));
    };

    // Nobody subscribed: nothing is kept.
    dispatch(3);
    EXPECT_TRUE(s.buffer->value.empty());

    // Batch size 2, queue of one batch.
    auto rx = subscribe(s, 2, 1);
    // Three packets at batch size 2 give one batch of two, which fills the one-slot queue, and
    // leave one packet in the buffer. Had the three packets from before the subscription been
    // kept, the count left here would differ.
    dispatch(3);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(s.buffer->value.size(), 1u);
    EXPECT_TRUE(stream_records(cap).empty());

    // Queue full: the batch is lost with a warning.
    dispatch(1);
    // The leftover packet and the new one made up a batch of two. It was taken out of the buffer
    // before the send failed and is not put back, hence zero rather than two.
    EXPECT_EQ(s.buffer->value.size(), 0u);
    EXPECT_EQ(stream_records(cap), std::vector<std::string>{fmt::format(fmt::runtime(c.warning), "no available capacity")});
    for (const auto& r : cap.records())
        if (r.target == kDataStream) EXPECT_EQ(r.level, Level::Warn);
    // The batch that was queued first is still there: a full queue costs the newer batch, not the
    // older one.
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);

    // The forwarding side is gone.
    cap.clear();
    rx = {};
    // Each call completes a batch of two and logs its own warning, so the subscriber stays
    // installed after a closed send and the warning is not limited to the first failure.
    dispatch(2);
    dispatch(2);
    const std::string closed = fmt::format(fmt::runtime(c.warning), "channel closed");
    EXPECT_EQ(stream_records(cap), (std::vector<std::string>{closed, closed}));

    // A payload its parser refuses is dropped whole, silently.
    if (c.can_refuse) {
        cap.clear();
        auto rx2 = subscribe(s, 2);
        // One good packet is buffered first. If the record_size + 1 bytes that follow were parsed
        // as one record plus a stray byte, the buffer would reach two and a batch would leave; the
        // counts of one and zero below rule that out.
        dispatch(1);
        corvane::api::dispatch_stream_packet(ctx, frame_of(c.type, Bytes(c.record_size + 1, 0)));
        EXPECT_EQ(s.buffer->value.size(), 1u);
        EXPECT_EQ(rx2.size(), 0u);
        EXPECT_TRUE(stream_records(cap).empty());
    }
}

// Each row ties a frame type byte to its slots, its record size in bytes and the exact warning
// text. CES is the one row with can_refuse false, so the malformed payload step is skipped for it.
TEST(DispatchStream, EveryNonEegStream) {
    using namespace corvane::model;
    check_stream(StreamCase<ImuDataPacket>{"IMU", &StreamContext::imu_data, 0x2F, 12, true,
                                           "⚠️ Failed to send IMU batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<MagDataPacket>{"MAG", &StreamContext::mag_data, 0x3F, 6, true,
                                           "⚠️ Failed to send MAG batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<AdcDataPacket>{"ADC", &StreamContext::adc_data, 0x52, 10, true,
                                           "⚠️ Failed to send ADC batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<CesStreamPacket>{
        "CES", &StreamContext::ces_stream, 0x53, 3, false,
        "⚠️ Failed to send ADC CES stream batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<AdcElectrodeStatusPacket>{
        "electrode status", &StreamContext::adc_electrode_status, 0x54, 10, true,
        "⚠️ Failed to send ADC electrode status batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<AdcContactTestStatusPacket>{
        "contact-test status", &StreamContext::adc_contact_test_status, 0x57, 12, true,
        "⚠️ Failed to send ADC contact test status batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<AdcContactTestProgressPacket>{
        "contact-test progress", &StreamContext::adc_contact_test_progress, 0x58, 4, true,
        "⚠️ Failed to send ADC contact test progress batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<AdcContactTestMeasurementPacket>{
        "contact-test measurement", &StreamContext::adc_contact_test_measurement, 0x5A, 22, true,
        "⚠️ Failed to send ADC contact test measurement batch to callback (lagging or closed): {}"});
    check_stream(StreamCase<AdcBatteryStatusPacket>{
        "battery status", &StreamContext::adc_battery_status, 0x5B, 8, true,
        "⚠️ Failed to send ADC battery status batch to callback (lagging or closed): {}"});
}

TEST(DispatchStream, FramesOfOtherTypesAndEmptyAdcPayloadsAreIgnored) {
    LogCapture cap;
    StreamContext ctx = StreamContext::create();
    // With a batch size of 1, a single packet wrongly accepted would leave at once and show up in
    // rx. The payloads below are two 10-byte records, a length the ADC parser would take, so it is
    // the type byte that keeps them out.
    auto rx = subscribe(ctx.adc_data, 1);
    for (std::uint8_t type : {std::uint8_t{0x00}, std::uint8_t{0x12}, std::uint8_t{0x55}, std::uint8_t{0xA7}})
        corvane::api::dispatch_stream_packet(ctx, frame_of(type, records(10, 2)));
    corvane::api::dispatch_stream_packet(ctx, frame_of(0x52, {}));
    // EEG frames take the frame handling's own road (dispatch_eeg_packets).
    corvane::api::dispatch_stream_packet(ctx, eeg_frame(0, 2));
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_TRUE(ctx.adc_data.buffer->value.empty());
    EXPECT_TRUE(ctx.eeg_buffer->value.empty());
    EXPECT_TRUE(cap.records().empty());
}

// accel_x of each delivered IMU packet, batch by batch.
std::vector<std::vector<int>> drain(rt::QueueReceiver<std::vector<corvane::model::ImuDataPacket>>& rx) {
    std::vector<std::vector<int>> out;
    // try_recv does not wait, so the loop ends as soon as the queue is empty. That works because
    // dispatching happens on this same thread and has finished by now.
    while (auto b = rx.try_recv()) {
        out.emplace_back();
        for (const auto& p : *b) out.back().push_back(p.accel_x);
    }
    return out;
}

TEST(DispatchStream, BatchesHoldExactlyTheBatchSizeInPacketOrder) {
    StreamContext ctx = StreamContext::create();
    auto rx = subscribe(ctx.imu_data, 5);
    // Sends n 12-byte IMU records numbered from first. The number comes back as accel_x, which is
    // what lets drain show the order of packets.
    auto imu = [&](std::size_t n, std::uint8_t first) {
        corvane::api::dispatch_stream_packet(ctx, frame_of(0x2F, records(12, n, first)));
    };
    imu(3, 0);
    EXPECT_TRUE(drain(rx).empty());
    // Six packets are now buffered: 0 to 4 leave as one batch and 5 stays behind for the next.
    imu(3, 3);
    EXPECT_EQ(drain(rx), (std::vector<std::vector<int>>{{0, 1, 2, 3, 4}}));
    EXPECT_EQ(ctx.imu_data.buffer->value.size(), 1u);

    // 31 buffered: past four batches of carry-over, extra batches leave at once.
    imu(30, 6);
    auto batches = drain(rx);
    EXPECT_GT(batches.size(), 1u);
    EXPECT_LE(ctx.imu_data.buffer->value.size(), corvane::api::kCarryOverBatches * 5);
    // Empty frames: one batch each while the carry-over lasts.
    for (int i = 0; i < 6; ++i) {
        // Read before the dispatch, because whether a batch is due depends on what was already
        // buffered: the empty frame adds nothing. Once fewer than five packets remain, the later
        // rounds must deliver none.
        const std::size_t before = ctx.imu_data.buffer->value.size();
        imu(0, 0);
        auto more = drain(rx);
        EXPECT_EQ(more.size(), before >= 5 ? 1u : 0u);
        batches.insert(batches.end(), more.begin(), more.end());
    }
    // Packets 0 to 4 were drained and checked above, so the run continues at 5. Counting on across
    // batch borders catches a lost, repeated or reordered packet.
    int next = 5;
    for (const auto& b : batches) {
        ASSERT_EQ(b.size(), 5u);
        for (int v : b) EXPECT_EQ(v, next++);
    }
    // next is now the number of packets delivered, and with those still buffered it must come to
    // the 3 + 3 + 30 = 36 that were sent.
    EXPECT_EQ(next + static_cast<int>(ctx.imu_data.buffer->value.size()), 36);
}

// Eight packets arrive per frame and one batch takes five, so the buffer would grow by three with
// every frame if one batch per frame were the limit. Forty frames are enough to reach the
// carry-over bound and stay around it.
TEST(DispatchStream, FramesLargerThanABatchKeepTheCarryOverBounded) {
    StreamContext ctx = StreamContext::create();
    // The queue is far larger than needed, so no batch can be lost to a full queue and the final
    // count of packets can be exact.
    auto rx = subscribe(ctx.imu_data, 5, 1024);
    constexpr std::size_t per_frame = 8;
    const std::size_t bound = corvane::api::kCarryOverBatches * 5;
    int sent = 0, delivered = 0;
    for (int f = 0; f < 40; ++f) {
        // The buffer size as it stands once the frame is appended but before a batch is taken. It
        // is at least 8, so subtracting 5 below cannot wrap around.
        const std::size_t before = ctx.imu_data.buffer->value.size() + per_frame;
        corvane::api::dispatch_stream_packet(
            ctx, frame_of(0x2F, records(12, per_frame, static_cast<std::uint8_t>(sent))));
        sent += per_frame;
        auto batches = drain(rx);
        // Below the bound one batch per frame; above it, enough to get back under.
        if (before - 5 <= bound) EXPECT_EQ(batches.size(), 1u) << f;
        EXPECT_LE(ctx.imu_data.buffer->value.size(), bound) << f;
        for (const auto& b : batches) {
            ASSERT_EQ(b.size(), 5u);
            // Record numbers are one byte wide while 320 packets are sent, so the expected value
            // is narrowed the same way: packet 256 is expected as 0.
            for (int v : b) EXPECT_EQ(v, static_cast<std::uint8_t>(delivered++));
        }
    }
    EXPECT_EQ(delivered + static_cast<int>(ctx.imu_data.buffer->value.size()), sent);
}

TEST(DispatchStream, EmptyPayloadStillLetsAFullBufferBatchLeave) {
    StreamContext ctx = StreamContext::create();
    auto rx = subscribe(ctx.mag_data, 5);
    corvane::api::dispatch_stream_packet(ctx, frame_of(0x3F, records(6, 4)));
    auto rx2 = subscribe(ctx.mag_data, 2);  // replaced without emptying the buffer
    // Four packets wait, too few for the old size of 5 but two batches at the new size of 2. The
    // empty frame releases one batch and leaves two packets, since a buffer within the carry-over
    // bound gives up one batch per frame.
    corvane::api::dispatch_stream_packet(ctx, frame_of(0x3F, {}));
    EXPECT_EQ(rx2.size(), 1u);
    EXPECT_EQ(ctx.mag_data.buffer->value.size(), 2u);
}

// ---- EEG ---------------------------------------------------------------------------

std::vector<std::uint32_t> seqs(const EegBatch& b) {
    std::vector<std::uint32_t> out;
    for (const auto& p : b) out.push_back(p.seq_num);
    return out;
}

// The n consecutive numbers starting at first, used as the expected sequence numbers of a batch:
// iota(250, 3) gives 250, 251, 252.
std::vector<std::uint32_t> iota(std::uint32_t first, std::size_t n) {
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<std::uint32_t>(i);
    return out;
}

TEST(DispatchEeg, BatchLeavesWithEvery25thFrameOfTen) {
    StreamContext ctx = StreamContext::create();
    auto eeg_rx = ctx.eeg_sender.subscribe();
    // Twenty-four frames of ten make 240 packets, ten short of the initial batch size of 250, so
    // nothing may have left yet.
    for (std::uint32_t f = 0; f < 24; ++f) corvane::api::dispatch_eeg_packets(ctx, eeg_packets(f * 10, 10));
    EXPECT_FALSE(eeg_rx.try_recv().has_value());
    EXPECT_EQ(ctx.eeg_buffer->value.size(), 240u);
    corvane::api::dispatch_eeg_packets(ctx, eeg_packets(240, 10));
    auto r = eeg_rx.try_recv();
    // Two layers are checked before value() is used: whether anything was waiting, and whether
    // what came out holds a batch.
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(seqs(r->value()), iota(0, 250));
    EXPECT_TRUE(ctx.eeg_buffer->value.empty());
}

TEST(DispatchEeg, BatchesLeaveWithoutAnySubscriber) {
    StreamContext ctx = StreamContext::create();
    // A hundred frames of ten make 1000 packets, exactly four batches, so the buffer ends empty.
    // Unlike the other streams, EEG packets are collected without a subscriber, and a failed
    // delivery must not let them pile up.
    for (std::uint32_t f = 0; f < 100; ++f) {
        corvane::api::dispatch_eeg_packets(ctx, eeg_packets(f * 10, 10));
        ASSERT_LT(ctx.eeg_buffer->value.size(), 250u) << f;
    }
    EXPECT_TRUE(ctx.eeg_buffer->value.empty());
}

TEST(DispatchEeg, LoweredBatchSizeAppliesFromTheNextFrame) {
    StreamContext ctx = StreamContext::create();
    auto eeg_rx = ctx.eeg_sender.subscribe();
    ASSERT_TRUE(corvane::api::set_eeg_batch_size(ctx, 1000).ok());
    // The 600 packets stay below the batch size of 1000. Lowering it to 250 afterwards makes two
    // batches' worth available, yet the setter itself sends nothing.
    for (std::uint32_t f = 0; f < 60; ++f) corvane::api::dispatch_eeg_packets(ctx, eeg_packets(f * 10, 10));
    ASSERT_EQ(ctx.eeg_buffer->value.size(), 600u);
    ASSERT_TRUE(corvane::api::set_eeg_batch_size(ctx, 250).ok());
    EXPECT_EQ(ctx.eeg_buffer->value.size(), 600u);
    corvane::api::dispatch_eeg_packets(ctx, eeg_packets(600, 10));
    auto r = eeg_rx.try_recv();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(seqs(r->value()), iota(0, 250));
    EXPECT_FALSE(eeg_rx.try_recv().has_value());
    // The buffer held 610 packets when the new size took effect; one batch of 250 left and 360
    // remain, starting at sequence number 250. A second full batch is present but waits for a
    // later frame.
    ASSERT_EQ(ctx.eeg_buffer->value.size(), 360u);
    EXPECT_EQ(ctx.eeg_buffer->value.front().seq_num, 250u);
}

TEST(DispatchEeg, OversizedFramesLetExtraBatchesLeave) {
    StreamContext ctx = StreamContext::create();
    auto eeg_rx = ctx.eeg_sender.subscribe();
    corvane::api::dispatch_eeg_packets(ctx, eeg_packets(0, 1300));
    std::uint32_t next = 0;
    std::size_t batches = 0;
    while (auto r = eeg_rx.try_recv()) {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(seqs(r->value()), iota(next, 250));
        next += 250;
        ++batches;
    }
    // All 1300 packets came in one call, so more than one batch must leave to get back within the
    // bound. Those delivered and those still buffered add up to 1300, and the buffer starts
    // exactly where the last batch ended.
    EXPECT_GT(batches, 1u);
    EXPECT_LE(ctx.eeg_buffer->value.size(), corvane::api::kCarryOverBatches * 250);
    EXPECT_EQ(next + ctx.eeg_buffer->value.size(), 1300u);
    EXPECT_EQ(ctx.eeg_buffer->value.front().seq_num, next);
}

// ---- EDF feed ------------------------------------------------------------------------

std::atomic<int> g_stop_calls{0};
// record_stop is a plain function with nowhere else to put its findings, so they go into these
// globals for the test to read.
std::atomic<bool> g_feed_was_empty{false};
std::shared_ptr<corvane::api::Locked<std::optional<rt::QueueSender<EegBatch>>>> g_stop_feed;

// Notes which device it was given and whether the feed's sender had already
// been taken out when it ran (the dispatcher holds the feed's lock while it
// calls the hook).
void record_stop(StreamContext ctx) {
    ++g_stop_calls;
    g_stop_feed = ctx.edf_feed;
    // The value is read without locking because the caller already holds the feed's lock.
    g_feed_was_empty = !ctx.edf_feed->value.has_value();
}

// Clears the recorded findings before installing the hook and removes the hook on scope exit,
// which also covers a failed ASSERT that returns early. Releasing g_stop_feed keeps one case's
// feed from living on into the next.
struct StopHookGuard {
    StopHookGuard() {
        g_stop_calls = 0;
        g_feed_was_empty = false;
        g_stop_feed.reset();
        corvane::api::set_edf_stop_hook(&record_stop);
    }
    ~StopHookGuard() {
        corvane::api::set_edf_stop_hook(nullptr);
        g_stop_feed.reset();
    }
};

// A feed with room for one batch refuses because it is full (one batch left
// in it, never drained) or closed (its receiver gone), from the first batch
// on or after it has taken one.
TEST(DispatchEeg, BatchesGoToTheRecordingFeedUntilItsFirstRefusalStopsTheRecordingOnce) {
    struct Case {
        const char* name;
        bool take_first;  // the feed takes the first batch before it refuses
        bool close_instead;
        const char* reason;
    };
    const Case cases[] = {
        {"full from the start", false, false, "no available capacity"},
        {"closed from the start", false, true, "channel closed"},
        {"full after one batch", true, false, "no available capacity"},
        {"closed after one batch", true, true, "channel closed"},
    };
    constexpr std::uint32_t kBatches = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        StopHookGuard hook;
        StreamContext ctx = StreamContext::create();
        auto eeg_rx = ctx.eeg_sender.subscribe();
        auto [tx, rx] = rt::bounded_queue<EegBatch>(1);
        ctx.edf_feed->value = std::move(tx);

        // Counts the batches already sent, so all cases send five in total: those with take_first
        // send one here and four after the feed has been made to refuse.
        std::uint32_t k = 0;
        if (c.take_first) {
            corvane::api::dispatch_eeg_packets(ctx, eeg_packets(0, 250));
            ++k;
            auto b = rx.try_recv();
            ASSERT_TRUE(b);
            EXPECT_EQ(seqs(*b), iota(0, 250));
            EXPECT_TRUE(stream_records(cap).empty());
            EXPECT_EQ(g_stop_calls.load(), 0);
            EXPECT_TRUE(ctx.edf_feed->value.has_value());
        }
        // The refusal is set up either by dropping the receiver or by filling the single slot. The
        // filler is an empty batch, so it can be told apart from a real one when the queue is read
        // at the end.
        if (c.close_instead)
            rx = {};
        else
            ASSERT_EQ(ctx.edf_feed->value->try_send(EegBatch{}), rt::SendStatus::Sent);  // fills the one slot
        // Each call carries 250 packets and completes one batch. The first meets the refusing feed
        // and the rest find no feed at all, which is why one log record and one stop call are
        // expected rather than one per batch.
        for (; k < kBatches; ++k) corvane::api::dispatch_eeg_packets(ctx, eeg_packets(k * 250, 250));

        const std::string expected =
            fmt::format("⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!", c.reason);
        EXPECT_EQ(stream_records(cap), std::vector<std::string>{expected});
        for (const auto& r : cap.records())
            if (r.target == kDataStream) EXPECT_EQ(r.level, Level::Error);
        // Compares errors from every target, so the stop may not cause a second error elsewhere.
        EXPECT_EQ(cap.messages(Level::Error), std::vector<std::string>{expected});
        EXPECT_EQ(g_stop_calls.load(), 1);
        EXPECT_EQ(g_stop_feed, ctx.edf_feed);  // the hook got this device's context
        EXPECT_TRUE(g_feed_was_empty.load());
        EXPECT_FALSE(ctx.edf_feed->value.has_value());
        if (!c.close_instead) {
            // Nothing after the refusal was offered, and taking the sender
            // out closed the feed behind the batch it held.
            auto left = rx.try_recv();
            ASSERT_TRUE(left);
            EXPECT_TRUE(left->empty());
            EXPECT_TRUE(rx.is_finished());
        }
        // The EEG stream itself goes on.
        for (std::uint32_t i = 0; i < kBatches; ++i) {
            // All five batches arrive, including the one the feed refused, with first sequence
            // numbers 0, 250, 500, 750 and 1000.
            auto r = eeg_rx.try_recv();
            ASSERT_TRUE(r && r->has_value()) << i;
            EXPECT_EQ(r->value().front().seq_num, i * 250);
        }
    }
}

// ---- batch size ----------------------------------------------------------------------

// The loss rules, over the packets of frames that came at the given times.
TEST(EegLossCount, Rules) {
    struct Arrival {
        std::uint32_t first;  // records first, first + 1, ...
        std::size_t count;
        std::int64_t at_ms;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> frames;
        std::uint64_t received, lost;
    };
    // Loss is the distance from the expected next number to the one that came. After 0 to 9, a
    // frame starting at 15 means 5 lost. Across the wrap, 0xFFFFFF is followed by 0 and 1, so a 4
    // means 2 and 3 are missing. The jump to 100,000 counts as 99,990 lost after 6 seconds but as
    // none after 4 ms.
    const Case cases[] = {
        {"in order", {{0, 10, 0}, {10, 10, 4}, {20, 5, 8}}, 25, 0},
        {"a gap between frames", {{0, 10, 0}, {15, 10, 4}}, 20, 5},
        {"across the 24-bit wrap", {{0xFFFFFE, 2, 0}, {0, 2, 1}, {4, 1, 2}}, 5, 2},
        {"going backwards", {{100, 10, 0}, {50, 10, 4}}, 20, 0},
        {"the same frame again", {{100, 10, 0}, {100, 10, 4}}, 20, 0},
        {"a jump too large for the time since", {{0, 10, 0}, {100'000, 10, 4}}, 20, 0},
        {"the same jump after long enough", {{0, 10, 0}, {100'000, 10, 6'000}}, 20, 99'990},
        {"nothing", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::api::EegLossStats stats;
        // The counter takes nanoseconds, so the millisecond times of the table are scaled by
        // 1,000,000.
        for (const auto& f : c.frames)
            corvane::api::count_eeg_packets(stats, eeg_packets(f.first, f.count), f.at_ms * 1'000'000);
        EXPECT_EQ(stats.total_received.load(), c.received);
        EXPECT_EQ(stats.total_lost.load(), c.lost);
    }
    // A frame without packets sets no baseline.
    corvane::api::EegLossStats stats;
    corvane::api::count_eeg_packets(stats, {}, 0);
    EXPECT_EQ(stats.total_received.load(), 0u);
    EXPECT_EQ(stats.last_seq.load(), 0u) << "no baseline was set";
}

TEST(SetEegBatchSize, AcceptsPositiveMultiplesOf250WithinTheBound) {
    const std::string bad = "Batch size must be a multiple of 250 and greater than 0";
    struct Case {
        std::size_t size;
        bool ok;
        std::string message;  // empty: any text
    };
    // The division rounds down, so adding one before multiplying gives the first multiple of 250
    // above kMaxBatchSize: a size that fails on the bound alone. The shift starts from a
    // std::size_t because shifting a 32-bit int by 40 is undefined.
    const Case cases[] = {
        {0, false, bad},       {125, false, bad},   {300, false, bad}, {249, false, bad},
        {500, true, ""},       {250, true, ""},     {1000, true, ""},
        {(corvane::api::kMaxBatchSize / 250 + 1) * 250, false, ""},
        {std::size_t{1} << 40, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        StreamContext ctx = StreamContext::create();
        // Seven packets are already waiting, to show that neither an accepted nor a refused change
        // discards them.
        ctx.eeg_buffer->value.resize(7);
        auto st = corvane::api::set_eeg_batch_size(ctx, c.size);
        EXPECT_EQ(st.ok(), c.ok);
        EXPECT_EQ(ctx.eeg_batch_size->value, c.ok ? c.size : 250u);
        EXPECT_EQ(ctx.eeg_buffer->value.size(), 7u);
        if (c.ok) {
            // Room is reserved for a full batch on top of what is buffered: at size 500 the
            // capacity must be at least 507.
            EXPECT_GE(ctx.eeg_buffer->value.capacity(), 7 + c.size);
        } else {
            EXPECT_FALSE(st.error().message.empty());
            if (!c.message.empty()) EXPECT_EQ(st.error().message, c.message);
        }
    }
}

TEST(SetEegBatchSize, RefusedWhileARecordingRuns) {
    // Covers every size in the loop. Valid and invalid sizes must give the same message, which
    // fixes the order of checks: the recording is looked at before the size.
    RecordingFlag recording(true);
    for (std::size_t size : {std::size_t{500}, std::size_t{0}, std::size_t{300}, std::size_t{1} << 40}) {
        SCOPED_TRACE(size);
        StreamContext ctx = StreamContext::create();
        auto st = corvane::api::set_eeg_batch_size(ctx, size);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "Cannot change batch size during EDF recording. Please stop recording first.");
        EXPECT_EQ(ctx.eeg_batch_size->value, 250u);
    }
}

}  // namespace
