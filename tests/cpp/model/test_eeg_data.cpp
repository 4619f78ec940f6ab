/*
 * Checks how EEG wire bytes become packets and how packets become physical units. Hand-built
 * 33-byte records go through parse_eeg_packets, which either returns a new vector or fills one the
 * caller passes in, and the decoded fields are compared with values worked out by hand. Tables
 * drive the length errors, the signed channels, the lead-off codes and the conversions. The
 * conversion and time tests build packets directly and skip the parser. Where logging matters, the
 * LogCapture is created before the parse so that it sees the warnings.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "model/eeg_data.hpp"

using corvane::log::Level;
using corvane::model::EegDataPacket;
using corvane::model::LeadoffStatus;
using corvane::model::parse_eeg_packets;
using corvane::protocol::EegGain;

namespace {

using Bytes = std::vector<std::uint8_t>;
using B3 = std::array<std::uint8_t, 3>;

// Holds the parts of one record as they stand on the wire: 3 + 3 + 1 + 1 + 1 + 8 * 3 = 33 bytes.
// Multi-byte parts are kept as raw bytes, high byte first, so a test spells out the exact
// encoding.
struct RecordFields {
    B3 seq{0, 0, 0};
    B3 delta{0, 0, 0};
    std::uint8_t trig = 0;
    // 0xFF decodes to LeadoffStatus::Off, so a record left at its defaults is not in impedance
    // mode.
    std::uint8_t leadoff = 0xFF;
    std::uint8_t stim = 0xFF;
    std::array<B3, 8> channels{};
};

// The order of the inserts is the wire layout: seq at offset 0, delta at 3, trig at 6, leadoff at
// 7, stim at 8, channels from 9 to 32. It appends, so calling it repeatedly on one vector builds a
// payload of several records.
void append_record(Bytes& out, const RecordFields& f) {
    out.insert(out.end(), f.seq.begin(), f.seq.end());
    out.insert(out.end(), f.delta.begin(), f.delta.end());
    out.push_back(f.trig);
    out.push_back(f.leadoff);
    out.push_back(f.stim);
    for (const auto& c : f.channels) out.insert(out.end(), c.begin(), c.end());
}

Bytes record(const RecordFields& f) {
    Bytes out;
    append_record(out, f);
    return out;
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns a packet. The error text is evaluated only when the check before it fails, so
// error() is not called on a good result.
EegDataPacket parse_one(const Bytes& bytes) {
    auto r = parse_eeg_packets(bytes);
    EXPECT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->size(), 1u);
    // at() throws on an empty vector, so a wrong packet count ends the test instead of reading out
    // of bounds.
    return r->at(0);
}

// Only the counts are set, since the conversions under test take the packet and a gain. Building
// it by hand keeps a decoding failure from showing up as a conversion failure.
EegDataPacket with_counts(std::array<std::int32_t, 8> counts) {
    EegDataPacket p;
    p.adc_values = counts;
    return p;
}

}  // namespace

// --- length checks ---------------------------------------------------------

namespace {
// The error is the exact text expected both in the result and in the log. The packet count is read
// only when the error is nullopt.
struct EegLengthCase {
    std::size_t size;
    std::optional<std::string> error;  // nullopt: accepted
    std::size_t packets = 0;
};
}  // namespace

class EegLength : public ::testing::TestWithParam<EegLengthCase> {};

TEST_P(EegLength, ChecksRunInOrderAndFailuresWarnOnceWithTheReturnedText) {
    const auto& c = GetParam();
    corvane::testing::LogCapture cap;
    // The content is all zero bytes, so only the size decides the outcome. A zero record is valid:
    // its lead-off byte 0x00 decodes to Dc.
    auto r = parse_eeg_packets(Bytes(c.size, 0x00));
    if (c.error) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, *c.error);
        auto recs = cap.records();
        // Must stop the test on a mismatch, because the next lines index recs[0].
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, Level::Warn);
        EXPECT_EQ(recs[0].target, "corvane_sdk::model::eeg_data");
        EXPECT_EQ(recs[0].message, *c.error);
    } else {
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->size(), c.packets);
        // The capacity must equal the count, so room is reserved once from size / 33. Growing by
        // doubling would end at 64 for the 40-record row.
        EXPECT_EQ(r->capacity(), c.packets);
        EXPECT_TRUE(cap.records().empty());
    }
}

// The sizes sit next to the limits: 32 is one byte short of a record, 34 leaves a remainder of 1,
// and 65 and 67 surround two records. Size 0 is a multiple of 33 and also shorter than a record,
// yet has a text of its own, so the empty check has to come first.
INSTANTIATE_TEST_SUITE_P(
    Table, EegLength,
    ::testing::Values(EegLengthCase{0, "EEG data is empty"},
                      EegLengthCase{1, "EEG data packet too short: 1 bytes"},
                      EegLengthCase{20, "EEG data packet too short: 20 bytes"},
                      EegLengthCase{32, "EEG data packet too short: 32 bytes"},
                      EegLengthCase{34, "EEG data packet length invalid: 34 bytes (not a multiple of 33)"},
                      EegLengthCase{65, "EEG data packet length invalid: 65 bytes (not a multiple of 33)"},
                      EegLengthCase{67, "EEG data packet length invalid: 67 bytes (not a multiple of 33)"},
                      EegLengthCase{33, std::nullopt, 1}, EegLengthCase{66, std::nullopt, 2},
                      EegLengthCase{33 * 40, std::nullopt, 40}));

// --- record decoding -------------------------------------------------------

TEST(EegDecode, EveryFieldComesFromItsOwnBytes) {
    // Each field gets a different value, so a field read from a neighbour's offset gives a
    // mismatch.
    RecordFields f;
    f.seq = {0x12, 0x34, 0x56};
    f.delta = {0x00, 0x01, 0x02};
    f.trig = 0x01;
    f.leadoff = 0x02;
    f.stim = 0x07;
    // Channel i holds 00, i + 1, 10 in hex: the first is 0x000110 = 272 and the last 0x000810 =
    // 2064.
    for (std::uint8_t i = 0; i < 8; ++i) f.channels[i] = {0x00, static_cast<std::uint8_t>(i + 1), 0x10};
    const auto p = parse_one(record(f));
    EXPECT_EQ(p.seq_num, 0x123456u);
    EXPECT_EQ(p.delta_time, 0x000102u);
    EXPECT_EQ(p.status.trig_in_status, 1);
    EXPECT_EQ(p.status.leadoff_status, LeadoffStatus::Ac31p2Hz);
    EXPECT_EQ(p.status.stim_label_idx, 7);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p.adc_values[i], (i + 1) * 256 + 0x10) << "channel " << i + 1;
}

TEST(EegDecode, UnsignedFieldsAreNotSignExtended) {
    RecordFields f;
    // With the top bit set, sign extension would turn 0xFFFFFF into 0xFFFFFFFF instead of
    // 16777215. The delta 0x800000 = 8388608 has that bit alone.
    f.seq = {0xFF, 0xFF, 0xFF};
    f.delta = {0x80, 0x00, 0x00};
    f.stim = 0xFF;
    const auto p = parse_one(record(f));
    EXPECT_EQ(p.seq_num, 16777215u);
    EXPECT_EQ(p.delta_time, 8388608u);
    EXPECT_EQ(p.status.stim_label_idx, 255);
}

namespace {
struct ChannelCase {
    B3 bytes;
    std::int32_t value;
};
}  // namespace

class EegChannel : public ::testing::TestWithParam<ChannelCase> {};

// Each case value is placed in each of the eight channels in turn while the others hold 0x555555.
// All eight are read back every time, so a wrong offset or a sign bit leaking into a neighbour is
// caught along with a wrong value.
TEST_P(EegChannel, SignedBigEndianOnEveryChannel) {
    for (std::size_t ch = 0; ch < 8; ++ch) {
        RecordFields f;
        f.channels.fill({0x55, 0x55, 0x55});
        f.channels[ch] = GetParam().bytes;
        const auto p = parse_one(record(f));
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(p.adc_values[i], i == ch ? GetParam().value : 0x555555) << "set " << ch << " read " << i;
    }
}

// The values are 24-bit two's complement, so a set top bit means subtracting 2^24: FE DC BA is
// 0xFEDCBA - 0x1000000 = -74566. The first two rows are the largest and smallest counts.
INSTANTIATE_TEST_SUITE_P(Table, EegChannel,
                         ::testing::Values(ChannelCase{{0x7F, 0xFF, 0xFF}, 8388607},
                                           ChannelCase{{0x80, 0x00, 0x00}, -8388608},
                                           ChannelCase{{0xFF, 0xFF, 0xFF}, -1}, ChannelCase{{0x00, 0x00, 0x01}, 1},
                                           ChannelCase{{0x00, 0x00, 0x00}, 0},
                                           ChannelCase{{0x12, 0x34, 0x56}, 0x123456},
                                           ChannelCase{{0xFE, 0xDC, 0xBA}, 0xFEDCBA - 0x1000000}));

namespace {
struct LeadoffCase {
    std::uint8_t byte;
    LeadoffStatus status;
    bool impedance_mode;
};
}  // namespace

class EegLeadoff : public ::testing::TestWithParam<LeadoffCase> {};

TEST_P(EegLeadoff, ByteMapsToMemberAndImpedanceMode) {
    RecordFields f;
    f.leadoff = GetParam().byte;
    const auto p = parse_one(record(f));
    EXPECT_EQ(p.status.leadoff_status, GetParam().status);
    EXPECT_EQ(p.is_impedance_mode(), GetParam().impedance_mode);
}

// Bytes 0x03, 0x80 and 0xFE also come out as Dc and count as impedance mode. Among these rows 0xFF
// alone gives Off and turns the mode off, so the fallback must not swallow it.
INSTANTIATE_TEST_SUITE_P(Table, EegLeadoff,
                         ::testing::Values(LeadoffCase{0x00, LeadoffStatus::Dc, true},
                                           LeadoffCase{0x01, LeadoffStatus::Ac7p8Hz, true},
                                           LeadoffCase{0x02, LeadoffStatus::Ac31p2Hz, true},
                                           LeadoffCase{0x03, LeadoffStatus::Dc, true},
                                           LeadoffCase{0x80, LeadoffStatus::Dc, true},
                                           LeadoffCase{0xFE, LeadoffStatus::Dc, true},
                                           LeadoffCase{0xFF, LeadoffStatus::Off, false}));

TEST(EegDecode, RecordsComeOutInWireOrder) {
    Bytes bytes;
    for (std::uint8_t k = 0; k < 3; ++k) {
        RecordFields f;
        f.seq = {0x00, 0x00, static_cast<std::uint8_t>(10 + k)};
        f.delta = {0x00, 0x00, static_cast<std::uint8_t>(20 + k)};
        f.trig = k;
        f.leadoff = k;
        f.stim = static_cast<std::uint8_t>(30 + k);
        // Channel 8 ends the record, so a wrong stride between records would show here first. FF
        // FF F0 is -16, and k raises it to -15 and -14.
        f.channels[7] = {0xFF, 0xFF, static_cast<std::uint8_t>(0xF0 + k)};
        append_record(bytes, f);
    }
    auto r = parse_eeg_packets(bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    for (std::uint8_t k = 0; k < 3; ++k) {
        const auto& p = (*r)[k];
        EXPECT_EQ(p.seq_num, 10u + k);
        EXPECT_EQ(p.delta_time, 20u + k);
        EXPECT_EQ(p.status.trig_in_status, k);
        // The cast relies on the enumerators having the same numbers as the wire bytes 0, 1 and 2,
        // which the lead-off table pairs with Dc, Ac7p8Hz and Ac31p2Hz.
        EXPECT_EQ(p.status.leadoff_status, static_cast<LeadoffStatus>(k));
        EXPECT_EQ(p.status.stim_label_idx, 30 + k);
        EXPECT_EQ(p.adc_values[7], -16 + k);
        EXPECT_EQ(p.adc_values[0], 0);
    }
}

// Frame after frame into one vector, as the frame handling parses: each
// result holds that payload's records only, a refused payload leaves nothing
// behind, and the room of the largest frame so far is kept.
TEST(EegDecode, IntoOneVectorFrameAfterFrame) {
    // Builds n records numbered first, first + 1 and so on, so the sequence numbers alone tell
    // which payload a packet came from.
    auto payload = [](std::uint8_t first, std::size_t n) {
        Bytes out;
        for (std::size_t k = 0; k < n; ++k) {
            RecordFields f;
            f.seq = {0, 0, static_cast<std::uint8_t>(first + k)};
            append_record(out, f);
        }
        return out;
    };
    struct Step {
        Bytes payload;
        std::optional<std::string> error;
        std::vector<std::uint32_t> seqs;
    };
    // The order matters. The 10-record payload comes first and sets the room that the smaller ones
    // must fit in. The refused 40 bytes (33 + 7) come between good payloads, to show that the
    // output is emptied and that the next parse still works.
    const Step steps[] = {
        {payload(1, 10), std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {payload(11, 2), std::nullopt, {11, 12}},
        {Bytes(40, 0), "EEG data packet length invalid: 40 bytes (not a multiple of 33)", {}},
        {payload(13, 3), std::nullopt, {13, 14, 15}},
        {Bytes{}, "EEG data is empty", {}},
    };
    std::vector<EegDataPacket> out;
    const EegDataPacket* room = nullptr;
    for (const auto& step : steps) {
        // The payload size names the failing step: 330, 66, 40, 99 or 0 bytes.
        SCOPED_TRACE(step.payload.size());
        corvane::testing::LogCapture cap;
        const corvane::Status st = parse_eeg_packets(step.payload, out);
        // Collected after failures too, where the expected list is empty: packets of the previous
        // step must not survive a refused payload.
        std::vector<std::uint32_t> seqs;
        for (const auto& p : out) seqs.push_back(p.seq_num);
        EXPECT_EQ(seqs, step.seqs);
        if (step.error) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message, *step.error);
            EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{*step.error});
        } else {
            EXPECT_TRUE(st.ok()) << st.error().message;
            EXPECT_TRUE(cap.records().empty());
        }
        // The first step fixes the address, and every later step must find the same one, even
        // after an error. A vector that gave its storage back or swapped in a new one would break
        // this.
        if (!room) room = out.data();
        EXPECT_EQ(out.data(), room) << "reallocated";
    }
}

// --- conversions -----------------------------------------------------------

namespace {
struct GainCase {
    EegGain gain;
    float k;
};
}  // namespace

class EegScale : public ::testing::TestWithParam<GainCase> {};

// Exact comparison is possible because 9 / g has a short binary form for each gain in the table.
// For Gain24 it is 0.375, and 0.375 * 2^-24 * 1e6 gives 0.022351741790771484.
TEST_P(EegScale, CountSizeInMicrovolts) {
    EXPECT_EQ(corvane::model::eeg_count_microvolts(GetParam().gain), GetParam().k);
}

// ((9 / g) * 2^-24) * 1e6; every value is exact in float32.
INSTANTIATE_TEST_SUITE_P(Table, EegScale,
                         ::testing::Values(GainCase{EegGain::Gain1, 0.5364418029785156f},
                                           GainCase{EegGain::Gain2, 0.2682209014892578f},
                                           GainCase{EegGain::Gain4, 0.1341104507446289f},
                                           GainCase{EegGain::Gain6, 0.08940696716308594f},
                                           GainCase{EegGain::Gain8, 0.06705522537231445f},
                                           GainCase{EegGain::Gain12, 0.04470348358154297f},
                                           GainCase{EegGain::Gain24, 0.022351741790771484f}));

namespace {
// The expected results are stored as doubles because every float32 converts to double exactly, so
// the comparison adds no rounding of its own.
struct ConversionCase {
    EegGain gain;
    std::int32_t count;
    double microvolts;  // float32 results, written as doubles
    double volts;
};
}  // namespace

class EegConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(EegConversion, Float32ArithmeticOnEveryChannel) {
    const auto& c = GetParam();
    for (std::size_t ch = 0; ch < 8; ++ch) {
        // One channel carries the count and the other seven are zero, and those must convert to
        // exactly 0.0. An added offset or a mixed-up index would show.
        std::array<std::int32_t, 8> counts{};
        counts[ch] = c.count;
        const auto p = with_counts(counts);
        const auto uv = corvane::model::to_microvolts(p, c.gain);
        const auto v = corvane::model::to_volts(p, c.gain);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(static_cast<double>(uv[i]), i == ch ? c.microvolts : 0.0) << "channel " << i;
            EXPECT_EQ(static_cast<double>(v[i]), i == ch ? c.volts : 0.0) << "channel " << i;
        }
    }
}

// These are the rounded float32 results, not the ideal ones. At Gain24, 8388607 counts are about
// 187499.97765 microvolts, but float32 steps are 1/64 there, so the result is 187499.984375. The
// negative limit is a power of two and stays exact at -187500.
INSTANTIATE_TEST_SUITE_P(
    Table, EegConversion,
    ::testing::Values(ConversionCase{EegGain::Gain24, 1, 0.022351741790771484, 2.2351741790771484e-08},
                      ConversionCase{EegGain::Gain24, 8388607, 187499.984375, 0.1874999850988388},
                      ConversionCase{EegGain::Gain24, -8388608, -187500.0, -0.1875},
                      ConversionCase{EegGain::Gain24, 1234567, 27594.72265625, 0.02759472280740738},
                      ConversionCase{EegGain::Gain1, 8388607, 4499999.5, 4.499999523162842},
                      ConversionCase{EegGain::Gain1, -8388608, -4500000.0, -4.5},
                      ConversionCase{EegGain::Gain1, 1234567, 662273.375, 0.6622733473777771},
                      ConversionCase{EegGain::Gain6, 8388607, 749999.9375, 0.7499999403953552},
                      ConversionCase{EegGain::Gain12, -7654321, -342174.8125, -0.34217479825019836}));

namespace {
struct DeltaCase {
    std::uint32_t delta;
    std::uint64_t us;
    double ms;
};
}  // namespace

class EegDelta : public ::testing::TestWithParam<DeltaCase> {};

// One unit of delta_time is 10 microseconds, and the microsecond result is an exact integer. The
// millisecond result depends on how it is computed: 35 * 0.01 in double is 0.35000000000000003,
// while 350 / 1000 would give 0.35 and fail.
TEST_P(EegDelta, MicrosecondsExactMillisecondsByTimesPointZeroOne) {
    EegDataPacket p;
    p.delta_time = GetParam().delta;
    EXPECT_EQ(p.delta_time_us(), GetParam().us);
    EXPECT_EQ(p.delta_time_ms(), GetParam().ms);
}

// The last row is the largest 24-bit delta.
INSTANTIATE_TEST_SUITE_P(Table, EegDelta,
                         ::testing::Values(DeltaCase{0, 0, 0.0}, DeltaCase{35, 350, 0.35000000000000003},
                                           DeltaCase{16777215, 167772150, 167772.15}));
