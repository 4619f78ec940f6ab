// The BLE logic (central, scanning, connections, writes, reconnection)
// against the in-process fake client. Every test runs in a process of its
// own (ctest), so the process-wide BLE state starts fresh each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/ids.hpp"
#include "ble/reconnect.hpp"
#include "ble/transport.hpp"
#include "callbacks/callbacks.hpp"
#include "fake_central.hpp"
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
namespace cb = qx_ble_core::callbacks;
using corvane::Status;
using ct::FakeWorld;
using ble::CentralEvent;
using ble::Uuid;

// One peripheral in three forms: the parsed id, the lower-case text that callbacks and messages
// carry, and an upper-case spelling that must reach the same device.
const Uuid kDev = *Uuid::parse("00000000-0000-0000-0000-aabbccddeeff");
const std::string kDevText = "00000000-0000-0000-0000-aabbccddeeff";
const std::string kDevUpper = "00000000-0000-0000-0000-AABBCCDDEEFF";

// Runs a coroutine to its end from the plain test thread and hands back its result. The awaitable
// can only be moved, so it is taken by value and moved on.
template <typename T>
T block(asio::awaitable<T> aw) {
    return rt::runtime_block_on(std::move(aw));
}

using ct::eventually;

// What the callbacks saw, in order.
struct Seen {
    // Guards events, because callbacks append from runtime threads while the test thread reads.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(s));
    }
    // Returns a copy, so that callers compare and search without holding the lock.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Locks through get(), so it must not be called with the mutex held: std::mutex is not
    // recursive.
    std::size_t count(const std::string& s) {
        auto e = get();
        return static_cast<std::size_t>(std::count(e.begin(), e.end(), s));
    }
};

// Allocated once and never freed, so a callback that still runs while the process exits cannot
// touch a destroyed object.
Seen& seen() {
    static auto* s = new Seen();
    return *s;
}

// Records each state as "<id> <state>". Tests that care only about later states call this after
// connecting, which keeps the first Connecting and Connected out of the list.
void record_connection_states() {
    cb::set_connection_state_callback(
        [](const std::string& id, cb::BleConnectionState s) { seen().add(id + " " + std::string(cb::to_string(s))); });
}

// Replaces the fake device stored under kDev. An empty characteristic list is filled with the
// vendor profile, so a test that wants a device lacking something must pass a non-empty list of
// its own.
void add_device(ct::FakeDevice d = {}) {
    if (d.chars.empty()) d.chars = ct::vendor_profile(true, false);
    std::lock_guard lock(FakeWorld::get().mutex);
    FakeWorld::get().devices[kDev] = std::move(d);
}

// Common start of most tests. The factory has to be set before the adapter is initialised, and the
// wait at the end makes sure the listener has subscribed before a test emits events. The ASSERT
// macros need the void return type.
void init() {
    ble::set_manager_factory(ct::make_fake_manager);
    block(ble::ble_init_adapter());
    ASSERT_TRUE(ble::get_central_adapter());
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(FakeWorld::get().mutex);
        return FakeWorld::get().events_calls == 1;
    }));
}

// Fills in only the kind and the id; the other event fields keep their defaults.
CentralEvent event(CentralEvent::Kind k) {
    CentralEvent e;
    e.kind = k;
    e.id = kDev;
    return e;
}

// ---- callback registry ------------------------------------------------------------

TEST(BleCallbacks, ACallbackMayReplaceItselfAndMayThrow) {
    // Static, so that the lambdas can count without capturing anything from the test's stack.
    static int first = 0, second = 0;
    cb::set_connection_state_callback([](const std::string&, cb::BleConnectionState) {
        ++first;
        // Overwrites the slot whose callback is running at this moment, so the registry has to
        // keep the running callable alive and leave the setter free to proceed.
        cb::set_connection_state_callback([](const std::string&, cb::BleConnectionState) { ++second; });
        throw std::runtime_error("dropped");
    });
    // The first call counts in first, installs the replacement and throws; the exception must end
    // inside the registry. The second call reaches the replacement, which leaves both counters at
    // 1.
    cb::run_connection_state_callback(kDev, cb::BleConnectionState::Connected);
    cb::run_connection_state_callback(kDev, cb::BleConnectionState::Connected);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(BleCallbacks, AdapterStateWithoutCallbackIsLoggedAndIdsAreLowerCase) {
    ct::LogCapture logs;
    cb::run_adapter_state_callback(cb::BleAdapterState::PoweredOff);
    EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{"Adapter state callback is not set"});
    record_connection_states();
    // The id is parsed from upper-case text, yet the callback receives it in lower case, since it
    // is formatted anew from the Uuid.
    cb::run_connection_state_callback(*Uuid::parse(kDevUpper), cb::BleConnectionState::Connecting);
    EXPECT_EQ(seen().get(), std::vector<std::string>{kDevText + " Connecting"});
}

// ---- adapter and listener ------------------------------------------------------------

TEST(BleCentral, WithoutAdapterEveryOperationSaysSo) {
    // Set before the initialisation that looks for an adapter. The init() helper cannot be used
    // here because it asserts that there is one.
    FakeWorld::get().has_adapter = false;
    ble::set_manager_factory(ct::make_fake_manager);
    block(ble::ble_init_adapter());
    EXPECT_FALSE(ble::get_central_adapter());
    Status scan = block(ble::start_scan_with_uuids({}));
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message, "No central adapter available.");
    // A start that was refused must not leave the scanning flag set.
    EXPECT_FALSE(ble::is_scanning());
    Status write = block(ble::write_value(kDevText, {1, 2}, true));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "No central adapter available.");
}

TEST(BleCentral, OverlappingInitialisationsStartOneListener) {
    ble::set_manager_factory(ct::make_fake_manager);
    std::vector<rt::TaskHandle<void>> tasks;
    // The six initialisations are spawned before one of them is joined, so they can overlap.
    for (int i = 0; i < 6; ++i) tasks.push_back(rt::runtime_spawn(ble::ble_init_adapter()));
    for (auto& t : tasks) block(t.join());
    // A surplus listener might subscribe slightly later than the joins; the pause gives it time to
    // show up in the count.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(FakeWorld::get().mutex);
    EXPECT_EQ(FakeWorld::get().events_calls, 1);
}

// ---- scanning --------------------------------------------------------------------------

TEST(BleScan, DiscoveriesWhileScanningInTheirOrder) {
    init();
    add_device({.name = "Corvane-1", .rssi = -40});
    cb::set_device_discovered_callback([](cb::ScanResult r) { seen().add("discovered " + r.id + " " + r.name); });
    cb::set_scan_result_callback(
        [](cb::ScanResult r) { seen().add("scan " + r.id + " " + r.name + " " + std::to_string(r.rssi)); });

    FakeWorld::get().emit(event(CentralEvent::Kind::Discovered));  // no scan yet: nothing
    // Lets the listener consume the event before the scan starts. Without the pause it could be
    // handled during the scan and add entries to the list.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(block(ble::start_scan_with_uuids({ble::kServiceUuid})));
    EXPECT_TRUE(ble::is_scanning());
    FakeWorld::get().emit(event(CentralEvent::Kind::Discovered));
    FakeWorld::get().emit(event(CentralEvent::Kind::ManufacturerData));
    // Discovered produces two entries, first the discovery and then a scan result;
    // ManufacturerData produces a scan result alone. Two events therefore give three entries.
    const std::vector<std::string> want = {"discovered " + kDevText + " Corvane-1", "scan " + kDevText + " Corvane-1 -40",
                                           "scan " + kDevText + " Corvane-1 -40"};
    ASSERT_TRUE(eventually([&] { return seen().get().size() >= 3; }));
    EXPECT_EQ(seen().get(), want);
    {
        std::lock_guard lock(FakeWorld::get().mutex);
        EXPECT_EQ(FakeWorld::get().scan_filters.back(), std::vector<Uuid>{ble::kServiceUuid});
    }

    // The refused second start must leave the running scan as it is, including its flag, which is
    // checked again below.
    Status again = block(ble::start_scan_with_uuids({}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Scan already running.");
    EXPECT_TRUE(ble::is_scanning());

    block(ble::stop_scan());
    EXPECT_FALSE(ble::is_scanning());
    // stop_scan emptied both slots: a new scan reports to nobody.
    ASSERT_TRUE(block(ble::start_scan_with_uuids({})));
    FakeWorld::get().emit(event(CentralEvent::Kind::Discovered));
    // The absence of a callback cannot be polled for, so the test waits a moment and then checks
    // that the count is still the 3 from the first scan.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen().get().size(), 3u);
}

TEST(BleScan, AFailedStartLeavesNoFlagAndSaysWhy) {
    init();
    // The transport's own text is expected back unchanged as the error message.
    FakeWorld::get().scan_failure = "Resource Not Ready (org.bluez.Error.NotReady)";
    Status st = block(ble::start_scan_with_uuids({}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Resource Not Ready (org.bluez.Error.NotReady)");
    EXPECT_FALSE(ble::is_scanning());
    FakeWorld::get().scan_failure.reset();
    // Succeeds only if the failed attempt gave the scan slot back; otherwise the answer would be
    // "Scan already running."
    EXPECT_TRUE(block(ble::start_scan_with_uuids({})));
}

// ---- connections ------------------------------------------------------------------------

TEST(BleConnect, StatesAndOneHandlerPerPeripheral) {
    init();
    add_device();
    record_connection_states();
    cb::set_received_data_callback(
        [](const std::string& id, std::vector<std::uint8_t> d) { seen().add("data " + id + " " + std::to_string(d.size())); });
    // Connects with the upper-case spelling, while the expected events below carry the lower-case
    // one.
    block(ble::connect_ble(kDevUpper));
    block(ble::connect_ble(kDevText));  // again: no second handler
    ASSERT_TRUE(eventually([] { return FakeWorld::get().live_streams(kDev) == 1; }));
    // Time for a wrongly opened second stream to appear before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(FakeWorld::get().live_streams(kDev), 1u);
    FakeWorld::get().notify(kDev, ble::kRxCharUuid, {1, 2, 3});
    FakeWorld::get().notify(kDev, Uuid::from_u16(0x1234), {9});  // unknown: ignored
    ASSERT_TRUE(eventually([] { return seen().count("data " + kDevText + " 3") == 1; }));
    std::this_thread::sleep_for(50ms);
    // The repeated connect reports Connecting and Connected once more although the link was
    // already up, so four states come before the data entry.
    const std::vector<std::string> want = {kDevText + " Connecting", kDevText + " Connected", kDevText + " Connecting",
                                           kDevText + " Connected", "data " + kDevText + " 3"};
    EXPECT_EQ(seen().get(), want);
    // A connect that succeeds leaves no reconnect task behind.
    EXPECT_FALSE(ble::auto_reconnect_running(kDevText));

    block(ble::disconnect_ble(kDevText));
    ASSERT_TRUE(eventually([] { return seen().count(kDevText + " Disconnected") == 1; }));
    // Index 5 is the first entry after the five in want, which shows that Disconnecting is
    // reported before Disconnected.
    EXPECT_EQ(seen().get()[5], kDevText + " Disconnecting");
    // The handler ends on its own after the disconnect has returned, so its removal is polled for.
    ASSERT_TRUE(eventually([] { return !ble::has_notification_handler(kDev); }));
}

TEST(BleConnect, ANewLinksNotificationsWaitForTheHandlerBehindTheOldLinksRest) {
    init();
    add_device();
    // The callback holds the handler on the first value (5 s at most).
    static std::atomic<bool> release{false};
    cb::set_received_data_callback([](const std::string&, std::vector<std::uint8_t> d) {
        seen().add("data " + std::to_string(d.at(0)));
        // Only the value 0 blocks. Later values pass straight through, so once release is set the
        // queue drains in order.
        for (int i = 0; d[0] == 0 && !release.load() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    });
    auto notify = [](std::uint8_t v) { FakeWorld::get().notify(kDev, ble::kRxCharUuid, {v}); };
    block(ble::connect_ble(kDevText));
    notify(0);
    ASSERT_TRUE(eventually([] { return seen().count("data 0") == 1; }));
    // Waits on the old link's stream behind the held 0, and has to be delivered although that link
    // goes down next.
    notify(1);
    block(ble::disconnect_ble(kDevText));
    block(ble::connect_ble(kDevText));
    // The new link's stream is taken at its connect, while the handler is
    // held on the old one; a connect on the link that is up takes no second.
    EXPECT_EQ(FakeWorld::get().live_streams(kDev), 1u);
    notify(2);
    block(ble::connect_ble(kDevText));
    EXPECT_EQ(FakeWorld::get().live_streams(kDev), 1u);
    notify(3);
    // From here the handler finishes 0, drains 1 from the old stream and then moves to the new one
    // for 2 and 3. A lost stream would leave a gap in the list, and a second one could repeat
    // values.
    release = true;
    const std::vector<std::string> want = {"data 0", "data 1", "data 2", "data 3"};
    ASSERT_TRUE(eventually([&] { return seen().get().size() >= want.size(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen().get(), want);
    // The end of the old stream must not remove the handler, because the new link depends on it.
    EXPECT_TRUE(ble::has_notification_handler(kDev));
    block(ble::disconnect_ble(kDevText));
    ASSERT_TRUE(eventually([] { return !ble::has_notification_handler(kDev); }));
}

TEST(BleConnect, ALinkLostDuringTheBatteryReadFailsTheConnection) {
    init();
    add_device({.drop_on_battery_read = true});
    record_connection_states();
    block(ble::connect_ble(kDevText));
    EXPECT_EQ(seen().count(kDevText + " Connected"), 0u);
    // At least one rather than exactly one: the listener can report the lost link as well as the
    // failing connect.
    EXPECT_GE(seen().count(kDevText + " Disconnected"), 1u);
    // connect_ble returns no status, so the failure shows in the states and in the reconnect task
    // it started.
    EXPECT_TRUE(ble::auto_reconnect_running(kDevText));
    EXPECT_FALSE(ble::has_notification_handler(kDev));
    block(ble::disconnect_ble(kDevText));
    // Checked without polling: the task is already gone when disconnect_ble returns.
    EXPECT_FALSE(ble::auto_reconnect_running(kDevText));
}

TEST(BleConnect, WithoutTheVendorServiceTheConnectionFails) {
    init();
    ct::FakeDevice d;
    // The battery characteristic alone. The list is not empty, so add_device leaves it as it is
    // and the notify characteristic stays missing.
    d.chars = {{ble::kBatteryLevelUuid, Uuid::from_u16(0x180F), ble::kPropRead, "bat"}};
    add_device(std::move(d));
    ct::LogCapture logs;
    block(ble::connect_ble(kDevText));
    auto errors = logs.messages(log::Level::Error);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to connect to peripheral: Notify characteristic not found"),
              errors.end());
    block(ble::disconnect_ble(kDevText));
}

// ---- writes ------------------------------------------------------------------------------

struct ChunkCase {
    // The value handed to set_mtu. The payload of a chunk is the smaller of the clamped MTU and
    // the link's MTU, less 3 bytes.
    std::uint64_t mtu;
    // The MTU the fake link reports, or nullopt when it reports none and only the configured value
    // counts.
    std::optional<std::uint16_t> link_mtu;
    std::size_t size;
    std::vector<std::size_t> chunks;
};

class BleWriteChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(BleWriteChunks, GoOutInOrder) {
    const ChunkCase& c = GetParam();
    init();
    add_device({.link_mtu = c.link_mtu});
    block(ble::connect_ble(kDevText));
    // Set after connecting and before the write, which shows that the value is applied to a link
    // that is already up.
    ble::set_mtu(c.mtu);
    std::vector<std::uint8_t> data(c.size);
    // A running pattern, wrapping after 255, so that swapped, lost or repeated chunks show up when
    // the pieces are joined again.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(block(ble::write_value(kDevText, data, false)));
    // Held to the end of the test, because writes refers into the shared fake world.
    std::lock_guard lock(FakeWorld::get().mutex);
    const auto& writes = FakeWorld::get().devices[kDev].writes;
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> joined;
    for (auto& w : writes) {
        sizes.push_back(w.data.size());
        joined.insert(joined.end(), w.data.begin(), w.data.end());
        // Passing false to write_value asks for writes with response; the tests that pass true see
        // WithoutResponse.
        EXPECT_EQ(w.type, ble::WriteType::WithResponse);
        EXPECT_EQ(w.characteristic, ble::kTxCharUuid);
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(joined, data);
}

// With MTU 23 a chunk holds 20 bytes, so 45 splits into 20, 20 and 5. 517 holds 514, so 515 spills
// one byte. A link MTU of 23 wins over 517, while 100 wins over 247 and gives 97, 97 and 6. The
// value 5 is clamped to 23, so 21 bytes become 20 and 1. Empty data sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, BleWriteChunks,
    ::testing::Values(ChunkCase{23, std::nullopt, 45, {20, 20, 5}}, ChunkCase{517, std::nullopt, 514, {514}},
                      ChunkCase{517, std::nullopt, 515, {514, 1}}, ChunkCase{517, 23, 45, {20, 20, 5}},
                      ChunkCase{100, 247, 200, {97, 97, 6}}, ChunkCase{5, std::nullopt, 21, {20, 1}},
                      ChunkCase{517, std::nullopt, 0, {}}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) {
        // Test names must be unique and may hold only letters, digits and underscores. A missing
        // link MTU is written as 0, as in "mtu23_link0_bytes45".
        return "mtu" + std::to_string(i.param.mtu) + "_link" + std::to_string(i.param.link_mtu.value_or(0)) + "_bytes" +
               std::to_string(i.param.size);
    });

TEST(BleWrite, ALinkDroppedMidFrameStopsAtTheFailedChunk) {
    init();
    add_device({.writes_before_drop = 1});
    block(ble::connect_ble(kDevText));
    record_connection_states();
    // Makes 45 bytes into chunks of 20, 20 and 5. The first goes out, the second meets the dropped
    // link, and the third must not be tried, so one write is recorded.
    ble::set_mtu(23);
    ct::LogCapture logs;
    Status st = block(ble::write_value(kDevText, std::vector<std::uint8_t>(45, 7), true));
    ASSERT_FALSE(st);
    {
        std::lock_guard lock(FakeWorld::get().mutex);
        EXPECT_EQ(FakeWorld::get().devices[kDev].writes.size(), 1u);
        EXPECT_EQ(FakeWorld::get().devices[kDev].writes[0].type, ble::WriteType::WithoutResponse);
    }
    auto infos = logs.messages(log::Level::Info);
    // Exactly one entry: the loss is logged for the frame as a whole, not again for the chunk left
    // over.
    EXPECT_EQ(std::count(infos.begin(), infos.end(),
                         "Connection lost detected during write value, triggering Disconnected callback"),
              1);
    // One from the write, one from the listener for the link going down.
    ASSERT_TRUE(eventually([] { return seen().count(kDevText + " Disconnected") == 2; }));
}

TEST(BleWrite, SetMtuClamps) {
    ct::LogCapture logs;
    // 22 lies just under the lower bound and 10000 far above the upper one; each is replaced by
    // the nearest bound with a warning. The bounds 23 and 517 are themselves valid, so setting
    // them adds no message.
    ble::set_mtu(22);
    EXPECT_EQ(ble::mtu(), 23u);
    ble::set_mtu(10000);
    EXPECT_EQ(ble::mtu(), 517u);
    ble::set_mtu(23);
    ble::set_mtu(517);
    EXPECT_EQ(ble::mtu(), 517u);
    const std::vector<std::string> want = {"MTU value is too small, setting to minimum value of 23.",
                                           "MTU value is too large, setting to maximum value of 517."};
    EXPECT_EQ(logs.messages(log::Level::Warn), want);
}

// ---- auto-reconnect ----------------------------------------------------------------------

TEST(BleReconnect, RetriesUntilConnectedThenStopsItsScan) {
    init();
    add_device({.connect_failures = 3});
    record_connection_states();
    // Makes the first attempt and returns after it fails; the remaining attempts belong to the
    // reconnect task.
    block(ble::connect_ble(kDevText));
    EXPECT_TRUE(ble::auto_reconnect_running(kDevUpper));
    ASSERT_TRUE(eventually([] { return seen().count(kDevText + " Connected") == 1; }, 9000ms));
    // After its success the task ends by itself, with no disconnect needed.
    ASSERT_TRUE(eventually([] { return !ble::auto_reconnect_running(kDevText); }));
    EXPECT_TRUE(eventually([] { return !ble::is_scanning(); }));
    // Three failures give three pairs of Connecting and Disconnected, and the fourth attempt
    // connects.
    const std::vector<std::string> want = {
        kDevText + " Connecting", kDevText + " Disconnected", kDevText + " Connecting", kDevText + " Disconnected",
        kDevText + " Connecting", kDevText + " Disconnected", kDevText + " Connecting", kDevText + " Connected"};
    EXPECT_EQ(seen().get(), want);
    std::lock_guard lock(FakeWorld::get().mutex);
    // One scan serves all the retries and is stopped once, rather than being started anew for each
    // attempt.
    EXPECT_EQ(FakeWorld::get().start_scans, 1);
    EXPECT_EQ(FakeWorld::get().stop_scans, 1);
}

TEST(BleReconnect, ADisconnectInAnotherCaseStopsTheTaskAndItsScan) {
    init();
    // Far more failures than the test has time for, so the task can end only by being stopped.
    add_device({.connect_failures = 1000});
    record_connection_states();
    block(ble::connect_ble(kDevText));
    ASSERT_TRUE(ble::auto_reconnect_running(kDevText));
    // The task starts its scan some time after the failed connect, so the test waits for it; the
    // disconnect then has a scan to clean up.
    ASSERT_TRUE(eventually([] { return ble::is_scanning(); }, 5000ms));
    block(ble::disconnect_ble(kDevUpper));
    EXPECT_FALSE(ble::auto_reconnect_running(kDevText));
    // The aborted task's scan is stopped for it.
    EXPECT_TRUE(eventually([] { return !ble::is_scanning(); }));
    // Taken after the disconnect. A surviving task would add attempts during the pause, and the
    // count would grow.
    const auto n = seen().count(kDevText + " Connecting");
    std::this_thread::sleep_for(1700ms);
    EXPECT_EQ(seen().count(kDevText + " Connecting"), n);
}

TEST(BleReconnect, AUserScanIsNotStoppedByTheTask) {
    init();
    add_device({.connect_failures = 1});
    // Started before the connect, so the reconnect task finds a scan running that it did not start
    // and must leave running.
    ASSERT_TRUE(block(ble::start_scan_with_uuids({})));
    block(ble::connect_ble(kDevText));
    ASSERT_TRUE(eventually([] { return !ble::auto_reconnect_running(kDevText); }, 6000ms));
    EXPECT_TRUE(ble::is_scanning());
    std::lock_guard lock(FakeWorld::get().mutex);
    EXPECT_EQ(FakeWorld::get().stop_scans, 0);
}

}  // namespace

namespace {

TEST(BleReconnect, APeripheralConnectedElsewhereIsConnectedAgainByTheTask) {
    init();
    add_device({.connect_failures = 1});
    record_connection_states();
    block(ble::connect_ble(kDevText));
    {
        // Connected by another client: no handler of ours delivers its notifications.
        std::lock_guard lock(FakeWorld::get().mutex);
        // Sets the link state directly, without a connect call, so the task meets a peripheral
        // that is already connected but has no handler here.
        FakeWorld::get().devices[kDev].connected = true;
    }
    ASSERT_TRUE(eventually([] { return seen().count(kDevText + " Connected") == 1; }, 6000ms));
    // Shows that the task made a full connect instead of stopping because the link was already up.
    EXPECT_TRUE(ble::has_notification_handler(kDev));
    const std::vector<std::string> want = {kDevText + " Connecting", kDevText + " Disconnected",
                                           kDevText + " Connecting", kDevText + " Connected"};
    EXPECT_EQ(seen().get(), want);
}

}  // namespace

namespace {

TEST(BleTransport, ShutdownStopsTheFrameTaskOnceAndSendWrites) {
    init();
    add_device();
    ct::LogCapture logs;
    block(ble::connect_ble(kDevText));
    // The notification handler logs its start after the connect has returned.
    auto started = [&] {
        auto info = logs.messages(log::Level::Info);
        return std::find(info.begin(), info.end(), "process_notifications_stream started for device: N/A") != info.end();
    };
    ASSERT_TRUE(eventually(started));
    // Drops the messages from connecting, since the Info messages are later compared as a complete
    // list.
    logs.clear();
    auto transport = std::make_shared<ble::BleTransport>(kDevText);
    // Sleeps for an hour, so it can finish within the test only by being aborted.
    auto frame_task = rt::runtime_spawn([]() -> asio::awaitable<void> { co_await rt::sleep_for(std::chrono::hours(1)); });
    // Taken before the task is moved into the transport, because it is the test's only remaining
    // way to see whether the task ended.
    auto watch = frame_task.abort_handle();
    transport->set_frame_task(std::move(frame_task));
    ASSERT_TRUE(block(transport->send({0xAA, 0x55, 0x01})));
    block(transport->shutdown());
    // The task has ended by the time shutdown returns, not merely been asked to.
    EXPECT_TRUE(watch.is_finished());
    // The second shutdown must do nothing: the expected Info list below holds a single shutdown
    // line.
    block(transport->shutdown());
    // Releases the last reference, so the destructor runs here and its Debug message is in the
    // capture before the check.
    transport.reset();
    std::vector<std::string> want_info = {"Shutting down BleTransport for device: " + kDevText};
    EXPECT_EQ(logs.messages(log::Level::Info), want_info);
    std::vector<std::string> debug = logs.messages(log::Level::Debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Auto-dropping BleTransport for device: " + kDevText), 1);
    std::lock_guard lock(FakeWorld::get().mutex);
    ASSERT_EQ(FakeWorld::get().devices[kDev].writes.size(), 1u);
    EXPECT_EQ(FakeWorld::get().devices[kDev].writes[0].type, ble::WriteType::WithoutResponse);
}

TEST(BleTransport, AnIdThatDoesNotParseFailsEverySendAsAWriteOfThatTextDoes) {
    const std::string bad = "AA:BB:CC:DD:EE:FF";
    auto transport = std::make_shared<ble::BleTransport>(bad);
    // Construction accepts text that is no UUID; the transport just holds no peripheral, and the
    // error appears on each send.
    ASSERT_FALSE(transport->peripheral());
    const std::string parse_error = ble::parse_peripheral_id(bad).error().message;
    struct Row {
        bool adapter;
        std::string want;
    };
    // The order matters: the row without an adapter must come first, because init() in the second
    // row sets one up for the rest of the process. It also shows that the adapter is checked
    // before the id.
    const Row rows[] = {
        {false, "No central adapter available."},
        {true, "ble_write_value failed - invalid peripheral ID '" + bad + "': " + parse_error},
    };
    for (const auto& row : rows) {
        if (row.adapter) init();
        // The second round shows that a repeated send fails and logs in the same way as the first.
        for (int round = 0; round < 2; ++round) {
            ct::LogCapture logs;
            Status sent = block(transport->send({0x01, 0x02}));
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().message, row.want);
            EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{row.want});
            // Cleared so that the direct write is checked for exactly one error line of its own.
            logs.clear();
            Status written = block(ble::write_value(bad, {0x01, 0x02}, true));
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message, row.want);
            EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{row.want});
        }
    }
}

}  // namespace

namespace {

TEST(BleWrite, WithoutAFittingCharacteristicTheWriteFailsAndALiveLinkIsNotReported) {
    init();
    ct::FakeDevice d;
    // The write characteristic offers only writes without response, so a write that asks for a
    // response finds nothing suitable.
    d.chars = {{ble::kTxCharUuid, ble::kServiceUuid, ble::kPropWriteWithoutResponse, "tx"},
               {ble::kRxCharUuid, ble::kServiceUuid, ble::kPropNotify, "rx"}};
    add_device(std::move(d));
    block(ble::connect_ble(kDevText));
    record_connection_states();
    Status st = block(ble::write_value(kDevUpper, {1}, false));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Write characteristic not found for peripheral: PeripheralId(" + kDevText + ")");
    // The same device accepts a write without response, so the failure before it came from the
    // requested type and not from the link.
    EXPECT_TRUE(block(ble::write_value(kDevUpper, {1}, true)));
    // Leaves time for a mistaken Disconnected report to arrive before its absence is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen().count(kDevText + " Disconnected"), 0u);
}

}  // namespace
