/*
 * Decodes 33-byte EEG records and scales their counts to microvolts or volts. Both parsers run
 * check_eeg_payload before decoding, because decode_record reads fixed offsets without bounds
 * checks. Scaling is a separate step, since a record does not carry the gain.
 */
#include "model/eeg_data.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "model/wire_bytes.hpp"
#include "utils/logging.hpp"

namespace corvane::model {

namespace {

constexpr std::size_t kTimeOffset = 3;
constexpr std::size_t kTrigOffset = 6;
constexpr std::size_t kLeadoffOffset = 7;
constexpr std::size_t kStimLabelOffset = 8;
// Eight channels of three bytes from here end at 9 + 24 = 33, the record size.
constexpr std::size_t kChannelOffset = 9;

Error warn_and_fail(std::string message) {
    // The message is passed as an argument, so braces in it are not taken as a format, and it is
    // logged before the move below empties it.
    log::warn(log::target::eeg_data, "{}", message);
    return Error(std::move(message));
}

EegDataPacket decode_record(const std::uint8_t* b) {
    EegDataPacket p;
    p.seq_num = wire::u24_be(b);
    p.delta_time = wire::u24_be(b + kTimeOffset);
    p.status.trig_in_status = b[kTrigOffset];
    p.status.leadoff_status = protocol::enum_from_byte<LeadoffStatus>(b[kLeadoffOffset]);
    p.status.stim_label_idx = b[kStimLabelOffset];
    for (std::size_t i = 0; i < p.adc_values.size(); ++i) p.adc_values[i] = wire::i24_be(b + kChannelOffset + 3 * i);
    return p;
}

}  // namespace

// A gain factor of 24 gives 9 / 24 = 0.375, times 2^-24 is about 2.235e-8 V, or 0.02235 µV per
// count. Merging the steps could change the last bits.
float eeg_count_microvolts(protocol::EegGain gain) {
    // ((9 / g) * 2^-24) * 1e6, each step rounded to float32.
    const float g = protocol::eeg_gain_factor(gain);
    const float per_gain = 9.0f / g;
    const float volts = per_gain * 0x1p-24f;
    return volts * 1e6f;
}

std::array<float, 8> to_microvolts(const EegDataPacket& p, protocol::EegGain gain) {
    const float k = eeg_count_microvolts(gain);
    std::array<float, 8> out{};
    // A 24-bit count converts to float32 exactly, so only the product rounds.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = k * static_cast<float>(p.adc_values[i]);
    return out;
}

std::array<float, 8> to_volts(const EegDataPacket& p, protocol::EegGain gain) {
    const float k = eeg_count_microvolts(gain);
    std::array<float, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Going through microvolts keeps the result equal to the to_microvolts value divided by
        // 1e6, rounding included.
        const float uv = k * static_cast<float>(p.adc_values[i]);
        out[i] = uv / 1e6f;
    }
    return out;
}

// 20 bytes are reported as too short and 40 as an invalid length, since 40 leaves 7 over.
Status check_eeg_payload(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    if (n == 0) return warn_and_fail("EEG data is empty");
    if (n < kEegRecordSize) return warn_and_fail(fmt::format("EEG data packet too short: {} bytes", n));
    if (n % kEegRecordSize != 0)
        return warn_and_fail(fmt::format("EEG data packet length invalid: {} bytes (not a multiple of 33)", n));
    return ok_status();
}

Result<std::vector<EegDataPacket>> parse_eeg_packets(std::span<const std::uint8_t> payload) {
    if (auto checked = check_eeg_payload(payload); !checked) return checked.take_error();
    return wire::decode_records<kEegRecordSize>(payload, decode_record);
}

Status parse_eeg_packets(std::span<const std::uint8_t> payload, std::vector<EegDataPacket>& out) {
    // Emptied before the check, so a failed parse cannot leave the previous frame's records
    // behind.
    out.clear();
    if (auto checked = check_eeg_payload(payload); !checked) return checked;
    wire::append_records<kEegRecordSize>(payload, decode_record, out);
    return ok_status();
}

}  // namespace corvane::model
