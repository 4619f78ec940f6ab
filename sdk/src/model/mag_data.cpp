#include "model/mag_data.hpp"

#include <fmt/format.h>

#include "model/wire_bytes.hpp"

namespace corvane::model {

namespace {

// Full-scale range in gauss / 32768, by `MagFullscale` code; exact in float32.
constexpr float kGaussScale[] = {4.0f / 32768.0f, 8.0f / 32768.0f, 12.0f / 32768.0f, 16.0f / 32768.0f};

MagDataPacket decode_record(const std::uint8_t* b) {
    MagDataPacket p;
    p.mag_x = wire::i16_le(b);
    p.mag_y = wire::i16_le(b + 2);
    p.mag_z = wire::i16_le(b + 4);
    return p;
}

}  // namespace

std::array<float, 3> to_gauss(const MagDataPacket& p, protocol::MagFullscale fs) {
    // A value outside the enum reads as its first member.
    const float scale =
        kGaussScale[protocol::enum_code(protocol::enum_from_byte<protocol::MagFullscale>(protocol::enum_code(fs)))];
    return {scale * static_cast<float>(p.mag_x), scale * static_cast<float>(p.mag_y),
            scale * static_cast<float>(p.mag_z)};
}

Result<std::vector<MagDataPacket>> parse_mag_packets(std::span<const std::uint8_t> payload) {
    if (payload.size() % kMagRecordSize != 0)
        return Error(fmt::format("Magnetometer data length {} is not a multiple of 6", payload.size()));
    return wire::decode_records<kMagRecordSize>(payload, decode_record);
}

}  // namespace corvane::model
