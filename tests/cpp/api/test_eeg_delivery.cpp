// EEG batch delivery: the device-level EEG subscription, its task behind the
// broadcast channel, and the end of a subscription (replaced, unsubscribed,
// device released).
#include <gtest/gtest.h>

#include <optional>

#include "streams_test_support.hpp"

namespace {

using namespace streams_test;
using corvane::api::StreamContext;
using corvane::log::Level;
using corvane::model::EegDataPacket;
using corvane::testing::LogCapture;
using Eeg = Recorder<EegDataPacket>;

constexpr std::string_view kDataStream = "corvane_sdk::api::data_stream";
constexpr std::string_view kDispatcher = "corvane_sdk::utils::callback_dispatcher";
const std::string kStopped = "eeg_user_batch_callback callback dispatcher stopped";
const std::string kClosed = "EEG user batch callback channel closed";

// Batch k holds the 250 packets numbered 250k .. 250k + 249.
void batch(StreamContext& ctx, std::uint32_t k) { corvane::api::dispatch_eeg_packets(ctx, eeg_packets(k * 250, 250)); }

std::vector<std::uint32_t> batch_numbers(const Eeg& r) {
    std::vector<std::uint32_t> out;
    for (const auto& b : r.batches()) {
        EXPECT_EQ(b.size(), 250u);
        EXPECT_EQ(seqs(b).back(), seqs(b).front() + 249);
        out.push_back(b.front().seq_num / 250);
    }
    return out;
}

std::vector<std::uint32_t> numbers(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = first; k <= last; ++k) out.push_back(k);
    return out;
}

std::size_t stopped(const LogCapture& cap) { return count_of(cap, kDispatcher, Level::Warn, kStopped); }

// Releases the context and waits until the `dispatchers` workers of the test
// have logged their end, so that no record of this test lands in the next.
void release_and_settle(std::optional<StreamContext>& ctx, const LogCapture& cap, std::size_t dispatchers) {
    ctx.reset();
    EXPECT_TRUE(eventually([&] { return stopped(cap) >= dispatchers; }));
}

TEST(EegSubscription, SeesOnlyBatchesSentAfterItSubscribed) {
    LogCapture cap;
    std::optional<StreamContext> ctx(StreamContext::create());
    // Another receiver keeps the earlier batch in the channel.
    auto other = ctx->eeg_sender.subscribe();
    batch(*ctx, 0);

    auto r = std::make_shared<Eeg>();
    corvane::api::subscribe_eeg_data_batch(*ctx, callback_for(r));
    // Ten-packet frames: a batch leaves with every 25th.
    for (std::uint32_t f = 0; f < 50; ++f) corvane::api::dispatch_eeg_packets(*ctx, eeg_packets(250 + f * 10, 10));
    ASSERT_TRUE(r->wait_returned(2));
    EXPECT_EQ(batch_numbers(*r), (std::vector<std::uint32_t>{1, 2}));
    release_and_settle(ctx, cap, 1);
    EXPECT_EQ(r->calls(), 2u);
}

TEST(EegSubscription, UnsubscribeWithoutSubscriptionDoesNothing) {
    LogCapture cap;
    StreamContext ctx = StreamContext::create();
    corvane::api::unsubscribe_eeg_data_batch(ctx);
    corvane::api::unsubscribe_eeg_data_batch(ctx);
    EXPECT_FALSE(ctx.eeg_user_task->value.has_value());
    EXPECT_EQ(records_of(cap, kDataStream) + records_of(cap, kDispatcher), 0u);
}

// The first subscription ends by a second subscribe or by unsubscribe. Its
// task runs on a one-worker runtime that is kept busy while the end is
// requested and a further batch is sent, so the abort is still on its way
// when that batch reaches the old task's receiver.
TEST(EegSubscription, EndedSubscriptionRunsItsQueuedJobsAndSeesNoNewBatch) {
    for (const bool resubscribe : {true, false}) {
        SCOPED_TRACE(resubscribe ? "subscribed again" : "unsubscribed");
        LogCapture cap;
        rt::Runtime runtime(one_worker());
        std::optional<StreamContext> ctx(StreamContext::create());
        auto first = std::make_shared<Eeg>();
        first->hold_calls = 1;
        OpenOnExit open{first->hold};
        ASSERT_TRUE(run_on(runtime, [&] { corvane::api::subscribe_eeg_data_batch(*ctx, callback_for(first)); }));

        batch(*ctx, 0);
        ASSERT_TRUE(first->wait_started(1));
        batch(*ctx, 1);
        batch(*ctx, 2);
        ASSERT_TRUE(run_on(runtime, [] {}));  // the task has queued both jobs

        auto second = std::make_shared<Eeg>();
        {
            Stall stall(runtime);
            ASSERT_TRUE(stall.entered());
            if (resubscribe)
                corvane::api::subscribe_eeg_data_batch(*ctx, callback_for(second));
            else
                corvane::api::unsubscribe_eeg_data_batch(*ctx);
            batch(*ctx, 3);
        }
        if (resubscribe) {
            ASSERT_TRUE(second->wait_started(1));
            EXPECT_EQ(batch_numbers(*second), std::vector<std::uint32_t>{3});
        } else {
            EXPECT_FALSE(ctx->eeg_user_task->value.has_value());
        }

        // The worker is still in the first job: no stop record yet.
        EXPECT_EQ(stopped(cap), 0u);
        first->hold->open();
        ASSERT_TRUE(eventually([&] { return stopped(cap) == 1; }));
        EXPECT_EQ(batch_numbers(*first), numbers(0, 2));
        EXPECT_TRUE(first->wait_released());
        // An aborted task logs nothing itself.
        EXPECT_EQ(count_of(cap, kDataStream, Level::Info, kClosed), 0u);

        batch(*ctx, 4);
        if (resubscribe) {
            ASSERT_TRUE(second->wait_returned(2));
            EXPECT_EQ(batch_numbers(*second), numbers(3, 4));
        }
        release_and_settle(ctx, cap, resubscribe ? 2 : 1);
        EXPECT_EQ(first->calls(), 3u);
    }
}

// The task falls behind while its runtime's only worker is kept busy.
TEST(EegSubscription, LaggingReceiverIsToldHowManyBatchesItMissed) {
    struct Case {
        std::uint32_t sent_while_stalled;
        std::uint64_t dropped;  // 0: no lag
        std::vector<std::uint32_t> delivered;
    };
    std::vector<std::uint32_t> lagged{0, 1};
    for (std::uint32_t k = 45; k <= 300; ++k) lagged.push_back(k);
    // The first batch goes straight to the waiting task; 256 more fit the channel.
    for (const Case& c : {Case{257, 0, numbers(0, 257)}, Case{300, 43, lagged}}) {
        SCOPED_TRACE(c.sent_while_stalled);
        LogCapture cap;
        rt::Runtime runtime(one_worker());
        std::optional<StreamContext> ctx(StreamContext::create());
        auto r = std::make_shared<Eeg>();
        ASSERT_TRUE(run_on(runtime, [&] { corvane::api::subscribe_eeg_data_batch(*ctx, callback_for(r)); }));
        batch(*ctx, 0);
        // Once the callback runs, the task is waiting for the next batch.
        ASSERT_TRUE(r->wait_started(1));
        {
            Stall stall(runtime);
            ASSERT_TRUE(stall.entered());
            for (std::uint32_t k = 1; k <= c.sent_while_stalled; ++k) batch(*ctx, k);
        }
        ASSERT_TRUE(r->wait_returned(c.delivered.size()));
        EXPECT_EQ(batch_numbers(*r), c.delivered);
        std::vector<std::string> lag;
        for (const auto& rec : cap.records())
            if (rec.target == kDataStream && rec.level == Level::Warn) lag.push_back(rec.message);
        if (c.dropped == 0)
            EXPECT_TRUE(lag.empty());
        else
            EXPECT_EQ(lag, std::vector<std::string>{fmt::format("EEG user batch callback lag detected! Dropped {} batches", c.dropped)});
        release_and_settle(ctx, cap, 1);
    }
}

TEST(EegSubscription, TaskEndsWhenTheLastContextHolderIsGone) {
    LogCapture cap;
    auto r = std::make_shared<Eeg>();
    r->hold_calls = 1;
    OpenOnExit open{r->hold};
    std::optional<StreamContext> ctx(StreamContext::create());
    corvane::api::subscribe_eeg_data_batch(*ctx, callback_for(r));
    std::optional<StreamContext> clone(*ctx);
    batch(*ctx, 0);
    ASSERT_TRUE(r->wait_started(1));
    batch(*ctx, 1);
    ctx.reset();
    batch(*clone, 2);
    clone.reset();

    // Everything sent before is still delivered, then the task and its worker end.
    ASSERT_TRUE(eventually([&] { return count_of(cap, kDataStream, Level::Info, kClosed) == 1; }));
    EXPECT_EQ(stopped(cap), 0u);
    r->hold->open();
    ASSERT_TRUE(eventually([&] { return stopped(cap) == 1; }));
    EXPECT_EQ(batch_numbers(*r), numbers(0, 2));
    EXPECT_TRUE(r->wait_released());
}

}  // namespace
