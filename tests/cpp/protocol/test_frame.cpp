/*
 * Checks the frame layer: the CRC, encoding a Frame to bytes, decoding a byte stream back into
 * frames, and splitting a TLV area into entries. A frame is a two-byte header, a 16-bit
 * little-endian area length, the TLV area and a CRC-8. FrameDecoder keeps unfinished bytes between
 * decode calls, so many tests feed chunks in order and look at buffered() in between. The literal
 * frames defined near the top are reused, whole, cut or joined, by the decoder tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.hpp"
#include "protocol/frame.hpp"

using corvane::log::Level;
using corvane::protocol::crc8;
using corvane::protocol::encode_frame;
using corvane::protocol::Frame;
using corvane::protocol::FrameDecoder;
using corvane::protocol::parse_tlvs;
using corvane::protocol::TlvItem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the bytes the decoder still holds, so they can be compared with a Bytes value.
Bytes buffered(const FrameDecoder& d) { return Bytes(d.buffered().begin(), d.buffered().end()); }

// CRCs below were computed with a bitwise CRC-8/SMBUS, not with the table.
const Bytes kV2A6 = {0xAA, 0x56, 0x03, 0x00, 0xA6, 0x00, 0x00, 0xF5};
// Version 1 has a one-byte value length, so an empty entry is A1 00 and the area length is 2. In
// version 2 the value length takes two bytes and the same entry needs 3.
const Bytes kV1A1 = {0xAA, 0x55, 0x02, 0x00, 0xA1, 0x00, 0xFC};
// The area of 8 bytes holds two version 2 entries of 4 bytes each: tag 34 with value 02, and tag
// 35 with value 03.
const Bytes kV2Multi = {0xAA, 0x56, 0x08, 0x00, 0x34, 0x01, 0x00, 0x02, 0x35, 0x01, 0x00, 0x03, 0x25};

TEST(Crc8, SmbusCheckValue) {
    // These nine digits are the customary check input for CRC algorithms, and F4 is the known
    // result for this one. No input at all leaves the starting value 0.
    const std::string_view check = "123456789";
    EXPECT_EQ(crc8({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xF4);
    EXPECT_EQ(crc8({}), 0x00);
}

// Eight bytes at a time and the tail byte by byte: every length and start
// offset around the eight-byte steps agrees with the bitwise definition.
TEST(Crc8, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    // Works from the highest bit down with polynomial 0x07. A single byte 0x01 is shifted seven
    // times to 0x80, and the eighth shift drops that bit and leaves 0x07.
    auto bitwise = [](const std::uint8_t* p, std::size_t n) {
        unsigned c = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int bit = 0; bit < 8; ++bit) c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
        }
        return static_cast<std::uint8_t>(c);
    };
    Bytes data(400);
    // A fixed seed gives the same bytes on every run. The top byte of x is used because the low
    // bits of such a generator repeat after short periods.
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    // Starts 0 to 7 cover each offset within an eight-byte step, and lengths up to 40 cover no,
    // one or several full steps with every tail length.
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t n = 0; n + start <= 40; ++n)
            ASSERT_EQ(crc8({data.data() + start, n}), bitwise(data.data() + start, n)) << start << "+" << n;
    // A longer run: 338 = 42 * 8 + 2, so 42 full steps and a tail of two bytes.
    EXPECT_EQ(crc8({data.data(), 338}), bitwise(data.data(), 338));
}

// Frames whose bytes encode_frame produces and decode turns back into the frame.
struct Vector {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Frame frame;
    Bytes bytes;
};

// With a single entry, the payload is the entry's value and the last Frame member is its tag. The
// third member is true where the two header bytes are reversed. The swapped frames have another
// CRC for the same area, so the CRC covers the header too.
const std::vector<Vector> kVectors = {
    {"v2_a6_empty", {{}, true, false, 0xA6}, kV2A6},
    {"v2_a1_empty", {{}, true, false, 0xA1}, {0xAA, 0x56, 0x03, 0x00, 0xA1, 0x00, 0x00, 0xE3}},
    {"v2_14_one_byte", {{0x00}, true, false, 0x14}, {0xAA, 0x56, 0x04, 0x00, 0x14, 0x01, 0x00, 0x00, 0xC5}},
    {"v1_a1_empty", {{}, false, false, 0xA1}, kV1A1},
    {"v1_30_three_bytes", {{1, 2, 3}, false, false, 0x30}, {0xAA, 0x55, 0x05, 0x00, 0x30, 0x03, 0x01, 0x02, 0x03, 0x30}},
    {"v2_swapped_a6", {{}, true, true, 0xA6}, {0x56, 0xAA, 0x03, 0x00, 0xA6, 0x00, 0x00, 0x03}},
    {"v2_swapped_14", {{0x00}, true, true, 0x14}, {0x56, 0xAA, 0x04, 0x00, 0x14, 0x01, 0x00, 0x00, 0x09}},
    {"v1_swapped_a1", {{}, false, true, 0xA1}, {0x55, 0xAA, 0x02, 0x00, 0xA1, 0x00, 0x6A}},
};

class FrameVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(FrameVectors, EncodesToTheBytes) {
    auto r = encode_frame(GetParam().frame);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, GetParam().bytes);
}

TEST_P(FrameVectors, DecodesToTheFrame) {
    FrameDecoder d;
    auto frames = d.decode(GetParam().bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], GetParam().frame);
    // Nothing may be left over, which shows that the CRC byte was consumed with the frame.
    EXPECT_TRUE(d.buffered().empty());
}

INSTANTIATE_TEST_SUITE_P(Examples, FrameVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

struct LengthCase {
    const char* name;
    bool is_v2;
    std::size_t payload_len;
    const char* error;  // nullptr: accepted
};

class EncodeLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(EncodeLength, LimitsThePayload) {
    const auto& c = GetParam();
    Frame f{Bytes(c.payload_len, 0x5A), c.is_v2, false, 0x40};
    auto r = encode_frame(f);
    if (c.error != nullptr) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.error);
        return;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The entry header is tag plus length: 3 bytes in version 2, 2 in version 1. The frame adds 5
    // more: two header bytes, two length bytes and the CRC. For 65532 bytes of payload that is
    // 65535 for the area and 65540 in all.
    const std::size_t tlv_len = c.payload_len + (c.is_v2 ? 3 : 2);
    ASSERT_EQ(r->size(), tlv_len + 5);
    EXPECT_EQ((*r)[2] | ((*r)[3] << 8), static_cast<int>(tlv_len));
    FrameDecoder d;
    auto frames = d.decode(*r);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], f);
}

// Version 2 is limited by the area length, since 65532 + 3 = 65535 is the most 16 bits can hold.
// Version 1 is limited by its one-byte value length, 255.
INSTANTIATE_TEST_SUITE_P(
    Limits, EncodeLength,
    ::testing::Values(
        LengthCase{"v2_largest", true, 65532, nullptr},
        // The TLV of these no longer fits the 16-bit length field.
        LengthCase{"v2_65533", true, 65533, "V2 TLV payload length must not exceed 65532 bytes (got 65533)"},
        LengthCase{"v2_65535", true, 65535, "V2 TLV payload length must not exceed 65532 bytes (got 65535)"},
        LengthCase{"v2_65536", true, 65536, "V2 TLV payload length must not exceed 65532 bytes (got 65536)"},
        LengthCase{"v1_largest", false, 255, nullptr},
        LengthCase{"v1_256", false, 256, "V1 TLV payload length must not exceed 255 bytes (got 256)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecoder, EmptyChunkLeavesTheBufferAsItWas) {
    FrameDecoder d;
    EXPECT_TRUE(d.decode({}).empty());
    EXPECT_TRUE(d.buffered().empty());
    const Bytes head(kV2A6.begin(), kV2A6.begin() + 5);
    EXPECT_TRUE(d.decode(head).empty());
    EXPECT_TRUE(d.decode({}).empty());
    EXPECT_EQ(buffered(d), head);
}

TEST(FrameDecoder, FewerThanSevenBytesAreNotExamined) {
    FrameDecoder d;
    // Seven bytes is the size of the smallest frame with a whole version 1 entry: 2 + 2 + 2 + 1.
    // Below that even plain noise stays in the buffer.
    const Bytes noise = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(d.decode(noise).empty());
    EXPECT_EQ(buffered(d), noise);
}

TEST(FrameDecoder, KeepsTheLastByteOfHeaderlessDataForAHeaderAcrossChunks) {
    corvane::testing::LogCapture cap;
    FrameDecoder d;
    // The seventh byte starts the search. No header is found, but the final 0xAA may be the first
    // half of one, so dropping it would lose the frame completed by the next chunk.
    EXPECT_TRUE(d.decode(Bytes{1, 2, 3, 4, 5, 6, 0xAA}).empty());
    EXPECT_EQ(buffered(d), Bytes{0xAA});
    auto frames = d.decode(Bytes(kV2A6.begin() + 1, kV2A6.end()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].msg_type, 0xA6);
    EXPECT_TRUE(d.buffered().empty());
}

TEST(FrameDecoder, FrameSplitAtEveryPointComesWithTheSecondChunk) {
    // Cuts at 1 to 12 of the 13 bytes, so the split falls inside the header, the length, the area
    // and just before the CRC.
    for (std::size_t cut = 1; cut < kV2Multi.size(); ++cut) {
        FrameDecoder d;
        EXPECT_TRUE(d.decode(Bytes(kV2Multi.begin(), kV2Multi.begin() + cut)).empty()) << cut;
        auto frames = d.decode(Bytes(kV2Multi.begin() + cut, kV2Multi.end()));
        ASSERT_EQ(frames.size(), 1u) << cut;
        EXPECT_EQ(frames[0].msg_type, 0x34);
        EXPECT_TRUE(d.buffered().empty());
    }
}

TEST(FrameDecoder, TwoFramesInOneChunkComeInOrder) {
    FrameDecoder d;
    auto frames = d.decode(concat({kV1A1, kV2A6}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Frame{{}, false, false, 0xA1}));
    EXPECT_EQ(frames[1], (Frame{{}, true, false, 0xA6}));
}

TEST(FrameDecoder, CrcFailureWarnsAndTheNextFrameStillComes) {
    corvane::testing::LogCapture cap;
    Bytes bad = kV2A6;
    // Replaces the right CRC, F5. In the warning, "expected" is the byte the frame carried and
    // "got" is the computed one.
    bad.back() = 0x12;
    FrameDecoder d;
    auto frames = d.decode(concat({bad, kV1A1}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].msg_type, 0xA1);
    EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{"CRC8 failed: expected 12, got F5"});
    for (const auto& r : cap.records()) EXPECT_EQ(r.target, "corvane_sdk::protocol::frame");
}

TEST(FrameDecoder, NoiseBeforeAHeaderIsDiscardedWithItsLength) {
    corvane::testing::LogCapture cap;
    FrameDecoder d;
    auto frames = d.decode(concat({{0x01, 0x02, 0x03}, kV2A6}));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(cap.messages(Level::Debug), std::vector<std::string>{"Discarding 3 bytes before frame header"});
}

TEST(FrameDecoder, TlvAreaOfSeveralEntriesIsThePayload) {
    FrameDecoder d;
    auto frames = d.decode(kV2Multi);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].msg_type, 0x34);
    EXPECT_TRUE(frames[0].is_v2);
    // With several entries the payload is the whole area, from the first tag up to the CRC, and
    // not just the first value. The message type is still the first tag, so parse_tlvs finds that
    // tag again in the payload.
    EXPECT_EQ(frames[0].payload, Bytes(kV2Multi.begin() + 4, kV2Multi.end() - 1));
    auto items = parse_tlvs(frames[0].payload, true);
    EXPECT_EQ(items, (std::vector<TlvItem>{{0x34, {0x02}}, {0x35, {0x03}}}));
}

TEST(FrameDecoder, Version2FrameWaitsForItsEighthByte) {
    // A good 7-byte frame behind a version 2 header: not examined at 7 bytes.
    const Bytes v2_short = {0xAA, 0x56, 0x02, 0x00, 0x42, 0x00, 0x26};
    FrameDecoder d;
    EXPECT_TRUE(d.decode(v2_short).empty());
    EXPECT_EQ(buffered(d), v2_short);
    // With an eighth byte it is consumed; its area is too short for a TLV.
    EXPECT_TRUE(d.decode(Bytes{0x01}).empty());
    // The seven bytes of the frame are gone and the new byte waits as the start of whatever comes
    // next.
    EXPECT_EQ(buffered(d), Bytes{0x01});

    FrameDecoder e;
    EXPECT_TRUE(e.decode(Bytes(kV2A6.begin(), kV2A6.end() - 1)).empty());
    EXPECT_EQ(e.decode(Bytes{kV2A6.back()}).size(), 1u);
}

TEST(FrameDecoder, GoodCrcWithoutAWholeFirstTlvGivesNoFrame) {
    struct Case {
        const char* name;
        Bytes frame;
    };
    // Each area is too short for an entry header, or names a value longer than what is left: 42 02
    // 09 claims two bytes and has one. The CRCs are good, so the entry check alone rejects them.
    const std::vector<Case> cases = {
        {"v1_area_of_one_byte", {0xAA, 0x55, 0x01, 0x00, 0x42, 0x3E}},
        {"v1_tlv_overruns", {0xAA, 0x55, 0x03, 0x00, 0x42, 0x02, 0x09, 0xFE}},
        {"v2_area_of_two_bytes", {0xAA, 0x56, 0x02, 0x00, 0x42, 0x00, 0x26}},
        {"v2_tlv_overruns", {0xAA, 0x56, 0x04, 0x00, 0x42, 0x05, 0x00, 0x09, 0xD9}},
    };
    for (const auto& c : cases) {
        corvane::testing::LogCapture cap;
        FrameDecoder d;
        // The good frame behind it shows that the bad one is consumed by its exact length. Nothing
        // is logged for it, unlike a CRC failure.
        auto frames = d.decode(concat({c.frame, kV1A1}));
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].msg_type, 0xA1) << c.name;
        EXPECT_TRUE(d.buffered().empty()) << c.name;
        EXPECT_TRUE(cap.records().empty()) << c.name;
    }
}

TEST(FrameDecoder, ShortVersion1FrameIsConsumedOnceAnotherByteArrives) {
    // This frame is complete at six bytes, one below the minimum the decoder looks at, so it
    // waits. The first byte of the next frame makes seven, and then the six are consumed and that
    // byte is kept.
    const Bytes v1_short = {0xAA, 0x55, 0x01, 0x00, 0x42, 0x3E};
    FrameDecoder d;
    EXPECT_TRUE(d.decode(v1_short).empty());
    EXPECT_EQ(buffered(d), v1_short);
    EXPECT_TRUE(d.decode(Bytes{kV1A1[0]}).empty());
    EXPECT_EQ(buffered(d), Bytes{kV1A1[0]});
    auto frames = d.decode(Bytes(kV1A1.begin() + 1, kV1A1.end()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].msg_type, 0xA1);
}

// The items are what must be returned even when a warning is expected, since entries before a bad
// one are kept.
struct TlvCase {
    const char* name;
    bool is_v2;
    Bytes data;
    std::vector<TlvItem> items;
    const char* warning;  // nullptr: silent
};

class ParseTlvs : public ::testing::TestWithParam<TlvCase> {};

TEST_P(ParseTlvs, SplitsTheArea) {
    const auto& c = GetParam();
    corvane::testing::LogCapture cap;
    EXPECT_EQ(parse_tlvs(c.data, c.is_v2), c.items);
    auto warnings = cap.messages(Level::Warn);
    if (c.warning == nullptr) {
        EXPECT_TRUE(cap.records().empty());
    } else {
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
}

// Two endings are told apart. An entry whose value runs past the end stops the split with a
// warning, while leftover bytes too few for an entry header are dropped silently.
INSTANTIATE_TEST_SUITE_P(
    Areas, ParseTlvs,
    ::testing::Values(
        TlvCase{"v2_value_past_end", true, {0x01, 0x05, 0x00, 0xAA, 0xBB}, {}, "V2 TLV length exceeds data bounds"},
        TlvCase{"v2_empty_value_and_stray_byte", true, {0x01, 0x00, 0x00, 0x02}, {{0x01, {}}}, nullptr},
        TlvCase{"v2_two_stray_bytes", true, {0x01, 0x01, 0x00, 0x07, 0x02, 0x03}, {{0x01, {0x07}}}, nullptr},
        TlvCase{"v2_entries_before_truncation_kept", true,
                {0x01, 0x01, 0x00, 0xAA, 0x02, 0x09, 0x00, 0xBB},
                {{0x01, {0xAA}}},
                "V2 TLV length exceeds data bounds"},
        TlvCase{"v2_length_is_little_endian", true, [] {
                    // The length bytes 00 01 mean 256 when read low byte first. Read high byte
                    // first they would mean 1, and the entry would end after a single EE.
                    Bytes b = {0x09, 0x00, 0x01};
                    b.resize(3 + 256, 0xEE);
                    return b;
                }(),
                {{0x09, Bytes(256, 0xEE)}}, nullptr},
        TlvCase{"v2_equal_tags_all_kept", true,
                {0x05, 0x01, 0x00, 0x01, 0x05, 0x01, 0x00, 0x02},
                {{0x05, {0x01}}, {0x05, {0x02}}},
                nullptr},
        TlvCase{"v1_two_entries", false, {0x01, 0x02, 0xAA, 0xBB, 0x02, 0x00}, {{0x01, {0xAA, 0xBB}}, {0x02, {}}}, nullptr},
        TlvCase{"v1_value_past_end", false, {0x01, 0x03, 0xAA}, {}, "V1 TLV length exceeds data bounds"},
        TlvCase{"v1_stray_byte", false, {0x01, 0x00, 0x02}, {{0x01, {}}}, nullptr},
        // A version 2 area read as version 1 takes the low length byte only.
        TlvCase{"v1_reads_one_length_byte", false, {0x01, 0x01, 0x00}, {{0x01, {0x00}}}, nullptr},
        TlvCase{"empty", true, {}, {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
