// The serial transport of a USB-connected device: the open port with its
// fixed line settings, the reader task that decodes frames into the
// bounded ingress queue, the write path, shutdown and release; and the
// serial open of a device.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "api/device.hpp"
#include "api/frame_processing.hpp"
#include "protocol/frame.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "serial/port_claims.hpp"
#include "serial/discovery.hpp"
#include "utils/result.hpp"

namespace corvane::serial {

inline constexpr const char* kDeviceName = "Corvane";
inline constexpr std::size_t kReadBufferSize = 4096;
// A write that places no byte for this long gives up: the device stopped
// reading its port. No frame needs anything near it (512 bytes: 6 ms).
inline constexpr std::chrono::milliseconds kWriteStallLimit = api::kDefaultRequestTimeout;
inline constexpr const char* kWriteStalled = "Write timeout: the port took no bytes for 2 s";

// An open, configured port file descriptor (closed on destruction).
class PortFd {
public:
    PortFd() = default;
    explicit PortFd(int fd) : fd_(fd) {}
    PortFd(PortFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    PortFd& operator=(PortFd&& o) noexcept;
    ~PortFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens `path` read/write, non-blocking, not as controlling terminal, for
// exclusive use; raw 921600 8N1, no flow control; flushes; then switches to
// shared access (exclusive mode cleared, shared flock taken without waiting).
// Blocking: run it on the blocking pool.
Result<PortFd> open_port(const std::string& path);

// Hands decoded frames to the frame-processing task without waiting.
class SerialIngress {
public:
    explicit SerialIngress(api::IngressSender sender) : sender_(std::move(sender)) {}
    void operator()(protocol::Frame frame);

private:
    api::IngressSender sender_;
};

// Reads and decodes until the port closes or the task is aborted; holds
// `claim` (may be empty) while it runs.
asio::awaitable<void> serial_read_task(std::string device_name, PortFd read_half, std::optional<SerialIngress> sink,
                                       std::shared_ptr<PortClaim> claim);

class SerialTransport final : public api::Transport {
public:
    SerialTransport(asio::any_io_executor ex, PortFd write_half, qx_ble_core::runtime::TaskHandle<void> read_task);
    ~SerialTransport() override;

    // Fails with kWriteStalled when the port takes no byte for kWriteStallLimit
    // (its output queue is then flushed), and at once while the port has
    // taken nothing since; refuses once the device is being closed.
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
    std::mutex task_mutex_;
    std::optional<qx_ble_core::runtime::TaskHandle<void>> read_task_;
    std::optional<qx_ble_core::runtime::TaskHandle<void>> frame_task_;
    std::atomic<bool> is_shutdown_{false};
    // When refuse_writes came (the clock's count; 0: not yet).
    std::atomic<std::chrono::steady_clock::rep> refused_at_{0};
    bool stalled_ = false;  // the last write stalled and nothing has gone out since (port_lock_)
};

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
