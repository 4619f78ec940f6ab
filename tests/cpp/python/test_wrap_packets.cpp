// Packets parsed from real bytes, wrapped by the layer and read from Python.
#include <array>
#include <ostream>
#include <string>
#include <cstdint>
#include <vector>

#include "embed_python.hpp"
#include "model/adc_data.hpp"
#include "model/eeg_data.hpp"
#include "model/imu_data.hpp"
#include "model/mag_data.hpp"
#include "python/packets_py.hpp"

namespace {

using corvane::testing::PythonTest;
using Bytes = std::vector<std::uint8_t>;
namespace model = corvane::model;
namespace py = corvane::python;

// One 33-byte EEG record.
Bytes eeg_record(std::uint32_t seq, std::uint32_t delta, std::uint8_t trig, std::uint8_t leadoff, std::uint8_t stim,
                 const std::array<std::uint32_t, 8>& raw24) {
    // Fields go out in wire order, the wide ones as three big-endian bytes: 3 + 3 + 1 + 1 + 1 + 8
    // * 3 = 33. The casts keep the low 24 bits, so 0x7FFFFF becomes 7F FF FF and anything above
    // bit 23 is lost.
    Bytes b;
    auto be24 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 16));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    };
    be24(seq);
    be24(delta);
    b.push_back(trig);
    b.push_back(leadoff);
    b.push_back(stim);
    for (std::uint32_t v : raw24) be24(v);
    return b;
}

// Unwraps a parse result that must hold exactly one packet. The EXPECT lines do not stop the test,
// so at(0) is used: on an empty vector it throws instead of reading past the end.
template <typename T>
T only(corvane::Result<std::vector<T>> r) {
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().size(), 1u);
    return r.value().at(0);
}

class EegWrap : public PythonTest {
protected:
    void SetUp() override {
        PythonTest::SetUp();
        // channels: 1, max, min, -1, 0, 2, 3, 4
        const Bytes raw = eeg_record(7, 35, 0x01, 0xFF, 0xFF,
                                     {0x000001, 0x7FFFFF, 0x800000, 0xFFFFFF, 0, 2, 3, 4});
        bind("pkt", py::wrap(only(model::parse_eeg_packets(raw))));
    }
};

TEST_F(EegWrap, ObjectIsOfTheModuleClass) {
    EXPECT_EQ(repr("type(pkt) is EegDataPacket"), "True");
    EXPECT_EQ(repr("type(pkt.status) is EegStatus"), "True");
    // The class is reached through _native, yet its __module__ reads 'builtins'; this pins that
    // visible name.
    EXPECT_EQ(repr("type(pkt).__module__"), "'builtins'");
}

TEST_F(EegWrap, Fields) {
    EXPECT_EQ(repr("pkt.seq_num"), "7");
    EXPECT_EQ(repr("pkt.delta_time"), "35");
    // Channels are signed 24-bit values: 0x800000 reads as -8388608 and 0xFFFFFF as -1. The status
    // bytes are unsigned, so the 0xFF label stays 255.
    EXPECT_EQ(repr("pkt.adc_values"), "[1, 8388607, -8388608, -1, 0, 2, 3, 4]");
    EXPECT_EQ(repr("pkt.status.trig_in_status"), "1");
    EXPECT_EQ(repr("pkt.status.stim_label_idx"), "255");
    EXPECT_EQ(repr("pkt.status.leadoff_status"), "LeadoffStatus.Off");
    EXPECT_EQ(repr("pkt.is_impedance_mode()"), "False");
}

// The scale is 4,500,000 / gain / 2^23 microvolts per count. At Gain24 the minimum gives
// -4,500,000 / 24 = -187500.0 exactly. The maximum would be about 187499.9777, but results are
// rounded to single precision, where the nearest value is 187499.984375; the expected digits
// depend on that rounding.
TEST_F(EegWrap, Microvolts) {
    EXPECT_EQ(repr("pkt.to_microvolts(EegGain.Gain24)[:4]"),
              "[0.022351741790771484, 187499.984375, -187500.0, -0.022351741790771484]");
    EXPECT_EQ(repr("pkt.to_microvolts(gain=EegGain.Gain1)[1]"), "4499999.5");
    EXPECT_EQ(repr("len(pkt.to_microvolts(EegGain.Gain6))"), "8");
    EXPECT_EQ(repr("pkt.to_microvolts(EegGain.Gain24)[4]"), "0.0");
    // a constructed member converts like the class attribute
    EXPECT_EQ(repr("pkt.to_microvolts(EegGain(6)) == pkt.to_microvolts(EegGain.Gain24)"), "True");
}

TEST_F(EegWrap, Volts) {
    // The same single-precision rounding applies in volts: one count below 4.5 is about
    // 4.49999946, and the nearest float prints as 4.499999523162842.
    EXPECT_EQ(repr("pkt.to_volts(EegGain.Gain1)[1]"), "4.499999523162842");
    EXPECT_EQ(repr("pkt.to_volts(gain=EegGain.Gain24)[2]"), "-0.1875");
    EXPECT_EQ(repr("all(type(v) is float for v in pkt.to_volts(EegGain.Gain2))"), "True");
}

// One unit of delta_time is 10 microseconds, so 35 gives 350. The millisecond digits pin the
// arithmetic as well: dividing 350 by 1000 in doubles would print 0.35.
TEST_F(EegWrap, DeltaTime) {
    EXPECT_EQ(repr("pkt.delta_time_us()"), "350");
    EXPECT_EQ(repr("pkt.delta_time_ms()"), "0.35000000000000003");
    // Comparing rfind(prefix, 0) with 0 tests for a prefix, which pins the exception type and
    // leaves the rest of the message free.
    EXPECT_EQ(raises("pkt.delta_time_us(1)").rfind("TypeError: ", 0), 0u);
}

// Each read of `status` builds a new object, but its lead-off value is the very object held as the
// class attribute, so `is` works on it. LeadoffStatus(255) constructs a separate object, so code
// that may receive a constructed member should not compare by identity.
TEST_F(EegWrap, StatusIsACopyWhileLeadoffIsTheCachedMember) {
    EXPECT_EQ(repr("pkt.status is not pkt.status"), "True");
    EXPECT_EQ(repr("pkt.status.leadoff_status is LeadoffStatus.Off"), "True");
    EXPECT_EQ(repr("pkt.status.leadoff_status is pkt.status.leadoff_status"), "True");
    EXPECT_EQ(repr("pkt.status.leadoff_status is LeadoffStatus(255)"), "False");
}

// Changing a list that was read must not reach the packet, so the next read still starts with 1.
TEST_F(EegWrap, AdcValuesAreANewListEachRead) {
    ASSERT_TRUE(run("v = pkt.adc_values\nv[0] = 99\nv.append(5)"));
    EXPECT_EQ(repr("pkt.adc_values[0]"), "1");
    EXPECT_EQ(repr("pkt.adc_values is pkt.adc_values"), "False");
}

// A plain 6 is refused even though EegGain(6) is accepted, and so is a member of another enum. The
// full messages are compared, so wording, argument name and class name are all part of what is
// pinned; None is shown as 'None', not by its type name.
TEST_F(EegWrap, GainMustBeAnEegGain) {
    EXPECT_EQ(raises("pkt.to_microvolts(6)"),
              "TypeError: argument 'gain': 'int' object is not an instance of 'EegGain'");
    EXPECT_EQ(raises("pkt.to_volts(LeadoffStatus.Off)"),
              "TypeError: argument 'gain': 'LeadoffStatus' object is not an instance of 'EegGain'");
    EXPECT_EQ(raises("pkt.to_microvolts(None)"), "TypeError: argument 'gain': 'None' is not an instance of 'EegGain'");
    EXPECT_EQ(raises("pkt.to_microvolts()"),
              "TypeError: EegDataPacket.to_microvolts() missing 1 required positional argument: 'gain'");
    EXPECT_EQ(raises("pkt.to_volts(EegGain.Gain1, EegGain.Gain1)"),
              "TypeError: EegDataPacket.to_volts() takes 1 positional argument but 2 were given");
    EXPECT_EQ(raises("pkt.to_volts(g=EegGain.Gain1)"),
              "TypeError: EegDataPacket.to_volts() got an unexpected keyword argument 'g'");
}

TEST_F(EegWrap, AttributesAreReadOnly) {
    for (const char* attr : {"seq_num", "delta_time", "status", "adc_values"})
        EXPECT_EQ(raises(std::string("pkt.") + attr + " = 1").rfind("AttributeError: ", 0), 0u) << attr;
    for (const char* attr : {"trig_in_status", "leadoff_status", "stim_label_idx"})
        EXPECT_EQ(raises(std::string("pkt.status.") + attr + " = 1").rfind("AttributeError: ", 0), 0u) << attr;
    // The refused assignments must also have left the value as it was.
    EXPECT_EQ(repr("pkt.seq_num"), "7");
}

struct LeadoffCase {
    std::uint8_t byte;
    // Name of the LeadoffStatus attribute the byte must map to, compared by identity.
    const char* member;
    // Expected repr() text, "True" or "False", not a C++ bool.
    const char* impedance_mode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// LeadoffCase. The conversion to int prints the number; a std::uint8_t would be streamed as a
// character.
void PrintTo(const LeadoffCase& c, std::ostream* os) { *os << int{c.byte}; }

class EegLeadoff : public PythonTest, public ::testing::WithParamInterface<LeadoffCase> {};

TEST_P(EegLeadoff, ByteToMember) {
    const LeadoffCase c = GetParam();
    // The empty braces give eight zero channels, so only the lead-off byte differs between cases.
    bind("pkt", py::wrap(only(model::parse_eeg_packets(eeg_record(0, 0, 0, c.byte, 0, {})))));
    EXPECT_EQ(repr(std::string("pkt.status.leadoff_status is LeadoffStatus.") + c.member), "True");
    EXPECT_EQ(repr("pkt.is_impedance_mode()"), c.impedance_mode);
}

// Only 0xFF means off. Bytes without a member of their own, such as 3 and 0xFE, fall back to Dc
// and still count as impedance mode. The last argument names each case after its byte, for example
// Byte254, since test names must be unique and may not hold punctuation.
INSTANTIATE_TEST_SUITE_P(Bytes, EegLeadoff,
                         ::testing::Values(LeadoffCase{0, "Dc", "True"}, LeadoffCase{1, "Ac7p8Hz", "True"},
                                           LeadoffCase{2, "Ac31p2Hz", "True"}, LeadoffCase{3, "Dc", "True"},
                                           LeadoffCase{0xFE, "Dc", "True"}, LeadoffCase{0xFF, "Off", "False"}),
                         [](const auto& info) { return "Byte" + std::to_string(info.param.byte); });

// The sequence number is unsigned, so 0xFFFFFF reads as 16777215, where the same three bytes in a
// channel would be -1.
TEST_F(PythonTest, EegUnsignedFieldsAndZeroDelta) {
    bind("pkt", py::wrap(only(model::parse_eeg_packets(eeg_record(0xFFFFFF, 0, 0, 0, 0x00, {})))));
    EXPECT_EQ(repr("pkt.seq_num"), "16777215");
    EXPECT_EQ(repr("pkt.delta_time_us()"), "0");
    EXPECT_EQ(repr("pkt.delta_time_ms()"), "0.0");
    EXPECT_EQ(repr("pkt.status.stim_label_idx"), "0");
}

TEST_F(PythonTest, EegListKeepsWireOrder) {
    Bytes payload = eeg_record(1, 10, 0, 0xFF, 0xFF, {});
    const Bytes second = eeg_record(2, 20, 0, 0, 3, {});
    // Two 33-byte records back to back make a 66-byte payload. They differ in every field read
    // below, so a swapped order or a wrong stride would show.
    payload.insert(payload.end(), second.begin(), second.end());
    auto parsed = model::parse_eeg_packets(payload);
    ASSERT_TRUE(parsed.ok());
    bind("pkts", py::wrap_list(parsed.value()));
    EXPECT_EQ(repr("type(pkts)"), "<class 'list'>");
    EXPECT_EQ(repr("[(p.seq_num, p.delta_time, p.status.stim_label_idx) for p in pkts]"), "[(1, 10, 255), (2, 20, 3)]");
    EXPECT_EQ(repr("[p.is_impedance_mode() for p in pkts]"), "[False, True]");
    EXPECT_EQ(repr("pkts[0] is not pkts[1]"), "True");
}

// An empty vector must give a real empty list; a null result would make bind() fail the test.
TEST_F(PythonTest, EmptyListWraps) {
    bind("pkts", py::wrap_list(std::vector<model::ImuDataPacket>{}));
    EXPECT_EQ(repr("pkts"), "[]");
}

// ---- IMU and magnetometer ---------------------------------------------------------

class ImuWrap : public PythonTest {
protected:
    void SetUp() override {
        PythonTest::SetUp();
        // Six signed 16-bit little-endian values, accelerometer first: 00 40 is 0x4000 = 16384, 00
        // C0 is -16384, 00 80 is -32768 and FF FF is -1.
        const Bytes raw = {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF};
        bind("imu", py::wrap(only(model::parse_imu_packets(raw))));
    }
};

TEST_F(ImuWrap, Fields) {
    EXPECT_EQ(repr("type(imu) is ImuDataPacket"), "True");
    EXPECT_EQ(repr("(imu.accel_x, imu.accel_y, imu.accel_z, imu.gyro_x, imu.gyro_y, imu.gyro_z)"),
              "(16384, -16384, 32767, -32768, 1, -1)");
}

TEST_F(ImuWrap, Conversions) {
    EXPECT_EQ(repr("imu.to_accel_g(ImuFullscale.Accel2G)"), "(1.0, -1.0, 1.99993896484375)");
    EXPECT_EQ(repr("imu.to_accel_g(fullscale=ImuFullscale.Accel16G)"), "(8.0, -8.0, 15.99951171875)");
    EXPECT_EQ(repr("imu.to_gyro_dps(ImuFullscale.Accel2G)"), "(-250.0, 0.00762939453125, -0.00762939453125)");
    EXPECT_EQ(repr("imu.to_gyro_dps(ImuFullscale.Accel16G)"), "(-2000.0, 0.06103515625, -0.06103515625)");
    // the documented 32767 case through the gyroscope
    bind("g", py::wrap(model::ImuDataPacket{0, 0, 0, 32767, 0, 0}));
    EXPECT_EQ(repr("g.to_gyro_dps(ImuFullscale.Accel2G)[0]"), "249.99237060546875");
    EXPECT_EQ(repr("g.to_accel_g(ImuFullscale.Accel4G)"), "(0.0, 0.0, 0.0)");
}

// The check is on the enum type and not on a number, so neither a MagFullscale member nor a plain
// 0 is taken as a range.
TEST_F(ImuWrap, FullscaleMustBeAnImuFullscale) {
    EXPECT_EQ(raises("imu.to_accel_g(MagFullscale.Range0)"),
              "TypeError: argument 'fullscale': 'MagFullscale' object is not an instance of 'ImuFullscale'");
    EXPECT_EQ(raises("imu.to_gyro_dps(0)"),
              "TypeError: argument 'fullscale': 'int' object is not an instance of 'ImuFullscale'");
    EXPECT_EQ(raises("imu.to_gyro_dps()"),
              "TypeError: ImuDataPacket.to_gyro_dps() missing 1 required positional argument: 'fullscale'");
    EXPECT_EQ(raises("imu.accel_x = 0").rfind("AttributeError: ", 0), 0u);
}

TEST_F(PythonTest, MagConversions) {
    const Bytes raw = {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00};
    bind("mag", py::wrap(only(model::parse_mag_packets(raw))));
    EXPECT_EQ(repr("type(mag) is MagDataPacket"), "True");
    EXPECT_EQ(repr("(mag.mag_x, mag.mag_y, mag.mag_z)"), "(32767, -32768, 1)");
    // The divisor is 32768 here as well, so only the negative end reaches the full range: Range0
    // gives -4.0 but 32767 * 4 / 32768 = 3.9998779296875. Range2 spans 12 gauss and Range3 spans
    // 16.
    EXPECT_EQ(repr("mag.to_gauss(MagFullscale.Range0)"), "(3.9998779296875, -4.0, 0.0001220703125)");
    EXPECT_EQ(repr("mag.to_gauss(fullscale=MagFullscale.Range2)[1]"), "-12.0");
    EXPECT_EQ(repr("mag.to_gauss(MagFullscale.Range3)"), "(15.99951171875, -16.0, 0.00048828125)");
    EXPECT_EQ(raises("mag.to_gauss(ImuFullscale.Accel2G)"),
              "TypeError: argument 'fullscale': 'ImuFullscale' object is not an instance of 'MagFullscale'");
    EXPECT_EQ(raises("mag.mag_x = 0").rfind("AttributeError: ", 0), 0u);
}

// ---- ADC family ------------------------------------------------------------------

TEST_F(PythonTest, AdcVolts) {
    // 4095, 2048, 0, 65535, 1 (little-endian)
    const Bytes raw = {0xFF, 0x0F, 0x00, 0x08, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00};
    bind("adc", py::wrap(only(model::parse_adc_packets(raw))));
    EXPECT_EQ(repr("type(adc) is AdcDataPacket"), "True");
    EXPECT_EQ(repr("(adc.voltage_reference, adc.ces_channel_1, adc.ces_channel_2, adc.battery_voltage, "
                   "adc.battery_temperature)"),
              "(4095, 2048, 0, 65535, 1)");
    // Volts are counts / 4095 * 3.3, so 4095 gives exactly 3.3 and 2048 about 1.65.
    EXPECT_EQ(repr("adc.voltage_reference_volts()"), "3.3");
    EXPECT_EQ(repr("adc.ces_channel_1_volts()"), "1.6504029304029304");
    EXPECT_EQ(repr("adc.ces_channel_2_volts()"), "0.0");
    // Counts above 4095 are not clamped: 65535 / 4095 * 3.3 is about 52.8 V.
    EXPECT_EQ(repr("adc.battery_voltage_volts()"), "52.81208791208791");
    // Exact equality of doubles holds only for the same order of operations, here the division
    // first and then the product.
    EXPECT_EQ(repr("adc.battery_temperature_volts() == (1 / 4095.0) * 3.3"), "True");
    EXPECT_EQ(raises("adc.voltage_reference_volts(1)").rfind("TypeError: ", 0), 0u);
    EXPECT_EQ(raises("adc.battery_voltage = 1").rfind("AttributeError: ", 0), 0u);
}

TEST_F(PythonTest, CesStreamFromWire) {
    // Each packet is a two-byte little-endian sequence number, a count byte, then the samples. A
    // count of 2 is followed by four 16-bit values, so the first packet takes 3 + 8 = 11 bytes;
    // the second has a count of 0 and ends after its 3-byte header.
    const Bytes raw = {0x01, 0x00, 0x02, 0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x00, 0x02, 0x00, 0x00};
    bind("ces", py::wrap_list(model::parse_ces_stream_packets(raw)));
    EXPECT_EQ(repr("[type(p) is CesStreamPacket for p in ces]"), "[True, True]");
    EXPECT_EQ(repr("[(p.seq, p.sample_count, p.samples) for p in ces]"), "[(1, 2, [10, 11, 12, 13]), (2, 0, [])]");
}

TEST_F(PythonTest, ElectrodeAndContactTestPackets) {
    // Two single bytes, then four little-endian words: 34 12 is 0x1234 = 4660. The offsets are
    // unsigned, so 00 80 reads as 32768 and not -32768.
    bind("es", py::wrap(only(model::parse_adc_electrode_status_packets(
                   Bytes{0x03, 0xFF, 0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80}))));
    EXPECT_EQ(repr("type(es) is AdcElectrodeStatusPacket"), "True");
    EXPECT_EQ(repr("(es.status, es.detect_mode, es.ces1_vpp, es.ces2_vpp, es.ces1_dc_offset, es.ces2_dc_offset)"),
              "(3, 255, 4660, 65535, 1, 32768)");

    // Four single bytes come first here, then the same four words; the values all differ from
    // their neighbours, so a shifted field would show.
    bind("cs", py::wrap(only(model::parse_adc_contact_test_status_packets(
                   Bytes{0x02, 0x03, 0x01, 0x03, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x00}))));
    EXPECT_EQ(repr("type(cs) is AdcContactTestStatusPacket"), "True");
    EXPECT_EQ(repr("(cs.state, cs.chan_bits, cs.status, cs.detect_mode, cs.ces1_vpp, cs.ces2_vpp, "
                   "cs.ces1_dc_offset, cs.ces2_dc_offset)"),
              "(2, 3, 1, 3, 16, 32, 48, 64)");

    bind("pr", py::wrap(only(model::parse_adc_contact_test_progress_packets(Bytes{0x01, 0x03, 0x00, 0x32}))));
    EXPECT_EQ(repr("type(pr) is AdcContactTestProgressPacket"), "True");
    EXPECT_EQ(repr("(pr.state, pr.chan_bits, pr.status, pr.progress_percent)"), "(1, 3, 0, 50)");

    // The 22 bytes are two single bytes, six 16-bit words and two 32-bit words, all little-endian.
    // Bytes left at zero are checked as well: the ces1 high and ces2 low counts must read 0
    // between neighbours that are set.
    Bytes m(22, 0);
    m[0] = 0x03;
    m[2] = 0x0A;                       // low current 10
    m[4] = 0x64;                       // high current 100
    m[6] = 0x01;                       // ces1 low counts 1
    m[12] = 0xFF;                      // ces2 high counts 65535
    m[13] = 0xFF;
    // 0x2710 is 10000; the two upper bytes of this 32-bit field stay zero.
    m[14] = 0x10;                      // ces1 resistance 10000
    m[15] = 0x27;
    for (std::size_t i = 18; i < 22; ++i) m[i] = 0xFF;  // ces2 resistance 2^32 - 1
    bind("ms", py::wrap(only(model::parse_adc_contact_test_measurement_packets(m))));
    EXPECT_EQ(repr("type(ms) is AdcContactTestMeasurementPacket"), "True");
    EXPECT_EQ(repr("(ms.chan_bits, ms.status, ms.low_current_ua, ms.high_current_ua, ms.ces1_low_adc_counts, "
                   "ms.ces1_high_adc_counts, ms.ces2_low_adc_counts, ms.ces2_high_adc_counts, "
                   "ms.ces1_resistance_ohm, ms.ces2_resistance_ohm)"),
              "(3, 0, 10, 100, 1, 0, 0, 65535, 10000, 4294967295)");
}

TEST_F(PythonTest, BatteryStatus) {
    // Temperature is the signed field: F6 FF reads as -10, while 10 0E is 0x0E10 = 3600 mV and E8
    // 03 is 1000 mV.
    const Bytes raw = {0x55, 0x10, 0x0E, 0xF6, 0xFF, 0xE8, 0x03, 0x02};
    bind("bat", py::wrap(only(model::parse_adc_battery_status_packets(raw))));
    EXPECT_EQ(repr("type(bat) is AdcBatteryStatusPacket"), "True");
    EXPECT_EQ(repr("(bat.bat_percent, bat.bat_voltage_mv, bat.ntc_temp_c, bat.ntc_voltage_mv, bat.charge_state)"),
              "(85, 3600, -10, 1000, 2)");
    // The same bytes go through the single-packet parser, whose result must wrap to the same
    // signed temperature as the list parser's.
    auto single = model::parse_adc_battery_status(raw);
    ASSERT_TRUE(single.ok());
    bind("one", py::wrap(single.value()));
    EXPECT_EQ(repr("one.ntc_temp_c"), "-10");
    EXPECT_EQ(raises("bat.ntc_temp_c = 0").rfind("AttributeError: ", 0), 0u);
}

}  // namespace
