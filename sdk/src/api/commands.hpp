// The two shapes of a device operation: a plain command (one frame out, no
// reply awaited) and a request (one frame out, one reply of a given type
// back). Both take the device by reference: call them only from a coroutine
// that co_awaits them at once and keeps the device alive meanwhile.
#pragma once

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "api/requests.hpp"
#include "protocol/frame.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// Sends the command `code` with `payload`; no reply is awaited. `on_written`
// records what was sent, in write order (see send_command).
asio::awaitable<Status> send_plain(const DeviceApi& device, std::uint8_t code, std::vector<std::uint8_t> payload,
                                   OnWritten on_written = {});

// The same with a one-byte payload.
asio::awaitable<Status> send_plain(const DeviceApi& device, std::uint8_t code, std::uint8_t value,
                                   OnWritten on_written = {});

// Sends the command `code` with `payload` and waits (the device's default
// time-out) for the next frame that `key` takes.
asio::awaitable<Result<protocol::Frame>> send_plain_request(const DeviceApi& device, std::uint8_t code,
                                                            std::vector<std::uint8_t> payload,
                                                            ReplyKey key,
                                                            RequestTurn turn = RequestTurn::Wait);

}  // namespace corvane::api
