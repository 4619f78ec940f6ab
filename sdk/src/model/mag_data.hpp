// Magnetometer records (frame type 0x3F): three signed 16-bit little-endian counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/enums.hpp"
#include "utils/result.hpp"

namespace corvane::model {

inline constexpr std::size_t kMagRecordSize = 6;

struct MagDataPacket {
    std::int16_t mag_x = 0, mag_y = 0, mag_z = 0;
};

std::array<float, 3> to_gauss(const MagDataPacket& p, protocol::MagFullscale fs);

Result<std::vector<MagDataPacket>> parse_mag_packets(std::span<const std::uint8_t> payload);

}  // namespace corvane::model
