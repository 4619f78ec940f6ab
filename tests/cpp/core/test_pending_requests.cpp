// Reply waiters by type: FIFO hand-out, given-up waiters that absorb one
// late reply, their expiry, and the per-type cap.
#include <gtest/gtest.h>

#include <thread>

#include "api/pending_requests.hpp"
#include "core_test_support.hpp"

namespace {

using namespace core_test;
using corvane::api::PendingRequests;

constexpr std::uint8_t kType = 0x12;

corvane::protocol::Frame reply(std::uint8_t tag) { return frame_of(kType, {tag}); }

// What a receiver holds right now: its payload's first byte, or -1.
int got(rt::OneshotReceiver<corvane::protocol::Frame>& rx) {
    auto f = rx.try_recv();
    return f && !f->payload.empty() ? f->payload[0] : -1;
}

TEST(PendingRequests, RouteWithoutWaiterIsNotTaken) {
    PendingRequests p;
    for (std::uint8_t type : {std::uint8_t{0x12}, std::uint8_t{0x1F}, std::uint8_t{0xA7}}) {
        SCOPED_TRACE(int(type));
        EXPECT_FALSE(p.route(frame_of(type, {1})));
    }
    // A waiter of another type does not take it either.
    auto [rx, t] = p.register_waiter(0xA7);
    EXPECT_FALSE(p.route(frame_of(0x12, {1})));
    EXPECT_EQ(got(rx), -1);
    EXPECT_EQ(p.waiting(0xA7), 1u);
}

TEST(PendingRequests, LiveWaitersOfOneTypeAreServedInRegistrationOrder) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    auto [b, tb] = p.register_waiter(kType);
    auto [c, tc] = p.register_waiter(kType);
    EXPECT_EQ(p.waiting(kType), 3u);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_TRUE(p.route(reply(2)));
    EXPECT_TRUE(p.route(reply(3)));
    EXPECT_EQ(got(a), 1);
    EXPECT_EQ(got(b), 2);
    EXPECT_EQ(got(c), 3);
    EXPECT_EQ(p.waiting(kType), 0u);
    EXPECT_FALSE(p.route(reply(4)));
}

TEST(PendingRequests, RoutedFrameIsACopyOfEveryField) {
    PendingRequests p;
    auto [rx, t] = p.register_waiter(kType);
    corvane::protocol::Frame f = frame_of(kType, {9, 8, 7});
    f.is_v2 = false;
    f.swapped = true;
    ASSERT_TRUE(p.route(f));
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, f);
}

TEST(PendingRequests, WaiterWhoseCommandWasNeverWrittenLeavesAtOnce) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    auto [b, tb] = p.register_waiter(kType);
    p.give_up(ta, /*command_sent=*/false, std::chrono::hours(1));
    EXPECT_EQ(p.waiting(kType), 1u);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_EQ(got(b), 1);
}

TEST(PendingRequests, GivenUpWaiterAbsorbsOneLateReply) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.written(ta);
    p.give_up(ta, true, std::chrono::hours(1));
    EXPECT_EQ(p.waiting(kType), 1u);
    // A newer waiter whose command is not written yet.
    auto [b, tb] = p.register_waiter(kType);
    EXPECT_FALSE(p.route(reply(1)));  // a's late reply: absorbed
    EXPECT_EQ(got(b), -1);
    EXPECT_TRUE(p.route(reply(2)));
    EXPECT_EQ(got(b), 2);
}

TEST(PendingRequests, NewerWrittenRequestEndsTheAbsorbing) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.written(ta);
    p.give_up(ta, true, std::chrono::hours(1));
    auto [b, tb] = p.register_waiter(kType);
    p.written(tb);
    EXPECT_EQ(p.waiting(kType), 1u);
    EXPECT_TRUE(p.route(reply(2)));
    EXPECT_EQ(got(b), 2);
}

TEST(PendingRequests, GivingUpAfterANewerRequestWasWrittenLeavesAtOnce) {
    // a, b and c are all written; b gives up afterwards. c's write came
    // after b's, so b can no longer tell its late reply from c's: it goes.
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.written(ta);
    auto [b, tb] = p.register_waiter(kType);
    p.written(tb);
    auto [c, tc] = p.register_waiter(kType);
    p.written(tc);
    p.give_up(tb, true, std::chrono::hours(1));
    EXPECT_EQ(p.waiting(kType), 2u);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_TRUE(p.route(reply(3)));
    EXPECT_EQ(got(a), 1);
    EXPECT_EQ(got(c), 3);
}

TEST(PendingRequests, GivingUpBeforeANewerRequestIsWrittenStillAbsorbs) {
    // c is registered but its command waits for the transport: b's late
    // reply is still b's.
    PendingRequests p;
    auto [b, tb] = p.register_waiter(kType);
    p.written(tb);
    auto [c, tc] = p.register_waiter(kType);
    p.give_up(tb, true, std::chrono::hours(1));
    EXPECT_FALSE(p.route(reply(2)));
    p.written(tc);
    EXPECT_TRUE(p.route(reply(3)));
    EXPECT_EQ(got(c), 3);
}

TEST(PendingRequests, AbsorbingEndsAfterItsTimeout) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.written(ta);
    p.give_up(ta, true, 10ms);
    auto [b, tb] = p.register_waiter(kType);
    std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_EQ(got(b), 1);
    EXPECT_EQ(p.waiting(kType), 0u);
}

TEST(PendingRequests, GivenUpWaitersAreCappedOldestFirst) {
    constexpr std::size_t cap = PendingRequests::kMaxWaitersPerType;
    PendingRequests p;
    for (std::size_t i = 0; i < cap; ++i) {
        auto [rx, t] = p.register_waiter(kType);
        p.give_up(t, true, std::chrono::hours(1));
    }
    ASSERT_EQ(p.waiting(kType), cap);
    auto [live, tl] = p.register_waiter(kType);
    EXPECT_EQ(p.waiting(kType), cap);
    // The oldest given-up waiter made room: cap - 1 absorb, then the live one.
    for (std::size_t i = 0; i + 1 < cap; ++i) ASSERT_FALSE(p.route(reply(0))) << i;
    EXPECT_TRUE(p.route(reply(7)));
    EXPECT_EQ(got(live), 7);
}

TEST(PendingRequests, CapNeverTakesALiveCallersPlace) {
    constexpr std::size_t cap = PendingRequests::kMaxWaitersPerType;
    PendingRequests p;
    std::vector<rt::OneshotReceiver<corvane::protocol::Frame>> rxs;
    for (std::size_t i = 0; i <= cap; ++i) rxs.push_back(p.register_waiter(kType).first);
    EXPECT_EQ(p.waiting(kType), cap + 1);
    for (std::size_t i = 0; i <= cap; ++i) ASSERT_TRUE(p.route(reply(static_cast<std::uint8_t>(i))));
    for (std::size_t i = 0; i <= cap; ++i) EXPECT_EQ(got(rxs[i]), static_cast<int>(i));
}

TEST(PendingRequests, DiscardedReceiverGivesTheWaiterUp) {
    PendingRequests p;
    {
        auto [a, ta] = p.register_waiter(kType);
        p.written(ta);
    }  // receiver gone, give_up never called
    auto [b, tb] = p.register_waiter(kType);
    p.written(tb);
    EXPECT_TRUE(p.route(reply(2)));
    EXPECT_EQ(got(b), 2);
}

TEST(PendingRequests, DiscardedReceiversCountTowardsTheCap) {
    constexpr std::size_t cap = PendingRequests::kMaxWaitersPerType;
    PendingRequests p;
    for (std::size_t i = 0; i < 3 * cap; ++i) (void)p.register_waiter(kType);
    EXPECT_LE(p.waiting(kType), cap);
}

TEST(PendingRequests, CancelledWaitersSeeTheChannelClosed) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.cancel_waiters(kType);
    EXPECT_EQ(p.waiting(kType), 0u);
    EXPECT_TRUE(a.is_closed());
    EXPECT_FALSE(p.route(reply(1)));
}

}  // namespace
