// The serial reader: the task that reads the port, decodes frames and hands
// them to the device's ingress queue, giving up a false frame header at its
// deadline.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "api/frame_processing.hpp"
#include "protocol/frame.hpp"
#include "serial/port.hpp"
#include "serial/port_claims.hpp"

namespace corvane::serial {

inline constexpr std::size_t kReadBufferSize = 4096;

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

}  // namespace corvane::serial
