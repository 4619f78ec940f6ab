// The serial open of a device: the choice and claim of a port, the open, and
// the device assembled over it with its reader and frame-processing tasks.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "serial/discovery.hpp"
#include "serial/port_claims.hpp"
#include "utils/result.hpp"

namespace corvane::serial {

// Finds a port this process does not hold yet, claims it for `handle`, opens
// it and assembles the device with its two tasks (on the calling task's
// runtime). Ports held only by opens whose handle has not reached a caller
// are waited for, up to 3 s.
asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(
    SysRoots roots, std::uint64_t handle, std::shared_ptr<const OpenAttempt> attempt);
// With the host's own /sys and /dev.
// No default argument on the coroutine (g++ 12: see suspend()).
asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(
    std::uint64_t handle, std::shared_ptr<const OpenAttempt> attempt);

}  // namespace corvane::serial
