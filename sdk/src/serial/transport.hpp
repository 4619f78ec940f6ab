// The serial transport of a USB-connected device: the write path with its
// stall bound, the refusal at a close, the shutdown of the device's tasks
// and the release of the port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/task_slot.hpp"
#include "serial/port.hpp"
#include "utils/result.hpp"

namespace corvane::serial {

// The name a serial device goes by in the log records.
inline constexpr const char* kDeviceName = "Corvane";
// A write that places no byte for this long gives up: the device stopped
// reading its port. No frame needs anything near it (512 bytes: 6 ms).
inline constexpr std::chrono::milliseconds kWriteStallLimit = api::kDefaultRequestTimeout;
inline constexpr const char* kWriteStalled = "Write timeout: the port took no bytes for 2 s";
// A write a close bounded (kWriteStallLimit from refuse_writes) while the port still took bytes.
inline constexpr const char* kWriteCutShort = "Write cut short: the device was closed";

class SerialTransport final : public api::Transport {
public:
    SerialTransport(asio::any_io_executor ex, PortFd write_half, qx_ble_core::runtime::TaskHandle<void> read_task);
    ~SerialTransport() override;

    // Fails with kWriteStalled when the port takes no byte for kWriteStallLimit
    // (its output queue is then flushed), and at once while the port has
    // taken nothing since; refuses once the device is being closed, and a
    // write under way then that the port keeps taking bytes of fails with
    // kWriteCutShort at its bound (flushed too).
    asio::awaitable<Status> send(std::vector<std::uint8_t> bytes) override;
    asio::awaitable<void> shutdown() override;
    // A write under way gets at most kWriteStallLimit more.
    void refuse_writes() override;

    // The device's frame-processing task; an earlier handle is released without an abort.
    void set_frame_task(qx_ble_core::runtime::TaskHandle<void> task);

private:
    std::string device_name_ = kDeviceName;
    qx_ble_core::runtime::AsyncMutex port_lock_;  // held for one whole send
    asio::any_io_executor ex_;                    // where a write waits for room
    PortFd port_;                                 // the write half
    // The frame task's slot goes last: the reader is aborted first.
    qx_ble_core::runtime::TaskSlot frame_task_;
    qx_ble_core::runtime::TaskSlot read_task_;
    std::atomic<bool> shut_down_{false};
    // Since when writes are refused (the clock's count; 0: not yet).
    std::atomic<std::chrono::steady_clock::rep> refusing_since_{0};
    bool stalled_ = false;  // the last write stalled and nothing has gone out since (port_lock_)
};

}  // namespace corvane::serial
