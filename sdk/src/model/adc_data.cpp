/*
 * Decodes little-endian ADC, CES, electrode, contact-test and battery payloads into plain structs.
 * For the fixed-size formats a parser checks the payload length first and then has a decoder read
 * each record at fixed offsets; the decoders do no bounds checks, so that length test must come
 * first. CES sub-packets vary in length, so their parser walks the payload and silently drops an
 * incomplete tail instead of returning an error.
 */
#include "model/adc_data.hpp"

#include <string>

#include <fmt/format.h>

#include "model/wire_bytes.hpp"

namespace corvane::model {

namespace {

// Sizes on the wire, not sizeof of the structs, which may contain padding. Each must equal the end
// of the last field its decoder reads, such as 18 + 4 = 22 for a contact measurement.
constexpr std::size_t kAdcRecordSize = 10;
constexpr std::size_t kElectrodeStatusSize = 10;
constexpr std::size_t kContactStatusSize = 12;
constexpr std::size_t kContactProgressSize = 4;
constexpr std::size_t kContactMeasurementSize = 22;
constexpr std::size_t kBatteryStatusSize = 8;
constexpr std::size_t kCesHeaderSize = 3;
constexpr std::size_t kCesPairSize = 4;

// b must point at 10 readable bytes. The low byte comes first, so FF 0F reads as 0x0FFF, or 4095.
AdcDataPacket decode_adc(const std::uint8_t* b) {
    AdcDataPacket p;
    p.voltage_reference = wire::u16_le(b);
    p.ces_channel_1 = wire::u16_le(b + 2);
    p.ces_channel_2 = wire::u16_le(b + 4);
    p.battery_voltage = wire::u16_le(b + 6);
    p.battery_temperature = wire::u16_le(b + 8);
    return p;
}

AdcElectrodeStatusPacket decode_electrode_status(const std::uint8_t* b) {
    AdcElectrodeStatusPacket p;
    p.status = b[0];
    p.detect_mode = b[1];
    p.ces1_vpp = wire::u16_le(b + 2);
    p.ces2_vpp = wire::u16_le(b + 4);
    p.ces1_dc_offset = wire::u16_le(b + 6);
    p.ces2_dc_offset = wire::u16_le(b + 8);
    return p;
}

// The layout of the electrode status record, moved two bytes along by the leading state and
// chan_bits.
AdcContactTestStatusPacket decode_contact_status(const std::uint8_t* b) {
    AdcContactTestStatusPacket p;
    p.state = b[0];
    p.chan_bits = b[1];
    p.status = b[2];
    p.detect_mode = b[3];
    p.ces1_vpp = wire::u16_le(b + 4);
    p.ces2_vpp = wire::u16_le(b + 6);
    p.ces1_dc_offset = wire::u16_le(b + 8);
    p.ces2_dc_offset = wire::u16_le(b + 10);
    return p;
}

// The first three bytes match the contact status record, but the fourth is the progress here and
// detect_mode there, so the two decoders are not interchangeable.
AdcContactTestProgressPacket decode_contact_progress(const std::uint8_t* b) {
    AdcContactTestProgressPacket p;
    p.state = b[0];
    p.chan_bits = b[1];
    p.status = b[2];
    p.progress_percent = b[3];
    return p;
}

AdcContactTestMeasurementPacket decode_contact_measurement(const std::uint8_t* b) {
    AdcContactTestMeasurementPacket p;
    p.chan_bits = b[0];
    p.status = b[1];
    p.low_current_ua = wire::u16_le(b + 2);
    p.high_current_ua = wire::u16_le(b + 4);
    p.ces1_low_adc_counts = wire::u16_le(b + 6);
    p.ces1_high_adc_counts = wire::u16_le(b + 8);
    p.ces2_low_adc_counts = wire::u16_le(b + 10);
    p.ces2_high_adc_counts = wire::u16_le(b + 12);
    // Offset 14 is not a multiple of four, so reading through a uint32_t pointer could be
    // misaligned.
    p.ces1_resistance_ohm = wire::u32_le(b + 14);
    p.ces2_resistance_ohm = wire::u32_le(b + 18);
    return p;
}

AdcBatteryStatusPacket decode_battery_status(const std::uint8_t* b) {
    AdcBatteryStatusPacket p;
    p.bat_percent = b[0];
    // The fields are packed, which puts these 16-bit values at odd offsets.
    p.bat_voltage_mv = wire::u16_le(b + 1);
    // Read as signed: 0xFFF6 is -10, not 65526.
    p.ntc_temp_c = wire::i16_le(b + 3);
    p.ntc_voltage_mv = wire::u16_le(b + 5);
    p.charge_state = b[7];
    return p;
}

// Fixed-size records whose empty payload is an empty list.
template <std::size_t Size, typename Decode>
auto parse_fixed(std::span<const std::uint8_t> payload, const char* packet_name, Decode decode)
    -> Result<decltype(wire::decode_records<Size>(payload, decode))> {
    // A leftover fails the whole payload: 25 bytes of 10-byte records give an error, not two
    // records.
    if (payload.size() % Size != 0) return Error(std::string(packet_name) + " length mismatch");
    return wire::decode_records<Size>(payload, decode);
}

// Length of the complete CES sub-packet at `pos`, or 0 when it is cut short.
std::size_t ces_subpacket_size(std::span<const std::uint8_t> payload, std::size_t pos) {
    // The caller must ensure that three bytes remain at pos, since the count is read from the
    // third. The largest size is 3 + 4 * 255 = 1023 and the smallest 3, so 0 is free to mean
    // incomplete.
    const std::size_t size = kCesHeaderSize + kCesPairSize * payload[pos + 2];
    return size <= payload.size() - pos ? size : 0;
}

}  // namespace

// Full scale 4095 gives 3.3 V and 2048 gives about 1.6504 V.
double adc_count_volts(std::uint16_t count) { return (static_cast<double>(count) / 4095.0) * 3.3; }

Result<std::vector<AdcDataPacket>> parse_adc_packets(std::span<const std::uint8_t> payload) {
    // Empty input is an error here, whereas the parsers built on parse_fixed return an empty list.
    if (payload.empty()) return Error("ADC data is empty");
    if (payload.size() % kAdcRecordSize != 0)
        return Error(fmt::format("ADC data length {} is not a multiple of packet size {}", payload.size(),
                                 kAdcRecordSize));
    return wire::decode_records<kAdcRecordSize>(payload, decode_adc);
}

// In a 14-byte payload whose first header has count 1, that sub-packet takes 7 bytes. If the next
// header has count 2 it needs 11 of the 7 left, so only the first is returned.
std::vector<CesStreamPacket> parse_ces_stream_packets(std::span<const std::uint8_t> payload) {
    // Count the complete sub-packets first so the list is allocated once.
    std::size_t count = 0;
    // pos grows only by sizes that fit, so the unsigned subtraction cannot wrap.
    for (std::size_t pos = 0; payload.size() - pos >= kCesHeaderSize; ++count) {
        const std::size_t size = ces_subpacket_size(payload, pos);
        if (size == 0) break;
        pos += size;
    }

    std::vector<CesStreamPacket> out;
    out.reserve(count);
    std::size_t pos = 0;
    // Reads without checks because the first pass proved that these sub-packets are complete; both
    // passes must compute the same step.
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* b = payload.data() + pos;
        CesStreamPacket& p = out.emplace_back();
        p.seq = wire::u16_le(b);
        p.sample_count = b[2];
        const std::size_t samples = 2 * std::size_t{p.sample_count};
        p.samples.reserve(samples);
        // Each pair takes four bytes, so i = 3 reads at offset 9, the CES2 value of the second
        // pair.
        for (std::size_t i = 0; i < samples; ++i) p.samples.push_back(wire::u16_le(b + kCesHeaderSize + 2 * i));
        pos += kCesHeaderSize + kCesPairSize * std::size_t{p.sample_count};
    }
    return out;
}

Result<std::vector<AdcElectrodeStatusPacket>> parse_adc_electrode_status_packets(std::span<const std::uint8_t> payload) {
    return parse_fixed<kElectrodeStatusSize>(payload, "AdcElectrodeStatusPacket", decode_electrode_status);
}

Result<std::vector<AdcContactTestStatusPacket>> parse_adc_contact_test_status_packets(
    std::span<const std::uint8_t> payload) {
    return parse_fixed<kContactStatusSize>(payload, "AdcContactTestStatusPacket", decode_contact_status);
}

Result<std::vector<AdcContactTestProgressPacket>> parse_adc_contact_test_progress_packets(
    std::span<const std::uint8_t> payload) {
    return parse_fixed<kContactProgressSize>(payload, "AdcContactTestProgressPacket", decode_contact_progress);
}

Result<std::vector<AdcContactTestMeasurementPacket>> parse_adc_contact_test_measurement_packets(
    std::span<const std::uint8_t> payload) {
    return parse_fixed<kContactMeasurementSize>(payload, "AdcContactTestMeasurementPacket",
                                                decode_contact_measurement);
}

Result<std::vector<AdcBatteryStatusPacket>> parse_adc_battery_status_packets(std::span<const std::uint8_t> payload) {
    return parse_fixed<kBatteryStatusSize>(payload, "AdcBatteryStatusPacket", decode_battery_status);
}

// Reads one record and ignores bytes after the eighth, so 9 bytes are accepted here but refused by
// the list version.
Result<AdcBatteryStatusPacket> parse_adc_battery_status(std::span<const std::uint8_t> payload) {
    if (payload.size() < kBatteryStatusSize) return Error("AdcBatteryStatusPacket too short");
    return decode_battery_status(payload.data());
}

}  // namespace corvane::model
