#include "api/device_map.hpp"

#include <atomic>
#include <utility>

namespace corvane::api {

asio::awaitable<std::shared_ptr<DeviceApi>> DeviceMap::find(std::uint64_t handle) {
    auto guard = co_await lock_.lock();
    co_return find_locked(handle);
}

asio::awaitable<void> DeviceMap::insert(std::uint64_t handle, std::shared_ptr<DeviceApi> device) {
    std::shared_ptr<DeviceApi> replaced;
    {
        auto guard = co_await lock_.lock();
        auto& slot = devices_[handle];
        replaced = std::exchange(slot, std::move(device));
    }
}

asio::awaitable<std::shared_ptr<DeviceApi>> DeviceMap::remove(std::uint64_t handle) {
    auto guard = co_await lock_.lock();
    co_return remove_locked(handle);
}

std::shared_ptr<DeviceApi> DeviceMap::remove_locked(std::uint64_t handle) {
    auto it = devices_.find(handle);
    if (it == devices_.end()) return nullptr;
    auto d = std::move(it->second);
    devices_.erase(it);
    return d;
}

std::shared_ptr<DeviceApi> DeviceMap::find_locked(std::uint64_t handle) const {
    auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second;
}

DeviceMap& serial_devices() {
    static auto* m = new DeviceMap();  // process-wide, never torn down
    return *m;
}

DeviceMap& ble_devices() {
    static auto* m = new DeviceMap();
    return *m;
}

namespace {
std::atomic<std::uint64_t> g_next_serial_handle{0};
std::atomic<std::uint64_t> g_next_ble_handle{kFirstBleHandle};
}  // namespace

Result<std::uint64_t> next_serial_handle() {
    const std::uint64_t h = g_next_serial_handle.fetch_add(1);
    if (h >= kFirstBleHandle) return Error("No serial device handle left (handle space exhausted)");
    return h;
}

std::uint64_t next_ble_handle() { return g_next_ble_handle.fetch_add(1); }

asio::awaitable<std::optional<DeviceApi>> lookup_device(std::uint64_t handle) {
    if (auto d = co_await serial_devices().find(handle)) co_return d->clone();
    if (auto d = co_await ble_devices().find(handle)) co_return d->clone();
    co_return std::nullopt;
}

}  // namespace corvane::api
