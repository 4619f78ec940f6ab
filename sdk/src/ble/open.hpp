// Opening a headset over BLE as a device, and the BLE form of its shutdown.
//
//   auto dev = co_await open_ble_device({BleOpenTarget::Kind::Name, "corvane"});
//   co_await shutdown_ble_device(*dev.value());   // by close_device, after the removal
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

// Shuts the transport down under its lock, removes the device's route,
// then disconnects the peripheral (also when the transport was shut down
// before). Never fails.
asio::awaitable<void> shutdown_ble_device(api::DeviceApi& device);

}  // namespace corvane::ble
