// Wire frames: header (AA 55 / AA 56, possibly byte-swapped), 16-bit LE length
// of the TLV area, the TLVs, CRC-8/SMBUS over everything before it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace corvane::protocol {

struct Frame {
    using time_point = std::chrono::steady_clock::time_point;

    // Outgoing: the value of the single TLV. Received: the first TLV's value when
    // it fills the area, else the whole TLV area for parse_tlvs.
    std::vector<std::uint8_t> payload;
    bool is_v2 = true;     // 16-bit TLV lengths; commands are always version 2
    bool swapped = false;  // header bytes in reverse order (55 AA / 56 AA)
    std::uint8_t msg_type = 0;  // tag of the first TLV
    // Received: when the read or notification that completed it came in
    // (reply pairing); the default, for a frame made in process, is unknown.
    time_point received{};

    // The content only: the receive stamp is no part of it.
    bool operator==(const Frame& o) const {
        return payload == o.payload && is_v2 == o.is_v2 && swapped == o.swapped && msg_type == o.msg_type;
    }
};

struct TlvItem {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> value;

    bool operator==(const TlvItem&) const = default;
};

// Header, length and CRC around the TLV area.
inline constexpr std::size_t kFrameOverhead = 5;
// Longest payloads encode_frame accepts: a version 2 TLV adds 3 bytes and the
// whole TLV must fit the 16-bit length field, hence 65532 and not 65535.
inline constexpr std::size_t kMaxV2Payload = 0xFFFF - 3;
inline constexpr std::size_t kMaxV1Payload = 0xFF;
// A header with the largest length field holds the decoder for this many bytes.
inline constexpr std::size_t kMaxFrameSize = 0xFFFF + kFrameOverhead;

// CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR.
std::uint8_t crc8(std::span<const std::uint8_t> data);

// One frame with exactly one TLV (tag msg_type, value payload).
Result<std::vector<std::uint8_t>> encode_frame(const Frame& frame);

// Splits a TLV area into its entries; stops with a warning at a truncated entry.
std::vector<TlvItem> parse_tlvs(std::span<const std::uint8_t> data, bool is_v2);

// When the bytes a decoder holds arrived, by stream offset, so that a header
// found deep in the held bytes (behind a false one given up) has its
// deadline counted from its own arrival. A reader notes each chunk it feeds
// while a frame is pending. Bounded: past kMarks marks, the two neighbours
// whose bytes then span the least time merge and count from the later time:
// a header may count as newer than it is, never older, so a genuine frame is
// never given up before its own deadline. The first mark (the held bytes'
// head) never merges. For the false-header deadline only: reply pairing
// uses the decoder's exact stamps.
class ArrivalMarks {
public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr std::size_t kMarks = 32;

    // The stream's bytes before offset `end` had all arrived by `at`.
    void note(std::uint64_t end, time_point at);
    // The bytes before `offset` are no longer held.
    void forget_before(std::uint64_t offset);
    // When the byte at `offset` arrived; `unknown` when no mark covers it.
    time_point arrival_of(std::uint64_t offset, time_point unknown) const;
    void clear() { count_ = 0; }
    std::size_t size() const { return count_; }

private:
    struct Mark {
        std::uint64_t end;
        time_point earliest, latest;  // of the chunks merged into it
    };
    std::array<Mark, kMarks> marks_{};
    std::size_t count_ = 0;
};

// Turns a received byte stream into frames, resynchronising after noise and
// corruption. Not thread-safe; one decoder per stream.
//
// Each frame is stamped with the receipt of the chunk that completed it
// (`at` of decode), exactly: also a frame found in bytes held from earlier
// chunks (behind a header that proved false), from the decoder's record of
// when the held chunks came (one entry per chunk, bounded by the held bytes).
class FrameDecoder {
public:
    // Frames completed by this chunk, in stream order; the rest stays
    // buffered. `at`: when the chunk was received.
    std::vector<Frame> decode(std::span<const std::uint8_t> chunk, Frame::time_point at = {});

    // Bytes held for the next call: fewer than 7, or one incomplete frame that
    // starts with a header (at most kMaxFrameSize - 1 bytes).
    std::span<const std::uint8_t> buffered() const { return buf_; }

    // While the bytes held start with a header: the size of the whole frame
    // it claims.
    std::optional<std::size_t> pending_frame_size() const;
    // Stream position of the first byte held (bytes given to decode before it).
    std::uint64_t held_offset() const { return fed_ - buf_.size(); }
    // Gives the pending frame up as on a CRC mismatch: drops its first byte
    // and decodes what is held.
    std::vector<Frame> abandon_pending();

private:
    struct Chunk {
        std::uint64_t end;  // stream offset after its last byte
        Frame::time_point at;
    };
    std::vector<Frame> decode_held(std::span<const std::uint8_t> chunk, Frame::time_point at, std::size_t held);

    std::vector<std::uint8_t> buf_;
    std::uint64_t fed_ = 0;
    std::deque<Chunk> held_at_;  // when the chunks of the held bytes came
};

// How long a frame of `frame_size` bytes may take to arrive, from its header,
// on a link of `bytes_per_second` before its header is taken for noise: half
// as long again as the bytes need, plus 250 ms.
std::chrono::microseconds frame_arrival_budget(std::size_t frame_size, std::uint32_t bytes_per_second);

}  // namespace corvane::protocol
