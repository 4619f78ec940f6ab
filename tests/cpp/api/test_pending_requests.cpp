// Reply waiters by type: FIFO hand-out, replies held back from a live
// waiter while given-up ones precede it, time-outs that start the next
// request clean, receive stamps, kept waiters, one request of a type at a
// time, stimulation commands, the per-type cap, and go replies paired with
// go commands.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "api/pending_requests.hpp"
#include "api/stimulation.hpp"
#include "api_test_support.hpp"

namespace {

using namespace api_test;
using corvane::api::PendingRequests;
using corvane::api::ReplyKey;
using Ending = PendingRequests::Ending;

constexpr std::uint8_t kType = 0x12;

corvane::protocol::Frame reply(std::uint8_t tag) { return frame_of(kType, {tag}); }

// What a receiver holds right now: its payload's first byte, or -1.
int got(rt::OneshotReceiver<corvane::protocol::Frame>& rx) {
    auto f = rx.try_recv();
    return f && !f->payload.empty() ? f->payload[0] : -1;
}

// The whole payload a receiver holds right now (empty: nothing).
Bytes payload_of(rt::OneshotReceiver<corvane::protocol::Frame>& rx) {
    auto f = rx.try_recv();
    return f ? f->payload : Bytes{};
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
    p.give_up(ta, Ending::Unsent);
    EXPECT_EQ(p.waiting(kType), 1u);
    EXPECT_TRUE(p.route(reply(1)));
    EXPECT_EQ(got(b), 1);
}

// A script of waiters of one type (or go commands) on a clock of its own:
// each step registers a request (and writes it), gives one up, asks for its
// turn, or routes a reply that arrived at a given time and says who must get
// it (nobody: not taken by a caller). A step without a time comes 1 ms after
// the one before.
struct Step {
    enum Kind { Request, Queue, Write, Urgent, Listen, Fresh, Turn, Cancel, TimeOut, Unsent, Route, StillWaits } kind;
    char who = 0;  // the waiter, or the taker of a reply (0: nobody)
    int at = -1;   // ms
    std::uint8_t tag = 0;  // Route: the reply's payload
    int arrived = -1;      // Route: when the reply was received (default: when routed)
    int deadline = -1;     // Cancel: when its caller's wait would have ended
    bool granted = false;  // Turn
    // A go command (Urgent: `bytes` are its mask and action) or a go reply
    // (Route: `bytes` are its payload) instead of kType.
    bool go = false;
    std::vector<std::uint8_t> bytes;
};
// Registered, its turn at once, written.
Step req(char w, int at = -1) { return {Step::Request, w, at}; }
// Registered behind a reply owed: its turn does not come yet.
Step queue(char w, int at = -1) { return {Step::Queue, w, at}; }
// Its turn has come: written.
Step write(char w, int at = -1) { return {Step::Write, w, at}; }
// A stimulation command: never waits for a turn.
Step urgent(char w, int at = -1) { return {Step::Urgent, w, at}; }
Step listen(char w, int at = -1) { return {Step::Listen, w, at}; }
Step fresh(char w, int at = -1) { return {Step::Fresh, w, at}; }
Step turn(char w, bool granted, int at = -1) {
    Step s{Step::Turn, w, at};
    s.granted = granted;
    return s;
}
Step cancel(char w, int at = -1, int deadline = -1) {
    Step s{Step::Cancel, w, at};
    s.deadline = deadline;
    return s;
}
Step time_out(char w, int at = -1) { return {Step::TimeOut, w, at}; }
Step unsent(char w, int at = -1) { return {Step::Unsent, w, at}; }
Step to(char w, std::uint8_t tag, int at = -1, int arrived = -1) {
    Step s{Step::Route, w, at, tag};
    s.arrived = arrived;
    return s;
}
Step unclaimed(std::uint8_t tag, int at = -1, int arrived = -1) { return to(0, tag, at, arrived); }
// Its caller still waits (nothing delivered, the channel open).
Step still_waits(char w, int at = -1) { return {Step::StillWaits, w, at}; }
// A go command with its channel mask and action: never waits for a turn.
Step go(char w, std::uint8_t mask, std::uint8_t action, int at = -1) {
    Step s = urgent(w, at);
    s.go = true;
    s.bytes = {mask, action};
    return s;
}
// A go reply carrying `payload`, and who must get it.
Step go_to(char w, std::vector<std::uint8_t> payload, int at = -1, int arrived = -1) {
    Step s = to(w, 0, at, arrived);
    s.go = true;
    s.bytes = std::move(payload);
    return s;
}
Step go_unclaimed(std::vector<std::uint8_t> payload, int at = -1, int arrived = -1) {
    return go_to(0, std::move(payload), at, arrived);
}

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::size_t left;  // waiters still listed at the end
};

const Script kScripts[] = {
    // A retry meets the late reply of the request it retries: held back,
    // the retry takes the reply after it.
    {"late reply, then the retry's own", {req('a'), time_out('a'), req('b'), unclaimed(1), to('b', 2)}, 0},
    {"cancelled, retried at once", {req('a'), cancel('a'), req('b'), unclaimed(1), to('b', 2), req('c'), to('c', 3)}, 0},
    // Two given up ahead: the third reply is the live one's.
    {"two ahead", {req('a'), cancel('a'), req('b'), cancel('b'), req('c'), unclaimed(1), unclaimed(2), to('c', 3)}, 0},
    // The given-up waiters' replies came before the retry was registered.
    {"late replies before the retry", {req('a'), time_out('a'), unclaimed(1), req('b'), to('b', 2)}, 0},
    // A lost reply: the retry's deadline comes with one reply where it waited
    // for two; it leaves with the one ahead, and the next starts clean.
    {"lost reply", {req('a'), time_out('a'), req('b'), unclaimed(1), time_out('b'), req('c'), to('c', 3)}, 0},
    {"lost reply, nothing by the deadline", {req('a'), time_out('a'), req('b'), time_out('b'), req('c'), to('c', 3)}, 0},
    // A plain time-out keeps its place for its late reply.
    {"timed out alone", {req('a'), time_out('a'), unclaimed(1), req('b'), to('b', 2)}, 0},
    // Cancelled behind a given-up one: both replies are still to come.
    {"cancelled behind a given-up one",
     {req('a'), time_out('a'), req('b'), unclaimed(1), cancel('b'), req('c'), unclaimed(2), to('c', 3)}, 0},
    // Given up between two listeners, after the later one registered.
    {"given up in the middle", {listen('a'), req('b'), listen('c'), cancel('b'), to('a', 1), unclaimed(2), to('c', 3)}, 0},
    // A waiter that never wrote its command is no reply's.
    {"unsent behind a given-up one", {req('a'), cancel('a'), req('b'), unsent('b'), unclaimed(1), req('c'), to('c', 2)}, 0},
    {"unsent retry keeps what was held",
     {req('a'), cancel('a'), req('b'), cancel('b'), req('c'), unclaimed(1), unsent('c'), req('d'), unclaimed(2),
      to('d', 3)},
     0},
    // A fresh exchange drops the given-up waiters ahead of it.
    {"fresh", {req('a'), cancel('a'), fresh('b'), to('b', 2)}, 0},
    {"fresh drops every given-up one ahead", {req('a'), cancel('a'), req('b'), cancel('b'), fresh('c'), to('c', 3)}, 0},

    // ---- stamps: a reply never answers a request written after it arrived ----
    // A's reply waited inside the SDK (a slow impedance callback) while A
    // timed out and B was written: it is A's, never B's.
    {"held in the SDK past the next write",
     {req('a', 0), time_out('a', 2000), req('b', 7000), unclaimed(1, 7500, 100), to('b', 2, 7600, 7010)}, 0},
    // The same after the time-out rule took A along: nothing ahead of C is
    // left to credit the old replies to; they go on unclaimed all the same.
    {"held in the SDK past two time-outs",
     {req('a', 0), time_out('a', 2000), req('b', 3000), time_out('b', 5000), req('c', 7000), unclaimed(1, 7500, 100),
      unclaimed(2, 7501, 3100), to('c', 3, 7502, 7010)},
     0},
    // A waiter that writes nothing counts from its registration.
    {"listening", {listen('a', 1000), unclaimed(1, 1001, 900), to('a', 2, 1002, 1001)}, 0},
    // Given-up waiters ahead, but the reply came before the live one's write:
    // it is the front one's, not held back.
    {"credited by its stamp",
     {req('a', 0), cancel('a', 10), req('b', 20), cancel('b', 30), req('c', 40), unclaimed(1, 50, 15),
      unclaimed(2, 51, 35), to('c', 3, 52)},
     0},

    // ---- no expiry on the clock ----
    // A reply 4.3 s late, its retry written at 4.2 s.
    {"4.3 s late, retry at 4.2 s", {req('a', 0), time_out('a', 2000), req('b', 4200), unclaimed(1, 4300), to('b', 2, 4301)},
     0},
    // Cancelled at 0.3 s, answered 2.5 s later, the retry written at 2.4 s.
    {"cancelled, answered 2.5 s later, retry at 2.4 s",
     {req('a', 0), cancel('a', 300, 2000), req('b', 2400), unclaimed(1, 2800), to('b', 2, 2801)}, 0},
    // A reply more than 10 s after a given-up waiter's command is not its own.
    {"over 10 s late", {req('a', 0), time_out('a', 2000), req('b', 10500), to('b', 2, 10501)}, 0},
    {"under 10 s late", {req('a', 0), time_out('a', 2000), req('b', 9500), unclaimed(1, 9501), to('b', 2, 9502)}, 0},

    // ---- one request of a type at a time ----
    // Each waits for the reply of the one before it, in registration order.
    {"one at a time", {req('a', 0), queue('b', 1), queue('c', 2), turn('b', false, 10), to('a', 1, 20),
                       turn('c', false, 21), write('b', 22), to('b', 2, 30), write('c', 31), to('c', 3, 40)},
     0},
    // A reply lost while others wait: the one lost and the next one fail (the
    // next cannot tell its reply from the lost one), the rest get their own.
    {"a loss while calls overlap",
     {req('a', 0), queue('b', 500), queue('c', 1000), time_out('a', 2000), write('b', 2000), unclaimed(2, 2010),
      turn('c', false, 3000), time_out('b', 4000), write('c', 4000), to('c', 3, 4010)},
     0},
    // After a loss, the first request cannot tell its reply from the lost one
    // and fails at its deadline; the others get their own, in registration order.
    {"overlapping after a loss",
     {req('a', 0), time_out('a', 2000), req('b', 2100), queue('c', 2101), queue('d', 2102), unclaimed(1, 2150),
      turn('c', false, 3000), time_out('b', 4100), turn('d', false, 4101), write('c', 4102), turn('d', false, 4103),
      to('c', 3, 4150), write('d', 4151), to('d', 4, 4160)},
     0},
    // A given-up waiter holds no turn: the next request goes at once.
    {"given up holds no turn", {req('a', 0), cancel('a', 1), req('b', 2), unclaimed(1, 500), to('b', 2, 501)}, 0},
    // Waiters that write nothing neither wait for a turn nor hold one.
    {"listening holds no turn", {listen('l', 0), req('a', 1), to('l', 1, 10), to('a', 2, 11)}, 0},
    // A retry cancelled while the reply it could not tell from the lost one
    // was held back is kept to its deadline; the turns behind it wait that long.
    {"cancel loop after a loss",
     {req('a', 0), cancel('a', 300), req('b', 300), unclaimed(1, 350), cancel('b', 600, 2300), queue('c', 600),
      unsent('c', 900), queue('d', 2100), turn('d', false, 2299), turn('d', true, 2300), write('d', 2300),
      to('d', 4, 2310)},
     0},
    // A device answering each request 0.35 s after it, callers giving up at
    // 0.3 s: each kept waiter takes its own reply; nobody takes another's.
    {"slow device, callers cancelling",
     {req('a', 0), cancel('a', 300), req('b', 300), unclaimed(1, 350), cancel('b', 600, 2300), queue('c', 600),
      unclaimed(2, 650), write('c', 651), cancel('c', 900), req('e', 900), unclaimed(3, 1001), to('e', 5, 1250)},
     0},
    // A kept waiter's reply is spent on it even when nothing else waits.
    {"kept takes its own", {req('a', 0), cancel('a', 10), req('b', 20), unclaimed(1, 30), cancel('b', 40, 2020),
                            unclaimed(2, 50), req('c', 60), to('c', 3, 70)},
     0},
    // Its deadline came without it: it leaves with the given-up one ahead,
    // and the next request is written at once.
    {"kept to its deadline",
     {req('a', 0), cancel('a', 10), req('b', 20), unclaimed(1, 30), cancel('b', 40, 2020), req('c', 2030), to('c', 3, 2040)},
     0},

    // ---- stimulation commands never wait ----
    {"urgent goes at once", {req('a', 0), time_out('a', 2000), req('b', 2100), urgent('s', 2200), turn('s', true, 2200)},
     3},
    // Written while another of its type waits: neither takes a reply.
    {"urgent beside a waiting one",
     {urgent('a', 0), urgent('b', 500), unclaimed(1, 600), unclaimed(2, 700), still_waits('a', 701),
      still_waits('b', 702), time_out('a', 2000), time_out('b', 2500), urgent('c', 3000), to('c', 3, 3001)},
     0},
    // Behind given-up ones only: told apart by the held count as ever.
    {"urgent behind a given-up one", {urgent('a', 0), time_out('a', 2000), urgent('b', 2100), unclaimed(1, 2150),
                                      to('b', 2, 2151)},
     0},
};

// Go replies are compared with go commands by the channel bits of byte 0 and
// by byte 1. An echo goes to the oldest open command of its bytes; a reply
// of bytes a given-up command still owes goes to nobody; anything else to
// the oldest open command. A debt keeps a place ahead of an identical open
// command only when a go of another action on one of its channels was
// written between the two.
const Script kGoScripts[] = {
    // ---- one at a time: whatever the device answers is the command's ----
    {"a lone stop answered with other high bits", {go('p', 1, 0), go_to('p', {0xFD, 0})}, 0},
    {"a lone start on both answered with another state", {go('a', 3, 1), go_to('a', {0, 7})}, 0},
    {"a lone pause answered with nothing", {go('a', 1, 2), go_to('a', {})}, 0},
    {"a lone start answered with one byte", {go('a', 1, 1), go_to('a', {1})}, 0},
    {"a lone query answered with the state", {go('q', 1, 0xFF), go_to('q', {1, 0})}, 0},
    {"a lone stop answered at length", {go('p', 2, 0), go_to('p', {2, 0, 9})}, 0},
    // ---- open at once ----
    {"a start and a stop, replies in reverse", {go('s', 1, 1), go('p', 1, 0), go_to('p', {1, 0}), go_to('s', {1, 1})}, 0},
    {"a start and a stop, replies in order", {go('s', 1, 1), go('p', 1, 0), go_to('s', {1, 1}), go_to('p', {1, 0})}, 0},
    {"a start and a stop, both answered with another state",
     {go('s', 1, 1), go('p', 1, 0), go_to('s', {0xFD, 7}), go_to('p', {0xFD, 7})}, 0},
    {"a stop of another mask", {go('a', 1, 0), go('b', 3, 0), go_to('b', {3, 0}), go_to('a', {1, 0})}, 0},
    {"its own bytes before an older go", {go('q', 1, 0xFF), go('u', 1, 7), go_to('u', {1, 7}), go_to('q', {1, 7})}, 0},
    {"a short reply to the oldest open",
     {go('s', 1, 1), go('p', 1, 0), go_to('s', {1}), still_waits('p'), go_to('p', {1, 0})}, 0},
    {"nothing open", {go('a', 1, 1), go_to('a', {1, 1}), go_unclaimed({0, 7}), go_unclaimed({1, 1}), go_unclaimed({})},
     0},
    // Identical ones take their replies in turn; when the first one's is
    // lost the second takes the next.
    {"two identical in turn", {go('a', 1, 1), go('b', 1, 1), go_to('a', {1, 1}), go_to('b', {1, 1})}, 0},
    {"two identical, the first's reply lost",
     {go('a', 1, 0, 0), go('b', 1, 0, 10), time_out('a', 2000), go_to('b', {1, 0}, 2001), go_unclaimed({1, 0}, 2002)},
     0},
    // ---- after a go that gave up ----
    {"a second stop after a lost one",
     {go('a', 1, 0, 0), time_out('a', 2000), go('b', 1, 0, 2100), go_to('b', {1, 0}, 2101), go_unclaimed({1, 0}, 2200)},
     0},
    {"a second start after a cancelled one",
     {go('a', 1, 1), cancel('a'), go('b', 1, 1), go_to('b', {1, 1}), go_unclaimed({1, 1})}, 0},
    {"cancelled after the next was written",
     {go('a', 1, 1), go('b', 1, 1), cancel('a'), go_to('b', {1, 1}), go_unclaimed({1, 1})}, 0},
    // A start between two stops: the second stop takes the reply after the
    // first one's; when that does not come, a third stop is answered.
    {"a start between two stops",
     {go('a', 1, 0, 0), go('s', 1, 1, 10), go_to('s', {1, 1}, 20), time_out('a', 2000), go('b', 1, 0, 2100),
      go_unclaimed({1, 0}, 2101), go_to('b', {1, 0}, 2102)},
     0},
    {"a start between two stops, the second's reply lost",
     {go('a', 1, 0, 0), go('s', 1, 1, 10), go_to('s', {1, 1}, 20), time_out('a', 2000), go('b', 1, 0, 2100),
      go_unclaimed({1, 0}, 2101), time_out('b', 4100), go('c', 1, 0, 4200), go_to('c', {1, 0}, 4201)},
     1},
    {"a start between two stops, both replies lost",
     {go('a', 1, 0, 0), go('s', 1, 1, 10), go_to('s', {1, 1}, 20), time_out('a', 2000), go('b', 1, 0, 2100),
      time_out('b', 4100), go('c', 1, 0, 4200), go_to('c', {1, 0}, 4201), go_unclaimed({1, 0}, 4202)},
     1},
    {"a start between two identical open ones",
     {go('a', 1, 0, 0), go('s', 1, 1, 1), go_to('s', {1, 1}, 2), go('b', 1, 0, 3), time_out('a', 2000),
      go_unclaimed({1, 0}, 2001), go_to('b', {1, 0}, 2002)},
     0},
    {"a query between two stops", {go('a', 1, 0, 0), go('q', 3, 0xFF, 10), go_to('q', {3, 0xFF}, 20),
                                   time_out('a', 2000), go('b', 1, 0, 2100), go_unclaimed({1, 0}, 2101),
                                   go_to('b', {1, 0}, 2102)},
     0},
    // A go on other channels, or of the same action, is no start between.
    {"a start on the other channel between two stops",
     {go('a', 2, 0, 0), go('s', 1, 1, 10), go_to('s', {1, 1}, 20), time_out('a', 2000), go('b', 2, 0, 2100),
      go_to('b', {2, 0}, 2101)},
     1},
    {"a stop of both between two stops",
     {go('a', 1, 0, 0), go('s', 3, 0, 10), go_to('s', {3, 0}, 20), time_out('a', 2000), go('b', 1, 0, 2100),
      go_to('b', {1, 0}, 2101)},
     1},
    // The start before the first stop is none either.
    {"a start before two stops",
     {go('s', 1, 1, 0), go_to('s', {1, 1}, 5), go('a', 1, 0, 10), time_out('a', 2010), go('b', 1, 0, 2100),
      go_to('b', {1, 0}, 2101)},
     1},
    // A late reply of a go that gave up answers no other go for 10 s after
    // its write.
    {"a late start reply beside an open stop",
     {go('s', 1, 1, 0), time_out('s', 2000), go('p', 1, 0, 2100), go_unclaimed({1, 1}, 2101), go_to('p', {1, 0}, 2102)},
     0},
    {"a late reply after its debt is paid",
     {go('s', 1, 1, 0), time_out('s', 2000), go('p', 1, 0, 2100), go_unclaimed({1, 1}, 2101), go_to('p', {1, 1}, 2102)},
     0},
    {"the state within 10 s of a lost stop",
     {go('a', 1, 0, 0), time_out('a', 2000), go('q', 1, 0xFF, 9000), go_unclaimed({1, 0}, 9001), go_to('q', {1, 0}, 9002)},
     0},
    {"over 10 s after its write",
     {go('s', 1, 1, 0), time_out('s', 2000), go('p', 1, 0, 10500), go_to('p', {1, 1}, 10501)}, 0},
    // A reply received before a command was written is not its own.
    {"received before the write", {go('p', 1, 0, 100), go_unclaimed({1, 0}, 101, 50), go_to('p', {1, 0}, 102)}, 0},
    {"received before the write, another go open",
     {go('q', 1, 0xFF, 0), go('p', 1, 0, 100), go_to('q', {1, 0}, 101, 50), go_to('p', {1, 0}, 102)}, 0},
    {"received before the debt's write",
     {go('q', 1, 0xFF, 0), go('a', 1, 0, 100), time_out('a', 2100), go_to('q', {1, 0}, 2201, 50)}, 1},
    // Never written: it owes nothing.
    {"unsent", {go('a', 1, 0, 0), unsent('a', 1), go('q', 1, 0xFF, 2), go_to('q', {1, 0}, 3)}, 0},
};

class WaiterScript : public ::testing::TestWithParam<Script> {};

TEST_P(WaiterScript, RepliesMeetTheirRequests) {
    using Tp = corvane::api::Clock::time_point;
    const Tp origin = Tp{} + std::chrono::hours(1);
    auto ms = [&](int t) { return origin + std::chrono::milliseconds(t); };
    PendingRequests p;
    struct Waiter {
        rt::OneshotReceiver<corvane::protocol::Frame> rx;
        PendingRequests::Ticket ticket;
    };
    std::map<char, Waiter> w;
    std::set<ReplyKey> keys{kType};
    int now = 0;
    auto add = [&](char who, PendingRequests::Turn turn, const ReplyKey& key) {
        keys.insert(key);
        auto reg = p.register_request(key, turn, ms(now));
        w[who] = Waiter{std::move(reg.reply), reg.ticket};
        return reg.ticket;
    };
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        now = s.at >= 0 ? s.at : now + 1;
        SCOPED_TRACE(testing::Message() << "step " << i << " at " << now << " ms");
        switch (s.kind) {
            case Step::Request:
            case Step::Fresh:
            case Step::Urgent: {
                const ReplyKey key = s.go ? corvane::api::stim_go_reply_key(s.bytes[0], s.bytes[1]) : ReplyKey(kType);
                auto t = add(s.who, s.kind == Step::Urgent ? PendingRequests::Turn::Never : PendingRequests::Turn::Wait,
                             key);
                ASSERT_TRUE(p.turn(t, ms(now)).granted) << s.who;
                p.written(t, ms(now), s.kind == Step::Fresh);
                break;
            }
            case Step::Queue: {
                auto t = add(s.who, PendingRequests::Turn::Wait, kType);
                ASSERT_FALSE(p.turn(t, ms(now)).granted) << s.who;
                break;
            }
            case Step::Write:
                ASSERT_TRUE(p.turn(w.at(s.who).ticket, ms(now)).granted) << s.who;
                p.written(w.at(s.who).ticket, ms(now));
                break;
            case Step::Listen: {
                auto [rx, t] = p.register_waiter(kType, ms(now));
                w[s.who] = Waiter{std::move(rx), t};
                break;
            }
            case Step::Turn:
                EXPECT_EQ(p.turn(w.at(s.who).ticket, ms(now)).granted, s.granted) << s.who;
                break;
            case Step::Cancel: {
                std::optional<Tp> deadline;
                if (s.deadline >= 0) deadline = ms(s.deadline);
                p.give_up(w.at(s.who).ticket, Ending::Cancelled, ms(now), deadline);
                w.at(s.who).rx = {};  // its caller is gone
                break;
            }
            case Step::TimeOut: p.give_up(w.at(s.who).ticket, Ending::TimedOut, ms(now)); break;
            case Step::Unsent: p.give_up(w.at(s.who).ticket, Ending::Unsent, ms(now)); break;
            case Step::StillWaits:
                EXPECT_FALSE(w.at(s.who).rx.is_closed()) << s.who;
                EXPECT_FALSE(w.at(s.who).rx.try_recv()) << s.who;
                break;
            case Step::Route: {
                corvane::protocol::Frame f = s.go ? frame_of(corvane::api::kReplyStimGo, s.bytes) : reply(s.tag);
                f.received = ms(s.arrived >= 0 ? s.arrived : now);
                EXPECT_EQ(p.route(f, ms(now)), s.who != 0);
                // Nobody else got anything.
                for (auto& [name, waiter] : w) {
                    auto r = waiter.rx.try_recv();
                    if (name == s.who) {
                        ASSERT_TRUE(r) << name;
                        EXPECT_EQ(r->payload, f.payload) << name;
                    } else {
                        EXPECT_FALSE(r) << name;
                    }
                }
                break;
            }
        }
    }
    std::size_t left = 0;
    for (const auto& key : keys) left += p.waiting(key);
    EXPECT_EQ(left, GetParam().left);
}

std::string script_name(const ::testing::TestParamInfo<Script>& info) {
    std::string n;
    for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(PendingRequests, WaiterScript, ::testing::ValuesIn(kScripts), script_name);
INSTANTIATE_TEST_SUITE_P(GoReplies, WaiterScript, ::testing::ValuesIn(kGoScripts), script_name);

// The turn of a request behind a kept waiter comes at that waiter's
// deadline: the waiting side is told when to ask again, and rung when a
// change gives it its turn.
TEST(PendingRequests, TurnsSayWhenToAskAgainAndRingWhenTheyCome) {
    using Tp = corvane::api::Clock::time_point;
    const Tp t0 = Tp{} + std::chrono::hours(1);
    PendingRequests p;
    auto a = p.register_request(kType, PendingRequests::Turn::Wait, t0);
    p.written(a.ticket, t0);
    p.give_up(a.ticket, Ending::Cancelled, t0 + 1ms);
    auto b = p.register_request(kType, PendingRequests::Turn::Wait, t0 + 2ms);
    ASSERT_TRUE(p.turn(b.ticket, t0 + 2ms).granted);
    p.written(b.ticket, t0 + 2ms);
    EXPECT_FALSE(p.route(reply(1), t0 + 3ms));  // held back: may be a's
    p.give_up(b.ticket, Ending::Cancelled, t0 + 4ms, t0 + 2002ms);  // kept
    auto c = p.register_request(kType, PendingRequests::Turn::Wait, t0 + 5ms);
    auto st = p.turn(c.ticket, t0 + 5ms);
    EXPECT_FALSE(st.granted);
    EXPECT_EQ(st.recheck_at, std::optional<Tp>(t0 + 2002ms));
    EXPECT_FALSE(c.turn_bell.try_recv());
    // b's own reply comes: it is spent on b, and c's turn rings.
    EXPECT_FALSE(p.route(reply(2), t0 + 6ms));
    EXPECT_TRUE(c.turn_bell.try_recv());
    EXPECT_TRUE(p.turn(c.ticket, t0 + 7ms).granted);
    // A waiter gone from the list says so.
    p.give_up(c.ticket, Ending::Unsent, t0 + 8ms);
    EXPECT_TRUE(p.turn(c.ticket, t0 + 9ms).gone);
}

// Nothing expires on the clock: a given-up waiter with nobody behind it is
// still owed its reply a long time later, and the next request's first reply
// is held back for it.
TEST(PendingRequests, GivenUpWaiterStaysUntilItsReplyComes) {
    using Tp = corvane::api::Clock::time_point;
    const Tp t0 = Tp{} + std::chrono::hours(1);
    PendingRequests p;
    auto a = p.register_request(kType, PendingRequests::Turn::Wait, t0);
    p.written(a.ticket, t0);
    p.give_up(a.ticket, Ending::TimedOut, t0 + 2s);
    EXPECT_EQ(p.waiting(kType), 1u);
    auto b = p.register_request(kType, PendingRequests::Turn::Wait, t0 + 9s);
    ASSERT_TRUE(p.turn(b.ticket, t0 + 9s).granted);
    p.written(b.ticket, t0 + 9s);
    EXPECT_FALSE(p.route(reply(1), t0 + 9s + 1ms));
    EXPECT_EQ(got(b.reply), -1);
    EXPECT_TRUE(p.route(reply(2), t0 + 9s + 2ms));
    EXPECT_EQ(got(b.reply), 2);
    EXPECT_EQ(p.waiting(kType), 0u);
}

// A request registered and, its turn having come, written at `at`.
PendingRequests::Registration written_at(PendingRequests& p, corvane::api::Clock::time_point at, bool fresh = false,
                                         const ReplyKey& key = kType) {
    auto reg = p.register_request(key, PendingRequests::Turn::Wait, at);
    EXPECT_TRUE(p.turn(reg.ticket, at).granted);
    p.written(reg.ticket, at, fresh);
    return reg;
}

// Requests written and given up at once, each still owed its reply.
void give_up_written(PendingRequests& p, std::size_t n, corvane::api::Clock::time_point at,
                     const ReplyKey& key = kType) {
    for (std::size_t i = 0; i < n; ++i) p.give_up(written_at(p, at, false, key).ticket, Ending::Cancelled, at);
}

// The cap takes the oldest given-up waiters off the list but keeps them
// counted: their replies, still to come, answer nobody else.
TEST(PendingRequests, WaitersTheCapEvictsStillTakeTheirReplies) {
    using Tp = corvane::api::Clock::time_point;
    const Tp t0 = Tp{} + std::chrono::hours(1);
    constexpr std::size_t cap = PendingRequests::kMaxWaitersPerType;
    for (std::size_t given_up : {cap - 4, cap, cap + 36, 3 * cap}) {
        SCOPED_TRACE(given_up);
        PendingRequests p;
        give_up_written(p, given_up, t0);
        EXPECT_LE(p.waiting(kType), cap);
        auto live = written_at(p, t0 + 1ms);
        for (std::size_t i = 0; i < given_up; ++i) ASSERT_FALSE(p.route(reply(0), t0 + 2ms)) << i;
        EXPECT_TRUE(p.route(reply(7), t0 + 2ms));
        EXPECT_EQ(got(live.reply), 7);
        EXPECT_EQ(p.waiting(kType), 0u);
        EXPECT_FALSE(p.route(reply(8), t0 + 3ms));
    }
}

// The cap holds per pair of bytes: the go commands given up beyond it are
// still owed their replies (the evicted ones too), until 10 s after their
// writes; a stop beside them is answered at once.
TEST(PendingRequests, TheCapOfGoDebtsHoldsPerPairOfBytes) {
    using Tp = corvane::api::Clock::time_point;
    using corvane::api::kReplyStimGo;
    using corvane::api::stim_go_reply_key;
    const Tp t0 = Tp{} + std::chrono::hours(1);
    constexpr std::size_t n = PendingRequests::kMaxWaitersPerType + 10;
    auto go_reply = [](Bytes b) { return frame_of(kReplyStimGo, std::move(b)); };
    {
        SCOPED_TRACE("a stop between the given-up starts and an open one");
        PendingRequests p;
        give_up_written(p, n, t0, stim_go_reply_key(1, 1));
        EXPECT_LE(p.waiting(stim_go_reply_key(1, 1)), PendingRequests::kMaxWaitersPerType);
        auto stop = written_at(p, t0 + 1ms, false, stim_go_reply_key(1, 0));
        auto start = written_at(p, t0 + 1ms, false, stim_go_reply_key(1, 1));
        EXPECT_TRUE(p.route(go_reply({1, 0}), t0 + 2ms));
        EXPECT_EQ(payload_of(stop.reply), Bytes({1, 0}));
        for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(p.route(go_reply({1, 1}), t0 + 2ms)) << i;
        EXPECT_TRUE(p.route(go_reply({1, 1}), t0 + 3ms));
        EXPECT_EQ(payload_of(start.reply), Bytes({1, 1}));
        EXPECT_EQ(p.waiting(stim_go_reply_key(1, 1)), 0u);
    }
    {
        SCOPED_TRACE("nothing between: the open one takes the first");
        PendingRequests p;
        give_up_written(p, n, t0, stim_go_reply_key(1, 1));
        auto start = written_at(p, t0 + 1ms, false, stim_go_reply_key(1, 1));
        EXPECT_TRUE(p.route(go_reply({1, 1}), t0 + 2ms));
        EXPECT_EQ(payload_of(start.reply), Bytes({1, 1}));
    }
    {
        SCOPED_TRACE("owed replies answer no other go command");
        PendingRequests p;
        give_up_written(p, n, t0, stim_go_reply_key(1, 0xFF));
        auto query = written_at(p, t0 + 1ms, false, stim_go_reply_key(3, 0xFF));
        for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(p.route(go_reply({1, 0xFF}), t0 + 2ms)) << i;
        EXPECT_TRUE(p.route(go_reply({1, 0xFF}), t0 + 3ms));
        EXPECT_EQ(payload_of(query.reply), Bytes({1, 0xFF}));
    }
    {
        SCOPED_TRACE("10 s after their writes, the evicted ones too");
        PendingRequests p;
        give_up_written(p, n, t0, stim_go_reply_key(1, 2));
        auto query = written_at(p, t0 + 10s, false, stim_go_reply_key(1, 0xFF));
        EXPECT_TRUE(p.route(go_reply({1, 2}), t0 + 10s + 1ms));
        EXPECT_EQ(payload_of(query.reply), Bytes({1, 2}));
        EXPECT_EQ(p.waiting(stim_go_reply_key(1, 2)), 0u);
    }
}

// The evicted waiters' replies go unclaimed also while nobody waits, and
// their count goes as given-up waiters go: with a later waiter that times
// out, at a fresh exchange, and 10 s after the newest one's command.
TEST(PendingRequests, EvictedWaitersAreForgottenAsGivenUpOnesAre) {
    using Tp = corvane::api::Clock::time_point;
    const Tp t0 = Tp{} + std::chrono::hours(1);
    constexpr std::size_t n = PendingRequests::kMaxWaitersPerType + 10;
    auto next_gets_its_own = [&](PendingRequests& p, Tp at) {
        auto r = written_at(p, at);
        EXPECT_TRUE(p.route(reply(9), at + 1ms));
        EXPECT_EQ(got(r.reply), 9);
    };
    {
        SCOPED_TRACE("late replies with nobody waiting");
        PendingRequests p;
        give_up_written(p, n, t0);
        for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(p.route(reply(0), t0 + 1ms)) << i;
        EXPECT_EQ(p.waiting(kType), 0u);
        next_gets_its_own(p, t0 + 2ms);
    }
    {
        SCOPED_TRACE("a later waiter's time-out");
        PendingRequests p;
        give_up_written(p, n, t0);
        auto r = written_at(p, t0 + 1ms);
        EXPECT_FALSE(p.route(reply(0), t0 + 2ms));
        p.give_up(r.ticket, Ending::TimedOut, t0 + 2001ms);
        EXPECT_EQ(p.waiting(kType), 0u);
        next_gets_its_own(p, t0 + 2002ms);
    }
    {
        SCOPED_TRACE("a fresh exchange");
        PendingRequests p;
        give_up_written(p, n, t0);
        auto r = written_at(p, t0 + 1ms, true);
        EXPECT_TRUE(p.route(reply(9), t0 + 2ms));
        EXPECT_EQ(got(r.reply), 9);
    }
    {
        SCOPED_TRACE("10 s after the newest evicted command");
        PendingRequests p;
        give_up_written(p, n, t0);
        give_up_written(p, 1, t0 + 5s);  // listed, newer than the evicted ones
        next_gets_its_own(p, t0 + 15s + 2ms);
    }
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
