// A device's life cycle after its open, for either transport: registering
// it under its handle, closing it, and closing one whose open nobody
// received.
//
//   auto open = serial::open_serial_device(handle, attempt);   // g++ 12: see suspend()
//   Result<std::shared_ptr<DeviceApi>> device = co_await open_registered(TransportKind::Serial, handle, std::move(open));
//   std::optional<TransportKind> closed = co_await close_registered(handle);  // nullopt: not found
//
// A close takes the device out of its map under the map's lock and shuts it
// down outside it: the shutdown waits for the device's own impedance
// callback, while the look-ups, opens and closes of every other device need
// that lock. Once removed, the handle is invalid for every call, a second
// close included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "utils/result.hpp"

namespace corvane::devices {

using api::TransportKind;

// Runs `open` and puts the device it opened in the map of its kind. Taking
// the open itself, so that a cancellation of the calling task that comes
// once the device exists (and shows at the next wait) finds it here: the
// device is then abandoned and the exception goes on. A failed open's error
// is handed back.
asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_registered(
    TransportKind kind, std::uint64_t handle, asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open);

// An open whose caller never got the handle: nobody could close the device,
// so it is closed in the background; the handle's number stays spent.
void abandon_open(TransportKind kind, std::uint64_t handle, std::shared_ptr<api::DeviceApi> device);

// Finds the handle in the serial map, then the BLE map, and closes the
// device found; the kind closed, or nullopt when neither has it. With
// `place` (the close's place in the device's call order) it begins once
// that is reached and gives it up once nothing more of the device can be
// written.
asio::awaitable<std::optional<TransportKind>> close_registered(std::uint64_t handle,
                                                               std::shared_ptr<api::CallPlace> place = nullptr);

}  // namespace corvane::devices
