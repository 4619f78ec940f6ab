/*
 * Converts stimulation parameters to and from their fixed 19-byte layout. Both directions spell
 * out the same offsets, so a change to one must be made in the other; no field's range is checked.
 */
#include "model/stimulation_params.hpp"

#include "model/wire_bytes.hpp"

namespace corvane::model {

std::array<std::uint8_t, 19> StimulationParams::encode() const {
    std::array<std::uint8_t, 19> b{};
    b[0] = chan;
    b[1] = mode;
    wire::put_u16_le(&b[2], freq_hz_10x);
    // Low byte first: 1000 (0x03E8) is stored as E8 03.
    wire::put_u16_le(&b[4], current_ua);
    wire::put_u32_le(&b[6], ramp_up_ms);
    wire::put_u32_le(&b[10], hold_ms);
    wire::put_u32_le(&b[14], ramp_down_ms);
    b[18] = label_id;
    return b;
}

std::optional<StimulationParams> StimulationParams::decode(std::span<const std::uint8_t> bytes) {
    // Guards the reads up to b[18]; bytes after the 19th are ignored.
    if (bytes.size() < 19) return std::nullopt;
    const std::uint8_t* b = bytes.data();
    StimulationParams p;
    p.chan = b[0];
    p.mode = b[1];
    p.freq_hz_10x = wire::u16_le(b + 2);
    p.current_ua = wire::u16_le(b + 4);
    p.ramp_up_ms = wire::u32_le(b + 6);
    p.hold_ms = wire::u32_le(b + 10);
    p.ramp_down_ms = wire::u32_le(b + 14);
    p.label_id = b[18];
    return p;
}

}  // namespace corvane::model
