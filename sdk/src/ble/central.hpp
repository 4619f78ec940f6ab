// The process-wide BLE central: the held adapter, its event listener, the
// scanning flag and the runtime of the notification handlers.
//
//   co_await ble_init_adapter();                    // first adapter, one listener
//   if (auto adapter = get_central_adapter()) ...   // a copy, empty before init
//   Status s = co_await start_scan_with_uuids({kServiceUuid});
//   co_await stop_scan();                           // also clears the scan callbacks
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/client.hpp"
#include "runtime/runtime.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

inline constexpr const char* kNoCentralAdapter = "No central adapter available.";
inline constexpr const char* kScanAlreadyRunning = "Scan already running.";

std::shared_ptr<Adapter> get_central_adapter();

// Takes the first adapter and starts the listener, once; failures are silent.
asio::awaitable<void> ble_init_adapter();

bool is_scanning();
asio::awaitable<Status> start_scan_with_uuids(std::vector<Uuid> services);
asio::awaitable<void> stop_scan();

// The scan the flag stands for: changes at every start and every stop, so
// whoever started a scan can tell later whether it still runs.
std::uint64_t scan_generation();
// start_scan_with_uuids answering the generation of the scan it started.
asio::awaitable<Result<std::uint64_t>> start_scan_as(std::vector<Uuid> services);
// Stops the scan only while `generation` is still the running one; the scan
// callbacks stay. True when it stopped it.
asio::awaitable<bool> stop_scan_started_as(std::uint64_t generation);

// BLE_RUNTIME, created on first use.
qx_ble_core::runtime::Runtime& ble_runtime();

}  // namespace corvane::ble
