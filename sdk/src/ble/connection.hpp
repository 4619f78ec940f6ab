// Connecting, preparing and disconnecting one peripheral, and the one
// notification handler per connected peripheral.
//
//   co_await connect_ble("00000000-0000-0000-0000-aabbccddeeff");  // events, auto-reconnect
//   co_await disconnect_ble(id_text);
//   Status s = co_await perform_connect(adapter, id);             // the shared procedure
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "ble/client.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

asio::awaitable<Result<std::shared_ptr<Peripheral>>> find_peripheral(Adapter& adapter, const Uuid& id);
// A characteristic's value as UTF-8 text ("" when absent, or unreadable on
// a live link); fails when the read failed because the link is gone.
asio::awaitable<Result<std::string>> read_characteristic(Peripheral& p, const Uuid& characteristic);

// Connects, discovers, subscribes, reads battery and (when wanted) device
// information, and gives the link's notifications to the peripheral's one
// notification handler: queued from the return on, handed on after what
// earlier links left.
asio::awaitable<Status> perform_connect(std::shared_ptr<Adapter> adapter, Uuid id);
// Whether a notification handler of this process runs for the peripheral.
bool has_notification_handler(const Uuid& id);

asio::awaitable<void> connect_ble(std::string device_id);
asio::awaitable<void> disconnect_ble(std::string device_id);

}  // namespace corvane::ble
