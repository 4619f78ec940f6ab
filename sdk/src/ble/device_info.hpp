// The Device Information strings of a peripheral and their one callback slot.
#pragma once

#include <functional>
#include <string>

#include "callbacks/uuid.hpp"

namespace corvane::ble {

struct BLEDeviceInfo {
    std::string manufacturer;  // 0x2A29
    std::string model;         // 0x2A24
    std::string serial;        // 0x2A25
    std::string hardware;      // 0x2A27
    std::string firmware;      // 0x2A26
};
std::string debug_string(const BLEDeviceInfo& info);

using DeviceInfoCallback = std::function<void(const std::string& id, BLEDeviceInfo info)>;

// DEVICE_INFO_CALLBACK: set only by the Python setter.
void set_device_info_callback(DeviceInfoCallback cb);
bool has_device_info_callback();
void notify_device_info(const qx_ble_core::callbacks::Uuid& peripheral, BLEDeviceInfo info);

}  // namespace corvane::ble
