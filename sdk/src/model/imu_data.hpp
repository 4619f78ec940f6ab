// IMU records (frame type 0x2F): six signed 16-bit little-endian counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/enums.hpp"
#include "utils/result.hpp"

namespace corvane::model {

inline constexpr std::size_t kImuRecordSize = 12;

// Raw counts in wire order, the accelerometer's three axes before the gyroscope's; they have no
// unit until scaled.
struct ImuDataPacket {
    std::int16_t accel_x = 0, accel_y = 0, accel_z = 0;
    std::int16_t gyro_x = 0, gyro_y = 0, gyro_z = 0;
};

std::array<float, 3> to_accel_g(const ImuDataPacket& p, protocol::ImuFullscale fs);
// Takes the same setting as to_accel_g, since one code sets both ranges.
std::array<float, 3> to_gyro_dps(const ImuDataPacket& p, protocol::ImuFullscale fs);

// Fails as a whole unless the length is a multiple of kImuRecordSize.
Result<std::vector<ImuDataPacket>> parse_imu_packets(std::span<const std::uint8_t> payload);

}  // namespace corvane::model
