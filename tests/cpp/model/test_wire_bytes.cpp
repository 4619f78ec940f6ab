// The little-endian field writers: exact bytes, and a round trip through
// the readers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "model/wire_bytes.hpp"

namespace {

namespace wire = corvane::model::wire;
using Bytes = std::vector<std::uint8_t>;

TEST(WireBytes, U16WritersPutTheLowByteFirst) {
    struct Case {
        std::uint16_t value;
        std::array<std::uint8_t, 2> bytes;
    };
    // The value 0x0102 has two different bytes, so a swapped order fails. The 0x00FF and 0xFF00
    // rows catch a lost or smeared half.
    for (const Case c : {Case{0x0000, {0x00, 0x00}}, Case{0x0102, {0x02, 0x01}}, Case{0x00FF, {0xFF, 0x00}},
                         Case{0xFF00, {0x00, 0xFF}}, Case{0xFFFF, {0xFF, 0xFF}}, Case{0x8001, {0x01, 0x80}}}) {
        SCOPED_TRACE(c.value);
        // The 0xEE bytes on both sides of the field must survive, so a writer that stores too much
        // is caught. Starting at index 1 also means the pointer need not be aligned.
        std::array<std::uint8_t, 4> b{0xEE, 0xEE, 0xEE, 0xEE};
        wire::put_u16_le(&b[1], c.value);
        EXPECT_EQ(b, (std::array<std::uint8_t, 4>{0xEE, c.bytes[0], c.bytes[1], 0xEE}));  // nothing around it
        EXPECT_EQ(wire::u16_le(&b[1]), c.value);
        // Same bits read as signed: 0x8001 becomes -32767.
        EXPECT_EQ(wire::i16_le(&b[1]), static_cast<std::int16_t>(c.value));
    }
}

TEST(WireBytes, U32WritersPutTheLowByteFirst) {
    struct Case {
        std::uint32_t value;
        std::array<std::uint8_t, 4> bytes;
    };
    // The last row sets the highest and lowest bits, so a shift done in too narrow or in a signed
    // type would show.
    for (const Case c : {Case{0x00000000, {0x00, 0x00, 0x00, 0x00}}, Case{0x01020304, {0x04, 0x03, 0x02, 0x01}},
                         Case{0x000000FF, {0xFF, 0x00, 0x00, 0x00}}, Case{0xFF000000, {0x00, 0x00, 0x00, 0xFF}},
                         Case{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}, Case{0x80000001, {0x01, 0x00, 0x00, 0x80}}}) {
        SCOPED_TRACE(c.value);
        std::array<std::uint8_t, 6> b{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        wire::put_u32_le(&b[1], c.value);
        EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0xEE, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], 0xEE}));
        EXPECT_EQ(wire::u32_le(&b[1]), c.value);
        // The same bytes read the other way round.
        const std::array<std::uint8_t, 4> reversed{c.bytes[3], c.bytes[2], c.bytes[1], c.bytes[0]};
        EXPECT_EQ(wire::u32_be(reversed.data()), c.value);

        // The vector starts with one byte to prove that appending keeps what is there and adds
        // exactly four bytes after it.
        Bytes out{0x7A};
        wire::append_u32_le(out, c.value);
        EXPECT_EQ(out, (Bytes{0x7A, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}));
    }
}

TEST(WireBytes, BigEndianReadersTakeTheHighByteFirst) {
    const std::array<std::uint8_t, 4> b{0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(wire::u32_be(b.data()), 0x12345678u);
    // Takes the first three bytes only and leaves out the 0x78.
    EXPECT_EQ(wire::u24_be(b.data()), 0x123456u);
    const std::array<std::uint8_t, 3> negative{0xFF, 0xFF, 0xFE};
    EXPECT_EQ(wire::u24_be(negative.data()), 0xFFFFFEu);
    // FF FF FE is 16777214 unsigned, and 16777214 - 2^24 = -2 signed.
    EXPECT_EQ(wire::i24_be(negative.data()), -2);
}

}  // namespace
