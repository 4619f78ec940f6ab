// The device registries (serial and BLE) and their handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/result.hpp"

namespace corvane::api {

class DeviceMap {
public:
    asio::awaitable<std::shared_ptr<DeviceApi>> find(std::uint64_t handle);
    asio::awaitable<void> insert(std::uint64_t handle, std::shared_ptr<DeviceApi> device);
    // Locked only for the removal: the caller shuts the device down after.
    asio::awaitable<std::shared_ptr<DeviceApi>> remove(std::uint64_t handle);
    qx_ble_core::runtime::AsyncMutex& lock() { return lock_; }
    // With lock() held.
    std::shared_ptr<DeviceApi> remove_locked(std::uint64_t handle);
    std::shared_ptr<DeviceApi> find_locked(std::uint64_t handle) const;

private:
    qx_ble_core::runtime::AsyncMutex lock_;
    std::map<std::uint64_t, std::shared_ptr<DeviceApi>> devices_;
};

DeviceMap& serial_devices();
DeviceMap& ble_devices();

inline constexpr std::uint64_t kFirstBleHandle = 1'000'000;

// Draws the next serial handle; refuses once the serial space would reach
// the BLE handles (the number is spent all the same).
Result<std::uint64_t> next_serial_handle();
std::uint64_t next_ble_handle();

// Serial map first, then BLE; each locked only for the look-up.
asio::awaitable<std::optional<DeviceApi>> lookup_device(std::uint64_t handle);
inline constexpr const char* kInvalidDeviceHandle = "Invalid device handle";

}  // namespace corvane::api
