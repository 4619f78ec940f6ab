/*
 * Checks the ADC packet parsers against hand-written byte strings. Length rules run as a table:
 * each parser is wrapped so that its differently typed result becomes one comparable outcome.
 * Separate tests then decode bytes with distinct values, so a swapped field or byte order shows
 * up. The variable-length CES stream and the count-to-volts conversion have tables of their own.
 * The table tests for lengths and CES also require that parsing logs nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "model/adc_data.hpp"

namespace m = corvane::model;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Outcome of a stream parser, reduced to what the length table compares.
struct Outcome {
    // Empty means the parse succeeded; otherwise it holds the exact error text and the two counts
    // stay zero.
    std::optional<std::string> error;
    std::size_t packets = 0;
    std::size_t capacity = 0;
};

// Works for any result whose value is a vector. The size and capacity are read only after the ok
// check, since a failed result has no packets to count.
template <typename R>
Outcome outcome(const R& r) {
    if (!r.ok()) return {r.error().message};
    return {std::nullopt, r->size(), r->capacity()};
}

using Parser = std::function<Outcome(const Bytes&)>;

// Taking the function as a template argument lets parsers with different packet types share the
// one Parser signature and stand in the same table.
template <auto Fn>
Parser parser() {
    return [](const Bytes& b) { return outcome(Fn(b)); };
}

// EXPECT does not end the test, so at(0) is what stops an empty vector from being read: it throws,
// and the test fails.
template <typename T, typename R>
T only(const R& r) {
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->size(), 1u);
    return r->at(0);
}

}  // namespace

// --- fixed-size stream parsers: lengths ------------------------------------

namespace {
// Error rows leave out `packets`, which then defaults to 0. The expected capacity is not a column,
// because it has to equal the packet count.
struct LengthCase {
    const char* name;
    Parser parse;
    std::size_t size;
    std::optional<std::string> error;
    std::size_t packets = 0;
};
}  // namespace

class AdcLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(AdcLength, LengthRulesAndNoLogging) {
    const auto& c = GetParam();
    corvane::testing::LogCapture cap;
    // The fill byte is arbitrary: these rules depend on length alone, and a successful parse must
    // accept any content.
    const auto o = c.parse(Bytes(c.size, 0x5A));
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.packets, c.packets);
    // Capacity equal to the count means the vector was reserved once at its exact size, with no
    // growth while parsing.
    EXPECT_EQ(o.capacity, c.packets);
    EXPECT_TRUE(cap.records().empty());
}

const auto adc = parser<m::parse_adc_packets>();
const auto electrode = parser<m::parse_adc_electrode_status_packets>();
const auto cstatus = parser<m::parse_adc_contact_test_status_packets>();
const auto progress = parser<m::parse_adc_contact_test_progress_packets>();
const auto measurement = parser<m::parse_adc_contact_test_measurement_packets>();
const auto battery = parser<m::parse_adc_battery_status_packets>();

// Record sizes are 10 bytes for ADC data and electrode status, 12 for test status, 4 for progress,
// 22 for measurement and 8 for battery. Empty input is an error only for ADC data; the others
// return no packets. A length that is not a multiple fails as a whole, even if complete records
// precede the remainder: 23 bytes of measurements yield none.
INSTANTIATE_TEST_SUITE_P(
    Table, AdcLength,
    ::testing::Values(
        LengthCase{"adc_empty", adc, 0, "ADC data is empty"},
        LengthCase{"adc_15", adc, 15, "ADC data length 15 is not a multiple of packet size 10"},
        LengthCase{"adc_9", adc, 9, "ADC data length 9 is not a multiple of packet size 10"},
        LengthCase{"adc_10", adc, 10, std::nullopt, 1}, LengthCase{"adc_20", adc, 20, std::nullopt, 2},
        LengthCase{"electrode_empty", electrode, 0, std::nullopt, 0},
        LengthCase{"electrode_11", electrode, 11, "AdcElectrodeStatusPacket length mismatch"},
        LengthCase{"electrode_30", electrode, 30, std::nullopt, 3},
        LengthCase{"status_empty", cstatus, 0, std::nullopt, 0},
        LengthCase{"status_13", cstatus, 13, "AdcContactTestStatusPacket length mismatch"},
        LengthCase{"status_10", cstatus, 10, "AdcContactTestStatusPacket length mismatch"},
        LengthCase{"status_24", cstatus, 24, std::nullopt, 2},
        LengthCase{"progress_empty", progress, 0, std::nullopt, 0},
        LengthCase{"progress_5", progress, 5, "AdcContactTestProgressPacket length mismatch"},
        LengthCase{"progress_3", progress, 3, "AdcContactTestProgressPacket length mismatch"},
        LengthCase{"progress_8", progress, 8, std::nullopt, 2},
        LengthCase{"measurement_empty", measurement, 0, std::nullopt, 0},
        LengthCase{"measurement_23", measurement, 23, "AdcContactTestMeasurementPacket length mismatch"},
        LengthCase{"measurement_44", measurement, 44, std::nullopt, 2},
        LengthCase{"battery_empty", battery, 0, std::nullopt, 0},
        LengthCase{"battery_9", battery, 9, "AdcBatteryStatusPacket length mismatch"},
        LengthCase{"battery_16", battery, 16, std::nullopt, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- fixed-size stream parsers: fields -------------------------------------

TEST(AdcDecode, AdcDataFieldsLittleEndian) {
    // Two records of five 16-bit words, low byte first. The second starts at byte 10, where FF 0F
    // gives 0x0FFF = 4095. Its 00 80 must read as 0x8000, a positive number, so the fields are
    // unsigned.
    const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF,
                      0xFF, 0x0F, 0x00, 0x00, 0x00, 0x80, 0x34, 0x12, 0x00, 0x01};
    auto r = m::parse_adc_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    const auto& a = (*r)[0];
    EXPECT_EQ(a.voltage_reference, 0x0201);
    EXPECT_EQ(a.ces_channel_1, 0x0403);
    EXPECT_EQ(a.ces_channel_2, 0x0605);
    EXPECT_EQ(a.battery_voltage, 0x0807);
    EXPECT_EQ(a.battery_temperature, 0xFFFF);
    const auto& b = (*r)[1];
    EXPECT_EQ(b.voltage_reference, 4095);
    EXPECT_EQ(b.ces_channel_1, 0);
    EXPECT_EQ(b.ces_channel_2, 0x8000);
    EXPECT_EQ(b.battery_voltage, 0x1234);
    EXPECT_EQ(b.battery_temperature, 0x0100);
}

TEST(AdcDecode, ElectrodeStatusFields) {
    // Two single bytes, then four words. Detect mode 0xFF comes through unchanged, and the offset
    // 0x8807 has its top bit set yet is expected positive.
    const Bytes bytes{0x03, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    const auto p = only<m::AdcElectrodeStatusPacket>(m::parse_adc_electrode_status_packets(bytes));
    EXPECT_EQ(p.status, 3);
    EXPECT_EQ(p.detect_mode, 0xFF);
    EXPECT_EQ(p.ces1_vpp, 0x0201);
    EXPECT_EQ(p.ces2_vpp, 0x0403);
    EXPECT_EQ(p.ces1_dc_offset, 0x0605);
    EXPECT_EQ(p.ces2_dc_offset, 0x8807);
}

TEST(AdcDecode, ContactTestStatusFields) {
    // Four single bytes precede the words here, so the first word starts at byte 4: 10 20 reads as
    // 0x2010.
    const Bytes bytes{0x02, 0x03, 0x01, 0x03, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    const auto p = only<m::AdcContactTestStatusPacket>(m::parse_adc_contact_test_status_packets(bytes));
    EXPECT_EQ(p.state, 2);
    EXPECT_EQ(p.chan_bits, 3);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.detect_mode, 3);
    EXPECT_EQ(p.ces1_vpp, 0x2010);
    EXPECT_EQ(p.ces2_vpp, 0x4030);
    EXPECT_EQ(p.ces1_dc_offset, 0x6050);
    EXPECT_EQ(p.ces2_dc_offset, 0x8070);
}

TEST(AdcDecode, ContactTestProgressRecordsInOrder) {
    // The two 4-byte records differ in every field, so a wrong stride or a reversed order would
    // fail. The last byte is the percentage: 0x32 is 50 and 0x64 is 100.
    const Bytes bytes{0x01, 0x03, 0x00, 0x32, 0x02, 0x01, 0x02, 0x64};
    auto r = m::parse_adc_contact_test_progress_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].state, 1);
    EXPECT_EQ((*r)[0].chan_bits, 3);
    EXPECT_EQ((*r)[0].status, 0);
    EXPECT_EQ((*r)[0].progress_percent, 50);
    EXPECT_EQ((*r)[1].state, 2);
    EXPECT_EQ((*r)[1].chan_bits, 1);
    EXPECT_EQ((*r)[1].status, 2);
    EXPECT_EQ((*r)[1].progress_percent, 100);
}

TEST(AdcDecode, ContactTestMeasurementFields) {
    // Layout: two single bytes, six 16-bit words, then two 32-bit resistances at bytes 14 and 18.
    // For example, F4 01 is 500, and 10 27 00 00 is 0x2710 = 10000. F2345678 lies above the signed
    // 32-bit range, so the resistances are unsigned.
    Bytes bytes{0x03, 0x02, 0x64, 0x00, 0xF4, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05,
                0x06, 0x07, 0x08, 0x10, 0x27, 0x00, 0x00, 0x78, 0x56, 0x34, 0xF2};
    // Second record: only the resistances set, at their maximum and minimum.
    Bytes second(22, 0x00);
    for (int i = 14; i < 18; ++i) second[i] = 0xFF;
    bytes.insert(bytes.end(), second.begin(), second.end());
    auto r = m::parse_adc_contact_test_measurement_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    const auto& p = (*r)[0];
    EXPECT_EQ(p.chan_bits, 3);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.low_current_ua, 100);
    EXPECT_EQ(p.high_current_ua, 500);
    EXPECT_EQ(p.ces1_low_adc_counts, 0x0201);
    EXPECT_EQ(p.ces1_high_adc_counts, 0x0403);
    EXPECT_EQ(p.ces2_low_adc_counts, 0x0605);
    EXPECT_EQ(p.ces2_high_adc_counts, 0x0807);
    EXPECT_EQ(p.ces1_resistance_ohm, 10000u);
    EXPECT_EQ(p.ces2_resistance_ohm, 0xF2345678u);
    EXPECT_EQ((*r)[1].ces1_resistance_ohm, 4294967295u);
    EXPECT_EQ((*r)[1].ces2_resistance_ohm, 0u);
    EXPECT_EQ((*r)[1].chan_bits, 0);
}

// --- battery status ---------------------------------------------------------

namespace {
// Decodes to 0x55 = 85 percent, 0x0E10 = 3600 mV, 0xFFF6 = -10 degrees, 0x03E8 = 1000 mV and
// charge state 2. Of the words, only the temperature is signed.
const Bytes kBattery{0x55, 0x10, 0x0E, 0xF6, 0xFF, 0xE8, 0x03, 0x02};

void expect_documented_battery(const m::AdcBatteryStatusPacket& p) {
    EXPECT_EQ(p.bat_percent, 85);
    EXPECT_EQ(p.bat_voltage_mv, 3600);
    EXPECT_EQ(p.ntc_temp_c, -10);
    EXPECT_EQ(p.ntc_voltage_mv, 1000);
    EXPECT_EQ(p.charge_state, 2);
}
}  // namespace

TEST(AdcBattery, StreamRecordsDecodeOddOffsets) {
    Bytes bytes = kBattery;
    // The words sit at offsets 1, 3 and 5 of the record, hence unaligned. 00 80 is the lowest
    // signed temperature, -32768, and the unusual charge state 0xAA must pass through as it is.
    bytes.insert(bytes.end(), {0x00, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12, 0xAA});
    auto r = m::parse_adc_battery_status_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    expect_documented_battery((*r)[0]);
    const auto& b = (*r)[1];
    EXPECT_EQ(b.bat_percent, 0);
    EXPECT_EQ(b.bat_voltage_mv, 0x7FFF);
    EXPECT_EQ(b.ntc_temp_c, -32768);
    EXPECT_EQ(b.ntc_voltage_mv, 0x1234);
    EXPECT_EQ(b.charge_state, 0xAA);
}

// Unlike the stream parser, which rejects 9 bytes, the single-record parser ignores whatever
// follows the first 8.
TEST(AdcBattery, SingleRecordReadsFirstEightBytes) {
    for (std::size_t extra : {0u, 1u, 2u, 9u}) {
        Bytes bytes = kBattery;
        bytes.insert(bytes.end(), extra, 0xEE);
        auto r = m::parse_adc_battery_status(bytes);
        ASSERT_TRUE(r.ok()) << extra;
        expect_documented_battery(*r);
    }
}

// Anything under 8 bytes is an error here, empty input included, whereas the stream parser accepts
// an empty buffer as zero records.
TEST(AdcBattery, SingleRecordTooShort) {
    for (std::size_t n : {0u, 1u, 7u}) {
        auto r = m::parse_adc_battery_status(std::span(kBattery).first(n));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().message, "AdcBatteryStatusPacket too short");
    }
}

// --- CES stream -------------------------------------------------------------

namespace {
struct CesCase {
    const char* name;
    Bytes payload;
    std::vector<m::CesStreamPacket> expected;
};
}  // namespace

class CesStream : public ::testing::TestWithParam<CesCase> {};

// The parser returns a plain vector, not a result: an incomplete tail is dropped without an error,
// and the sub-packets before it are kept. Capacity must again match the count.
TEST_P(CesStream, DecodesCompleteSubPacketsOnly) {
    corvane::testing::LogCapture cap;
    const auto got = m::parse_ces_stream_packets(GetParam().payload);
    const auto& want = GetParam().expected;
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.capacity(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].seq, want[k].seq) << k;
        EXPECT_EQ(got[k].sample_count, want[k].sample_count) << k;
        EXPECT_EQ(got[k].samples, want[k].samples) << k;
    }
    EXPECT_TRUE(cap.records().empty());
}

// A sub-packet is a 16-bit sequence number, a count byte and two 16-bit samples per count, so 3 +
// 4 * count bytes. A count of 2 needs 11 bytes; the row that carries 7 yields nothing. In
// valid_then_truncated the first 7 bytes decode, then a count of 3 asks for 15 bytes where 7 are
// left.
INSTANTIATE_TEST_SUITE_P(
    Table, CesStream,
    ::testing::Values(
        CesCase{"empty", {}, {}}, CesCase{"two_bytes", {0x01, 0x00}, {}},
        CesCase{"header_only", {0x05, 0x00, 0x00}, {{5, 0, {}}}},
        CesCase{"two_sub_packets",
                {0x01, 0x00, 0x02, 0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x00, 0x02, 0x00, 0x00},
                {{1, 2, {10, 11, 12, 13}}, {2, 0, {}}}},
        CesCase{"announces_two_carries_one", {0x01, 0x00, 0x02, 0x0A, 0x00, 0x0B, 0x00}, {}},
        CesCase{"valid_then_truncated",
                {0x34, 0x12, 0x01, 0xFF, 0xFF, 0x00, 0x80, 0x35, 0x12, 0x03, 0x01, 0x00, 0x02, 0x00},
                {{0x1234, 1, {0xFFFF, 0x8000}}}},
        CesCase{"one_byte_short", {0x07, 0x00, 0x01, 0x01, 0x00, 0x02}, {}},
        CesCase{"trailing_one_byte", {0x07, 0x00, 0x01, 0x01, 0x00, 0x02, 0x00, 0x99}, {{7, 1, {1, 2}}}},
        CesCase{"trailing_two_bytes", {0x07, 0x00, 0x00, 0x99, 0x98}, {{7, 0, {}}}},
        CesCase{"three_back_to_back",
                {0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x11, 0x00, 0x22, 0x00, 0x03, 0x00, 0x00},
                {{1, 0, {}}, {2, 1, {0x11, 0x22}}, {3, 0, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CesStreamLimits, MaximumSampleCount) {
    // Sequence 0xFFFF and count 255, the largest a byte can hold. That makes 510 samples and 3 +
    // 1020 = 1023 bytes.
    Bytes payload{0xFF, 0xFF, 0xFF};
    // Each sample is its own index, low byte first, so a misplaced sample shows. Indices above 255
    // also exercise the high byte.
    for (int i = 0; i < 2 * 255; ++i) payload.insert(payload.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
    const auto got = m::parse_ces_stream_packets(payload);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 0xFFFF);
    EXPECT_EQ(got[0].sample_count, 255);
    ASSERT_EQ(got[0].samples.size(), 510u);
    for (std::size_t i = 0; i < 510; ++i) EXPECT_EQ(got[0].samples[i], i) << i;
    // One byte less and the whole sub-packet goes; no partial sample list is returned.
    payload.pop_back();
    EXPECT_TRUE(m::parse_ces_stream_packets(payload).empty());
}

// --- voltage conversion -----------------------------------------------------

namespace {
struct VoltsCase {
    std::uint16_t count;
    double volts;
};
}  // namespace

class AdcVolts : public ::testing::TestWithParam<VoltsCase> {};

// Exact comparison on purpose: dividing by 4095 before multiplying by 3.3 can round differently
// from the reverse order. The row for 65535 expects about 52.8 V, so counts above 4095 are
// converted without clamping.
TEST_P(AdcVolts, DivisionFirstInDouble) { EXPECT_EQ(m::adc_count_volts(GetParam().count), GetParam().volts); }

// 1000 distinguishes (c / 4095) * 3.3 from c * 3.3 / 4095 (…059).
INSTANTIATE_TEST_SUITE_P(Table, AdcVolts,
                         ::testing::Values(VoltsCase{4095, 3.3}, VoltsCase{2048, 1.6504029304029304},
                                           VoltsCase{0, 0.0}, VoltsCase{65535, 52.81208791208791},
                                           VoltsCase{1000, 0.8058608058608058},
                                           VoltsCase{1, 0.0008058608058608059}));
