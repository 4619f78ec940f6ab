// The device life cycle in the core: register, close, a second close, and a
// close that waits for its device's shutdown while other devices go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "api/frame_processing.hpp"
#include "api/requests.hpp"
#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/ingress.hpp"
#include "ble/transport.hpp"
#include "ble/fake_central.hpp"
#include "api/api_test_support.hpp"
#include "devices/life_cycle.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/run_to_end.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace {

namespace api = corvane::api;
namespace ble = corvane::ble;
namespace devices = corvane::devices;
namespace log = corvane::log;
namespace ct = corvane::testing;
namespace rt = qx_ble_core::runtime;
using namespace std::chrono_literals;
using api::TransportKind;
using api_test::FakeTransport;

// Runs a coroutine to its end on the calling thread's behalf and hands back its result, so that a
// plain test body can call the asynchronous API step by step. The awaitable is taken by value and
// moved on, since it can be awaited just once.
template <typename T>
T block(asio::awaitable<T> aw) {
    return rt::runtime_block_on(std::move(aw));
}

// An open that has its device at once.
asio::awaitable<corvane::Result<std::shared_ptr<api::DeviceApi>>> opened(std::shared_ptr<api::DeviceApi> device) {
    co_return device;
}

// Registers a device that already exists, through the same path a real open takes, and returns the
// pointer that path yields. Callers compare it with the one they passed in. A failed open makes
// value() fail here instead of giving back an empty pointer.
std::shared_ptr<api::DeviceApi> open_registered(TransportKind kind, std::uint64_t handle,
                                                std::shared_ptr<api::DeviceApi> device) {
    return block(devices::open_registered(kind, handle, opened(std::move(device)))).value();
}

// Matches a whole Info record, not a part of one, so any change in the wording or the handle of an
// expected record makes this false.
bool logged(const ct::LogCapture& logs, const std::string& text) {
    auto info = logs.messages(log::Level::Info);
    return std::find(info.begin(), info.end(), text) != info.end();
}

// The order of the members matters: device is built from transport, so transport has to be
// declared first. Nothing here closes the device when the struct goes, so a test has to close or
// abandon the handle itself or the registration outlives it.
struct SerialKind {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<api::DeviceApi> device = std::make_shared<api::DeviceApi>(api::DeviceApi::create(transport));
    std::uint64_t handle = api::next_serial_handle().value();

    // Registration must keep the same object, not a copy, because the tests later compare the
    // map's pointer with device. EXPECT is used because gtest's fatal assertions cannot be used in
    // a constructor.
    SerialKind() { EXPECT_EQ(open_registered(TransportKind::Serial, handle, device), device); }
};

TEST(DeviceLifeCycle, ASerialCloseShutsDownAndRemovesAndASecondOneFindsNothing) {
    SerialKind a;
    ASSERT_EQ(api::serial_devices().find(a.handle), a.device);
    ct::LogCapture logs;
    EXPECT_EQ(block(devices::close_registered(a.handle)), TransportKind::Serial);
    EXPECT_EQ(a.transport->shutdowns(), 1u);
    EXPECT_TRUE(a.device->transport->closing.load());
    EXPECT_EQ(api::serial_devices().find(a.handle), nullptr);
    EXPECT_FALSE(api::lookup_device(a.handle));
    EXPECT_TRUE(logged(logs, "Successfully closed and removed serial device for handle: " + std::to_string(a.handle)));

    EXPECT_EQ(block(devices::close_registered(a.handle)), std::nullopt);
    // The count stays at 1 from the first close: with the handle gone from the map, the second
    // close has no device to act on.
    EXPECT_EQ(a.transport->shutdowns(), 1u) << "a second close shuts nothing down";
}

TEST(DeviceLifeCycle, AClosingDeviceBlocksNoLookUpOfAnother) {
    SerialKind a, b;
    // The hold has to be in place before the close is spawned, otherwise the shutdown could run
    // through before the look-ups below.
    a.transport->hold_shutdown();
    auto closing = rt::runtime_spawn(devices::close_registered(a.handle));
    // Waiting for the held state pins the moment under test: the close has begun its shutdown and
    // cannot get past it.
    ASSERT_TRUE(ct::eventually([&] { return a.transport->shutdown_held(); }));
    // A is out of the map already; B is found while A's shutdown waits.
    auto found = api::lookup_device(b.handle);
    ASSERT_TRUE(found) << "the look-up waited for another device's close";
    EXPECT_FALSE(api::lookup_device(a.handle));
    // This shows that both look-ups really ran while A's close was still pending, not after it.
    EXPECT_FALSE(closing.is_finished());
    a.transport->release_shutdown();
    // There are two layers to unwrap: the timeout's result is empty if the close takes over 2 s,
    // and the join's result inside it holds the transport kind.
    auto closed = block(rt::with_timeout(closing.join(), 2s));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value(), TransportKind::Serial);
    EXPECT_EQ(block(devices::close_registered(b.handle)), TransportKind::Serial);
}

TEST(DeviceLifeCycle, AnAbandonedOpenIsClosedAndLeavesItsMap) {
    SerialKind a;
    devices::abandon_open(TransportKind::Serial, a.handle, a.device);
    // abandon_open gives nothing to wait on, so the test polls. Leaving the map and shutting down
    // are polled separately, as a device leaves the map before its shutdown has ended.
    ASSERT_TRUE(ct::eventually([&] { return !api::lookup_device(a.handle); }));
    EXPECT_TRUE(ct::eventually([&] { return a.transport->shutdowns() == 1u; }));
    EXPECT_TRUE(a.device->transport->closing.load());
}

// An open that has its device when told, running to its end like a BLE scan.
asio::awaitable<corvane::Result<std::shared_ptr<api::DeviceApi>>> held_open(rt::OneshotReceiver<int> go,
                                                                            std::shared_ptr<api::DeviceApi> device,
                                                                            std::shared_ptr<std::atomic<bool>> started) {
    // Set before the first suspension, so a test that sees the flag knows that the open is under
    // way.
    started->store(true);
    (void)co_await go.recv();
    co_return device;
}

TEST(DeviceLifeCycle, AnOpenWhoseCallerWasCancelledMeanwhileClosesItsDevice) {
    auto transport = std::make_shared<FakeTransport>();
    auto device = std::make_shared<api::DeviceApi>(api::DeviceApi::create(transport));
    const std::uint64_t handle = api::next_serial_handle().value();
    auto [go_tx, go_rx] = rt::oneshot<int>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto open = rt::run_to_end(held_open(std::move(go_rx), device, started));  // g++ 12: see suspend()
    auto caller = rt::runtime_spawn(devices::open_registered(TransportKind::Serial, handle, std::move(open)));
    ASSERT_TRUE(ct::eventually([&] { return started->load(); }));
    // The order is the point of the test: the caller is aborted while the open still waits, and
    // only then does the open get its device. The result therefore arrives with nobody left to
    // take it.
    caller.abort();
    ASSERT_TRUE(go_tx.send(1));
    auto r = block(rt::with_timeout(caller.join(), 2s));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_aborted());
    // Drops the test's own reference, so the test does not keep the device alive. The transport is
    // held separately and still counts the shutdown.
    device.reset();
    EXPECT_TRUE(ct::eventually([&] { return transport->shutdowns() == 1u; })) << "the device was left open";
    EXPECT_FALSE(api::lookup_device(handle));
}

const ble::Uuid kDev = *ble::Uuid::parse("00000000-0000-0000-0000-aabbccddeeff");
const std::string kDevText = "00000000-0000-0000-0000-aabbccddeeff";

// The peripheral in the fake central, connected.
void connected_peripheral() {
    // The factory has to be set before the adapter is initialised, or the adapter would not come
    // from the fake central.
    ble::set_manager_factory(ct::make_fake_manager);
    block(ble::ble_init_adapter());
    ASSERT_TRUE(ble::get_central_adapter());
    {
        ct::FakeDevice d;
        d.chars = ct::vendor_profile(true, false);
        std::lock_guard lock(ct::FakeWorld::get().mutex);
        // Assigning replaces whatever an earlier test left under this id, so its recorded writes
        // and connection state do not carry over.
        ct::FakeWorld::get().devices[kDev] = std::move(d);
    }
    block(ble::connect_ble(kDevText));
}

bool peripheral_connected() {
    std::lock_guard lock(ct::FakeWorld::get().mutex);
    return ct::FakeWorld::get().devices[kDev].connected;
}

// Tests compare this with an earlier count instead of a fixed number, so writes made before the
// baseline do not matter.
std::size_t peripheral_writes() {
    std::lock_guard lock(ct::FakeWorld::get().mutex);
    return ct::FakeWorld::get().devices[kDev].writes.size();
}

// A BLE device opened on the peripheral (by the id text given) and registered.
struct BleKind {
    std::uint64_t handle = api::next_ble_handle();
    std::shared_ptr<ble::BleTransport> transport;
    std::shared_ptr<ble::IngressRoute> route;
    std::shared_ptr<api::DeviceApi> device;

    explicit BleKind(const std::string& id_text) : transport(std::make_shared<ble::BleTransport>(id_text)) {
        auto [ingress_tx, ingress_rx] = api::ingress_queue(TransportKind::Ble);
        // The queue is split: its sending end goes into the route and its receiving end into the
        // device. The route is keyed by the parsed kDev, not by id_text, so a second BleKind takes
        // over the first one's peripheral however its id is spelled.
        route = ble::install_route(kDev, std::move(ingress_tx), handle);
        transport->attach_route(kDev, route);
        device = api::assemble_device(rt::current_or_global_runtime(), transport, std::move(ingress_rx),
                                      TransportKind::Ble);
        EXPECT_EQ(open_registered(TransportKind::Ble, handle, device), device);
    }
};

// Keeps the order and the repeats of the log, not those of texts. Comparing the result with a list
// thus checks order, absence and count at once, while unrelated records are ignored.
std::vector<std::string> info_records_among(const ct::LogCapture& logs, const std::vector<std::string>& texts) {
    std::vector<std::string> got;
    for (const auto& m : logs.messages(log::Level::Info))
        if (std::find(texts.begin(), texts.end(), m) != texts.end()) got.push_back(m);
    return got;
}

TEST(DeviceLifeCycle, ABleCloseShutsDownDetachesThenDisconnects) {
    connected_peripheral();
    BleKind a(kDevText);
    ASSERT_EQ(api::ble_devices().find(a.handle), a.device);

    // Has three outcomes: empty if the disconnect callback never ran, true if the route was still
    // there to remove, and false if it had been detached before.
    std::optional<bool> route_there_at_disconnect;
    {
        std::lock_guard lock(ct::FakeWorld::get().mutex);
        ct::FakeWorld::get().on_disconnect = [&](const ble::Uuid&) {
            route_there_at_disconnect = ble::remove_route(kDev, a.route);
        };
    }
    ct::LogCapture logs;
    EXPECT_EQ(block(devices::close_registered(a.handle)), TransportKind::Ble);
    EXPECT_TRUE(a.device->transport->closing.load());
    EXPECT_EQ(api::ble_devices().find(a.handle), nullptr);
    ASSERT_TRUE(route_there_at_disconnect) << "the peripheral was not disconnected";
    EXPECT_FALSE(*route_there_at_disconnect) << "disconnected before the route was detached";
    EXPECT_FALSE(peripheral_connected());
    {
        std::lock_guard lock(ct::FakeWorld::get().mutex);
        // The callback refers to locals of this test, so it must be cleared before they go out of
        // scope.
        ct::FakeWorld::get().on_disconnect = nullptr;
    }
    const std::vector<std::string> want = {
        "Shutting down BleTransport for device: " + kDevText,
        "从 shutdown 主动断开 BLE 设备连接: " + kDevText,
        "Successfully closed and removed BLE device for handle: " + std::to_string(a.handle),
    };
    EXPECT_EQ(info_records_among(logs, want), want);

    EXPECT_EQ(block(devices::close_registered(a.handle)), std::nullopt);
}

TEST(DeviceLifeCycle, ATakenOverBleDeviceRefusesAtOnceAndItsCloseLeavesThePeripheralConnected) {
    connected_peripheral();
    BleKind first(kDevText);
    const std::string upper = "00000000-0000-0000-0000-AABBCCDDEEFF";
    BleKind second(upper);  // the same peripheral, parsed
    const std::string taken = "BLE peripheral " + kDevText + " was taken over by handle " + std::to_string(second.handle);

    const std::size_t before = peripheral_writes();
    // The first device is still registered and not closed here; installing the second route is
    // enough to have it refused. With n writes before, the count stays n after this call and
    // becomes n + 1 after the second device's command.
    corvane::Status refused = block(api::send_command(*first.device, api::command_frame(0xA6)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, taken);
    EXPECT_EQ(peripheral_writes(), before) << "the refused command was written";
    EXPECT_FALSE(first.device->usable());
    EXPECT_TRUE(second.device->usable());
    EXPECT_TRUE(block(api::send_command(*second.device, api::command_frame(0xA6))));
    EXPECT_EQ(peripheral_writes(), before + 1);

    ct::LogCapture logs;
    EXPECT_EQ(block(devices::close_registered(first.handle)), TransportKind::Ble);
    EXPECT_TRUE(peripheral_connected()) << "the taken-over close disconnected the holder's peripheral";
    // The third text, the disconnect record, is listed so that it would be caught if logged; the
    // expected result is entries 0, 1 and 3 only.
    const std::vector<std::string> quiet = {
        "Shutting down BleTransport for device: " + kDevText,
        "BLE peripheral " + kDevText + " stays connected for handle " + std::to_string(second.handle),
        "从 shutdown 主动断开 BLE 设备连接: " + kDevText,
        "Successfully closed and removed BLE device for handle: " + std::to_string(first.handle),
    };
    EXPECT_EQ(info_records_among(logs, quiet), (std::vector<std::string>{quiet[0], quiet[1], quiet[3]}));
    // A call still holding the closed device is refused as well, as closed.
    corvane::Status late = block(api::send_command(*first.device, api::command_frame(0xA6)));
    ASSERT_FALSE(late);
    // Being closed takes precedence over being taken over: the same call on the same device gave
    // the taken-over message before the close.
    EXPECT_EQ(late.error().message, api::kDeviceClosed);
    EXPECT_FALSE(first.device->usable());
    EXPECT_TRUE(block(api::send_command(*second.device, api::command_frame(0xA6))));

    EXPECT_EQ(block(devices::close_registered(second.handle)), TransportKind::Ble);
    EXPECT_FALSE(peripheral_connected()) << "the holder's close disconnects";
}

}  // namespace
