/*
 * Checks the IMU and magnetometer parsers and their conversions to g, degrees per second and
 * gauss. Records are little-endian signed 16-bit fields, six per IMU record and three per
 * magnetometer record. Both parsers share one length table, then each has its own decoding tests
 * on literal bytes. The conversion tests fill packets by hand and compare against the same formula
 * in double, and the last test covers range codes with no entry of their own.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "model/imu_data.hpp"
#include "model/mag_data.hpp"

using corvane::model::ImuDataPacket;
using corvane::model::MagDataPacket;
using corvane::protocol::ImuFullscale;
using corvane::protocol::MagFullscale;

namespace {
using Bytes = std::vector<std::uint8_t>;

// Zero, the smallest steps, half scale, both int16 limits and an ordinary value. The limits differ
// in size: -32768 reaches the full range, while 32767 stays one step below it.
constexpr std::array<std::int16_t, 7> kCounts{0, 1, -1, 16384, 32767, -32768, 12345};
}  // namespace

// --- length checks ---------------------------------------------------------

namespace {
// One table serves both parsers, and the imu flag picks which one a row runs.
struct LengthCase {
    bool imu;
    std::size_t size;
    std::optional<std::string> error;
    std::size_t packets = 0;
};
}  // namespace

class ImuMagLength : public ::testing::TestWithParam<LengthCase> {};

// Unlike EEG data, an empty input is accepted here and gives zero packets. A bad length is
// reported in the result alone, with nothing logged.
TEST_P(ImuMagLength, MultipleOfRecordSizeElseErrorWithoutLogging) {
    const auto& c = GetParam();
    corvane::testing::LogCapture cap;
    const Bytes bytes(c.size, 0xAB);
    // On success the error stays nullopt, and on failure both numbers stay 0. That lets one set of
    // comparisons below serve accepted and refused rows.
    std::optional<std::string> error;
    std::size_t count = 0, capacity = 0;
    if (c.imu) {
        auto r = corvane::model::parse_imu_packets(bytes);
        // The comma joins both assignments into one statement, which the unbraced if needs for the
        // else to attach.
        if (r.ok()) count = r->size(), capacity = r->capacity();
        else error = r.error().message;
    } else {
        auto r = corvane::model::parse_mag_packets(bytes);
        if (r.ok()) count = r->size(), capacity = r->capacity();
        else error = r.error().message;
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(count, c.packets);
    EXPECT_EQ(capacity, c.packets);
    EXPECT_TRUE(cap.records().empty());
}

// Several sizes are valid for one parser and not the other, so a mixed-up record size fails: 6
// bytes are a whole magnetometer record but half an IMU record. The size 23 is one byte short of
// two IMU records.
INSTANTIATE_TEST_SUITE_P(
    Table, ImuMagLength,
    ::testing::Values(LengthCase{true, 0, std::nullopt, 0}, LengthCase{true, 12, std::nullopt, 1},
                      LengthCase{true, 24, std::nullopt, 2},
                      LengthCase{true, 13, "IMU data length 13 is not a multiple of 12"},
                      LengthCase{true, 6, "IMU data length 6 is not a multiple of 12"},
                      LengthCase{true, 23, "IMU data length 23 is not a multiple of 12"},
                      LengthCase{false, 0, std::nullopt, 0}, LengthCase{false, 6, std::nullopt, 1},
                      LengthCase{false, 18, std::nullopt, 3},
                      LengthCase{false, 4, "Magnetometer data length 4 is not a multiple of 6"},
                      LengthCase{false, 13, "Magnetometer data length 13 is not a multiple of 6"}));

// --- decoding --------------------------------------------------------------

TEST(ImuDecode, SignedLittleEndianFieldsInOrder) {
    // Each pair is low byte first: 00 40 is 0x4000 = 16384 and 00 C0 is 0xC000 = -16384. Read the
    // other way round, 01 00 would be 256 instead of 1.
    const Bytes bytes{0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF};
    auto r = corvane::model::parse_imu_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const auto& p = (*r)[0];
    EXPECT_EQ(p.accel_x, 16384);
    EXPECT_EQ(p.accel_y, -16384);
    EXPECT_EQ(p.accel_z, 32767);
    EXPECT_EQ(p.gyro_x, -32768);
    EXPECT_EQ(p.gyro_y, 1);
    EXPECT_EQ(p.gyro_z, -1);
}

TEST(ImuDecode, RecordsInWireOrder) {
    Bytes bytes;
    // Field f of record k is written as the bytes 16 * k + f and k, so its value is k * 256 + 16 *
    // k + f. Record 2, field 5 is 512 + 32 + 5 = 549. All 18 values differ, so a swapped field or
    // record shows.
    for (std::uint8_t k = 0; k < 3; ++k)
        for (std::uint8_t f = 0; f < 6; ++f) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(16 * k + f), k});
    auto r = corvane::model::parse_imu_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    for (int k = 0; k < 3; ++k) {
        const auto& p = (*r)[k];
        const std::array<std::int16_t, 6> got{p.accel_x, p.accel_y, p.accel_z, p.gyro_x, p.gyro_y, p.gyro_z};
        for (int f = 0; f < 6; ++f) EXPECT_EQ(got[f], k * 256 + 16 * k + f) << "record " << k << " field " << f;
    }
}

TEST(MagDecode, SignedLittleEndianFieldsInOrder) {
    // Twelve bytes hold two magnetometer records, so the second one also checks the 6-byte stride.
    const Bytes bytes{0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12, 0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00};
    auto r = corvane::model::parse_mag_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].mag_x, 32767);
    EXPECT_EQ((*r)[0].mag_y, -32768);
    EXPECT_EQ((*r)[0].mag_z, 0x1234);
    EXPECT_EQ((*r)[1].mag_x, 1);
    EXPECT_EQ((*r)[1].mag_y, -2);
    EXPECT_EQ((*r)[1].mag_z, 0);
}

// --- conversions -----------------------------------------------------------
// Every scale and product is exact in float32, so the results must equal
// raw * range / 32768 computed in double.

namespace {
// A single full-scale code sets both ranges: Accel2G means 2 g together with 250 degrees per
// second.
struct ImuRange {
    ImuFullscale fs;
    double accel_g;
    double gyro_dps;
};
}  // namespace

class ImuConversion : public ::testing::TestWithParam<ImuRange> {};

TEST_P(ImuConversion, ExactOnEachAxis) {
    const auto& c = GetParam();
    for (std::int16_t raw : kCounts) {
        ImuDataPacket p;
        p.accel_x = raw;
        // The negation is done in int, so -(-32768) / 2 = 16384 does not overflow and fits the
        // cast. Odd counts round toward zero: -32767 / 2 is -16383.
        p.accel_y = static_cast<std::int16_t>(-raw / 2);
        // The accelerometer and gyro axes get different patterns, so reading one sensor in place
        // of the other gives a mismatch.
        p.accel_z = 7;
        p.gyro_x = 7;
        p.gyro_y = raw;
        p.gyro_z = static_cast<std::int16_t>(-raw / 2);
        const auto a = corvane::model::to_accel_g(p, c.fs);
        const auto g = corvane::model::to_gyro_dps(p, c.fs);
        const std::array<std::int16_t, 3> ax{p.accel_x, p.accel_y, p.accel_z}, gx{p.gyro_x, p.gyro_y, p.gyro_z};
        for (int i = 0; i < 3; ++i) {
            // Exact equality holds because the products fit the 24 bits of a float32. The gyro
            // ranges are 125 times a power of two, and 125 needs 7 bits on top of at most 16 for
            // the count.
            EXPECT_EQ(static_cast<double>(a[i]), ax[i] * c.accel_g / 32768.0) << "raw " << raw << " axis " << i;
            EXPECT_EQ(static_cast<double>(g[i]), gx[i] * c.gyro_dps / 32768.0) << "raw " << raw << " axis " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ImuConversion,
                         ::testing::Values(ImuRange{ImuFullscale::Accel2G, 2, 250},
                                           ImuRange{ImuFullscale::Accel4G, 4, 500},
                                           ImuRange{ImuFullscale::Accel8G, 8, 1000},
                                           ImuRange{ImuFullscale::Accel16G, 16, 2000}));

TEST(ImuConversionValues, DocumentedValuesAtTwoG) {
    // At 2 g one count is 2 / 32768 = 2^-14 g, so 16384 is exactly 1 g and 32767 is 2 - 2^-14 =
    // 1.99993896484375. The gyro top is likewise one count below 250.
    ImuDataPacket p;
    p.accel_x = 16384;
    p.accel_y = 32767;
    p.accel_z = -32768;
    p.gyro_x = 32767;
    const auto a = corvane::model::to_accel_g(p, ImuFullscale::Accel2G);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(static_cast<double>(a[1]), 1.99993896484375);
    EXPECT_EQ(a[2], -2.0f);
    EXPECT_EQ(static_cast<double>(corvane::model::to_gyro_dps(p, ImuFullscale::Accel2G)[0]), 249.99237060546875);
}

namespace {
struct MagRange {
    MagFullscale fs;
    double gauss;
};
}  // namespace

class MagConversion : public ::testing::TestWithParam<MagRange> {};

// Same scheme as for the IMU. Dividing by 3 gives counts that are not simple fractions of raw:
// -32768 becomes 10922.
TEST_P(MagConversion, ExactOnEachAxis) {
    for (std::int16_t raw : kCounts) {
        MagDataPacket p;
        p.mag_x = raw;
        p.mag_y = static_cast<std::int16_t>(-raw / 3);
        p.mag_z = 3;
        const auto v = corvane::model::to_gauss(p, GetParam().fs);
        const std::array<std::int16_t, 3> in{p.mag_x, p.mag_y, p.mag_z};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(static_cast<double>(v[i]), in[i] * GetParam().gauss / 32768.0) << "raw " << raw << " axis " << i;
    }
}

// Range2 is 12 gauss, so the scale cannot come from doubling per code.
INSTANTIATE_TEST_SUITE_P(Table, MagConversion,
                         ::testing::Values(MagRange{MagFullscale::Range0, 4}, MagRange{MagFullscale::Range1, 8},
                                           MagRange{MagFullscale::Range2, 12}, MagRange{MagFullscale::Range3, 16}));

TEST(MagConversionValues, DocumentedValues) {
    MagDataPacket p;
    // One count at 4 gauss is 4 / 32768, so the top count gives 4 - 0.0001220703125.
    p.mag_x = 32767;
    p.mag_y = -32768;
    EXPECT_EQ(static_cast<double>(corvane::model::to_gauss(p, MagFullscale::Range0)[0]), 3.9998779296875);
    EXPECT_EQ(corvane::model::to_gauss(p, MagFullscale::Range2)[1], -12.0f);
}

TEST(ImuMagConversion, CodeOutsideTheEnumUsesTheFirstRange) {
    // The count 16384 is half scale, so each result shows which range was used: 1 g of 2, 125 of
    // 250 degrees per second, 2 of 4 gauss. An unknown code must neither fail nor read past a
    // table.
    ImuDataPacket imu;
    imu.accel_x = 16384;
    imu.gyro_x = 16384;
    EXPECT_EQ(corvane::model::to_accel_g(imu, static_cast<ImuFullscale>(200))[0], 1.0f);
    EXPECT_EQ(corvane::model::to_gyro_dps(imu, static_cast<ImuFullscale>(4))[0], 125.0f);
    MagDataPacket mag;
    mag.mag_z = 16384;
    EXPECT_EQ(corvane::model::to_gauss(mag, static_cast<MagFullscale>(255))[2], 2.0f);
}
