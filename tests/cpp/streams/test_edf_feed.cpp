// The EDF side of EEG dispatch: batches offered to the recording's feed, and
// the stop of the recording when the feed refuses one.
#include <gtest/gtest.h>

#include <atomic>

#include "streams_test_support.hpp"

namespace {

using namespace streams_test;
using corvane::api::EegBatch;
using corvane::api::StreamContext;
using corvane::log::Level;
using corvane::testing::LogCapture;

constexpr std::string_view kDataStream = "corvane_sdk::api::data_stream";

std::atomic<int> g_stops{0};
std::atomic<bool> g_feed_was_empty{false};
std::shared_ptr<void> g_stopped_feed;

// Counts its calls, and notes which device it was given and whether the
// feed's sender had already been taken out when it ran.
void count_stop(StreamContext ctx) {
    ++g_stops;
    g_stopped_feed = ctx.edf_feed;
    // The dispatcher holds the feed's lock while it calls the hook.
    g_feed_was_empty = !ctx.edf_feed->value.has_value();
}

struct StopHook {
    StopHook() {
        g_stops = 0;
        g_stopped_feed.reset();
        corvane::api::set_edf_stop_hook(count_stop);
    }
    ~StopHook() {
        corvane::api::set_edf_stop_hook(nullptr);
        g_stopped_feed.reset();
    }
};

void batch(StreamContext& ctx, std::uint32_t k) { corvane::api::dispatch_stream_packet(ctx, eeg_frame(k * 250, 250)); }

// A feed with room for one batch, never drained: the second batch finds it
// full; or drained once and then abandoned: the second finds it closed.
TEST(EdfFeed, FirstRefusedBatchStopsTheRecordingOnce) {
    struct Case {
        const char* name;
        bool abandon;
        const char* reason;
    };
    for (const Case& c : {Case{"full", false, "no available capacity"}, Case{"closed", true, "channel closed"}}) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        StopHook hook;
        StreamContext ctx = StreamContext::create();
        auto eeg = ctx.eeg_sender.subscribe();
        auto [tx, rx] = rt::bounded_queue<EegBatch>(1);
        ctx.edf_feed->value = std::move(tx);

        batch(ctx, 0);
        EXPECT_EQ(records_of(cap, kDataStream), 0u);
        EXPECT_EQ(g_stops.load(), 0);
        auto first = rx.try_recv();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->front().seq_num, 0u);
        if (c.abandon)
            rx = {};
        else
            ASSERT_EQ(ctx.edf_feed->value->try_send(EegBatch{}), rt::SendStatus::Sent);  // fills the one slot again

        for (std::uint32_t k = 1; k <= 4; ++k) batch(ctx, k);

        const std::string error =
            fmt::format("⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!", c.reason);
        EXPECT_EQ(count_of(cap, kDataStream, Level::Error, error), 1u);
        EXPECT_EQ(records_of(cap, kDataStream), 1u);
        EXPECT_EQ(g_stops.load(), 1);
        EXPECT_EQ(g_stopped_feed, std::static_pointer_cast<void>(ctx.edf_feed));
        EXPECT_TRUE(g_feed_was_empty.load());
        EXPECT_FALSE(ctx.edf_feed->value.has_value());
        if (!c.abandon) {
            // Nothing after the refusal was offered; the feed is closed.
            auto left = rx.try_recv();
            ASSERT_TRUE(left);
            EXPECT_TRUE(left->empty());
            EXPECT_TRUE(rx.is_finished());
        }
        // The EEG stream goes on.
        for (std::uint32_t k = 0; k <= 4; ++k) {
            auto r = eeg.try_recv();
            ASSERT_TRUE(r && r->has_value()) << k;
            EXPECT_EQ(r->value().front().seq_num, k * 250);
        }
    }
}

}  // namespace
