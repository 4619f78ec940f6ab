// Firmware version (0xA6 -> 0xA7) and reboot (0xA1).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "api/requests.hpp"
#include "utils/result.hpp"

namespace corvane::api {

inline constexpr std::uint8_t kCmdFirmwareVersion = 0xA6;
inline constexpr std::uint8_t kReplyFirmwareVersion = 0xA7;
inline constexpr std::uint8_t kCmdReboot = 0xA1;

// Both versions stay raw 32-bit numbers; version_text makes them readable. device_type has its
// trailing NULs removed and may be empty.
struct FirmwareVersion {
    std::string device_type;
    std::uint32_t sw_version = 0;
    std::uint32_t hw_version = 0;
};

// The payload is two little-endian 32-bit numbers, software then hardware, and twelve bytes of
// text; fewer than 20 bytes is an error.
Result<FirmwareVersion> parse_firmware_version(std::span<const std::uint8_t> payload);
// "v{}.{}.{}.{}", most significant byte first.
std::string version_text(std::uint32_t v);

asio::awaitable<Result<FirmwareVersion>> get_firmware_version(const DeviceApi& device);
asio::awaitable<Status> reboot_device(const DeviceApi& device);

}  // namespace corvane::api
