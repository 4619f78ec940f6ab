// The device object, its copies, the two registries and the handle counters.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "api/requests.hpp"
#include "api_test_support.hpp"

namespace {

using namespace api_test;
using corvane::api::DeviceApi;
using corvane::api::DeviceMap;

// Pins down what a DeviceApi holds when new, what its copies share, how the serial and BLE
// registries own and find devices, and how handles are drawn. A device is registered under a
// handle, and lookup_device searches both registries with that one number, returning a copy that
// shares the device's state but has its own request timeout. Registries and handle counters last
// as long as the process, so tests remove what they insert and compare handles relative to each
// other. Exhausting the serial counter cannot be undone, so that test runs in a child process.
TEST(DeviceApi, StartsWithTheInitialValues) {
    FakeDevice dev;
    const DeviceApi& d = dev.api;
    EXPECT_EQ(d.request_timeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(d.eeg_gain->value, 6);
    EXPECT_FALSE(d.impedance_mode->load());
    EXPECT_EQ(d.impedance_detector->value, nullptr);
    EXPECT_EQ(d.transport->transport, dev.transport);
    EXPECT_FALSE(d.transport->lock.is_locked());
    EXPECT_EQ(d.pending_requests->waiting(0xA7), 0u);
    const auto& sc = d.stream_context;
    EXPECT_EQ(sc.eeg_batch_size->value, 250u);
    EXPECT_TRUE(sc.eeg_buffer->value.empty());
    EXPECT_EQ(sc.eeg_sender.receiver_count(), 0u);
    EXPECT_EQ(sc.eeg_sender.capacity(), 256u);
    EXPECT_FALSE(sc.eeg_user_task->value.has_value());
    EXPECT_EQ(sc.imu_data.subscriber->value, nullptr);
    EXPECT_TRUE(sc.adc_battery_status.buffer->value.empty());
    EXPECT_EQ(sc.eeg_loss_stats->total_received.load(), 0u);
    EXPECT_EQ(sc.eeg_loss_stats->total_lost.load(), 0u);
    EXPECT_FALSE(sc.edf_feed->value.has_value());
}

TEST(DeviceApi, CopiesShareEverythingButTheRequestTimeout) {
    FakeDevice dev;
    DeviceApi copy = dev.api.clone();
    copy.request_timeout = std::chrono::milliseconds(5);
    EXPECT_EQ(dev.api.request_timeout, std::chrono::milliseconds(2000));

    // The gain and the impedance flag sit behind pointers that the copy shares, so a write through
    // either object is seen by the other. The timeout is a plain member and was copied by value.
    copy.eeg_gain->value = 3;
    EXPECT_EQ(dev.api.eeg_gain->value, 3);
    copy.impedance_mode->store(true);
    EXPECT_TRUE(dev.api.impedance_mode->load());
    EXPECT_EQ(copy.transport, dev.api.transport);

    // The waiter is registered through the copy and the frame routed through the original, so the
    // reply arrives only if both use one table of pending requests.
    auto [rx, ticket] = copy.pending_requests->register_waiter(0xA7);
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(0xA7, {1})));
    EXPECT_TRUE(rx.try_recv().has_value());

    // A copy is one more sending end of the EEG channel, the same channel.
    auto eeg_rx = copy.stream_context.eeg_sender.subscribe();
    EXPECT_EQ(dev.api.stream_context.eeg_sender.receiver_count(), 1u);
    copy.stream_context.eeg_buffer->value.resize(3);
    EXPECT_EQ(dev.api.stream_context.eeg_buffer->value.size(), 3u);
}

// Registry handles well away from anything a device open would draw.
constexpr std::uint64_t kHandleA = 0xC0DE'0000'0001;
constexpr std::uint64_t kHandleB = 0xC0DE'0000'0002;

TEST(DeviceRegistry, InsertFindReplaceRemove) {
    auto& map = corvane::api::serial_devices();
    auto first = std::make_shared<DeviceApi>(FakeDevice{}.api);
    // Watching through a weak_ptr adds no ownership. Once the shared_ptr is moved into the map,
    // the map holds the last reference, so expired() tells whether the entry was really released.
    std::weak_ptr<DeviceApi> first_watch = first;
    auto second = std::make_shared<DeviceApi>(FakeDevice{}.api);
    std::weak_ptr<DeviceApi> second_watch = second;

    map.insert(kHandleA, std::move(first));
    EXPECT_EQ(map.find(kHandleA), first_watch.lock());
    // A second insert replaces the entry and releases the earlier one.
    map.insert(kHandleA, std::move(second));
    EXPECT_TRUE(first_watch.expired());
    EXPECT_EQ(map.find(kHandleA), second_watch.lock());
    EXPECT_EQ(map.find(kHandleB), nullptr);

    map.remove(kHandleA);
    EXPECT_EQ(map.find(kHandleA), nullptr);
    EXPECT_TRUE(second_watch.expired());
}

TEST(DeviceRegistry, LookupTriesSerialFirstThenBleAndCopies) {
    auto serial = std::make_shared<DeviceApi>(FakeDevice{}.api);
    auto ble = std::make_shared<DeviceApi>(FakeDevice{}.api);
    // Both devices go under the same handle, and the differing timeouts and transports show which
    // registry answered.
    serial->request_timeout = std::chrono::milliseconds(111);
    ble->request_timeout = std::chrono::milliseconds(222);
    const auto serial_transport = serial->transport;
    const auto ble_transport = ble->transport;
    corvane::api::serial_devices().insert(kHandleB, serial);
    corvane::api::ble_devices().insert(kHandleB, ble);

    auto found = corvane::api::lookup_device(kHandleB);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->transport, serial_transport);
    EXPECT_EQ(found->request_timeout, std::chrono::milliseconds(111));
    // A copy: changing its timeout leaves the registered device alone.
    found->request_timeout = std::chrono::milliseconds(1);
    EXPECT_EQ(serial->request_timeout, std::chrono::milliseconds(111));

    // With the serial entry gone, the same handle must now reach the BLE device, so the search
    // goes on after a miss in the first registry.
    corvane::api::serial_devices().remove(kHandleB);
    found = corvane::api::lookup_device(kHandleB);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->transport, ble_transport);

    corvane::api::ble_devices().remove(kHandleB);
    EXPECT_FALSE(corvane::api::lookup_device(kHandleB));
}

TEST(DeviceHandles, EachCallDrawsTheNextHandle) {
    // Other tests in this process may have drawn handles already, so the checks cover the range
    // and the step of one rather than exact values. Serial handles stay below 1,000,000 and BLE
    // handles start there, so the two kinds cannot collide.
    const std::uint64_t b1 = corvane::api::next_ble_handle();
    const std::uint64_t b2 = corvane::api::next_ble_handle();
    EXPECT_GE(b1, 1'000'000u);
    EXPECT_EQ(b2, b1 + 1);

    auto s1 = corvane::api::next_serial_handle();
    auto s2 = corvane::api::next_serial_handle();
    ASSERT_TRUE(s1.ok());
    ASSERT_TRUE(s2.ok());
    EXPECT_LT(*s1, 1'000'000u);
    EXPECT_EQ(*s2, *s1 + 1);
}

// Exhausts the serial handle space, so it runs in a child process of its own.
void exhaust_serial_handles() {
    // Each failure has its own exit code: 2 for a first handle other than 0, 3 for a gap or an
    // early refusal, 4 for a late handle or an error without text, 5 for a BLE counter that moved.
    auto first = corvane::api::next_serial_handle();
    if (!first.ok() || *first != 0) std::exit(2);
    // With the 0 drawn above, this takes handles 1 to 999,999, a million in all, so the next call
    // is the first that must fail.
    for (std::uint64_t expect = 1; expect < 1'000'000; ++expect) {
        auto h = corvane::api::next_serial_handle();
        if (!h.ok() || *h != expect) std::exit(3);
    }
    // 1,000,000 is refused, and so is every later call: the number is spent.
    for (int i = 0; i < 3; ++i) {
        auto h = corvane::api::next_serial_handle();
        if (h.ok() || h.error().message.empty()) std::exit(4);
    }
    // The BLE counter is untouched by it.
    if (corvane::api::next_ble_handle() != 1'000'000) std::exit(5);
    std::exit(0);
}

TEST(DeviceHandlesDeathTest, SerialHandlesCountFromZeroAndStopBelowTheBleSpace) {
    // The threadsafe style starts the test binary afresh for the child instead of just forking, so
    // its counters begin at zero. A plain fork would inherit the handles drawn by earlier tests
    // and fail the check for 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exhaust_serial_handles(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
