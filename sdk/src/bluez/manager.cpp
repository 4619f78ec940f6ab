/*
 * Implements the BLE interface over BlueZ: state is read from the shared ObjectCache, while
 * actions go out as bus calls on BlueZ object paths. Control starts at the manager's adapters(),
 * which initialises the cache before it hands out any adapter; an adapter then makes peripherals,
 * and both keep the cache alive and remember only their path. Device ids and paths convert into
 * each other, because an id is the six address bytes behind ten zero bytes. Replies saying that
 * the wanted state already holds, such as a link that is already up, are turned into success.
 */
#include "bluez/manager.hpp"

#include <array>
#include <chrono>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "bluez/bus.hpp"
#include "bluez/cache.hpp"

namespace corvane::bluez {

using namespace ble;  // the interface implemented here

namespace {

constexpr auto kServicesResolvedTimeout = std::chrono::seconds(10);

// Precondition: r holds a CallError; std::get throws on a successful result, so callers test
// first.
Error call_error(const CallResult<Done>& r) { return std::get<CallError>(r).to_error(); }

// Keeps no device state of its own. Each query asks the cache again, so a device that BlueZ has
// removed since this object was made shows up as an error or an empty result.
class BluezPeripheral final : public Peripheral {
public:
    BluezPeripheral(std::shared_ptr<ObjectCache> cache, std::string path, Uuid id)
        : cache_(std::move(cache)), path_(std::move(path)), id_(id) {}

    Uuid id() const override { return id_; }

    asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
        auto dev = cache_->props(path_, kDeviceIface);
        if (!dev) co_return Error(not_found());
        PeripheralProperties p;
        if (auto* n = get<std::string>(*dev, "Name")) p.local_name = *n;
        // RSSI may be missing from the cached properties; the field then keeps its default rather
        // than a made-up strength.
        if (auto r = get_int(*dev, "RSSI")) p.rssi = static_cast<std::int16_t>(*r);
        if (auto* u = get<std::vector<std::string>>(*dev, "UUIDs"))
            for (auto& s : *u)
                if (auto x = Uuid::parse(s)) p.services.push_back(*x);
        co_return std::optional<PeripheralProperties>(std::move(p));
    }

    asio::awaitable<Status> connect() override {
        auto r = co_await cache_->bus().call_void(path_, kDeviceIface, "Connect");
        if (auto* e = std::get_if<CallError>(&r); e && e->name != "org.bluez.Error.AlreadyConnected")
            co_return e->to_error();
        co_return ok_status();
    }

    asio::awaitable<Status> disconnect() override {
        auto r = co_await cache_->bus().call_void(path_, kDeviceIface, "Disconnect");
        if (std::holds_alternative<CallError>(r)) co_return call_error(r);
        co_return ok_status();
    }

    // An unknown device is an error here, not false, so callers can tell "gone" from "known but
    // disconnected".
    asio::awaitable<Result<bool>> is_connected() override {
        auto dev = cache_->props(path_, kDeviceIface);
        if (!dev) co_return Error(not_found());
        co_return get_bool(*dev, "Connected");
    }

    asio::awaitable<Status> discover_services() override {
        auto dev = cache_->props(path_, kDeviceIface);
        if (!dev) co_return Error(not_found());
        if (!get_bool(*dev, "Connected")) co_return Error("Not connected");
        // Sends no request: it only waits for BlueZ to report its own service discovery as
        // finished. A lost link also ends the wait, so the caller is not held for the full ten
        // seconds.
        const bool resolved = co_await cache_->wait_for(
            path_,
            [](const Interfaces* ifs) {
                auto d = ifs->find(kDeviceIface);
                return d == ifs->end() || !get_bool(d->second, "Connected") ||
                       get_bool(d->second, "ServicesResolved");
            },
            kServicesResolvedTimeout);
        // Read again because the wait also ends on a lost link, and the state may have changed
        // before this coroutine resumed. If the link dropped during the wait, resolved is true but
        // Connected is false, which gives "Not connected".
        auto now = cache_->props(path_, kDeviceIface);
        if (!resolved || !now || !get_bool(*now, "Connected") || !get_bool(*now, "ServicesResolved"))
            co_return Error(resolved ? "Not connected" : "Timed out waiting for services to be resolved");
        co_return ok_status();
    }

    std::vector<Characteristic> characteristics() override { return cache_->characteristics(path_); }

    asio::awaitable<Status> subscribe(const Characteristic& c) override {
        auto r = co_await cache_->bus().call_void(c.handle, kCharIface, "StartNotify");
        // The text search leaves out the first letter so that both "Already" and "already" match.
        if (auto* e = std::get_if<CallError>(&r)) {
            // Already notifying (for this client or another) is what we want.
            const bool already = e->name == "org.bluez.Error.InProgress" ||
                                 e->message.find("lready notifying") != std::string::npos;
            if (!already) co_return e->to_error();
        }
        // Reached only when notifications are on, whether newly started or already running; any
        // other error returns above and leaves the cache unmarked.
        cache_->mark_notifying(c.handle);
        co_return ok_status();
    }

    asio::awaitable<Result<Bytes>> read(const Characteristic& c) override {
        auto r = co_await cache_->bus().call<Bytes>(
            kBluez, c.handle, kCharIface, "ReadValue",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
            [](sd_bus_message* m) -> CallResult<Bytes> {
                // The array pointer refers to memory inside the message, so the bytes are copied
                // out before the reply is released. An empty value may come with a null pointer,
                // which the length of 0 covers.
                const void* p = nullptr;
                std::size_t n = 0;
                if (sd_bus_message_read_array(m, 'y', &p, &n) < 0) return CallError{"", "bad ReadValue reply"};
                const auto* b = static_cast<const std::uint8_t*>(p);
                return Bytes(b, b + (p ? n : 0));
            });
        if (auto* e = std::get_if<CallError>(&r)) co_return e->to_error();
        co_return std::get<Bytes>(std::move(r));
    }

    // The arguments must be appended in the order WriteValue expects: the value as a byte array,
    // then the options dictionary. A failed append returns its negative code instead of going on
    // with a half-built message.
    asio::awaitable<Status> write(const Characteristic& c, Bytes data, WriteType type) override {
        const char* kind = type == WriteType::WithoutResponse ? "command" : "request";
        // g++ 12: see suspend().
        Append append = [data = std::move(data), kind](sd_bus_message* m) {
            int r = sd_bus_message_append_array(m, 'y', data.data(), data.size());
            if (r < 0) return r;
            // The 1 is the number of dictionary entries that follow, here a key, its variant's
            // signature and the value.
            return sd_bus_message_append(m, "a{sv}", 1, "type", "s", kind);
        };
        auto r = co_await cache_->bus().call_void(c.handle, kCharIface, "WriteValue", std::move(append));
        if (std::holds_alternative<CallError>(r)) co_return call_error(r);
        co_return ok_status();
    }

    asio::awaitable<Result<NotificationStream>> notifications() override {
        auto rx = cache_->subscribe_notifications(path_);
        if (!rx) co_return Error("Not connected");
        co_return std::move(*rx);
    }

    // Empty when the link is down, the characteristic is not cached, or its MTU is missing or not
    // positive, so a caller never receives 0.
    std::optional<std::uint16_t> mtu(const Characteristic& c) override {
        auto dev = cache_->props(path_, kDeviceIface);
        if (!dev || !get_bool(*dev, "Connected")) return std::nullopt;
        auto ch = cache_->props(c.handle, kCharIface);
        if (!ch) return std::nullopt;
        auto m = get_int(*ch, "MTU");
        if (!m || *m <= 0) return std::nullopt;
        return static_cast<std::uint16_t>(*m);
    }

    std::optional<std::uint8_t> platform_battery_level() override {
        // The device's own battery level characteristic takes precedence: BlueZ's percentage is
        // offered only when there is none.
        for (auto& c : characteristics())
            if (c.uuid == kBatteryLevelUuid) return std::nullopt;
        auto b = cache_->props(path_, kBatteryIface);
        if (!b) return std::nullopt;
        auto pct = get_int(*b, "Percentage");
        if (!pct) return std::nullopt;
        return static_cast<std::uint8_t>(*pct);
    }

private:
    std::string not_found() const { return fmt::format("Device not found: {}", id_.to_string()); }

    std::shared_ptr<ObjectCache> cache_;
    std::string path_;
    Uuid id_;
};

class BluezAdapter final : public Adapter {
public:
    BluezAdapter(std::shared_ptr<ObjectCache> cache, std::string path)
        : cache_(std::move(cache)), path_(std::move(path)) {}

    std::string debug_name() const override { return fmt::format("Adapter {{ object_path: {} }}", path_); }

    asio::awaitable<Result<std::string>> description() override {
        auto a = cache_->props(path_, kAdapterIface);
        if (!a) co_return Error(fmt::format("Adapter not found: {}", path_));
        const auto* addr = get<std::string>(*a, "Address");
        const auto* name = get<std::string>(*a, "Name");
        // "/org/bluez/hci0" is cut to "hci0". Without a name its ", " is left out too, so the
        // brackets hold the address alone.
        co_return fmt::format("{} ({}{}{})", path_.substr(path_.rfind('/') + 1), addr ? *addr : "", name ? ", " : "",
                              name ? *name : "");
    }

    asio::awaitable<Result<EventStream>> events() override { co_return cache_->subscribe_events(path_); }

    asio::awaitable<Status> start_scan(std::vector<Uuid> services) override {
        if (!cache_->props(path_, kAdapterIface)) co_return Error(fmt::format("Adapter not found: {}", path_));
        // BlueZ keeps a client's last filter: set it every time, empty for
        // an unfiltered scan.
        std::vector<std::string> texts;
        for (auto& u : services) texts.push_back(u.to_string());
        // g++ 12: see suspend() (no capturing lambda inside the co_await).
        Append filter = [texts](sd_bus_message* m) {
            // Nested by hand because the UUID list has a run-time length: array, entry, variant,
            // then string array. Each container must be closed innermost first; the three closes
            // after the loop end the string array, the variant and the entry, and the last one
            // ends the outer array after "Transport" is added.
            int r = sd_bus_message_open_container(m, 'a', "{sv}");
            if (r < 0) return r;
            if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
            if ((r = sd_bus_message_append(m, "s", "UUIDs")) < 0) return r;
            if ((r = sd_bus_message_open_container(m, 'v', "as")) < 0) return r;
            if ((r = sd_bus_message_open_container(m, 'a', "s")) < 0) return r;
            for (auto& t : texts)
                if ((r = sd_bus_message_append(m, "s", t.c_str())) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
            if ((r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le")) < 0) return r;
            return sd_bus_message_close_container(m);
        };
        auto f = co_await cache_->bus().call_void(path_, kAdapterIface, "SetDiscoveryFilter", std::move(filter));
        if (std::holds_alternative<CallError>(f)) co_return call_error(f);
        // Set before StartDiscovery, so the cache already has the new filter for devices reported
        // before that call's reply arrives.
        cache_->set_scan_filter(path_, services);
        auto r = co_await cache_->bus().call_void(path_, kAdapterIface, "StartDiscovery");
        // InProgress means discovery is already running, which serves the caller as well. Any
        // other error clears the cached filter again, as stop_scan() does.
        if (auto* e = std::get_if<CallError>(&r); e && e->name != "org.bluez.Error.InProgress") {
            cache_->set_scan_filter(path_, {});
            co_return e->to_error();
        }
        co_return ok_status();
    }

    asio::awaitable<Status> stop_scan() override {
        // Cleared before the call, so the filter is gone even if StopDiscovery fails.
        cache_->set_scan_filter(path_, {});
        auto r = co_await cache_->bus().call_void(path_, kAdapterIface, "StopDiscovery");
        if (std::holds_alternative<CallError>(r)) co_return call_error(r);
        co_return ok_status();
    }

    // Finds only devices already in the cache and does not connect. An id that cannot be turned
    // into a path gives the same error as an unknown device.
    asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(const Uuid& id) override {
        auto path = device_path(path_, id);
        if (!path || !cache_->props(*path, kDeviceIface))
            co_return Error(fmt::format("Device not found: {}", id.to_string()));
        co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(cache_, *path, id));
    }

private:
    std::shared_ptr<ObjectCache> cache_;
    std::string path_;
};

class BluezManager final : public Manager {
public:
    std::string debug_name() const override { return "Manager { bus: system (BlueZ) }"; }

    asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        auto cache = ObjectCache::instance();
        Status st = co_await cache->init();
        if (!st) co_return st.error();
        std::vector<std::shared_ptr<Adapter>> out;
        // A snapshot: an adapter plugged in later appears only in a new adapters() call.
        for (auto& p : cache->adapter_paths()) out.push_back(std::make_shared<BluezAdapter>(cache, p));
        co_return out;
    }
};

}  // namespace

// Inverse of id_of_address(), with the result placed under an adapter. Last bytes 1 to 6 under
// "/org/bluez/hci0" give "/org/bluez/hci0/dev_01_02_03_04_05_06"; upper-case, zero-padded hex is
// needed to match BlueZ's paths. A nonzero byte among the first ten means the id holds no address,
// so there is no path.
std::optional<std::string> device_path(const std::string& adapter_path, const Uuid& id) {
    const auto& b = id.bytes();
    for (std::size_t i = 0; i < 10; ++i)
        if (b[i] != 0) return std::nullopt;
    return fmt::format("{}/dev_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}", adapter_path, b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

// Accepts exactly six two-digit hex groups joined by colons: 6 * 2 + 5 = 17 characters. Group i
// starts at i * 3, so the separators sit at 2, 5, 8, 11 and 14.
std::optional<Uuid> id_of_address(const std::string& address) {
    if (address.size() != 17) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && address[i * 3 - 1] != ':') return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = address[i * 3 + k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            // "7f" gives 7, then 7 * 16 + 15 = 127. Both letter cases yield the same byte, hence
            // the same id.
            v = v * 16 + static_cast<unsigned>(d);
        }
        b[10 + i] = static_cast<std::uint8_t>(v);
    }
    return Uuid(b);
}

// Folds BlueZ's flag names into the GATT characteristic properties byte: "read" and "notify" give
// 0x02 | 0x10 = 0x12. Names outside the table are skipped, and a repeated one changes nothing.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
    static const std::map<std::string, std::uint8_t> kBits = {
        {"broadcast", 0x01}, {"read", 0x02}, {"write-without-response", 0x04}, {"write", 0x08},
        {"notify", 0x10}, {"indicate", 0x20}, {"authenticated-signed-writes", 0x40}, {"extended-properties", 0x80},
    };
    std::uint8_t bits = 0;
    for (auto& f : flags)
        if (auto it = kBits.find(f); it != kBits.end()) bits |= it->second;
    return bits;
}

}  // namespace corvane::bluez

// Does no bus work and cannot report a missing BlueZ; such an error surfaces from adapters().
std::shared_ptr<corvane::ble::Manager> corvane::ble::create_bluez_manager() {
    return std::make_shared<bluez::BluezManager>();
}
