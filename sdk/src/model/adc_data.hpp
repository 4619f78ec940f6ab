// ADC, CES stream, electrode status, contact-test and battery records
// (frame types 0x52, 0x53, 0x54, 0x57, 0x58, 0x5A, 0x5B); little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace corvane::model {

// Holds the five 16-bit words in wire order, as received; the parser does no scaling.
struct AdcDataPacket {  // 0x52, 10 bytes
    std::uint16_t voltage_reference = 0;
    std::uint16_t ces_channel_1 = 0;
    std::uint16_t ces_channel_2 = 0;
    std::uint16_t battery_voltage = 0;
    std::uint16_t battery_temperature = 0;
};

struct CesStreamPacket {  // 0x53, 3 + 4*N bytes
    std::uint16_t seq = 0;
    // Counts pairs, not values: samples holds twice as many entries, at most 510.
    std::uint8_t sample_count = 0;
    std::vector<std::uint16_t> samples;  // interleaved CES1_0, CES2_0, CES1_1, ...
};

// Both channels' vpp values come first, then both offsets; the values are not grouped by channel.
struct AdcElectrodeStatusPacket {  // 0x54, 10 bytes
    std::uint8_t status = 0;
    std::uint8_t detect_mode = 0;
    std::uint16_t ces1_vpp = 0;
    std::uint16_t ces2_vpp = 0;
    std::uint16_t ces1_dc_offset = 0;
    std::uint16_t ces2_dc_offset = 0;
};

// Adds state and chan_bits in front of the fields of AdcElectrodeStatusPacket.
struct AdcContactTestStatusPacket {  // 0x57, 12 bytes
    std::uint8_t state = 0;
    std::uint8_t chan_bits = 0;
    std::uint8_t status = 0;
    std::uint8_t detect_mode = 0;
    std::uint16_t ces1_vpp = 0;
    std::uint16_t ces2_vpp = 0;
    std::uint16_t ces1_dc_offset = 0;
    std::uint16_t ces2_dc_offset = 0;
};

// Shares its first three fields with the contact status record and ends with the progress.
struct AdcContactTestProgressPacket {  // 0x58, 4 bytes
    std::uint8_t state = 0;
    std::uint8_t chan_bits = 0;
    std::uint8_t status = 0;
    std::uint8_t progress_percent = 0;
};

// Each channel's low and high counts sit together, and the two 32-bit resistances come last.
struct AdcContactTestMeasurementPacket {  // 0x5A, 22 bytes
    std::uint8_t chan_bits = 0;
    std::uint8_t status = 0;
    std::uint16_t low_current_ua = 0;
    std::uint16_t high_current_ua = 0;
    std::uint16_t ces1_low_adc_counts = 0;
    std::uint16_t ces1_high_adc_counts = 0;
    std::uint16_t ces2_low_adc_counts = 0;
    std::uint16_t ces2_high_adc_counts = 0;
    std::uint32_t ces1_resistance_ohm = 0;
    std::uint32_t ces2_resistance_ohm = 0;
};

// The 16-bit fields follow a single byte, so the struct in memory can be larger than the 8 wire
// bytes. Fill it through the parser, not by copying raw bytes.
struct AdcBatteryStatusPacket {  // 0x5B, 8 bytes
    std::uint8_t bat_percent = 0;
    std::uint16_t bat_voltage_mv = 0;
    // The only signed field in these records, so it can go below zero.
    std::int16_t ntc_temp_c = 0;
    std::uint16_t ntc_voltage_mv = 0;
    std::uint8_t charge_state = 0;
};

// Volts of a 12-bit count against 3.3 V, in double precision.
double adc_count_volts(std::uint16_t count);

// Fails on an empty payload as well as on a partial record.
Result<std::vector<AdcDataPacket>> parse_adc_packets(std::span<const std::uint8_t> payload);
// Has no error result: an empty payload gives an empty list, and a cut-off last sub-packet is left
// out.
std::vector<CesStreamPacket> parse_ces_stream_packets(std::span<const std::uint8_t> payload);
// This and the other list parsers below accept an empty payload but reject a partial record.
Result<std::vector<AdcElectrodeStatusPacket>> parse_adc_electrode_status_packets(std::span<const std::uint8_t> payload);
Result<std::vector<AdcContactTestStatusPacket>> parse_adc_contact_test_status_packets(std::span<const std::uint8_t> payload);
Result<std::vector<AdcContactTestProgressPacket>> parse_adc_contact_test_progress_packets(std::span<const std::uint8_t> payload);
Result<std::vector<AdcContactTestMeasurementPacket>> parse_adc_contact_test_measurement_packets(std::span<const std::uint8_t> payload);
Result<std::vector<AdcBatteryStatusPacket>> parse_adc_battery_status_packets(std::span<const std::uint8_t> payload);
// Needs at least 8 bytes and decodes only the first 8.
Result<AdcBatteryStatusPacket> parse_adc_battery_status(std::span<const std::uint8_t> payload);

}  // namespace corvane::model
