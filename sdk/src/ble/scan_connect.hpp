// Finding a headset by (part of) its advertised name and connecting it, and
// the process-wide records of the transport-handle functions.
//
//   auto t = co_await ble_scan_and_connect("corvane");   // 5 s scan, first match
//   co_await keep_transport(handle, std::move(t).value());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ble/transport.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

// The full Unicode upper-case mapping of a UTF-8 text (ß becomes SS).
std::string upper_case(std::string_view utf8);
// Whether `name` upper-cased holds `wanted_upper` (already upper-cased).
bool name_matches(std::string_view wanted_upper, std::string_view name);

// Initialises the central, scans up to 5 s for a peripheral whose name
// contains `wanted` ignoring case, connects the first one and yields its
// transport (also when the connection failed: that shows in the events).
// `on_match` learns the peripheral's id right before the connect.
asio::awaitable<Result<std::shared_ptr<BleTransport>>> ble_scan_and_connect(
    std::string wanted, std::function<void(const std::string&)> on_match = {});

// TRANSPORT_HANDLES: keeps the record under `handle`; an earlier record
// under that number is released.
asio::awaitable<void> keep_transport(std::uint64_t handle, std::shared_ptr<BleTransport> transport);

}  // namespace corvane::ble
