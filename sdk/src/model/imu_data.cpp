/*
 * Splits a payload of back-to-back IMU records into packets of raw counts, and turns one packet's
 * counts into g or degrees per second on request. A packet does not carry its full-scale setting,
 * so the caller must pass the one in force when the counts were taken.
 */
#include "model/imu_data.hpp"

#include <fmt/format.h>

#include "model/wire_bytes.hpp"

namespace corvane::model {

namespace {

// Full-scale range / 32768, by `ImuFullscale` code; exact in float32.
constexpr float kAccelScale[] = {2.0f / 32768.0f, 4.0f / 32768.0f, 8.0f / 32768.0f, 16.0f / 32768.0f};
// One code picks both ranges, though the enum's members name only the accelerometer's: Accel8G
// also selects 1000 degrees per second.
constexpr float kGyroScale[] = {250.0f / 32768.0f, 500.0f / 32768.0f, 1000.0f / 32768.0f, 2000.0f / 32768.0f};

// A value outside the enum reads as its first member.
std::size_t scale_index(protocol::ImuFullscale fs) {
    // Keeps the index within 0..3, the bounds of both tables: a cast-in code of 9 becomes 0.
    return protocol::enum_code(protocol::enum_from_byte<protocol::ImuFullscale>(protocol::enum_code(fs)));
}

std::array<float, 3> scaled(float scale, std::int16_t x, std::int16_t y, std::int16_t z) {
    // At Accel4G a count of 16384 gives 2.0 g and -32768 gives -4.0 g.
    return {scale * static_cast<float>(x), scale * static_cast<float>(y), scale * static_cast<float>(z)};
}

ImuDataPacket decode_record(const std::uint8_t* b) {
    ImuDataPacket p;
    p.accel_x = wire::i16_le(b);
    p.accel_y = wire::i16_le(b + 2);
    p.accel_z = wire::i16_le(b + 4);
    p.gyro_x = wire::i16_le(b + 6);
    p.gyro_y = wire::i16_le(b + 8);
    p.gyro_z = wire::i16_le(b + 10);
    return p;
}

}  // namespace

std::array<float, 3> to_accel_g(const ImuDataPacket& p, protocol::ImuFullscale fs) {
    return scaled(kAccelScale[scale_index(fs)], p.accel_x, p.accel_y, p.accel_z);
}

std::array<float, 3> to_gyro_dps(const ImuDataPacket& p, protocol::ImuFullscale fs) {
    return scaled(kGyroScale[scale_index(fs)], p.gyro_x, p.gyro_y, p.gyro_z);
}

Result<std::vector<ImuDataPacket>> parse_imu_packets(std::span<const std::uint8_t> payload) {
    // decode_records would silently drop a partial last record, so it is refused here; an empty
    // payload passes and gives an empty vector.
    if (payload.size() % kImuRecordSize != 0)
        return Error(fmt::format("IMU data length {} is not a multiple of 12", payload.size()));
    return wire::decode_records<kImuRecordSize>(payload, decode_record);
}

}  // namespace corvane::model
