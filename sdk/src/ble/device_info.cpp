/*
 * Formats the device strings for logs and keeps one process-wide callback, which
 * notify_device_info() copies under the mutex and calls after unlocking, so the callback may
 * itself use the slot without deadlock.
 */
#include "ble/device_info.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace corvane::ble {

namespace {
std::mutex g_mutex;
// Allocated and not deleted, so no static destructor releases the callable at process exit.
std::shared_ptr<const DeviceInfoCallback>* g_slot = new std::shared_ptr<const DeviceInfoCallback>();
}  // namespace

std::string debug_string(const BLEDeviceInfo& i) {
    return fmt::format(
        "BLEDeviceInfo {{ manufacturer: \"{}\", model: \"{}\", serial: \"{}\", hardware: \"{}\", firmware: \"{}\" }}",
        i.manufacturer, i.model, i.serial, i.hardware, i.firmware);
}

void set_device_info_callback(DeviceInfoCallback cb) {
    auto next = std::make_shared<const DeviceInfoCallback>(std::move(cb));
    std::shared_ptr<const DeviceInfoCallback> old;
    {
        std::lock_guard lock(g_mutex);
        old = std::exchange(*g_slot, std::move(next));
    }
    // `old` goes here, unlocked: releasing a callable may run user code.
}

bool has_device_info_callback() {
    std::lock_guard lock(g_mutex);
    return *g_slot != nullptr;
}

void notify_device_info(const qx_ble_core::callbacks::Uuid& peripheral, BLEDeviceInfo info) {
    std::shared_ptr<const DeviceInfoCallback> cb;
    {
        std::lock_guard lock(g_mutex);
        cb = *g_slot;
    }
    // The pointer is null until the first set; the second test covers an empty std::function,
    // whose call would throw std::bad_function_call.
    if (!cb || !*cb) return;
    try {
        (*cb)(peripheral.to_string(), std::move(info));
    } catch (...) {
    }
}

}  // namespace corvane::ble
