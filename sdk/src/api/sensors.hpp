// IMU (accelerometer and gyroscope) and magnetometer configuration: two
// parallel code families with the same layout. Nothing is stored; what the
// device runs at is known only from the two read-backs.
//
// Each operation takes the device by reference and must be co_awaited at
// once by a caller that keeps the device alive (see api/commands.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "protocol/enums.hpp"
#include "utils/result.hpp"

namespace corvane::api {

inline constexpr std::uint8_t kCmdImuTransfer = 0x21;
inline constexpr std::uint8_t kReplyImuParams = 0x22;
inline constexpr std::uint8_t kCmdImuParams = 0x23;
inline constexpr std::uint8_t kCmdImuSampleRate = 0x24;
inline constexpr std::uint8_t kCmdImuFullscale = 0x25;
inline constexpr std::uint8_t kTagImuConversionFactor = 0x26;

inline constexpr std::uint8_t kCmdMagTransfer = 0x31;
inline constexpr std::uint8_t kReplyMagParams = 0x32;
inline constexpr std::uint8_t kCmdMagParams = 0x33;
inline constexpr std::uint8_t kCmdMagSampleRate = 0x34;
inline constexpr std::uint8_t kCmdMagFullscale = 0x35;
inline constexpr std::uint8_t kTagMagConversionFactor = 0x36;

// A decoded IMU or magnetometer parameter reply; a field is absent until
// its TLV is seen. The conversion factor is the device's bytes, unread.
struct SensorConfig {
    std::optional<std::uint8_t> sample_rate;
    std::optional<std::uint8_t> fullscale;
    std::optional<std::vector<std::uint8_t>> conversion_factor;

    bool operator==(const SensorConfig&) const = default;
};
using ImuConfig = SensorConfig;
using MagConfig = SensorConfig;

// Unknown codes become 0; unknown tags (the reply's own leading tag in the
// flat shape among them) are skipped; a later item of a tag wins. Never fails.
ImuConfig decode_imu_config(std::span<const std::uint8_t> payload, bool is_v2);
MagConfig decode_mag_config(std::span<const std::uint8_t> payload, bool is_v2);

asio::awaitable<Status> set_imu_transfer(const DeviceApi& device, bool enable);
asio::awaitable<Result<ImuConfig>> get_imu_params(const DeviceApi& device);
asio::awaitable<Status> set_imu_sample_rate(const DeviceApi& device, protocol::ImuSampleRate rate);
asio::awaitable<Status> set_imu_fullscale(const DeviceApi& device, protocol::ImuFullscale fullscale);

asio::awaitable<Status> set_mag_transfer(const DeviceApi& device, bool enable);
asio::awaitable<Result<MagConfig>> get_mag_params(const DeviceApi& device);
asio::awaitable<Status> set_mag_sample_rate(const DeviceApi& device, protocol::MagSampleRate rate);
asio::awaitable<Status> set_mag_fullscale(const DeviceApi& device, protocol::MagFullscale fullscale);

}  // namespace corvane::api
