// The name matcher of scan-and-connect, the per-peripheral ingress routes
// of BLE devices (decoder across notifications, false headers, replaced and
// removed routes) and the opens under way for a peripheral.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/ingress.hpp"
#include "ble/scan_connect.hpp"
#include "log_capture.hpp"
#include "manual_loop.hpp"
#include "protocol/frame.hpp"
#include "runtime/bounded_queue.hpp"

namespace {

using namespace std::chrono_literals;
namespace ble = corvane::ble;
namespace rt = qx_ble_core::runtime;
namespace proto = corvane::protocol;
using corvane::testing::ManualLoop;

// ---- name matcher ------------------------------------------------------------------------

struct MatchCase {
    const char* wanted;
    const char* name;
    bool match;
};

TEST(BleNameMatcher, CaseInsensitiveSubstringWithFullUnicodeUpperCase) {
    const MatchCase cases[] = {
        {"corvane", "CORVANE-01", true},   // lower case wanted, upper case name
        {"VANE", "Corvane-01", true},      // in the middle
        {"corvane-01x", "Corvane-01", false},  // longer than the name
        {"", "anything", true},            // empty matches every name
        {"", "N/A", true},
        {"a", "N/A", true},                // a nameless peripheral is "N/A"
        {"A", "N/A", true},
        {"b", "N/A", false},
        {"strasse", "Straße-7", true},     // ß upper-cases to SS
        {"STRAßE", "STRASSE", true},
        {"ß", "ss", true},
        {"ǆ", "Ǆ", true},                  // a title-case digraph
        {"ﬁ", "FI", true},                 // a ligature becomes two letters
        {"é", "CAFÉ", true},
        {"é", "CAFE", false},
        {"ı", "I", true},                  // dotless i upper-cases to I
        {"i", "İ", false},                 // no language rules: I is not İ
    };
    for (const auto& c : cases) {
        // The wanted text is passed already upper-cased and the name as it came. Passing a
        // lower-case wanted text would miss names that should match.
        const bool got = ble::name_matches(ble::upper_case(c.wanted), c.name);
        EXPECT_EQ(got, c.match) << "'" << c.wanted << "' in '" << c.name << "'";
    }
    EXPECT_EQ(ble::upper_case("straße"), "STRASSE");
    EXPECT_EQ(ble::upper_case(""), "");
}

// ---- ingress routes --------------------------------------------------------------------------

std::vector<std::uint8_t> frame_bytes(std::uint8_t type, std::vector<std::uint8_t> payload) {
    // Real encoder output, so the routes are tested against the same frame layout the protocol
    // code writes. A payload of 2 bytes gives 10 bytes on the wire.
    auto f = proto::encode_frame(proto::Frame{std::move(payload), true, false, type});
    return f.value();
}

// A route together with the receiving end of its queue, standing in for an open device.
// Construction installs it, which takes over any route the peripheral already has; destruction
// does not remove it.
struct Route {
    Route(const ble::Uuid& id, ManualLoop& loop, std::uint64_t holder = 1'000'000) : id(id) {
        // Room for four frames only, which the full-queue test relies on.
        auto [tx, r] = rt::bounded_queue<proto::Frame>(4);
        rx.emplace(std::move(r));
        route = ble::install_route(id, std::move(tx), holder, loop.ctx.get_executor());
    }
    // Empties the queue without waiting, so an empty result means that nothing has been routed
    // yet.
    std::vector<proto::Frame> take() {
        std::vector<proto::Frame> out;
        while (auto f = rx->try_recv()) out.push_back(std::move(*f));
        return out;
    }
    ble::Uuid id;
    std::optional<rt::QueueReceiver<proto::Frame>> rx;
    // Proves ownership: remove_route and leave_peripheral compare it with the route now installed.
    std::shared_ptr<ble::IngressRoute> route;
};

int warnings_starting(const corvane::testing::LogCapture& logs, const std::string& prefix) {
    int n = 0;
    // rfind from position 0 finds the prefix only at the very start, and each match adds 1. Text
    // after the prefix, such as byte counts, is ignored.
    for (auto& m : logs.messages(corvane::log::Level::Warn)) n += m.rfind(prefix, 0) == 0;
    return n;
}

// Routes are found by peripheral id alone, so one left behind by a test would be met by the next
// test that uses the same id. That is why each test ends by removing its own.
const ble::Uuid kA = *ble::Uuid::parse("00000000-0000-0000-0000-0000000000a1");
const ble::Uuid kB = *ble::Uuid::parse("00000000-0000-0000-0000-0000000000b2");

TEST(BleIngressRoute, FramesSpanNotificationsAndShareThem) {
    ManualLoop loop;
    Route a(kA, loop);
    auto one = frame_bytes(0xA7, {1, 2, 3, 4, 5, 6, 7, 8});
    auto two = frame_bytes(0x2F, {9});
    // One frame in three notifications, then two frames in one.
    ble::route_notification(kA, std::span(one).subspan(0, 2));
    // The cuts fall after byte 2, within the header, and after byte 7, so the decoder has to keep
    // its state both for a split header and for a split body.
    ble::route_notification(kA, std::span(one).subspan(2, 5));
    EXPECT_TRUE(a.take().empty());
    ble::route_notification(kA, std::span(one).subspan(7));
    std::vector<std::uint8_t> both = two;
    both.insert(both.end(), one.begin(), one.end());
    // Two whole frames in one notification: the decoder must go on after the first and not wait
    // for another notification.
    ble::route_notification(kA, both);
    auto got = a.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msg_type, 0xA7);
    EXPECT_EQ(got[1].msg_type, 0x2F);
    EXPECT_EQ(got[2].payload, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Another peripheral's notifications are not this route's.
    ble::route_notification(kB, one);
    EXPECT_TRUE(a.take().empty());
    ble::remove_route(kA, a.route);
}

TEST(BleIngressRoute, AFalseHeaderIsGivenUpAfterItsDeadline) {
    ManualLoop loop;
    corvane::testing::LogCapture logs;
    Route a(kA, loop);
    const std::vector<std::uint8_t> false_header = {0xAA, 0x55, 0x40, 0x00};  // claims 69 bytes
    ble::route_notification(kA, false_header);
    auto reply = frame_bytes(0xA7, {1, 2});
    // These 10 bytes land inside the 69 the false header claims, so they are held back as its
    // body. With the 4 header bytes that makes the 14 named in the warning.
    ble::route_notification(kA, reply);
    loop.run_for(100ms);
    EXPECT_TRUE(a.take().empty());  // still within 69 bytes' time plus 250 ms
    const auto budget = proto::frame_arrival_budget(69, ble::kBleBytesPerSecond);
    std::vector<proto::Frame> got;
    // Once the deadline passes, only the false header is given up. The bytes behind it are
    // searched again, and the reply among them comes out without any new notification.
    ASSERT_TRUE(loop.run_until([&] {
        for (auto& f : a.take()) got.push_back(std::move(f));
        return !got.empty();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(budget) + 500ms));
    EXPECT_EQ(got[0].msg_type, 0xA7);
    EXPECT_EQ(warnings_starting(logs, "⚠️ Incomplete frame given up after its deadline (14 of 69 bytes)"), 1);
    ble::remove_route(kA, a.route);
}

TEST(BleIngressRoute, FalseHeadersThatCameTogetherGoTogether) {
    // Five headers claiming 69 bytes each in one notification: each counts
    // from that notification, so all are given up at the first one's
    // deadline, not one budget after another.
    ManualLoop loop;
    corvane::testing::LogCapture logs;
    Route a(kA, loop);
    std::vector<std::uint8_t> headers;
    // Each header is 4 bytes, so giving up one uncovers the next, and the reply lies behind all
    // five.
    for (int i = 0; i < 5; ++i) headers.insert(headers.end(), {0xAA, 0x55, 0x40, 0x00});
    const auto start = std::chrono::steady_clock::now();
    ble::route_notification(kA, headers);
    auto reply = frame_bytes(0xA7, {1, 2});
    ble::route_notification(kA, reply);
    const auto budget = proto::frame_arrival_budget(69, ble::kBleBytesPerSecond);
    std::vector<proto::Frame> got;
    ASSERT_TRUE(loop.run_until([&] {
        for (auto& f : a.take()) got.push_back(std::move(f));
        return !got.empty();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(budget) * 3));
    // One shared deadline takes about one budget, and five in a row would take five. The wait
    // above allows three, so that a slower result fails here with a clear reason.
    EXPECT_LT(std::chrono::steady_clock::now() - start, budget + budget / 2);
    EXPECT_EQ(got[0].msg_type, 0xA7);
    // One warning for each header, although they go together.
    EXPECT_EQ(warnings_starting(logs, "⚠️ Incomplete frame given up after its deadline"), 5);
    ble::remove_route(kA, a.route);
}

TEST(BleIngressRoute, ASecondRouteTakesTheFirstOverAndOnlyTheOwnerRemovesIt) {
    ManualLoop loop;
    Route first(kA, loop, 1'000'001);
    Route other(kB, loop, 1'000'002);
    Route second(kA, loop, 1'000'003);
    std::optional<std::optional<proto::Frame>> ended;
    // The outer optional tells whether recv has returned, the inner one whether it brought a
    // frame. A closed queue gives a set outer and an empty inner one.
    auto waiter = loop.spawn([&]() -> asio::awaitable<void> { ended.emplace(co_await first.rx->recv()); });
    ASSERT_TRUE(loop.run_until([&] { return ended.has_value(); }));
    EXPECT_FALSE(ended->has_value());  // the first device's queue closed
    EXPECT_EQ(first.route->taken_over_by(), 1'000'003u);
    EXPECT_EQ(second.route->taken_over_by(), std::nullopt);
    EXPECT_EQ(other.route->taken_over_by(), std::nullopt);  // another peripheral's
    // A device that closes late must not tear down its successor's route, so removal with an old
    // route is refused and the next frame still reaches the second.
    EXPECT_FALSE(ble::remove_route(kA, first.route));  // no longer its own
    auto f = frame_bytes(0x1F, {7});
    ble::route_notification(kA, f);
    EXPECT_EQ(second.take().size(), 1u);
    EXPECT_TRUE(ble::remove_route(kA, second.route));
    // Removed, not taken over: a later route of the peripheral marks nothing.
    Route third(kA, loop, 1'000'004);
    // Its holder let go by itself, so it must not be told of a takeover when the peripheral is
    // opened again later.
    EXPECT_EQ(second.route->taken_over_by(), std::nullopt);
    ble::route_notification(kA, f);
    EXPECT_TRUE(second.take().empty());
    EXPECT_EQ(third.take().size(), 1u);
    EXPECT_TRUE(ble::remove_route(kA, third.route));
    EXPECT_TRUE(ble::remove_route(kB, other.route));
}

TEST(BleIngressRoute, RacingInstallsLeaveExactlyOneHolder) {
    ManualLoop loop;
    constexpr int kRacers = 8;
    // Sized before the threads start, so each writes its own element and the vector never moves.
    std::vector<std::optional<Route>> routes(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i)
        threads.emplace_back([&, i] { routes[i].emplace(kA, loop, 2'000'000 + i); });
    for (auto& t : threads) t.join();
    auto f = frame_bytes(0x1F, {7});
    ble::route_notification(kA, f);
    // With 8 racers, one route ends up without a successor and the other seven each name a
    // different one. A lost update would show as a second holder or a repeated successor.
    int holders = 0, fed = 0;
    std::vector<std::uint64_t> successors;
    for (auto& r : routes) {
        auto by = r->route->taken_over_by();
        if (!by) ++holders;
        else successors.push_back(*by);
        fed += static_cast<int>(r->take().size());
    }
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(fed, 1) << "only the holder's queue receives";
    // A chain: each install took over the one route it replaced, so no
    // handle took over two.
    std::sort(successors.begin(), successors.end());
    EXPECT_EQ(std::adjacent_find(successors.begin(), successors.end()), successors.end());
    // Only the holder's call removes anything; the others are refused, so the loop need not know
    // who won.
    for (auto& r : routes) ble::remove_route(kA, r->route);
}

TEST(BleIngressRoute, AFullQueueDropsWithTheLagWarning) {
    ManualLoop loop;
    corvane::testing::LogCapture logs;
    Route a(kA, loop);  // room for 4
    std::vector<std::uint8_t> six;
    for (int i = 0; i < 6; ++i) {
        auto f = frame_bytes(0x2F, {static_cast<std::uint8_t>(i)});
        six.insert(six.end(), f.begin(), f.end());
    }
    // Nothing is read while the six frames are decoded, so four fill the queue and the other two
    // are dropped with a warning each. Routing does not wait for room.
    ble::route_notification(kA, six);
    EXPECT_EQ(a.take().size(), 4u);
    EXPECT_EQ(warnings_starting(logs, "BleIngress queue lagged, dropped frame: Full(..)"), 2);
    ble::remove_route(kA, a.route);
}

// ---- opens under way -------------------------------------------------------------------------

int infos(const corvane::testing::LogCapture& logs, const std::string& text) {
    const auto all = logs.messages(corvane::log::Level::Info);
    // Compares whole messages, so the text built below must match the logged one to the letter.
    return static_cast<int>(std::count(all.begin(), all.end(), text));
}

// These tests have no real link, so this log line is their evidence that an open decided to
// disconnect.
std::string disconnecting(const ble::Uuid& id) {
    return "BLE peripheral " + id.to_string() + " is left by an open that did not finish and held by nobody: disconnecting";
}

// Installs a route in the name of an open and not of a handle number. The receiver ends with this
// function, so the result serves to check ownership and not to receive frames. It is null if the
// open was cancelled.
std::shared_ptr<ble::IngressRoute> route_of(const std::shared_ptr<ble::OpenAttempt>& attempt, ManualLoop& loop) {
    auto [tx, rx] = rt::bounded_queue<proto::Frame>(4);
    return ble::install_route(kA, std::move(tx), attempt, loop.ctx.get_executor());
}

TEST(BleOpenAttempt, ACloseDuringAnOpenLeavesThePeripheralToItsRoute) {
    ManualLoop loop;
    Route earlier(kA, loop);
    auto open = std::make_shared<ble::OpenAttempt>(1'000'010);
    // From here on the open counts as interested in the peripheral, although it has no route yet.
    open->claim(kA);
    // Disconnecting here would cut the link the open is about to use, so the close gives up its
    // route and leaves the link alone.
    EXPECT_EQ(ble::leave_peripheral(kA, earlier.route), ble::Leave::ForOpen);
    // Its route ends the claim: giving up then changes nothing, and the
    // holder's close disconnects.
    corvane::testing::LogCapture logs;
    auto route = route_of(open, loop);
    ASSERT_TRUE(route);
    EXPECT_EQ(earlier.route->taken_over_by(), std::nullopt);  // closed before, not taken over
    // The open has its route, so the duty to disconnect lies with whoever holds that route and no
    // longer with the open.
    open->give_up();
    EXPECT_EQ(infos(logs, disconnecting(kA)), 0);
    EXPECT_EQ(ble::leave_peripheral(kA, route), ble::Leave::Disconnect);
    // Without an open under way, a close disconnects; a taken-over one does not.
    Route first(kA, loop), second(kA, loop);
    // The first device must not disconnect a link that the second now uses.
    EXPECT_EQ(ble::leave_peripheral(kA, first.route), ble::Leave::TakenOver);
    EXPECT_EQ(ble::leave_peripheral(kA, second.route), ble::Leave::Disconnect);
}

struct GiveUpCase {
    const char* what;
    bool connecting;     // the open may have connected the peripheral
    bool held;           // a device holds it meanwhile
    bool closed_for_it;  // an earlier device's close left it connected for the open
    bool disconnects;
};

TEST(BleOpenAttempt, AnOpenThatGivesUpDisconnectsOnlyWhatItMayHaveLeftConnectedForNobody) {
    const GiveUpCase cases[] = {
        {"never connected, nobody holds it", false, false, false, false},
        {"connected, nobody holds it", true, false, false, true},
        {"connected, a device holds it", true, true, false, false},
        {"never connected, a close left it for the open", false, false, true, true},
    };
    ManualLoop loop;
    for (const auto& c : cases) {
        corvane::testing::LogCapture logs;
        std::optional<Route> holder;
        // Both cases need an earlier device; they differ in whether it is still there when the
        // open gives up.
        if (c.held || c.closed_for_it) holder.emplace(kA, loop);
        auto open = std::make_shared<ble::OpenAttempt>(1'000'011);
        open->claim(kA);
        // The close removes the holder's route and passes its disconnect on to the open, which
        // owes it even if it never connected.
        if (c.closed_for_it) EXPECT_EQ(ble::leave_peripheral(kA, holder->route), ble::Leave::ForOpen) << c.what;
        if (c.connecting) open->connecting();
        open->give_up();
        // A second call must not disconnect again: by then a new open could be using the
        // peripheral.
        open->give_up();  // once
        EXPECT_EQ(infos(logs, disconnecting(kA)), c.disconnects ? 1 : 0) << c.what;
        // In the other case with a holder, leave_peripheral has already removed the route.
        if (c.held) EXPECT_TRUE(ble::remove_route(kA, holder->route)) << c.what;
    }
}

TEST(BleOpenAttempt, AnOpenThatGivesUpLeavesItsDisconnectToTheOneStillUnderWay) {
    corvane::testing::LogCapture logs;
    auto first = std::make_shared<ble::OpenAttempt>(1'000'012);
    auto second = std::make_shared<ble::OpenAttempt>(1'000'013);
    first->claim(kA);
    second->claim(kA);
    first->connecting();
    // The first open may have connected the peripheral, but the second still claims it, so the
    // link stays up and the duty passes on.
    first->give_up();
    EXPECT_EQ(infos(logs, disconnecting(kA)), 0);
    // It never called connecting(), yet it is the last one interested, so it must disconnect what
    // the first left behind.
    second->give_up();  // never connected itself
    EXPECT_EQ(infos(logs, disconnecting(kA)), 1);
}

TEST(BleOpenAttempt, ATakeoverIsToldWithTheOutcomeOfTheOpenThatMadeIt) {
    ManualLoop loop;
    Route first(kA, loop);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> told;
    // The call may come from another thread, so the list is guarded and the test is woken through
    // the condition variable.
    first.route->on_taken_over([&](const std::string& text) {
        std::lock_guard lock(m);
        told.push_back(text);
        cv.notify_all();
    });
    auto later = std::make_shared<ble::OpenAttempt>(1'000'020);
    // The takeover happens at once, but the callback waits until the outcome of the open is known.
    // Until then the text names the handle number.
    auto route = route_of(later, loop);
    ASSERT_TRUE(route);
    const std::string by_handle = "BLE peripheral " + kA.to_string() + " was taken over by handle 1000020";
    const std::string by_cancelled = "BLE peripheral " + kA.to_string() +
                                     " was taken over by an open that was cancelled: close this handle and open again";
    EXPECT_EQ(first.route->taken_over_by(), 1'000'020u);
    EXPECT_EQ(ble::takeover_text(kA, *first.route->taken_over()), by_handle);
    later->cancelled();
    // Had this counted, the text would name handle 1000020, which the caller of a cancelled open
    // never received.
    later->delivered();  // the first outcome counts
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !told.empty(); }));
    }
    EXPECT_EQ(ble::takeover_text(kA, *first.route->taken_over()), by_cancelled);
    // A single entry with the final text: the earlier wording with the handle number was never
    // passed on.
    EXPECT_EQ(told, std::vector<std::string>{by_cancelled});
    // A cancelled open takes nothing over.
    auto gone = std::make_shared<ble::OpenAttempt>(1'000'021);
    gone->cancelled();
    // The cancel came before the install, so there is no new route and the present holder keeps
    // the peripheral, unmarked.
    EXPECT_EQ(route_of(gone, loop), nullptr);
    EXPECT_EQ(route->taken_over_by(), std::nullopt);
    EXPECT_TRUE(ble::remove_route(kA, route));
    std::lock_guard lock(m);
    EXPECT_EQ(told.size(), 1u) << "told once";
}

}  // namespace
