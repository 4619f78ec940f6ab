// The hand-over from the BlueZ layer to the BLE logic: bounded, state first,
// every drop reported once per burst.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ble/feeds.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
namespace ble = corvane::ble;
namespace log = corvane::log;
namespace ct = corvane::testing;
namespace rt = qx_ble_core::runtime;
using ble::CentralEvent;
using ble::Notification;
using ble::Uuid;

using ct::eventually;

// Checks that two bounded queues keep what fits and count the rest. The notification tests offer
// values to a sink and take them from the queue's other end on the same thread; the event tests
// push into a feed and read its stream, which fills a little later, so they poll before going on.
// A LogCapture has to exist before the first value is offered, because the drop count is read back
// from captured warnings that start with "Dropped ".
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
    auto [tx, rx] = rt::bounded_queue<Notification>(ble::kNotificationItems);
    ble::NotificationSink sink(std::move(tx), "Corvane-01");
    // Nothing is received during this loop, so the queue fills and the later values are the ones
    // refused.
    for (std::size_t i = 0; i < 5000; ++i) {
        ble::Bytes v(c.size, 0);
        // The low byte of the index marks the order and wraps, so value 256 carries 0 again.
        v[0] = static_cast<std::uint8_t>(i);
        sink.offer(Notification{Uuid::from_u16(0x2A19), std::move(v), {}});
    }
    ASSERT_EQ(rx.size(), c.kept);
    EXPECT_TRUE(drop_warnings(logs).empty());
    // Handled down to just over half of the bound: the burst is not over yet.
    const std::size_t items_half = ble::kNotificationItems / 2;
    // Half of the byte bound, expressed in values of this size; whichever bound is tighter decides
    // when the burst ends.
    const std::size_t bytes_half = ble::kNotificationBytes / 2 / c.size;
    const std::size_t half = std::min(items_half, bytes_half);
    // Leaves half + 1 values queued. With 100 kept and a half of 50, it takes 49 and leaves 51, so
    // the next receive reaches 50 and brings the warning.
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
    // Room is back after the burst: the new value is accepted on top of the half still queued.
    sink.offer(Notification{Uuid::from_u16(0x2A19), ble::Bytes(c.size, 0), {}});
    EXPECT_EQ(rx.size(), half + 1);
}

INSTANTIATE_TEST_SUITE_P(Bounds, NotificationBound,
                         ::testing::Values(BoundCase{"items", 20, ble::kNotificationItems},
                                           BoundCase{"bytes", 1000, ble::kNotificationBytes / 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The value is twice the byte bound, so it could never fit by size. It is accepted because the
// queue is empty; otherwise it could not be delivered at all.
TEST(NotificationSink, AValueAloneIsNeverRefused) {
    auto [tx, rx] = rt::bounded_queue<Notification>(ble::kNotificationItems);
    ble::NotificationSink sink(std::move(tx), "N/A");
    sink.offer(Notification{Uuid::from_u16(0x2A19), ble::Bytes(ble::kNotificationBytes * 2, 1), {}});
    EXPECT_EQ(rx.size(), 1u);
}

// ---- central events -----------------------------------------------------------

CentralEvent event(CentralEvent::Kind k, Uuid id) {
    CentralEvent e;
    e.kind = k;
    e.id = id;
    return e;
}

TEST(EventFeed, StateEventsPassTheBacklogAndTakeTheirPeripheralsEarlierEventsAlong) {
    ct::LogCapture logs;
    using Kind = CentralEvent::Kind;
    const Uuid x = Uuid::from_u16(1);
    // Ids start at 1000 so that none collides with x, whose id is 1.
    auto chatty = [](int i) { return Uuid::from_u16(static_cast<std::uint16_t>(1000 + i)); };
    auto [feed, rx] = ble::EventFeed::open("/org/bluez/hci0");
    // Two in flight: one queued to the listener, one waiting for room.
    feed->push(event(Kind::Updated, chatty(0)));
    ASSERT_TRUE(eventually([&] { return rx.size() == 1; }));
    feed->push(event(Kind::Updated, chatty(1)));
    // Waits until the feed has taken chatty(1) out of its backlog; otherwise that event would use
    // up a place and the counts below would be off by one.
    ASSERT_TRUE(eventually([&] { return feed->waiting() == 0; }));
    feed->push(event(Kind::Updated, x));
    for (int i = 2; i < 300; ++i) feed->push(event(Kind::Updated, chatty(i)));  // 255 fit
    feed->push(event(Kind::Disconnected, x));
    CentralEvent power;
    power.kind = Kind::StateUpdate;
    power.state = ble::BleAdapterState::PoweredOff;
    feed->push(power);

    std::vector<std::string> got;
    for (;;) {
        // An empty outer value is a time-out, an empty inner one means no event came from the
        // stream. The feed is still open here, so the loop normally ends after 500 ms of silence.
        auto e = rt::runtime_block_on(rt::with_timeout(rx.recv(), 500ms));
        if (!e || !*e) break;
        const CentralEvent& ev = **e;
        got.push_back(ev.kind == Kind::StateUpdate ? "power"
                      : ev.kind == Kind::Disconnected ? "lost " + ev.id.to_string()
                                                      : ev.id.to_string());
    }
    std::vector<std::string> want = {chatty(0).to_string(), chatty(1).to_string(), "lost " + x.to_string(), "power"};
    // Events 2 to 256 are the 255 that shared the backlog of 256 with x's update; 257 to 299 are
    // the 43 refused.
    for (int i = 2; i < 257; ++i) want.push_back(chatty(i).to_string());
    EXPECT_EQ(got, want);
    // 43 past the backlog, and x's update that its loss took along.
    EXPECT_EQ(drop_warnings(logs),
              std::vector<std::string>{"Dropped 44 central events from adapter: /org/bluez/hci0 (listener lagging)"});
}

TEST(EventFeed, EndsWhenTheListenerGoes) {
    auto [feed, rx] = ble::EventFeed::open("/org/bluez/hci0");
    // Assigning an empty stream discards the receiving end; the push then gives the feed something
    // to deliver to nobody.
    rx = ble::EventStream();
    feed->push(event(CentralEvent::Kind::Updated, Uuid::from_u16(1)));
    EXPECT_TRUE(eventually([&] { return feed->is_closed(); }));
}

}  // namespace
