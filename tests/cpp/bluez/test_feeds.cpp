// The hand-over from the BlueZ layer to the BLE logic: bounded, state first
// yet behind its own peripheral's events, every drop reported once per burst.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bluez/feeds.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
namespace ble = corvane::ble;
namespace bz = corvane::bluez;
namespace log = corvane::log;
namespace ct = corvane::testing;
namespace rt = qx_ble_core::runtime;
using ble::CentralEvent;
using ble::Notification;
using ble::Uuid;

using ct::eventually;

std::vector<std::string> drop_warnings(const ct::LogCapture& logs) {
    std::vector<std::string> out;
    for (auto& m : logs.messages(log::Level::Warn))
        if (m.rfind("Dropped ", 0) == 0) out.push_back(m);
    return out;
}

// ---- notifications ------------------------------------------------------------

struct BoundCase {
    const char* name;
    std::size_t size;  // bytes per value
    std::size_t kept;  // of 5000 offered with nothing received
};

class NotificationBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(NotificationBound, KeepsWhatFitsAndReportsTheRestOnceTheHandlerCaughtUp) {
    const auto c = GetParam();
    ct::LogCapture logs;
    auto [tx, rx] = rt::bounded_queue<Notification>(bz::kNotificationItems);
    bz::NotificationSink sink(std::move(tx), "Corvane-01");
    for (std::size_t i = 0; i < 5000; ++i) {
        ble::Bytes v(c.size, 0);
        v[0] = static_cast<std::uint8_t>(i);
        sink.offer(Notification{Uuid::from_u16(0x2A19), std::move(v), {}});
    }
    ASSERT_EQ(rx.size(), c.kept);
    EXPECT_TRUE(drop_warnings(logs).empty());
    // Handled down to just over half of the bound: the burst is not over yet.
    const std::size_t items_half = bz::kNotificationItems / 2;
    const std::size_t bytes_half = bz::kNotificationBytes / 2 / c.size;
    const std::size_t half = std::min(items_half, bytes_half);
    for (std::size_t i = 0; i + half < c.kept - 1; ++i) {
        auto n = rx.try_recv();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->value[0], static_cast<std::uint8_t>(i));
    }
    EXPECT_TRUE(drop_warnings(logs).empty());
    rx.try_recv();
    EXPECT_EQ(drop_warnings(logs),
              std::vector<std::string>{"Dropped " + std::to_string(5000 - c.kept) +
                                       " notifications from device: Corvane-01 (handler lagging)"});
    sink.offer(Notification{Uuid::from_u16(0x2A19), ble::Bytes(c.size, 0), {}});
    EXPECT_EQ(rx.size(), half + 1);
}

INSTANTIATE_TEST_SUITE_P(Bounds, NotificationBound,
                         ::testing::Values(BoundCase{"items", 20, bz::kNotificationItems},
                                           BoundCase{"bytes", 1000, bz::kNotificationBytes / 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NotificationSink, AValueAloneIsNeverRefused) {
    auto [tx, rx] = rt::bounded_queue<Notification>(bz::kNotificationItems);
    bz::NotificationSink sink(std::move(tx), "N/A");
    sink.offer(Notification{Uuid::from_u16(0x2A19), ble::Bytes(bz::kNotificationBytes * 2, 1), {}});
    EXPECT_EQ(rx.size(), 1u);
}

// ---- central events -----------------------------------------------------------

CentralEvent event(CentralEvent::Kind k, Uuid id) {
    CentralEvent e;
    e.kind = k;
    e.id = id;
    return e;
}

// What the listener receives, as text: an id, "lost ID", "linked ID" or "power".
std::string seen(const CentralEvent& ev) {
    using Kind = CentralEvent::Kind;
    switch (ev.kind) {
        case Kind::StateUpdate: return "power";
        case Kind::Disconnected: return "lost " + ev.id.to_string();
        case Kind::Connected: return "linked " + ev.id.to_string();
        default: return ev.id.to_string();
    }
}

// True when no further event comes within a short while (an extra event
// that is late shows here; under load this may miss one, never invent one).
bool nothing_more(ble::EventStream& rx) {
    return !rt::runtime_block_on(rt::with_timeout(rx.recv(), 50ms));
}

// Receives `n` events, each within a generous limit.
std::vector<std::string> receive(ble::EventStream& rx, std::size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
        auto e = rt::runtime_block_on(rt::with_timeout(rx.recv(), 5s));
        if (!e || !*e) break;
        got.push_back(seen(**e));
    }
    return got;
}

TEST(EventFeed, AtTheBoundStateEventsPassTheBacklogAndTakeTheirPeripheralsEarlierEventsAlong) {
    ct::LogCapture logs;
    using Kind = CentralEvent::Kind;
    const Uuid x = Uuid::from_u16(1);
    auto chatty = [](int i) { return Uuid::from_u16(static_cast<std::uint16_t>(1000 + i)); };
    auto [feed, rx] = bz::EventFeed::open("/org/bluez/hci0");
    // Two in flight: one queued to the listener, one waiting for room.
    feed->push(event(Kind::Updated, chatty(0)));
    ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
    feed->push(event(Kind::Updated, chatty(1)));
    ASSERT_TRUE(eventually([&] { return feed->waiting() == 0; }));
    feed->push(event(Kind::Updated, x));
    for (int i = 2; i < 300; ++i) feed->push(event(Kind::Updated, chatty(i)));  // 255 fit
    feed->push(event(Kind::Disconnected, x));
    CentralEvent power;
    power.kind = Kind::StateUpdate;
    power.state = ble::BleAdapterState::PoweredOff;
    feed->push(power);

    std::vector<std::string> want = {chatty(0).to_string(), chatty(1).to_string(), "lost " + x.to_string(), "power"};
    for (int i = 2; i < 257; ++i) want.push_back(chatty(i).to_string());
    EXPECT_EQ(receive(rx, want.size()), want);
    EXPECT_TRUE(nothing_more(rx));
    // 43 past the backlog, and x's update that its loss took along.
    EXPECT_EQ(drop_warnings(logs),
              std::vector<std::string>{"Dropped 44 central events from adapter: /org/bluez/hci0 (listener lagging)"});
}

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    bz::EventFeed::Clock clock() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::int64_t by) { ms->fetch_add(by); }
};

// One step of a case: an event pushed ("p", "q": an update of that
// peripheral; "lost p", "linked p"; "power"), or "+N": the clock moves N ms.
struct WaitCase {
    const char* name;
    std::vector<const char*> steps;
    std::vector<const char*> want;  // received, in order
    std::uint64_t dropped;          // reported in one warning (0: none)
};

class StateEventWait : public ::testing::TestWithParam<WaitCase> {};

// The first two events go on at once (one to the listener's queue, one
// waiting for room); the listener takes nothing until every step is done.
TEST_P(StateEventWait, BehindItsPeripheralsEventsUntilItHasWaitedLongEnough) {
    const auto c = GetParam();
    ct::LogCapture logs;
    using Kind = CentralEvent::Kind;
    ManualClock clock;
    auto id = [](char name) { return Uuid::from_u16(static_cast<std::uint16_t>(name)); };
    auto [feed, rx] = bz::EventFeed::open("/org/bluez/hci0", clock.clock());
    std::size_t pushed = 0;
    for (std::string step : c.steps) {
        if (step[0] == '+') {
            // Moved once the feed task holds what it can (two events at most).
            const std::size_t in_flight = std::min<std::size_t>(pushed, 2);
            ASSERT_TRUE(eventually(
                [&] { return feed->waiting() == pushed - in_flight && rx.size() == (in_flight > 0); }));
            clock.advance(std::stoll(step.substr(1)));
            continue;
        }
        CentralEvent e;
        if (step == "power") {
            e.kind = Kind::StateUpdate;
        } else if (step.rfind("lost ", 0) == 0) {
            e = event(Kind::Disconnected, id(step.back()));
        } else if (step.rfind("linked ", 0) == 0) {
            e = event(Kind::Connected, id(step.back()));
        } else {
            e = event(Kind::Updated, id(step[0]));
        }
        feed->push(e);
        ++pushed;
    }
    std::vector<std::string> want;
    for (std::string w : c.want) {
        const auto space = w.find(' ');
        if (w == "power")
            want.push_back(w);
        else if (space != std::string::npos)
            want.push_back(w.substr(0, space + 1) + id(w.back()).to_string());
        else
            want.push_back(id(w[0]).to_string());
    }
    EXPECT_EQ(receive(rx, want.size()), want);
    EXPECT_TRUE(nothing_more(rx));
    const std::vector<std::string> none;
    EXPECT_EQ(drop_warnings(logs),
              c.dropped ? std::vector<std::string>{"Dropped " + std::to_string(c.dropped) +
                                                   " central events from adapter: /org/bluez/hci0 (listener lagging)"}
                        : none);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateEventWait,
    ::testing::Values(
        // p's loss passes q's events but not p's own: none is lost.
        WaitCase{"in_order",
                 {"p", "q", "p", "q", "p", "q", "lost p", "q"},
                 {"p", "q", "p", "q", "p", "lost p", "q", "q"},
                 0},
        WaitCase{"just_short_of_the_wait",
                 {"p", "p", "p", "p", "p", "lost p", "+999"},
                 {"p", "p", "p", "p", "p", "lost p"},
                 0},
        // Waited long enough: p's updates still waiting go, the loss is next.
        WaitCase{"waited_long_enough", {"p", "p", "p", "p", "q", "p", "lost p", "+1000"}, {"p", "p", "lost p", "q"}, 3},
        // Counted from its own arrival: a loss pushed later waits on.
        WaitCase{"each_from_its_arrival", {"p", "q", "p", "lost p", "+600", "q", "r", "lost r", "+400"},
                 {"p", "q", "lost p", "q", "r", "lost r"}, 1},
        // What came of p after its loss stays behind it; a second state
        // event of p keeps its place after the first.
        WaitCase{"later_events_stay_behind", {"q", "q", "p", "q", "linked p", "p", "lost p", "p"},
                 {"q", "q", "p", "linked p", "q", "p", "lost p", "p"}, 0},
        WaitCase{"second_state_event_after_the_first_released", {"q", "q", "p", "linked p", "p", "lost p", "+1000"},
                 {"q", "q", "linked p", "lost p"}, 2},
        // Adapter state waits behind nothing.
        WaitCase{"adapter_state", {"p", "p", "p", "+0", "lost p", "power"}, {"p", "p", "power", "p", "lost p"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventFeed, AWaitingStateEventGoesOnOnceTheBacklogReachesItsBound) {
    ct::LogCapture logs;
    using Kind = CentralEvent::Kind;
    const Uuid p = Uuid::from_u16(1);
    auto chatty = [](int i) { return Uuid::from_u16(static_cast<std::uint16_t>(1000 + i)); };
    ManualClock clock;  // never moved: only the bound lets the loss go
    auto [feed, rx] = bz::EventFeed::open("/org/bluez/hci0", clock.clock());
    feed->push(event(Kind::Updated, chatty(0)));
    feed->push(event(Kind::Updated, chatty(1)));
    ASSERT_TRUE(eventually([&] { return rx.size() == 1 && feed->waiting() == 0; }));
    feed->push(event(Kind::Updated, p));
    feed->push(event(Kind::Disconnected, p));
    for (int i = 2; i < 256; ++i) feed->push(event(Kind::Updated, chatty(i)));
    EXPECT_EQ(feed->waiting(), bz::kEventBacklog);  // one short of the bound, and the loss
    feed->push(event(Kind::Updated, chatty(256)));
    // At the bound: p's update goes, the loss with nothing ahead of it now.
    EXPECT_EQ(feed->waiting(), bz::kEventBacklog);

    std::vector<std::string> want = {chatty(0).to_string(), chatty(1).to_string(), "lost " + p.to_string()};
    for (int i = 2; i < 257; ++i) want.push_back(chatty(i).to_string());
    EXPECT_EQ(receive(rx, want.size()), want);
    EXPECT_TRUE(nothing_more(rx));
    EXPECT_EQ(drop_warnings(logs),
              std::vector<std::string>{"Dropped 1 central events from adapter: /org/bluez/hci0 (listener lagging)"});
}

TEST(EventFeed, EndsWhenTheListenerGoes) {
    auto [feed, rx] = bz::EventFeed::open("/org/bluez/hci0");
    rx = ble::EventStream();
    feed->push(event(CentralEvent::Kind::Updated, Uuid::from_u16(1)));
    EXPECT_TRUE(eventually([&] { return feed->is_closed(); }));
}

}  // namespace
