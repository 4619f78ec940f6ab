// The 19-byte little-endian stimulation-parameter payload (command 0x43).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::model {

struct StimulationParams {
    std::uint8_t chan = 0;
    std::uint8_t mode = 0;  // device mode byte: 0 off, 1 sine, 2 square, 3 +DC, 4 -DC, 0xFF query
    std::uint16_t freq_hz_10x = 0;
    std::uint16_t current_ua = 0;
    std::uint32_t ramp_up_ms = 0;
    std::uint32_t hold_ms = 0;
    std::uint32_t ramp_down_ms = 0;
    std::uint8_t label_id = 0;

    std::array<std::uint8_t, 19> encode() const;
    // The same layout back (the device's reply); absent when shorter.
    static std::optional<StimulationParams> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace corvane::model
