// Opening a headset over BLE as a device.
//
//   auto dev = co_await open_ble_device({BleOpenTarget::Kind::Name, "corvane"}, handle);
#pragma once

#include <cstdint>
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

// Connects (by scan or by identifier) and builds the device of `handle`: its
// ingress route and queue, BleTransport, DeviceApi and frame-processing task.
// A device open on the same peripheral is taken over by `handle`.
asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_ble_device(BleOpenTarget target, std::uint64_t handle);

}  // namespace corvane::ble
