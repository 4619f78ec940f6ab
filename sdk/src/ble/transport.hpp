// Writes to a peripheral in MTU-sized chunks, the process-wide MTU setting,
// and the transport of a device opened over BLE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "callbacks/uuid.hpp"
#include "runtime/task.hpp"
#include "runtime/task_slot.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

class IngressRoute;

inline constexpr std::size_t kMinMtu = 23;
inline constexpr std::size_t kMaxMtu = 517;

// Clamps to 23..517 with the warnings of a value out of range.
void set_mtu(std::uint64_t mtu);
std::size_t mtu();

// Writes `data` to the vendor service's write characteristic in chunks of
// min(MTU, the link's MTU) - 3 bytes; a failure on a dead link also reports
// Disconnected.
asio::awaitable<Status> write_value(std::string device_id, std::vector<std::uint8_t> data, bool without_response);
// The same with the id text already parsed (`id` is parse_peripheral_id(device_id)).
asio::awaitable<Status> write_value(Result<qx_ble_core::callbacks::Uuid> id, std::string device_id,
                                    std::vector<std::uint8_t> data, bool without_response);

class BleTransport final : public api::Transport {
public:
    // The id is parsed once here; one that does not parse fails every send as write_value does.
    explicit BleTransport(std::string device_id);
    ~BleTransport() override;

    // Refused at once, unwritten, once the device is being closed or another
    // device took the peripheral over.
    asio::awaitable<Status> send(std::vector<std::uint8_t> bytes) override;
    asio::awaitable<void> shutdown() override;
    void refuse_writes() override { refusing_.store(true); }
    // Detaches the route; the peripheral is this transport's unless another
    // device took it over or an open of it is under way (then it stays
    // connected for that one).
    std::string detach_after_shutdown() override;
    Status usable() const override;

    const std::string& device_id() const { return device_id_; }
    const Result<qx_ble_core::callbacks::Uuid>& peripheral() const { return peripheral_; }
    // Stored once by the opener; a handle already there is released, its task left running.
    void set_frame_task(qx_ble_core::runtime::TaskHandle<void> task);
    // The route that feeds the device's ingress queue; detaching removes it
    // while it is still the peripheral's (also done on release) and keeps
    // what it knows of a takeover.
    void attach_route(qx_ble_core::callbacks::Uuid peripheral, std::shared_ptr<IngressRoute> route);
    void detach_route();

private:
    const std::string device_id_;
    const Result<qx_ble_core::callbacks::Uuid> peripheral_;
    qx_ble_core::runtime::TaskSlot frame_task_;
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> refusing_{false};
    mutable std::mutex route_mutex_;
    qx_ble_core::callbacks::Uuid route_peripheral_;
    std::shared_ptr<IngressRoute> route_;
};

}  // namespace corvane::ble
