// The callback dispatcher: a bounded job queue whose worker runs one job at a
// time on the blocking pool, dropping jobs when full and starting afresh
// when its worker has gone.
#include <gtest/gtest.h>

#include <optional>

#include "api/callback_dispatcher.hpp"
#include "streams_test_support.hpp"

namespace {

using namespace streams_test;
using corvane::api::EegJob;
using corvane::log::Level;
using corvane::model::EegDataPacket;
using corvane::testing::LogCapture;
using Dispatcher = corvane::api::CallbackDispatcher<EegJob>;
using Eeg = Recorder<EegDataPacket>;

constexpr std::string_view kDispatcher = "corvane_sdk::utils::callback_dispatcher";
const std::string kFull =
    "⚠️  eeg_user_batch_callback callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!";
const std::string kRestart = "Restarting eeg_user_batch_callback callback dispatcher after send failure";
const std::string kStopped = "eeg_user_batch_callback callback dispatcher stopped";

EegJob job(const corvane::api::BatchCallback<EegDataPacket>& cb, std::uint32_t seq) {
    EegDataPacket p;
    p.seq_num = seq;
    return EegJob{cb, {p}};
}

std::vector<std::uint32_t> delivered(const Eeg& r) {
    std::vector<std::uint32_t> out;
    for (const auto& b : r.batches()) out.push_back(b.at(0).seq_num);
    return out;
}

TEST(CallbackDispatcher, FullQueueDropsTheJobWithAWarning) {
    LogCapture cap;
    auto r = std::make_shared<Eeg>();
    r->hold_calls = 1;
    OpenOnExit open{r->hold};
    {
        Dispatcher d("eeg_user_batch_callback", corvane::api::run_callback_job);
        auto cb = callback_for(r);
        d.send(job(cb, 0));
        ASSERT_TRUE(r->wait_started(1));  // the worker holds job 0; the queue is empty

        const auto capacity = static_cast<std::uint32_t>(corvane::api::kDispatcherQueueCapacity);
        for (std::uint32_t i = 1; i <= capacity; ++i) d.send(job(cb, i));
        EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kFull), 0u);
        d.send(job(cb, capacity + 1));
        EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kFull), 1u);

        r->hold->open();
        ASSERT_TRUE(r->wait_returned(capacity + 1));
        // Caught up: the next job is taken again.
        d.send(job(cb, 5000));
        ASSERT_TRUE(r->wait_returned(capacity + 2));
        std::vector<std::uint32_t> want;
        for (std::uint32_t i = 0; i <= capacity; ++i) want.push_back(i);
        want.push_back(5000);
        EXPECT_EQ(delivered(*r), want);
        EXPECT_EQ(r->max_in_flight(), 1);
        EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kStopped), 0u);
    }
    // Gone with its dispatcher, once the queue is empty.
    ASSERT_TRUE(eventually([&] { return count_of(cap, kDispatcher, Level::Warn, kStopped) == 1; }));
    EXPECT_TRUE(r->wait_released());
    EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kFull), 1u);
}

// The worker runs on a one-worker runtime whose blocking pool is shut down:
// its next job cannot run, so it ends and its queue closes.
TEST(CallbackDispatcher, RestartsWithANewWorkerAfterItsWorkerEnded) {
    LogCapture cap;
    rt::Runtime runtime(one_worker());
    std::optional<Dispatcher> dispatcher(std::in_place, "eeg_user_batch_callback", corvane::api::run_callback_job);
    Dispatcher& d = *dispatcher;
    auto ran = std::make_shared<Eeg>();
    ASSERT_TRUE(run_on(runtime, [&] { d.send(job(callback_for(ran), 0)); }));
    ASSERT_TRUE(ran->wait_returned(1));

    runtime.blocking_pool().shutdown();
    auto lost = std::make_shared<Eeg>();
    auto discarded = std::make_shared<Eeg>();
    ASSERT_TRUE(run_on(runtime, [&] {
        d.send(job(callback_for(lost), 1));       // cannot run: ends the worker
        d.send(job(callback_for(discarded), 2));  // goes with the worker's queue
    }));
    ASSERT_TRUE(discarded->wait_released());
    EXPECT_TRUE(lost->wait_released());
    EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kRestart), 0u);

    auto again = std::make_shared<Eeg>();
    d.send(job(callback_for(again), 3));
    EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kRestart), 1u);
    ASSERT_TRUE(again->wait_returned(1));
    EXPECT_EQ(delivered(*again), std::vector<std::uint32_t>{3});
    EXPECT_EQ(lost->calls() + discarded->calls(), 0u);

    // The new worker goes on taking jobs.
    d.send(job(callback_for(again), 4));
    ASSERT_TRUE(again->wait_returned(2));
    EXPECT_EQ(delivered(*again), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(count_of(cap, kDispatcher, Level::Warn, kRestart), 1u);

    // The new worker ends with its dispatcher.
    const auto before = count_of(cap, kDispatcher, Level::Warn, kStopped);
    dispatcher.reset();
    ASSERT_TRUE(eventually([&] { return count_of(cap, kDispatcher, Level::Warn, kStopped) == before + 1; }));
}

}  // namespace
