#include "protocol/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "utils/logging.hpp"

namespace corvane::protocol {

namespace {

constexpr std::array<std::uint8_t, 256> make_crc_table() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
        table[i] = static_cast<std::uint8_t>(c);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kCrcTable = make_crc_table();

// kCrcSlices[k][x]: the CRC of byte x followed by k zero bytes. The CRC is
// linear, so eight bytes fold into eight independent lookups.
constexpr std::array<std::array<std::uint8_t, 256>, 8> make_crc_slices() {
    std::array<std::array<std::uint8_t, 256>, 8> t{};
    t[0] = kCrcTable;
    for (std::size_t k = 1; k < 8; ++k)
        for (unsigned x = 0; x < 256; ++x) t[k][x] = kCrcTable[t[k - 1][x]];
    return t;
}

constexpr auto kCrcSlices = make_crc_slices();

constexpr std::uint8_t kSync = 0xAA;
constexpr std::uint8_t kV1 = 0x55;
constexpr std::uint8_t kV2 = 0x56;

// The decoder does not look at fewer bytes than the smallest version 1 frame.
constexpr std::size_t kMinExamined = 7;
constexpr std::size_t kMinExaminedV2 = 8;

// While a few bytes of unknown role are pending, this many more are copied in
// at a time; once a header's length is known, exactly the missing bytes are.
constexpr std::size_t kSmallTopUp = 64;

constexpr bool is_version_byte(std::uint8_t b) { return b == kV1 || b == kV2; }

constexpr bool is_header(std::uint8_t b0, std::uint8_t b1) {
    return (b0 == kSync && is_version_byte(b1)) || (is_version_byte(b0) && b1 == kSync);
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// First position i in [from, n - 2] where d[i], d[i + 1] form a header. Every
// header holds an AA, so candidates are found with memchr and checked on both sides.
std::size_t find_header(const std::uint8_t* d, std::size_t from, std::size_t n) {
    std::size_t j = from;
    while (j < n) {
        const void* hit = std::memchr(d + j, kSync, n - j);
        if (hit == nullptr) return kNone;
        j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
        if (j > from && is_version_byte(d[j - 1])) return j - 1;
        if (j + 1 < n && is_version_byte(d[j + 1])) return j;
        ++j;
    }
    return kNone;
}

// When the frames that scan finds in `d` arrived, by where each ends: the
// bytes before `fresh_from` were held from earlier chunks (each chunk's
// time is in `held`, by stream offset from `base`), the rest came at `at`.
template <typename Chunks>
struct StampOf {
    std::size_t fresh_from;
    Frame::time_point at;
    const Chunks* held;
    std::uint64_t base;
    Frame::time_point operator()(std::size_t end) const {
        if (end > fresh_from) return at;
        const std::uint64_t last = base + end - 1;
        auto c = std::upper_bound(held->begin(), held->end(), last,
                                  [](std::uint64_t off, const auto& ch) { return off < ch.end; });
        return c == held->end() ? at : c->at;
    }
};

// Produces the frame of a TLV area whose CRC matched, unless its first TLV is
// missing or overruns the area.
void emit_frame(const std::uint8_t* area, std::size_t len, bool v2, bool swapped, Frame::time_point received,
                std::vector<Frame>& out) {
    const std::size_t tlv_header = v2 ? 3 : 2;
    if (len < tlv_header) return;
    const std::size_t value_len = v2 ? (area[1] | (std::size_t{area[2]} << 8)) : area[1];
    if (tlv_header + value_len > len) return;
    Frame& f = out.emplace_back();
    f.msg_type = area[0];
    f.is_v2 = v2;
    f.swapped = swapped;
    f.received = received;
    if (tlv_header + value_len == len) {
        f.payload.assign(area + tlv_header, area + len);
    } else {
        f.payload.assign(area, area + len);
    }
}

// Decodes the frames of d; returns how many leading bytes are used up. The
// bytes from there on are what the decoder must keep for the next call.
template <typename Stamp>
std::size_t scan(std::span<const std::uint8_t> d, const Stamp& stamp, std::vector<Frame>& out) {
    const std::size_t n = d.size();
    const std::uint8_t* p = d.data();
    std::size_t pos = 0;
    while (n - pos >= kMinExamined) {
        const std::size_t i = find_header(p, pos, n);
        if (i == kNone) {
            // The last byte may be the first half of a header.
            return n - 1;
        }
        if (i > pos) {
            log::debug(log::target::frame, "Discarding {} bytes before frame header", i - pos);
            pos = i;
            if (n - pos < kMinExamined) break;
        }
        const bool v2 = p[pos] == kV2 || p[pos + 1] == kV2;
        if (v2 && n - pos < kMinExaminedV2) break;
        const std::size_t len = p[pos + 2] | (std::size_t{p[pos + 3]} << 8);
        if (n - pos < len + kFrameOverhead) break;
        const std::uint8_t carried = p[pos + 4 + len];
        const std::uint8_t computed = crc8(d.subspan(pos, len + 4));
        if (carried != computed) {
            log::warn(log::target::frame, "CRC8 failed: expected {:02X}, got {:02X}", carried, computed);
            pos += 1;
            continue;
        }
        emit_frame(p + pos + 4, len, v2, p[pos] != kSync, stamp(pos + len + kFrameOverhead), out);
        pos += len + kFrameOverhead;
    }
    return pos;
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> data) {
    std::uint8_t crc = 0;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; p += 8, n -= 8) {
        const auto& t = kCrcSlices;
        crc = t[7][crc ^ p[0]] ^ t[6][p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
              t[0][p[7]];
    }
    for (; n > 0; ++p, --n) crc = kCrcTable[crc ^ *p];
    return crc;
}

Result<std::vector<std::uint8_t>> encode_frame(const Frame& frame) {
    const std::size_t n = frame.payload.size();
    // A version 2 payload above kMaxV2Payload would overflow the frame's length
    // field (the TLV's own 3 bytes count in it).
    if (frame.is_v2 && n > kMaxV2Payload) {
        return Error(fmt::format("V2 TLV payload length must not exceed {} bytes (got {})", kMaxV2Payload, n));
    }
    if (!frame.is_v2 && n > kMaxV1Payload) {
        return Error(fmt::format("V1 TLV payload length must not exceed 255 bytes (got {})", n));
    }
    const std::size_t tlv_len = n + (frame.is_v2 ? 3 : 2);
    const std::uint8_t version = frame.is_v2 ? kV2 : kV1;

    std::vector<std::uint8_t> out;
    out.reserve(tlv_len + kFrameOverhead);
    if (frame.swapped) {
        out.push_back(version);
        out.push_back(kSync);
    } else {
        out.push_back(kSync);
        out.push_back(version);
    }
    out.push_back(static_cast<std::uint8_t>(tlv_len & 0xFF));
    out.push_back(static_cast<std::uint8_t>(tlv_len >> 8));
    out.push_back(frame.msg_type);
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    if (frame.is_v2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    out.push_back(crc8(out));
    return out;
}

std::vector<TlvItem> parse_tlvs(std::span<const std::uint8_t> data, bool is_v2) {
    std::vector<TlvItem> items;
    const std::size_t header = is_v2 ? 3 : 2;
    std::size_t pos = 0;
    while (data.size() - pos >= header) {
        const std::uint8_t tag = data[pos];
        const std::size_t len = is_v2 ? (data[pos + 1] | (std::size_t{data[pos + 2]} << 8)) : data[pos + 1];
        if (len > data.size() - pos - header) {
            if (is_v2) {
                log::warn(log::target::frame, "V2 TLV length exceeds data bounds");
            } else {
                log::warn(log::target::frame, "V1 TLV length exceeds data bounds");
            }
            break;
        }
        const auto value = data.subspan(pos + header, len);
        items.push_back(TlvItem{tag, std::vector<std::uint8_t>(value.begin(), value.end())});
        pos += header + len;
    }
    return items;
}

std::vector<Frame> FrameDecoder::decode(std::span<const std::uint8_t> chunk, Frame::time_point at) {
    return decode_held(chunk, at, 0);
}

// Decodes `chunk` as the next bytes of the stream, of which the first `held`
// were held before (abandon_pending feeds what it kept back).
std::vector<Frame> FrameDecoder::decode_held(std::span<const std::uint8_t> chunk, Frame::time_point at,
                                             std::size_t held) {
    std::vector<Frame> frames;
    const std::uint64_t fresh_start = fed_ + held;  // stream offset of the first byte that came at `at`
    std::uint64_t base = fed_ - buf_.size();        // stream offset of buf_[0]
    fed_ += chunk.size();
    // Pending bytes first: top the buffer up only as far as the pending frame
    // needs, so that once it is used up the rest is decoded in place.
    while (!buf_.empty() && !chunk.empty()) {
        std::size_t want = kSmallTopUp;
        if (buf_.size() >= 4 && is_header(buf_[0], buf_[1])) {
            const std::size_t len = buf_[2] | (std::size_t{buf_[3]} << 8);
            const std::size_t target = std::max(len + kFrameOverhead, kMinExaminedV2);
            if (target > buf_.size()) want = target - buf_.size();
        }
        const std::size_t take = std::min(want, chunk.size());
        buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        chunk = chunk.subspan(take);
        const StampOf<std::deque<Chunk>> stamp{static_cast<std::size_t>(fresh_start > base ? fresh_start - base : 0),
                                               at, &held_at_, base};
        const std::size_t used = scan(buf_, stamp, frames);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
        base += used;
    }
    if (!chunk.empty()) {
        const StampOf<std::deque<Chunk>> stamp{static_cast<std::size_t>(fresh_start > base ? fresh_start - base : 0),
                                               at, &held_at_, base};
        const std::size_t used = scan(chunk, stamp, frames);
        buf_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(used), chunk.end());
    }
    if (buf_.empty()) {
        held_at_.clear();
    } else {
        while (!held_at_.empty() && held_at_.front().end <= held_offset()) held_at_.pop_front();
        // Nothing new when only held bytes were fed again.
        if (held_at_.empty() || held_at_.back().end < fed_) held_at_.push_back(Chunk{fed_, at});
    }
    return frames;
}

std::optional<std::size_t> FrameDecoder::pending_frame_size() const {
    if (buf_.size() < 4 || !is_header(buf_[0], buf_[1])) return std::nullopt;
    return (buf_[2] | (std::size_t{buf_[3]} << 8)) + kFrameOverhead;
}

std::vector<Frame> FrameDecoder::abandon_pending() {
    if (buf_.empty()) return {};
    std::vector<std::uint8_t> rest(buf_.begin() + 1, buf_.end());
    buf_.clear();
    fed_ -= rest.size();  // fed again below, as bytes that were held
    return decode_held(rest, {}, rest.size());
}

void ArrivalMarks::note(std::uint64_t end, time_point at) {
    if (count_ > 0 && marks_[count_ - 1].end >= end) return;
    if (count_ == kMarks) {
        // Merge the neighbours whose bytes then span the least time, so that
        // no mark's error grows far beyond the others'; never the first.
        std::size_t best = 1;
        for (std::size_t i = 2; i + 1 < count_; ++i)
            if (marks_[i + 1].latest - marks_[i].earliest < marks_[best + 1].latest - marks_[best].earliest) best = i;
        marks_[best].end = marks_[best + 1].end;
        marks_[best].latest = marks_[best + 1].latest;
        std::copy(marks_.begin() + static_cast<std::ptrdiff_t>(best + 2), marks_.begin() + static_cast<std::ptrdiff_t>(count_),
                  marks_.begin() + static_cast<std::ptrdiff_t>(best + 1));
        --count_;
    }
    marks_[count_++] = Mark{end, at, at};
}

void ArrivalMarks::forget_before(std::uint64_t offset) {
    std::size_t gone = 0;
    while (gone < count_ && marks_[gone].end <= offset) ++gone;
    if (gone == 0) return;
    std::copy(marks_.begin() + static_cast<std::ptrdiff_t>(gone), marks_.begin() + static_cast<std::ptrdiff_t>(count_),
              marks_.begin());
    count_ -= gone;
}

ArrivalMarks::time_point ArrivalMarks::arrival_of(std::uint64_t offset, time_point unknown) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (marks_[i].end > offset) return marks_[i].latest;
    return unknown;
}

std::chrono::microseconds frame_arrival_budget(std::size_t frame_size, std::uint32_t bytes_per_second) {
    const auto transfer_us = static_cast<std::int64_t>(frame_size) * 1'500'000 / std::max<std::uint32_t>(bytes_per_second, 1);
    return std::chrono::microseconds(transfer_us + 250'000);
}

}  // namespace corvane::protocol
