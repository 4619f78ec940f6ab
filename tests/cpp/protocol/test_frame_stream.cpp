// Decoding of whole byte streams: random frame streams with noise and corrupted
// frames cut at random points, and spurious headers that hold the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "protocol/frame.hpp"

using corvane::log::Level;
using corvane::protocol::crc8;
using corvane::protocol::encode_frame;
using corvane::protocol::Frame;
using corvane::protocol::FrameDecoder;
using corvane::protocol::kMaxFrameSize;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool is_header_byte(std::uint8_t b) { return b == 0x55 || b == 0x56 || b == 0xAA; }

Bytes encode(const Frame& f) {
    auto r = encode_frame(f);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Bytes{};
}

// Wire bytes of a frame with an arbitrary TLV area and a correct CRC.
Bytes raw_frame(bool v2, bool swapped, const Bytes& area) {
    const std::uint8_t ver = v2 ? 0x56 : 0x55;
    Bytes out = swapped ? Bytes{ver, 0xAA} : Bytes{0xAA, ver};
    out.push_back(static_cast<std::uint8_t>(area.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(area.size() >> 8));
    out.insert(out.end(), area.begin(), area.end());
    out.push_back(crc8(out));
    return out;
}

void append_tlv(Bytes& area, bool v2, std::uint8_t tag, const Bytes& value) {
    area.push_back(tag);
    area.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
    if (v2) area.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    area.insert(area.end(), value.begin(), value.end());
}

struct Stream {
    Bytes bytes;
    std::vector<Frame> frames;  // what a decoder must give for the bytes
};

class StreamBuilder {
public:
    explicit StreamBuilder(std::uint32_t seed) : rng_(seed) {}

    Stream build(int items) {
        Stream s;
        for (int k = 0; k < items; ++k) {
            switch (pick(0, 9)) {
                case 0: case 1: case 2: case 3: add_frame(s); break;
                case 4: add_multi_tlv_frame(s); break;
                case 5: case 6: add_noise(s); break;
                case 7: add_corrupted_frame(s); break;
                case 8: add_silent_frame(s); break;
                default: add_frame(s, 2000); break;
            }
        }
        return s;
    }

    // Chunk sizes covering the stream, with empty and one-byte chunks among them.
    std::vector<std::size_t> cuts(std::size_t total) {
        std::vector<std::size_t> sizes;
        std::size_t done = 0;
        while (done < total) {
            std::size_t n;
            switch (pick(0, 3)) {
                case 0: n = 0; break;
                case 1: n = 1; break;
                case 2: n = pick(2, 16); break;
                default: n = pick(17, 600); break;
            }
            n = std::min(n, total - done);
            sizes.push_back(n);
            done += n;
        }
        return sizes;
    }

private:
    std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
    std::uint8_t any_byte() { return static_cast<std::uint8_t>(pick(0, 255)); }
    std::uint8_t safe_byte() {
        for (;;) {
            const std::uint8_t b = any_byte();
            if (!is_header_byte(b)) return b;
        }
    }
    Bytes any_bytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = any_byte();
        return b;
    }

    // Payload bytes are unrestricted: a good frame is consumed whole.
    void add_frame(Stream& s, std::size_t max_len = 300) {
        const bool v2 = pick(0, 1) == 1;
        Frame f{any_bytes(pick(0, v2 ? max_len : std::min<std::size_t>(max_len, 255))), v2, pick(0, 1) == 1, any_byte()};
        const Bytes b = encode(f);
        s.bytes.insert(s.bytes.end(), b.begin(), b.end());
        s.frames.push_back(std::move(f));
    }

    void add_multi_tlv_frame(Stream& s) {
        const bool v2 = pick(0, 1) == 1;
        Bytes area;
        const std::size_t count = pick(2, 4);
        for (std::size_t i = 0; i < count; ++i) append_tlv(area, v2, any_byte(), any_bytes(pick(0, 20)));
        const bool swapped = pick(0, 1) == 1;
        const Bytes b = raw_frame(v2, swapped, area);
        s.bytes.insert(s.bytes.end(), b.begin(), b.end());
        s.frames.push_back(Frame{area, v2, swapped, area[0]});
    }

    // Noise holds no header byte, so it can start no spurious header.
    void add_noise(Stream& s) {
        const std::size_t n = pick(1, 40);
        for (std::size_t i = 0; i < n; ++i) s.bytes.push_back(safe_byte());
    }

    // A frame with a wrong CRC; behind its header it holds no header byte, so
    // resynchronising from its second byte finds nothing inside it.
    void add_corrupted_frame(Stream& s) {
        for (;;) {
            const bool v2 = pick(0, 1) == 1;
            Bytes value(pick(0, 60));
            for (auto& x : value) x = safe_byte();
            Bytes area;
            append_tlv(area, v2, safe_byte(), value);
            Bytes b = raw_frame(v2, pick(0, 1) == 1, area);
            const std::uint8_t good = b.back();
            b.back() = safe_byte();
            if (b.back() == good) continue;
            if (std::any_of(b.begin() + 2, b.end(), is_header_byte)) continue;
            s.bytes.insert(s.bytes.end(), b.begin(), b.end());
            return;
        }
    }

    // A good CRC around an area whose first TLV overruns it: consumed, no frame.
    void add_silent_frame(Stream& s) {
        const bool v2 = pick(0, 1) == 1;
        Bytes area = {any_byte(), 0x10, 0x00};
        area.resize(area.size() + pick(0, 8), 0x00);
        const Bytes b = raw_frame(v2, false, area);
        s.bytes.insert(s.bytes.end(), b.begin(), b.end());
    }

    std::mt19937 rng_;
};

// Chunks of n bytes, the last one shorter.
std::vector<std::size_t> even_cuts(std::size_t total, std::size_t n) {
    std::vector<std::size_t> sizes(total / n, n);
    if (total % n != 0) sizes.push_back(total % n);
    return sizes;
}

std::vector<Frame> decode_in_chunks(FrameDecoder& d, std::span<const std::uint8_t> bytes,
                                    const std::vector<std::size_t>& sizes) {
    std::vector<Frame> out;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        if (at + n > bytes.size()) {
            ADD_FAILURE() << "cuts reach past the stream";
            break;
        }
        auto frames = d.decode(bytes.subspan(at, n));
        at += n;
        out.insert(out.end(), frames.begin(), frames.end());
        EXPECT_LT(d.buffered().size(), kMaxFrameSize);
    }
    return out;
}

TEST(FrameStream, SameFramesHoweverTheBytesAreSplit) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        StreamBuilder gen(seed);
        const Stream s = gen.build(40);
        // A trailing silent frame may stay buffered: the decoder waits for a
        // seventh byte. The frames are known either way.
        FrameDecoder whole;
        EXPECT_EQ(whole.decode(s.bytes), s.frames) << "seed " << seed;
        for (int split = 0; split < 3; ++split) {
            FrameDecoder d;
            EXPECT_EQ(decode_in_chunks(d, s.bytes, gen.cuts(s.bytes.size())), s.frames)
                << "seed " << seed << " split " << split;
        }
    }
}

TEST(FrameStream, ByteByByteGivesTheSameFrames) {
    StreamBuilder gen(4242);
    const Stream s = gen.build(60);
    FrameDecoder d;
    EXPECT_EQ(decode_in_chunks(d, s.bytes, even_cuts(s.bytes.size(), 1)), s.frames);
}

TEST(FrameStream, LargestFrameInReadSizedChunks) {
    Frame big{Bytes(corvane::protocol::kMaxV2Payload), true, false, 0x71};
    for (std::size_t i = 0; i < big.payload.size(); ++i) big.payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes b = encode(big);
    ASSERT_EQ(b.size(), kMaxFrameSize);
    FrameDecoder d;
    EXPECT_EQ(decode_in_chunks(d, b, even_cuts(b.size(), 4096)),
              std::vector<Frame>{big});
    EXPECT_TRUE(d.buffered().empty());
}

const Frame kGood{Bytes(330, 0x11), true, false, 0x1F};

// A spurious header holds back the frames behind it until its whole frame is
// buffered (up to 65540 bytes); its CRC then fails and they all come out.
struct HoldCase {
    const char* name;
    Bytes before;
    std::size_t held;  // stream length at which the spurious frame is complete
};

class SpuriousHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(SpuriousHold, FramesComeOutOnceItsCrcFails) {
    const auto& c = GetParam();
    corvane::testing::LogCapture cap;
    const Bytes good = encode(kGood);
    Bytes stream = c.before;
    std::size_t count = 0;
    while (stream.size() < c.held + good.size()) {
        stream.insert(stream.end(), good.begin(), good.end());
        ++count;
    }
    FrameDecoder d;
    std::vector<Frame> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min<std::size_t>(4096, stream.size() - at);
        auto frames = d.decode(std::span(stream).subspan(at, n));
        at += n;
        if (at < c.held) EXPECT_TRUE(frames.empty()) << at;
        out.insert(out.end(), frames.begin(), frames.end());
        EXPECT_LT(d.buffered().size(), kMaxFrameSize);
    }
    EXPECT_EQ(out, std::vector<Frame>(count, kGood));
    EXPECT_EQ(cap.messages(Level::Warn).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpuriousHold,
    ::testing::Values(
        HoldCase{"largest_length", {0xAA, 0x56, 0xFF, 0xFF}, kMaxFrameSize},
        // Noise ending in 55 pairs with the good frame's AA: length 0x4D56
        // taken from the good header's next bytes.
        HoldCase{"straddling_swapped_v1", {0x01, 0x55}, 1 + 0x4D56 + 5}),
    [](const auto& info) { return std::string(info.param.name); });

struct SpuriousCase {
    const char* name;
    Bytes before;  // bytes ahead of the good frames
};

class SpuriousHeader : public ::testing::TestWithParam<SpuriousCase> {};

TEST_P(SpuriousHeader, FramesBehindItAreRecovered) {
    corvane::testing::LogCapture cap;
    const Bytes good = encode(kGood);
    Bytes stream = GetParam().before;
    for (int i = 0; i < 3; ++i) stream.insert(stream.end(), good.begin(), good.end());
    FrameDecoder d;
    EXPECT_EQ(d.decode(stream), std::vector<Frame>(3, kGood));
    EXPECT_TRUE(d.buffered().empty());
    EXPECT_FALSE(cap.messages(Level::Warn).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpuriousHeader,
    ::testing::Values(
        // Its frame would end inside the first good frame.
        SpuriousCase{"v1_short_length", {0xAA, 0x55, 0x04, 0x00}},
        SpuriousCase{"v2_swapped_mid_length", {0x01, 0x56, 0xAA, 0x40, 0x01, 0x02}},
        // Two stacked headers, each reaching into the good frames.
        SpuriousCase{"stacked", {0xAA, 0x56, 0x20, 0x00, 0x55, 0xAA, 0x09, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- giving up a pending frame ---------------------------------------------------------

TEST(FrameDecoderPending, FalseHeaderGivenUpReleasesTheFramesBehindIt) {
    const Frame reply{{0x01, 0x02, 0x03}, true, false, 0xA7};
    const Frame eeg{Bytes(33, 0x11), true, false, 0x1F};
    // Noise with a header claiming 0xFFFF bytes, then two genuine frames.
    Bytes stream{0x00, 0xAA, 0x56, 0xFF, 0xFF, 0x42};
    for (const Frame& f : {reply, eeg}) {
        const Bytes b = encode(f);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    FrameDecoder d;
    EXPECT_TRUE(d.decode(stream).empty());
    ASSERT_EQ(d.pending_frame_size(), std::optional<std::size_t>(0xFFFF + 5));
    EXPECT_EQ(d.held_offset(), 1u);  // the leading noise byte is gone

    const std::vector<Frame> got = d.abandon_pending();
    EXPECT_EQ(got, (std::vector<Frame>{reply, eeg}));
    EXPECT_FALSE(d.pending_frame_size());
    EXPECT_TRUE(d.buffered().empty());
    EXPECT_EQ(d.held_offset(), stream.size());
}

TEST(FrameDecoderPending, OffsetNamesEachCandidateAndSurvivesSplitDelivery) {
    const Bytes big = encode(Frame{Bytes(3000, 0x5A), true, false, 0x1F});
    FrameDecoder d;
    // A genuine frame fed in 64-byte pieces stays one candidate at one offset.
    std::optional<std::uint64_t> seen;
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < big.size(); pos += 64) {
        const auto piece = std::span<const std::uint8_t>(big).subspan(pos, std::min<std::size_t>(64, big.size() - pos));
        frames += d.decode(piece).size();
        if (auto size = d.pending_frame_size()) {
            EXPECT_EQ(*size, big.size());
            if (seen) EXPECT_EQ(*seen, d.held_offset());
            seen = d.held_offset();
        }
    }
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(seen, std::optional<std::uint64_t>(0));
    // The next frame's header is another candidate, at the next offset.
    EXPECT_TRUE(d.decode(std::span<const std::uint8_t>(big).first(10)).empty());
    EXPECT_EQ(d.held_offset(), big.size());
    // Giving up a genuine frame part-way keeps nothing of it.
    EXPECT_TRUE(d.abandon_pending().empty());
    EXPECT_FALSE(d.pending_frame_size());
}

TEST(FrameArrivalBudget, HalfAgainTheLinkTimePlusAQuarterSecond) {
    using std::chrono::microseconds;
    constexpr std::uint32_t kLine = 92160;  // 921600 baud, 8N1
    EXPECT_EQ(corvane::protocol::frame_arrival_budget(0, kLine), microseconds(250'000));
    // A short reply: about 250 ms; the largest frame: 1.32 s, below a 2 s request time-out.
    EXPECT_NEAR(corvane::protocol::frame_arrival_budget(20, kLine).count(), 250'325, 1);
    EXPECT_NEAR(corvane::protocol::frame_arrival_budget(kMaxFrameSize, kLine).count(), 1'316'731, 1);
}

// ---- when the held bytes arrived -------------------------------------------------------

namespace {

using corvane::protocol::ArrivalMarks;
using Tp = ArrivalMarks::time_point;

Tp at_ms(int ms) { return Tp{} + std::chrono::milliseconds(ms); }

TEST(ArrivalMarks, EachByteCountsFromTheChunkThatBroughtIt) {
    ArrivalMarks m;
    m.note(100, at_ms(10));   // bytes 0..99
    m.note(250, at_ms(40));   // bytes 100..249
    m.note(250, at_ms(90));   // nothing new: no mark
    m.note(300, at_ms(70));   // bytes 250..299
    struct Case {
        std::uint64_t offset;
        int expected_ms;
    };
    for (const Case c : {Case{0, 10}, Case{99, 10}, Case{100, 40}, Case{249, 40}, Case{250, 70}, Case{299, 70},
                         Case{300, 999}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(m.arrival_of(c.offset, at_ms(999)), at_ms(c.expected_ms));
    }
    EXPECT_EQ(m.size(), 3u);
}

TEST(ArrivalMarks, ForgettingConsumedBytesKeepsTheRest) {
    ArrivalMarks m;
    m.note(100, at_ms(10));
    m.note(200, at_ms(20));
    m.note(300, at_ms(30));
    m.forget_before(99);  // byte 99 is still held: its chunk's mark stays
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.arrival_of(99, at_ms(999)), at_ms(10));
    m.forget_before(200);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.arrival_of(200, at_ms(999)), at_ms(30));
    m.clear();
    EXPECT_EQ(m.arrival_of(200, at_ms(999)), at_ms(999));
}

// Past kMarks, the two marks closest in time merge into the later time: a
// byte may count as newer than it is, never older.
TEST(ArrivalMarks, BoundedByMergingTheClosestMarksIntoTheLaterTime) {
    ArrivalMarks m;
    const std::size_t n = ArrivalMarks::kMarks;
    // Chunks 10 ms apart, but chunks 5 and 6 only 1 ms apart.
    int t = 0;
    for (std::size_t i = 0; i < n; ++i) {
        t += (i == 6) ? 1 : 10;
        m.note((i + 1) * 10, at_ms(t));
    }
    ASSERT_EQ(m.size(), n);
    const Tp chunk5 = m.arrival_of(50, at_ms(-1));
    const Tp chunk6 = m.arrival_of(60, at_ms(-1));
    ASSERT_EQ(chunk6 - chunk5, std::chrono::milliseconds(1));
    m.note((n + 1) * 10, at_ms(t + 10));
    EXPECT_EQ(m.size(), n);
    // Chunk 5's bytes now count from chunk 6's time; every other byte keeps its own.
    EXPECT_EQ(m.arrival_of(50, at_ms(-1)), chunk6);
    EXPECT_EQ(m.arrival_of(60, at_ms(-1)), chunk6);
    EXPECT_EQ(m.arrival_of(40, at_ms(-1)), chunk5 - std::chrono::milliseconds(10));
    EXPECT_EQ(m.arrival_of(70, at_ms(-1)), chunk6 + std::chrono::milliseconds(10));
    EXPECT_EQ(m.arrival_of(n * 10, at_ms(-1)), at_ms(t + 10));
    // However long a frame trickles in, the marks stay bounded and the first
    // held byte keeps its own time.
    for (std::size_t i = n + 1; i < 50 * n; ++i) m.note((i + 1) * 10, at_ms(t += 10));
    EXPECT_EQ(m.size(), n);
    EXPECT_EQ(m.arrival_of(0, at_ms(-1)), at_ms(10));
}

// A false header, then 20-byte notifications about every 20 ms for 25 s (the
// time such a header is held over BLE): whichever marks merge, no byte counts
// from before it came, and none from much later.
TEST(ArrivalMarks, MergedMarksNeverCountABytesArrivalAsOlder) {
    constexpr std::size_t kChunks = 1250;
    constexpr std::size_t kChunk = 20;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> jitter(-8, 8);
    std::vector<int> came(kChunks);  // ms, per chunk
    ArrivalMarks m;
    for (std::size_t i = 0; i < kChunks; ++i) {
        came[i] = static_cast<int>(20 * i) + (i ? jitter(rng) : 0);
        m.note((i + 1) * kChunk, at_ms(came[i]));
    }
    const Tp unknown = at_ms(1'000'000);
    std::chrono::milliseconds worst{0};
    for (std::size_t off = 0; off < kChunks * kChunk; ++off) {
        const Tp truth = at_ms(came[off / kChunk]);
        const Tp counted = m.arrival_of(off, unknown);
        ASSERT_GE(counted, truth) << off;
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(counted - truth));
    }
    // The head is exact, and the last 12 chunks (a 239-byte frame in flight)
    // count from no earlier than they came: such a frame is never given up
    // before its own deadline.
    EXPECT_EQ(m.arrival_of(0, unknown), at_ms(0));
    const std::size_t in_flight = (kChunks - 12) * kChunk;
    EXPECT_GE(m.arrival_of(in_flight, unknown), at_ms(came[kChunks - 12]));
    // The error stays within about twice the span over the marks: no mark
    // keeps absorbing its neighbours.
    EXPECT_LT(worst, std::chrono::milliseconds(2 * 25'000 / (ArrivalMarks::kMarks - 1)));
}

// Ten false headers in one corrupted frame: every candidate's header came
// with that frame's bytes, so each counts from the same arrival however late
// it becomes the head.
TEST(ArrivalMarks, CandidatesBehindAGivenUpHeaderKeepTheirOwnArrival) {
    Bytes corrupted = encode(Frame{Bytes(330, 0x11), true, false, 0x1F});
    for (std::size_t k = 0; k < 10; ++k) {
        const std::size_t at = 7 + 33 * k + 10;
        corrupted[at] = 0xAA;
        corrupted[at + 1] = 0x56;
        corrupted[at + 2] = 0xF0;
        corrupted[at + 3] = 0xFF;
    }
    corrupted.back() ^= 0xFF;
    const Bytes later = encode(Frame{Bytes(330, 0x22), true, false, 0x1F});
    FrameDecoder d;
    ArrivalMarks marks;
    auto feed = [&](const Bytes& b, int ms) {
        EXPECT_TRUE(d.decode(b).empty());
        marks.note(d.held_offset() + d.buffered().size(), at_ms(ms));
        marks.forget_before(d.held_offset());
    };
    feed(corrupted, 0);
    for (int i = 1; i <= 30; ++i) feed(later, 40 * i);
    std::vector<std::uint64_t> heads;
    while (d.pending_frame_size() == std::optional<std::size_t>(0xFFF0 + 5)) {
        heads.push_back(d.held_offset());
        EXPECT_EQ(marks.arrival_of(d.held_offset(), at_ms(5000)), at_ms(0)) << heads.size();
        (void)d.abandon_pending();
        marks.forget_before(d.held_offset());
    }
    EXPECT_EQ(heads.size(), 10u);
    EXPECT_LE(marks.size(), ArrivalMarks::kMarks);
}

// ---- receive stamps -------------------------------------------------------------

// Each frame carries the time of the chunk that completed it, also when it
// was held behind a header that proved false (given up, or failing its CRC).
TEST(FrameDecoderStamps, EachFrameCarriesTheChunkThatCompletedIt) {
    const Frame reply{{0x01, 0x02, 0x03}, true, false, 0xA7};
    const Frame eeg{Bytes(33, 0x11), true, false, 0x1F};
    const Bytes r = encode(reply), e = encode(eeg);
    {
        SCOPED_TRACE("split, then two in one chunk");
        FrameDecoder d;
        EXPECT_TRUE(d.decode(std::span(r).first(3), at_ms(10)).empty());
        EXPECT_TRUE(d.decode(std::span(r).subspan(3, 3), at_ms(20)).empty());
        auto got = d.decode(std::span(r).subspan(6), at_ms(30));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].received, at_ms(30));
        Bytes both = e;
        both.insert(both.end(), r.begin(), r.end());
        got = d.decode(both, at_ms(40));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].received, at_ms(40));
        EXPECT_EQ(got[1].received, at_ms(40));
    }
    {
        SCOPED_TRACE("behind a false header given up");
        FrameDecoder d;
        EXPECT_TRUE(d.decode(Bytes{0xAA, 0x56, 0xFF, 0xFF}, at_ms(0)).empty());
        EXPECT_TRUE(d.decode(r, at_ms(100)).empty());
        EXPECT_TRUE(d.decode(std::span(e).first(10), at_ms(200)).empty());
        EXPECT_TRUE(d.decode(std::span(e).subspan(10), at_ms(300)).empty());
        EXPECT_TRUE(d.decode(Bytes{0x00, 0x01}, at_ms(400)).empty());
        const auto got = d.abandon_pending();
        ASSERT_EQ(got, (std::vector<Frame>{reply, eeg}));
        EXPECT_EQ(got[0].received, at_ms(100));
        EXPECT_EQ(got[1].received, at_ms(300));
    }
    {
        SCOPED_TRACE("behind a false header, many chunks");
        // More chunks than any bounded record keeps: each frame still gets
        // its own chunk's time, never an earlier one (it would then count as
        // older than a request written just before it).
        FrameDecoder d;
        EXPECT_TRUE(d.decode(Bytes{0xAA, 0x56, 0xFF, 0xFF}, at_ms(0)).empty());
        for (int i = 1; i <= 200; ++i)
            EXPECT_TRUE(d.decode(encode(Frame{{static_cast<std::uint8_t>(i)}, true, false, 0xA7}), at_ms(10 * i)).empty());
        const auto got = d.abandon_pending();
        ASSERT_EQ(got.size(), 200u);
        for (int i = 1; i <= 200; ++i) EXPECT_EQ(got[i - 1].received, at_ms(10 * i)) << i;
    }
    {
        SCOPED_TRACE("behind a header whose CRC fails");
        // A header claiming 40 bytes, the reply inside them; the claimed
        // bytes are complete only with the next chunk, which fails the CRC.
        Bytes head{0xAA, 0x56, 40, 0x00, 0x00};
        head.insert(head.end(), r.begin(), r.end());
        FrameDecoder d;
        EXPECT_TRUE(d.decode(head, at_ms(50)).empty());
        const auto got = d.decode(Bytes(40, 0x00), at_ms(900));
        ASSERT_EQ(got, std::vector<Frame>{reply});
        EXPECT_EQ(got[0].received, at_ms(50));
    }
}

}  // namespace
