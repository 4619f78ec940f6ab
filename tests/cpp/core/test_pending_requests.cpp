// Reply waiters by type: FIFO hand-out, replies held back from a live
// waiter while given-up ones precede it, time-outs that start the next
// request clean, expiry, and the per-type cap.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <thread>

#include "api/pending_requests.hpp"
#include "core_test_support.hpp"

namespace {

using namespace core_test;
using corvane::api::PendingRequests;
using Ending = PendingRequests::Ending;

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
    p.give_up(ta, Ending::Unsent, std::chrono::hours(1));
    EXPECT_EQ(p.waiting(kType), 1u);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_EQ(got(b), 1);
}

// A script of waiters of one type: each step registers one, gives one up,
// or routes a reply and says who must get it (nobody: not taken).
struct Step {
    enum Kind { Register, Cancel, TimeOut, Unsent, Restart, Route } kind;
    char who = 0;        // the waiter (Register, Cancel, TimeOut, Unsent, Restart) or the taker (Route; 0: nobody)
    std::uint8_t tag = 0;  // Route: the reply's payload
};
Step reg(char w) { return {Step::Register, w}; }
Step cancel(char w) { return {Step::Cancel, w}; }
Step time_out(char w) { return {Step::TimeOut, w}; }
Step unsent(char w) { return {Step::Unsent, w}; }
Step restart(char w) { return {Step::Restart, w}; }
Step to(char w, std::uint8_t tag) { return {Step::Route, w, tag}; }
Step unclaimed(std::uint8_t tag) { return {Step::Route, 0, tag}; }

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::size_t left;  // waiters still listed at the end
};

const Script kScripts[] = {
    // A retry meets the late reply of the request it retries: held back,
    // the retry takes the reply after it.
    {"late reply, then the retry's own", {reg('a'), time_out('a'), reg('b'), unclaimed(1), to('b', 2)}, 0},
    {"cancelled, retried at once", {reg('a'), cancel('a'), reg('b'), unclaimed(1), to('b', 2), to('c', 3)}, 0},
    // Two given up ahead: the third reply is the live one's.
    {"two ahead", {reg('a'), cancel('a'), reg('b'), cancel('b'), reg('c'), unclaimed(1), unclaimed(2), to('c', 3)}, 0},
    // The given-up waiters' replies came before the retry was registered.
    {"late replies before the retry", {reg('a'), time_out('a'), unclaimed(1), reg('b'), to('b', 2)}, 0},
    // A lost reply: the retry's deadline comes with one reply where it waited
    // for two; it leaves with the one ahead, and the next starts clean.
    {"lost reply", {reg('a'), time_out('a'), reg('b'), unclaimed(1), time_out('b'), reg('c'), to('c', 3)}, 0},
    {"lost reply, nothing by the deadline", {reg('a'), time_out('a'), reg('b'), time_out('b'), reg('c'), to('c', 3)}, 0},
    // A plain time-out keeps its place for its late reply.
    {"timed out alone", {reg('a'), time_out('a'), unclaimed(1), reg('b'), to('b', 2)}, 0},
    // Cancelled behind a given-up one: both replies are still to come.
    {"cancelled behind a given-up one",
     {reg('a'), time_out('a'), reg('b'), unclaimed(1), cancel('b'), reg('c'), unclaimed(2), to('c', 3)}, 0},
    // Given up between two live ones, after the later one's command went out.
    {"given up in the middle", {reg('a'), reg('b'), reg('c'), cancel('b'), to('a', 1), unclaimed(2), to('c', 3)}, 0},
    // A waiter that never wrote its command is no reply's.
    {"unsent behind a given-up one", {reg('a'), cancel('a'), reg('b'), unsent('b'), unclaimed(1), reg('c'), to('c', 2)}, 0},
    {"unsent retry keeps what was held",
     {reg('a'), cancel('a'), reg('b'), cancel('b'), reg('c'), unclaimed(1), unsent('c'), reg('d'), unclaimed(2),
      to('d', 3)},
     0},
    // A fresh exchange drops the given-up waiters ahead of it.
    {"restart", {reg('a'), cancel('a'), reg('b'), restart('b'), to('b', 2)}, 0},
    {"restart drops what was held", {reg('a'), cancel('a'), reg('b'), cancel('b'), reg('c'), unclaimed(1), restart('c'),
                                     to('c', 3)},
     0},
};

class WaiterScript : public ::testing::TestWithParam<Script> {};

TEST_P(WaiterScript, RepliesMeetTheirRequests) {
    PendingRequests p;
    std::map<char, std::pair<rt::OneshotReceiver<corvane::protocol::Frame>, PendingRequests::Ticket>> w;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        SCOPED_TRACE(i);
        switch (s.kind) {
            case Step::Register: w.emplace(s.who, p.register_waiter(kType)); break;
            case Step::Cancel: p.give_up(w.at(s.who).second, Ending::Cancelled, std::chrono::hours(1)); break;
            case Step::TimeOut: p.give_up(w.at(s.who).second, Ending::TimedOut, std::chrono::hours(1)); break;
            case Step::Unsent: p.give_up(w.at(s.who).second, Ending::Unsent, std::chrono::hours(1)); break;
            case Step::Restart: p.restart(w.at(s.who).second); break;
            case Step::Route: {
                if (s.who && !w.contains(s.who)) w.emplace(s.who, p.register_waiter(kType));
                EXPECT_EQ(p.route(reply(s.tag)), s.who != 0);
                // Nobody else got anything.
                for (auto& [name, waiter] : w) {
                    if (name == s.who) {
                        EXPECT_EQ(got(waiter.first), s.tag) << name;
                    } else {
                        EXPECT_FALSE(waiter.first.try_recv()) << name;
                    }
                }
                break;
            }
        }
    }
    EXPECT_EQ(p.waiting(kType), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(PendingRequests, WaiterScript, ::testing::ValuesIn(kScripts),
                         [](const auto& info) {
                             std::string n;
                             for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

TEST(PendingRequests, GivenUpWaiterWithNobodyBehindExpires) {
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.give_up(ta, Ending::TimedOut, 10ms);
    std::this_thread::sleep_for(25ms);
    auto [b, tb] = p.register_waiter(kType);
    EXPECT_EQ(p.waiting(kType), 1u);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_EQ(got(b), 1);
    EXPECT_EQ(p.waiting(kType), 0u);
}

TEST(PendingRequests, GivenUpWaiterAheadOfALiveOneDoesNotExpire) {
    // Its late reply still counts in what the live one takes.
    PendingRequests p;
    auto [a, ta] = p.register_waiter(kType);
    p.give_up(ta, Ending::TimedOut, 10ms);
    auto [b, tb] = p.register_waiter(kType);
    std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(p.route(reply(1)));
    EXPECT_EQ(got(b), -1);
    EXPECT_TRUE(p.route(reply(2)));
    EXPECT_EQ(got(b), 2);
}

TEST(PendingRequests, GivenUpWaitersAreCappedOldestFirst) {
    constexpr std::size_t cap = PendingRequests::kMaxWaitersPerType;
    PendingRequests p;
    for (std::size_t i = 0; i < cap; ++i) {
        auto [rx, t] = p.register_waiter(kType);
        p.give_up(t, Ending::Cancelled, std::chrono::hours(1));
    }
    ASSERT_EQ(p.waiting(kType), cap);
    auto [live, tl] = p.register_waiter(kType);
    EXPECT_EQ(p.waiting(kType), cap);
    // The oldest given-up waiter made room: cap - 1 replies are held back, then the live one's.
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
    { auto [a, ta] = p.register_waiter(kType); }  // receiver gone, give_up never called
    auto [b, tb] = p.register_waiter(kType);
    EXPECT_FALSE(p.route(reply(1)));  // may be the discarded one's
    EXPECT_EQ(got(b), -1);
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
