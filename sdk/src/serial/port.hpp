// An open serial port: its descriptor, the open with the device's fixed line
// settings, and the second descriptor the writes go through.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "serial/discovery.hpp"
#include "utils/result.hpp"

namespace corvane::serial {

// 8N1: ten bits on the line per byte.
inline constexpr std::uint32_t kLineBytesPerSecond = kDefaultBaudrate / 10;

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

// A second descriptor of the same open port (close-on-exec): the reader keeps
// one, the transport writes through the other.
Result<PortFd> duplicate_port(const PortFd& port);

}  // namespace corvane::serial
