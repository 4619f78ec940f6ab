// EEG sample records: 33 bytes each, 24-bit fields big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/enum_traits.hpp"
#include "protocol/enums.hpp"
#include "utils/result.hpp"

namespace corvane::model {

enum class LeadoffStatus : std::uint8_t { Dc = 0, Ac7p8Hz = 1, Ac31p2Hz = 2, Off = 255 };

// The type of the frames that carry EEG records.
inline constexpr std::uint8_t kEegFrameType = 0x1F;
inline constexpr std::size_t kEegRecordSize = 33;

struct EegStatus {
    std::uint8_t trig_in_status = 0;
    LeadoffStatus leadoff_status = LeadoffStatus::Dc;
    std::uint8_t stim_label_idx = 0;
};

struct EegDataPacket {
    std::uint32_t seq_num = 0;
    std::uint32_t delta_time = 0;  // units of 10 us
    EegStatus status{};
    std::array<std::int32_t, 8> adc_values{};

    bool is_impedance_mode() const { return status.leadoff_status != LeadoffStatus::Off; }
    std::uint64_t delta_time_us() const { return std::uint64_t{delta_time} * 10; }
    double delta_time_ms() const { return static_cast<double>(delta_time) * 0.01; }
};

// Size of one count in microvolts for a gain, computed in float32 throughout.
float eeg_count_microvolts(protocol::EegGain gain);
std::array<float, 8> to_microvolts(const EegDataPacket& p, protocol::EegGain gain);
std::array<float, 8> to_volts(const EegDataPacket& p, protocol::EegGain gain);

// A payload of whole records, or an error whose message the parser has
// logged as a warning.
Result<std::vector<EegDataPacket>> parse_eeg_packets(std::span<const std::uint8_t> payload);
// The same into `out`, emptied first and left empty on failure; its room is
// kept, so a caller parsing frame after frame into one vector allocates once.
Status parse_eeg_packets(std::span<const std::uint8_t> payload, std::vector<EegDataPacket>& out);
// The parser's length check alone, with its warning.
Status check_eeg_payload(std::span<const std::uint8_t> payload);

}  // namespace corvane::model

template <>
struct corvane::protocol::EnumTraits<corvane::model::LeadoffStatus> {
    static constexpr std::string_view class_name = "LeadoffStatus";
    static constexpr std::array<std::string_view, 4> names{"Dc", "Ac7p8Hz", "Ac31p2Hz", "Off"};
    static constexpr std::array<std::uint8_t, 4> codes{0, 1, 2, 255};
};
