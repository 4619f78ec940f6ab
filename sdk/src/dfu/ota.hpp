// The OTA messages: start (0xA3), segment (0xA5) and the device's status
// reply (0xA4), and the device operations that send and await them.
//
// The commands are plain commands. Given a status waiter, a command is
// written ticketed: the waiter, registered before the write, is marked
// written as the frame goes out, so a status the device sends at once is
// never missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "api/requests.hpp"
#include "dfu/clock.hpp"
#include "protocol/enums.hpp"
#include "utils/result.hpp"

namespace corvane::dfu {

inline constexpr std::uint8_t kCmdStartOta = 0xA3;
inline constexpr std::uint8_t kReplyOtaStatus = 0xA4;
inline constexpr std::uint8_t kCmdOtaSegment = 0xA5;

inline constexpr std::size_t kMd5FieldSize = 33;
inline constexpr std::size_t kMaxMd5Text = 32;
inline constexpr std::size_t kSegmentHeaderSize = 9;
inline constexpr std::size_t kOtaResponseSize = 5;

struct OtaResponse {
    protocol::OtaStatus status = protocol::OtaStatus::Idle;
    std::uint32_t offset = 0;
};

// The 37-byte start payload; refuses an MD5 text of more than 32 bytes.
Result<std::vector<std::uint8_t>> start_ota_payload(std::uint32_t size, std::string_view md5);
std::vector<std::uint8_t> ota_segment_payload(std::uint32_t offset, std::uint32_t length, std::uint8_t seq,
                                              std::span<const std::uint8_t> data);
// Reads the first 5 bytes; a status byte above 5 is Idle.
Result<OtaResponse> parse_ota_response(std::span<const std::uint8_t> payload);

asio::awaitable<Status> ota_start(const api::DeviceApi& device, std::uint32_t size, std::string_view md5,
                                  api::ReplyWaiter* status = nullptr);
asio::awaitable<Status> ota_send_segment(const api::DeviceApi& device, std::uint32_t offset, std::uint32_t length,
                                         std::uint8_t seq, std::span<const std::uint8_t> data,
                                         api::ReplyWaiter* status = nullptr);

// The next status reply on `waiter`, until `deadline`.
asio::awaitable<Result<OtaResponse>> ota_wait_response(api::ReplyWaiter& waiter, DfuClock& clock,
                                                       DfuClock::time_point deadline);
// Registers a waiter now and waits up to `timeout` on the steady clock.
asio::awaitable<Result<OtaResponse>> ota_wait_response(const api::DeviceApi& device, std::chrono::milliseconds timeout);

}  // namespace corvane::dfu
