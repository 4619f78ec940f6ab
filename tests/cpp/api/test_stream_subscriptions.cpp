// Subscriptions of the non-EEG streams: subscribe and unsubscribe, the
// subscription queue and its forwarding task.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "streams_test_support.hpp"

namespace {

using namespace streams_test;
using corvane::api::StreamContext;
using corvane::log::Level;
using corvane::model::ImuDataPacket;
using corvane::testing::LogCapture;
using Imu = Recorder<ImuDataPacket>;

// Log target by which these tests count records. Two of them expect no record at all from it, so
// any new message under this target breaks them.
constexpr std::string_view kDataStream = "corvane_sdk::api::data_stream";
// Expected once in the queue test, for the one batch that finds the queue full.
const std::string kImuFull = "⚠️ Failed to send IMU batch to callback (lagging or closed): no available capacity";

corvane::Status subscribe(StreamContext& ctx, std::uint64_t batch, const std::shared_ptr<Imu>& r) {
    return corvane::api::subscribe_stream_batch<ImuDataPacket>(ctx.imu_data, batch, callback_for(r));
}
// An absent callback turns the same entry point into an unsubscribe, so the result is still a
// Status, but no subscriber is left.
corvane::Status subscribe_without_callback(StreamContext& ctx, std::uint64_t batch) {
    return corvane::api::subscribe_stream_batch<ImuDataPacket>(ctx.imu_data, batch, std::nullopt);
}
// Feeds one frame of count packets whose accel x values rise from first, so imu(ctx, 10, 2) shows
// up later as {10, 11}. The cast means values must fit in 16 bits.
void imu(StreamContext& ctx, int first, std::size_t count) {
    corvane::api::dispatch_stream_packet(ctx, imu_frame(static_cast<std::int16_t>(first), count));
}
// Counts the packets waiting to fill a batch. Batches already handed to the queue are no longer in
// here, so a full batch leaves it at 0.
std::size_t buffered(StreamContext& ctx) {
    std::lock_guard lock(ctx.imu_data.buffer->mutex);
    return ctx.imu_data.buffer->value.size();
}
// Returns a shared pointer taken under the shared lock, so a test can compare identity before and
// after a call and tell a kept subscriber from an equal new one.
std::shared_ptr<corvane::api::StreamSubscriber<ImuDataPacket>> subscriber(StreamContext& ctx) {
    std::shared_lock lock(ctx.imu_data.subscriber->mutex);
    return ctx.imu_data.subscriber->value;
}
bool has_task(StreamContext& ctx) {
    std::lock_guard lock(ctx.imu_data.task->mutex);
    return ctx.imu_data.task->value.has_value();
}
// Keeps one inner vector per callback call, so a comparison checks the batch borders and the order
// as well as the values.
std::vector<std::vector<int>> delivered(const Imu& r) {
    std::vector<std::vector<int>> out;
    for (const auto& b : r.batches()) out.push_back(accel_x(b));
    return out;
}

TEST(SubscribeStream, RefusedBatchSizeChangesNothing) {
    struct Case {
        std::uint64_t batch;
        const char* error;
    };
    // The values just outside both ends of the allowed range, then the largest 64-bit value, where
    // arithmetic on the size before the check could wrap.
    for (const Case& c : {Case{0, "Batch size must be greater than 0"},
                          Case{corvane::api::kMaxBatchSize + 1, "Batch size must not exceed 1048576"},
                          Case{~std::uint64_t{0}, "Batch size must not exceed 1048576"}}) {
        SCOPED_TRACE(c.batch);
        StreamContext ctx = StreamContext::create();
        auto first = std::make_shared<Imu>();
        ASSERT_TRUE(subscribe(ctx, 2, first));
        // One packet is half a batch of 2, so it stays in the buffer as a witness: a refusal that
        // cleared the buffer would lose it.
        imu(ctx, 0, 1);
        const auto sub = subscriber(ctx);

        auto refused = std::make_shared<Imu>();
        const auto st = subscribe(ctx, c.batch, refused);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_TRUE(refused->released());  // let go at once

        // Subscription, task and buffered packet all stay; delivery goes on.
        EXPECT_EQ(subscriber(ctx), sub);
        EXPECT_TRUE(has_task(ctx));
        EXPECT_EQ(buffered(ctx), 1u);
        // Completes the batch begun before the refusal. The result {0, 1} shows that packet 0 was
        // kept and that the old size of 2 still counts.
        imu(ctx, 1, 1);
        ASSERT_TRUE(first->wait_started(1));
        EXPECT_EQ(delivered(*first), (std::vector<std::vector<int>>{{0, 1}}));
        EXPECT_EQ(refused->calls(), 0u);
    }
}

TEST(SubscribeStream, LargestBatchSizeIsAcceptedAndReserved) {
    StreamContext ctx = StreamContext::create();
    auto r = std::make_shared<Imu>();
    // The limit itself is allowed; the refusal test above starts at one more.
    ASSERT_TRUE(subscribe(ctx, corvane::api::kMaxBatchSize, r));
    EXPECT_EQ(subscriber(ctx)->batch_size, corvane::api::kMaxBatchSize);
    std::lock_guard lock(ctx.imu_data.buffer->mutex);
    // The room is reserved when subscribing, so filling even the largest batch needs no regrowth
    // of the vector.
    EXPECT_GE(ctx.imu_data.buffer->value.capacity(), corvane::api::kMaxBatchSize);
}

TEST(SubscribeStream, WithoutCallbackEndsTheSubscriptionWhateverTheBatchSize) {
    // With a callback, 0 and twice the maximum would be refused. Here the size is not looked at,
    // so a caller can always unsubscribe.
    for (std::uint64_t batch : {std::uint64_t{0}, std::uint64_t{3}, corvane::api::kMaxBatchSize * 2}) {
        SCOPED_TRACE(batch);
        LogCapture cap;
        StreamContext ctx = StreamContext::create();
        auto r = std::make_shared<Imu>();
        ASSERT_TRUE(subscribe(ctx, 2, r));
        // Leaves a half-filled batch behind, so that the empty buffer checked below proves it was
        // dropped and not merely never filled.
        imu(ctx, 0, 1);

        ASSERT_TRUE(subscribe_without_callback(ctx, batch));
        EXPECT_EQ(subscriber(ctx), nullptr);
        EXPECT_FALSE(has_task(ctx));
        EXPECT_EQ(buffered(ctx), 0u);
        // The forwarding task is gone with its callback.
        EXPECT_TRUE(r->wait_released());

        // Four packets would make two batches of 2. With no subscriber they are neither buffered
        // nor delivered, and dropping them logs nothing.
        imu(ctx, 1, 4);
        EXPECT_EQ(buffered(ctx), 0u);
        EXPECT_EQ(r->calls(), 0u);
        EXPECT_EQ(records_of(cap, kDataStream), 0u);
    }
}

TEST(SubscribeStream, UnsubscribeTwiceOrWithoutSubscriptionIsSilent) {
    LogCapture cap;
    StreamContext ctx = StreamContext::create();
    // Nothing has been subscribed yet, so this meets an empty subscriber and an empty task.
    corvane::api::unsubscribe_stream_batch(ctx.imu_data);
    auto r = std::make_shared<Imu>();
    ASSERT_TRUE(subscribe(ctx, 1, r));
    corvane::api::unsubscribe_stream_batch(ctx.imu_data);
    corvane::api::unsubscribe_stream_batch(ctx.imu_data);
    EXPECT_EQ(subscriber(ctx), nullptr);
    EXPECT_FALSE(has_task(ctx));
    EXPECT_TRUE(r->wait_released());
    EXPECT_EQ(records_of(cap, kDataStream), 0u);
}

TEST(SubscribeStream, ReplacingHandsNewBatchesToTheSecondCallbackOnly) {
    StreamContext ctx = StreamContext::create();
    auto first = std::make_shared<Imu>();
    // The first call blocks until the gate opens, which pins the first task inside its callback
    // while the subscription is replaced.
    first->hold_calls = 1;
    // A failed ASSERT returns from the test before the open() further down, and the blocked call
    // would then never end; this guard covers that way out.
    OpenOnExit open{first->hold};
    ASSERT_TRUE(subscribe(ctx, 2, first));
    imu(ctx, 0, 2);  // handed to the first callback, which blocks
    // Without this wait the second batch could be queued before the first was taken, and the state
    // at the moment of replacing would not be known.
    ASSERT_TRUE(first->wait_started(1));
    imu(ctx, 2, 2);  // waits in the first queue
    imu(ctx, 4, 1);  // waits in the buffer

    auto second = std::make_shared<Imu>();
    ASSERT_TRUE(subscribe(ctx, 2, second));
    // Packet 4 was meant for the first subscription. If it stayed, the second callback would get
    // {4, 10} and not {10, 11}.
    EXPECT_EQ(buffered(ctx), 0u);
    first->hold->open();

    imu(ctx, 10, 2);
    ASSERT_TRUE(second->wait_started(1));
    // The first task ends once its running call has returned. A task still
    // running when the abort is asked may take the batch queued before; the
    // buffered packet and everything after reach only the second callback.
    ASSERT_TRUE(first->wait_released());
    // Read only after the release: the first task has ended by then, so no further call can change
    // the list.
    const auto got = delivered(*first);
    EXPECT_TRUE(got == (std::vector<std::vector<int>>{{0, 1}}) || got == (std::vector<std::vector<int>>{{0, 1}, {2, 3}}))
        << ::testing::PrintToString(got);
    EXPECT_EQ(delivered(*second), (std::vector<std::vector<int>>{{10, 11}}));
}

TEST(StreamForwarder, RunsBatchesInQueueOrderOneAtATime) {
    LogCapture cap;
    StreamContext ctx = StreamContext::create();
    auto r = std::make_shared<Imu>();
    r->hold_calls = 1;
    OpenOnExit open{r->hold};
    ASSERT_TRUE(subscribe(ctx, 1, r));
    imu(ctx, 0, 1);
    // Batch 0 must have left the queue before it is filled, or it would take one of the places and
    // batch 1024 would be refused.
    ASSERT_TRUE(r->wait_started(1));

    // While the call runs nothing more is taken: exactly 1024 batches fit
    // the queue and the next one is refused.
    const int queued = static_cast<int>(corvane::api::kSubscriptionQueueCapacity);
    for (int i = 1; i <= queued; ++i) imu(ctx, i, 1);
    EXPECT_EQ(count_of(cap, kDataStream, Level::Warn, kImuFull), 0u);
    // Batch 1025 finds no place and is lost for good, with one warning; it is not retried when
    // room appears.
    imu(ctx, queued + 1, 1);
    EXPECT_EQ(count_of(cap, kDataStream, Level::Warn, kImuFull), 1u);
    EXPECT_EQ(r->calls(), 1u);

    r->hold->open();
    // 1025 calls are expected: batch 0, which was held, and the 1024 that were queued.
    ASSERT_TRUE(r->wait_returned(static_cast<std::size_t>(queued) + 1));
    std::vector<std::vector<int>> want;
    for (int i = 0; i <= queued; ++i) want.push_back({i});
    EXPECT_EQ(delivered(*r), want);
    EXPECT_EQ(r->max_in_flight(), 1);

    // Later batches are offered again.
    imu(ctx, 2000, 1);
    ASSERT_TRUE(r->wait_started(static_cast<std::size_t>(queued) + 2));
    EXPECT_EQ(delivered(*r).back(), std::vector<int>{2000});
}

TEST(StreamForwarder, RunsWhatIsQueuedOnceTheLastContextHolderIsGone) {
    auto r = std::make_shared<Imu>();
    r->hold_calls = 1;
    OpenOnExit open{r->hold};
    {
        std::optional<StreamContext> ctx(StreamContext::create());
        ASSERT_TRUE(subscribe(*ctx, 1, r));
        // A copy shares the subscription with its source, so batches dispatched through either
        // reach the same callback in one order.
        std::optional<StreamContext> clone(*ctx);
        imu(*ctx, 0, 1);
        ASSERT_TRUE(r->wait_started(1));
        imu(*clone, 1, 1);
        imu(*clone, 2, 1);
        ctx.reset();
        imu(*clone, 3, 1);  // the clone still feeds the same subscription
        // The last holder goes while batch 0 is still blocked and 1, 2 and 3 are queued. The task
        // must empty the queue before it ends.
        clone.reset();
    }
    // The task still owns the callback although no context is left.
    EXPECT_FALSE(r->released());
    r->hold->open();
    ASSERT_TRUE(r->wait_released());
    EXPECT_EQ(delivered(*r), (std::vector<std::vector<int>>{{0}, {1}, {2}, {3}}));
    EXPECT_EQ(r->max_in_flight(), 1);
}

TEST(SubscribeStream, ConcurrentSubscribesLeaveOneSubscriberAndEveryTaskEnds) {
    constexpr int kThreads = 8;
    StreamContext ctx = StreamContext::create();
    std::vector<std::shared_ptr<Imu>> recs;
    for (int i = 0; i < kThreads; ++i) recs.push_back(std::make_shared<Imu>());
    {
        std::vector<std::thread> threads;
        // Holds all threads back until every one has been created, so that the subscribe calls
        // overlap as far as possible.
        Gate go;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                go.wait();
                EXPECT_TRUE(subscribe(ctx, 1, recs[static_cast<std::size_t>(i)]));
            });
        go.open();
        // The threads use the gate and the recorders by reference, so they must be joined before
        // this scope ends.
        for (auto& t : threads) t.join();
    }
    ASSERT_NE(subscriber(ctx), nullptr);
    EXPECT_TRUE(has_task(ctx));

    // At batch size 1 this packet is a whole batch, so exactly one call is expected.
    imu(ctx, 7, 1);
    std::shared_ptr<Imu> receiver;
    // Which thread subscribed last is not known, so each recorder is polled until one reports a
    // call.
    ASSERT_TRUE(eventually([&] {
        for (auto& r : recs)
            if (r->calls() > 0) receiver = r;
        return receiver != nullptr;
    }));
    ASSERT_TRUE(receiver->wait_returned(1));
    std::size_t total = 0;
    for (auto& r : recs) total += r->calls();
    EXPECT_EQ(total, 1u);

    corvane::api::unsubscribe_stream_batch(ctx.imu_data);
    // Covers the seven replaced subscriptions as well as the last: a replaced task that was not
    // ended would keep its callback and fail here.
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(recs[static_cast<std::size_t>(i)]->wait_released()) << i;
}

}  // namespace
