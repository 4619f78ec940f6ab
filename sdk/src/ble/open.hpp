// Opening a headset over BLE as a device.
//
//   auto attempt = std::make_shared<OpenAttempt>(handle);
//   auto dev = co_await open_ble_device({BleOpenTarget::Kind::Name, "corvane"}, attempt);
//   attempt->delivered();   // once the caller has the handle (or cancelled())
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "ble/ingress.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

struct BleOpenTarget {
    enum class Kind { Name, Id };
    Kind kind = Kind::Name;
    std::string text;
};

// Connects (by scan or by identifier) and builds the device of the
// attempt's handle: its ingress route and queue, BleTransport, DeviceApi and
// frame-processing task. A device open on the same peripheral is taken over.
// The attempt claims the peripheral from the moment its id is known (at
// once by identifier, at the scan's match by name) until its route is
// installed; an open that ends before that gives the claim up.
asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_ble_device(BleOpenTarget target,
                                                                         std::shared_ptr<OpenAttempt> attempt);

}  // namespace corvane::ble
