// The device registries (serial and BLE) and their handles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "api/call_order.hpp"
#include "api/device.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// Never suspends: a plain mutex, held for the map step alone, so that a
// Python call can look its device up before anything of it runs elsewhere.
class DeviceMap {
public:
    std::shared_ptr<DeviceApi> find(std::uint64_t handle) const;
    void insert(std::uint64_t handle, std::shared_ptr<DeviceApi> device);
    // The caller shuts the device down after.
    std::shared_ptr<DeviceApi> remove(std::uint64_t handle);
    // Removes the handle only while it still names `device`.
    bool remove_if(std::uint64_t handle, const std::shared_ptr<DeviceApi>& device);

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<DeviceApi>> devices_;
};

DeviceMap& serial_devices();
DeviceMap& ble_devices();

inline constexpr std::uint64_t kFirstBleHandle = 1'000'000;

// Draws the next serial handle; refuses once the serial space would reach
// the BLE handles (the number is spent all the same).
Result<std::uint64_t> next_serial_handle();
std::uint64_t next_ble_handle();

// Serial map first, then BLE; the registered device itself.
std::shared_ptr<DeviceApi> find_device(std::uint64_t handle);
// A copy of the registered device, for one call.
std::optional<DeviceApi> lookup_device(std::uint64_t handle);
// The same for a call that writes to the device: the copy holds the call's
// place in its device's order, taken now.
std::optional<DeviceApi> enter_call(std::uint64_t handle, PlaceRole role = PlaceRole::plain());
// A close of the handle, at its call: its place in the device's order,
// behind every call made before it. Empty for no such device, or one whose
// close was called already (a second close is refused at once).
struct CloseCall {
    std::shared_ptr<TransportCell> cell;
    std::shared_ptr<CallPlace> place;
    // A close that never started (no running loop): the handle can still be closed.
    void not_started();
};
CloseCall enter_close(std::uint64_t handle);
inline constexpr const char* kInvalidDeviceHandle = "Invalid device handle";

}  // namespace corvane::api
