// Opening a headset over BLE as a device.
//
//   auto dev = co_await open_ble_device({BleOpenTarget::Kind::Name, "corvane"});
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

struct BleOpenTarget {
    enum class Kind { Name, Id };
    Kind kind = Kind::Name;
    std::string text;
};

// Connects (by scan or by identifier) and builds the device: its ingress
// route and queue, BleTransport, DeviceApi and frame-processing task.
asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_ble_device(BleOpenTarget target);

}  // namespace corvane::ble
