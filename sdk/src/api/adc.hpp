// The device's ADC side: ADC transfer and report mode, the electrode
// contact test, and one battery-status record on request.
//
// Each operation takes the device by reference and must be co_awaited at
// once by a caller that keeps the device alive (see api/commands.hpp).
#pragma once

#include <array>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "model/adc_data.hpp"
#include "utils/result.hpp"

namespace corvane::api {

inline constexpr std::uint8_t kCmdAdcTransfer = 0x51;
inline constexpr std::uint8_t kCmdAdcMode = 0x55;
inline constexpr std::uint8_t kCmdContactTest = 0x56;
inline constexpr std::uint8_t kReplyBatteryStatus = 0x5B;  // also the battery stream's frame type
inline constexpr std::uint8_t kCmdBatteryStatus = 0x5C;

// Every field goes out as given; the device gives them their meaning.
struct ContactTestConfig {
    std::uint8_t action = 0;
    std::uint8_t mode = 0;
    std::uint8_t chan_bits = 0;
    std::uint16_t freq_hz_10x = 0;
    std::uint16_t current_ua = 0;
    std::uint16_t duration_ms = 0;
    std::uint8_t report_stream = 0;

    // 10 bytes, little-endian.
    std::array<std::uint8_t, 10> encode() const;
};

asio::awaitable<Status> set_adc_transfer(const DeviceApi& device, bool enable);
// Any value goes out, also above the four known modes.
asio::awaitable<Status> set_adc_mode(const DeviceApi& device, std::uint8_t mode);
asio::awaitable<Status> configure_contact_test(const DeviceApi& device, ContactTestConfig config);
// The next 0x5B frame answers, whether the device meant it as the reply or
// as a stream record; the stream then does not see it.
asio::awaitable<Result<model::AdcBatteryStatusPacket>> get_battery_status(const DeviceApi& device);

}  // namespace corvane::api
