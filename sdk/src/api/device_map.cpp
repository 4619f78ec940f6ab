/*
 * Keeps the registered devices in two mutex-guarded maps, one serial and one BLE, and turns a
 * handle into the device itself, a copy for one call, or a close. A writing call looks its device
 * up, clones it and takes a place in the device's order; a close takes its place through the
 * transport cell, once it has won the close_called flag.
 */
#include "api/device_map.hpp"

#include <atomic>
#include <utility>

namespace corvane::api {

std::shared_ptr<DeviceApi> DeviceMap::find(std::uint64_t handle) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second;
}

void DeviceMap::insert(std::uint64_t handle, std::shared_ptr<DeviceApi> device) {
    std::shared_ptr<DeviceApi> replaced;  // released outside the lock
    std::lock_guard lock(mutex_);
    replaced = std::exchange(devices_[handle], std::move(device));
}

std::shared_ptr<DeviceApi> DeviceMap::remove(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end()) return nullptr;
    auto d = std::move(it->second);
    devices_.erase(it);
    return d;
}

bool DeviceMap::remove_if(std::uint64_t handle, const std::shared_ptr<DeviceApi>& device) {
    // Declared before the lock and so destroyed after it: if this was the last reference, the
    // device's destructor runs with the mutex free.
    std::shared_ptr<DeviceApi> gone;
    std::lock_guard lock(mutex_);
    auto it = devices_.find(handle);
    if (it == devices_.end() || it->second != device) return false;
    gone = std::move(it->second);
    devices_.erase(it);
    return true;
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
    // Handles 0 to 999,999 are given out; the draw that reads 1,000,000 is refused.
    if (h >= kFirstBleHandle) return Error("No serial device handle left (handle space exhausted)");
    return h;
}

std::uint64_t next_ble_handle() { return g_next_ble_handle.fetch_add(1); }

std::shared_ptr<DeviceApi> find_device(std::uint64_t handle) {
    if (auto d = serial_devices().find(handle)) return d;
    return ble_devices().find(handle);
}

std::optional<DeviceApi> lookup_device(std::uint64_t handle) {
    if (auto d = find_device(handle)) return d->clone();
    return std::nullopt;
}

std::optional<DeviceApi> enter_call(std::uint64_t handle, PlaceRole role) {
    auto call = lookup_device(handle);
    if (call) call->take_place(role);
    return call;
}

CloseCall enter_close(std::uint64_t handle) {
    CloseCall c;
    auto device = find_device(handle);
    // exchange tests and sets in one step, so of two racing closes just one gets a cell and a
    // place.
    if (!device || device->transport->close_called.exchange(true)) return c;
    c.cell = device->transport;
    c.place = c.cell->order->take(PlaceRole::close());
    return c;
}

// The place is released before the flag is cleared, so a new close cannot get in while this one
// still holds its place.
void CloseCall::not_started() {
    if (place) place->release();
    place.reset();
    if (cell) cell->close_called.store(false);
}

}  // namespace corvane::api
