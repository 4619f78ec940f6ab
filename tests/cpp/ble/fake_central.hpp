// An in-process BLE central client for the tests of the BLE logic: one
// adapter, peripherals the test describes, and a log of what was asked.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/client.hpp"
#include "ble/ids.hpp"

namespace corvane::testing {

using ble::Bytes;
using ble::CentralEvent;
using ble::Characteristic;
using ble::Notification;
using ble::Uuid;
namespace rt = qx_ble_core::runtime;

// One write that reached a connected peripheral; a write refused because the link is down leaves
// no entry.
struct FakeWrite {
    Uuid characteristic;
    Bytes data;
    ble::WriteType type;
};

// The whole state of one peripheral. It lives in FakeWorld and not in FakePeripheral, so it
// outlasts the peripheral objects and may be changed by a test between calls, under the world's
// mutex.
struct FakeDevice {
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    std::vector<Characteristic> chars;
    // A characteristic without an entry reads as empty bytes, not as an error.
    std::map<std::string, Bytes> values;  // by characteristic handle
    std::optional<std::uint16_t> link_mtu;
    // Counts down on each failed connect: with 2, the first two attempts fail and the third
    // succeeds.
    int connect_failures = 0;
    bool connected = false;
    bool drop_on_battery_read = false;
    // With 2, two writes go through and the third takes the link down. The counter is then -1, so
    // writes work again after a reconnect. Writes tried on a link already down count too.
    int writes_before_drop = -1;  // the link goes down at this write (-1: never)
    std::vector<FakeWrite> writes;
    // One sender for each notifications() call; all are closed and removed when the link drops.
    std::vector<rt::QueueSender<Notification>> sinks;
    // Counts every attempt, including those that fail.
    int connects = 0;
};

// The vendor profile: TX (write, write without response), RX (notify),
// optionally a battery and the five Device Information strings.
inline std::vector<Characteristic> vendor_profile(bool battery, bool info) {
    const Uuid svc = ble::kServiceUuid;
    std::vector<Characteristic> c = {
        {ble::kTxCharUuid, svc, ble::kPropWrite | ble::kPropWriteWithoutResponse, "tx"},
        {ble::kRxCharUuid, svc, ble::kPropNotify, "rx"},
    };
    if (battery) c.push_back({ble::kBatteryLevelUuid, Uuid::from_u16(0x180F), ble::kPropRead | ble::kPropNotify, "bat"});
    if (info) {
        const std::uint16_t ids[] = {0x2A29, 0x2A24, 0x2A25, 0x2A27, 0x2A26};
        // The handle is the id in decimal, so the value for 0x2A29 has to be stored under "10793".
        for (auto u : ids) c.push_back({Uuid::from_u16(u), Uuid::from_u16(0x180A), ble::kPropRead, std::to_string(u)});
    }
    // Sorted by the characteristic's own ordering, so TX and RX need not come first; look entries
    // up by UUID and not by position.
    std::sort(c.begin(), c.end());
    return c;
}

// The state shared by every fake object in the process, so it carries over from one test to the
// next unless a test sets it back.
class FakeWorld {
public:
    static FakeWorld& get() {
        // Never deleted, so that threads or coroutines still running while the process exits do
        // not touch a destroyed object.
        static auto* w = new FakeWorld();
        return *w;
    }

    // Guards every field below, including the contents of devices. It is not recursive: emit,
    // notify and live_streams take it themselves and must not be called with it held.
    std::mutex mutex;
    bool has_adapter = true;
    int events_calls = 0;
    int start_scans = 0;
    int stop_scans = 0;
    // When set, start_scan returns this text as its error, but the call and its filter are still
    // recorded.
    std::optional<std::string> scan_failure;
    std::vector<std::vector<Uuid>> scan_filters;
    std::map<Uuid, FakeDevice> devices;
    std::vector<rt::QueueSender<CentralEvent>> event_sinks;
    // Called (under the mutex) when a peripheral is asked to disconnect.
    std::function<void(const Uuid&)> on_disconnect;

    // Each listener gets its own copy. The result of try_send is ignored, so an event that finds a
    // listener's queue full is lost.
    void emit(CentralEvent e) {
        std::lock_guard lock(mutex);
        for (auto& s : event_sinks) s.try_send(e);
    }
    void notify(const Uuid& id, const Uuid& characteristic, Bytes value) {
        std::lock_guard lock(mutex);
        // Reaches only streams opened since the last drop. Indexing adds a blank device for an
        // unknown id, which peripheral() would then find.
        for (auto& s : devices[id].sinks) s.try_send(Notification{characteristic, value});
    }
    // The link goes down (with the central's Disconnected event).
    void drop_locked(const Uuid& id) {
        // The caller must hold the mutex. The Disconnected event goes out whether or not the
        // device was connected, so disconnect() checks that first.
        auto& d = devices[id];
        d.connected = false;
        // Closing before clearing lets a reader waiting on its stream see the end of it.
        for (auto& s : d.sinks) s.close();
        d.sinks.clear();
        CentralEvent e;
        e.kind = CentralEvent::Kind::Disconnected;
        e.id = id;
        for (auto& s : event_sinks) s.try_send(e);
    }
    std::size_t live_streams(const Uuid& id) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        // Counts the streams whose receiver is still there, so a test can see whether the code
        // under test let go of its old ones.
        for (auto& s : devices[id].sinks) n += s.is_closed() ? 0 : 1;
        return n;
    }
};

// Carries nothing but the id, so several objects for one peripheral act on the same device. No
// method suspends while it holds the mutex; a co_await added under the lock would break that.
class FakePeripheral final : public ble::Peripheral {
public:
    explicit FakePeripheral(Uuid id) : id_(id) {}
    Uuid id() const override { return id_; }

    asio::awaitable<Result<std::optional<ble::PeripheralProperties>>> properties() override {
        std::lock_guard lock(w().mutex);
        auto& d = w().devices[id_];
        ble::PeripheralProperties p;
        p.local_name = d.name;
        p.rssi = d.rssi;
        co_return std::optional<ble::PeripheralProperties>(p);
    }
    asio::awaitable<Status> connect() override {
        std::lock_guard lock(w().mutex);
        auto& d = w().devices[id_];
        // Counted before the failure check, so that a test can count retries.
        ++d.connects;
        if (d.connect_failures > 0) {
            --d.connect_failures;
            co_return Error("le-connection-abort-by-local");
        }
        d.connected = true;
        co_return ok_status();
    }
    asio::awaitable<Status> disconnect() override {
        std::lock_guard lock(w().mutex);
        // The hook runs before the connected check, so a test also sees requests for a link that
        // is already down.
        if (w().on_disconnect) w().on_disconnect(id_);
        if (!w().devices[id_].connected) co_return Error("Not Connected");
        w().drop_locked(id_);
        co_return ok_status();
    }
    asio::awaitable<Result<bool>> is_connected() override {
        std::lock_guard lock(w().mutex);
        co_return w().devices[id_].connected;
    }
    asio::awaitable<Status> discover_services() override {
        std::lock_guard lock(w().mutex);
        if (!w().devices[id_].connected) co_return Error("Not connected");
        co_return ok_status();
    }
    std::vector<Characteristic> characteristics() override {
        std::lock_guard lock(w().mutex);
        return w().devices[id_].chars;
    }
    // Changes nothing: notify() feeds every open stream whether or not this was called.
    asio::awaitable<Status> subscribe(const Characteristic&) override { co_return ok_status(); }
    asio::awaitable<Result<Bytes>> read(const Characteristic& c) override {
        std::lock_guard lock(w().mutex);
        auto& d = w().devices[id_];
        // The drop comes before the connected check, so this very read fails. The flag stays set,
        // so a battery read after a reconnect drops the link again.
        if (c.uuid == ble::kBatteryLevelUuid && d.drop_on_battery_read) w().drop_locked(id_);
        if (!d.connected) co_return Error("Not connected");
        co_return d.values[c.handle];
    }
    asio::awaitable<Status> write(const Characteristic& c, Bytes data, ble::WriteType type) override {
        std::lock_guard lock(w().mutex);
        auto& d = w().devices[id_];
        // Tested before the countdown, so the write that meets 0 fails and is not recorded.
        if (d.writes_before_drop == 0) w().drop_locked(id_);
        if (d.writes_before_drop >= 0) --d.writes_before_drop;
        if (!d.connected) co_return Error("Not connected");
        d.writes.push_back({c.uuid, std::move(data), type});
        co_return ok_status();
    }
    asio::awaitable<Result<ble::NotificationStream>> notifications() override {
        std::lock_guard lock(w().mutex);
        auto& d = w().devices[id_];
        if (!d.connected) co_return Error("Not connected");
        // The stream belongs to the present link. After a drop the caller has to ask for a new
        // one, since the old sender has been removed.
        auto [tx, rx] = rt::bounded_queue<Notification>(256);
        d.sinks.push_back(std::move(tx));
        co_return std::move(rx);
    }
    std::optional<std::uint16_t> mtu(const Characteristic&) override {
        std::lock_guard lock(w().mutex);
        auto& d = w().devices[id_];
        // The value is known only while connected, even if the test has set one.
        return d.connected ? d.link_mtu : std::nullopt;
    }
    std::optional<std::uint8_t> platform_battery_level() override { return std::nullopt; }

private:
    static FakeWorld& w() { return FakeWorld::get(); }
    Uuid id_;
};

class FakeAdapter final : public ble::Adapter {
public:
    std::string debug_name() const override { return "FakeAdapter"; }
    asio::awaitable<Result<std::string>> description() override { co_return std::string("fake0"); }
    asio::awaitable<Result<ble::EventStream>> events() override {
        auto [tx, rx] = rt::bounded_queue<CentralEvent>(256);
        std::lock_guard lock(w().mutex);
        ++w().events_calls;
        w().event_sinks.push_back(std::move(tx));
        co_return std::move(rx);
    }
    // Only records the request. Peripherals do not show up by themselves; the test announces them
    // through emit().
    asio::awaitable<Status> start_scan(std::vector<Uuid> services) override {
        std::lock_guard lock(w().mutex);
        ++w().start_scans;
        w().scan_filters.push_back(services);
        if (w().scan_failure) co_return Error(*w().scan_failure);
        co_return ok_status();
    }
    asio::awaitable<Status> stop_scan() override {
        std::lock_guard lock(w().mutex);
        ++w().stop_scans;
        co_return ok_status();
    }
    asio::awaitable<Result<std::shared_ptr<ble::Peripheral>>> peripheral(const Uuid& id) override {
        std::lock_guard lock(w().mutex);
        // Looks the id up without indexing, so that asking for an unknown peripheral does not
        // create it.
        if (!w().devices.count(id)) co_return Error("Device not found");
        co_return std::shared_ptr<ble::Peripheral>(std::make_shared<FakePeripheral>(id));
    }

private:
    static FakeWorld& w() { return FakeWorld::get(); }
};

class FakeManager final : public ble::Manager {
public:
    std::string debug_name() const override { return "FakeManager"; }
    asio::awaitable<Result<std::vector<std::shared_ptr<ble::Adapter>>>> adapters() override {
        std::vector<std::shared_ptr<ble::Adapter>> out;
        std::lock_guard lock(FakeWorld::get().mutex);
        // Read at each call, so a test can take the adapter away or bring it back between calls.
        if (FakeWorld::get().has_adapter) out.push_back(std::make_shared<FakeAdapter>());
        co_return out;
    }
};

inline std::shared_ptr<ble::Manager> make_fake_manager() { return std::make_shared<FakeManager>(); }

}  // namespace corvane::testing
