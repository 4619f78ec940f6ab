// The watch over a held frame: when a header that claims more bytes than
// arrive is given up, driven by a scripted stream and a simulated timer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_watch.hpp"
#include "utils/logging.hpp"

namespace {

using corvane::log::Level;
using corvane::protocol::encode_frame;
using corvane::protocol::Frame;
using corvane::protocol::FrameDecoder;
using corvane::protocol::FrameWatch;
using corvane::protocol::frame_arrival_budget;
using Bytes = std::vector<std::uint8_t>;
using Tp = FrameWatch::time_point;
using std::chrono::microseconds;
namespace lt = corvane::log::target;

constexpr std::string_view kGaveUp = "⚠️ Incomplete frame given up after its deadline (";

Tp at_us(std::int64_t us) { return Tp{} + microseconds(us); }
Tp at_ms(std::int64_t ms) { return at_us(ms * 1000); }

Bytes encode(const Frame& f) { return encode_frame(f).value(); }

// A version 2 EEG frame of `size` wire bytes.
Bytes eeg_frame(std::size_t size, std::uint8_t fill) { return encode(Frame{Bytes(size - 8, fill), true, false, 0x1F}); }

struct Chunk {
    Bytes bytes;
    Tp at;
};

// `bytes` in `piece`-byte chunks, one every `period_ms` (jittered by up to
// `jitter_ms`, seeded) from `start`.
std::vector<Chunk> trickle(const Bytes& bytes, Tp start, std::size_t piece, int period_ms, int jitter_ms) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> jitter(-jitter_ms, jitter_ms);
    std::vector<Chunk> out;
    for (std::size_t i = 0, off = 0; off < bytes.size(); ++i, off += piece) {
        const auto end = std::min(bytes.size(), off + piece);
        const int j = i == 0 ? 0 : jitter(rng);
        out.push_back(Chunk{Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                            start + std::chrono::milliseconds(period_ms * static_cast<int>(i) + j)});
    }
    return out;
}

struct GiveUp {
    Tp at;
    std::string message;
};

struct Outcome {
    std::vector<Frame> frames;
    std::vector<GiveUp> gave_up;
};

// Feeds the chunks in order, as a reader does, and runs the watch's timer:
// a wake that falls before the next chunk fires first, at its time.
Outcome drive(const std::vector<Chunk>& script, std::uint32_t bytes_per_second, std::string_view target) {
    corvane::testing::LogCapture logs;
    FrameDecoder decoder;
    FrameWatch watch(bytes_per_second);
    Outcome out;
    std::optional<Tp> wake;
    std::size_t seen = 0;
    auto record = [&](Tp at) {
        std::size_t n = 0;
        for (const auto& r : logs.records()) {
            if (r.target != target || r.level != Level::Warn || r.message.rfind(kGaveUp, 0) != 0) continue;
            if (++n > seen) out.gave_up.push_back(GiveUp{at, r.message});
        }
        seen = n;
    };
    auto fire_until = [&](std::optional<Tp> limit) {
        while (wake && (!limit || *wake <= *limit)) {
            const Tp now = *wake;
            wake = watch.settle(decoder, now, out.frames, target);
            record(now);
            EXPECT_TRUE(!wake || *wake > now);  // never a wake for the past
        }
    };
    for (const auto& c : script) {
        fire_until(c.at);
        auto frames = decoder.decode(c.bytes, c.at);
        out.frames.insert(out.frames.end(), frames.begin(), frames.end());
        watch.note(decoder, c.at);
        wake = watch.settle(decoder, c.at, out.frames, target);
        record(c.at);
    }
    fire_until(std::nullopt);
    EXPECT_FALSE(decoder.pending_frame_size());
    return out;
}

struct Expected {
    Tp earliest, latest;  // when it is given up
    std::size_t claimed;  // the frame size its header claimed
};

struct Case {
    std::string name;
    std::uint32_t bytes_per_second;
    std::string_view target;
    std::vector<Chunk> script;
    std::vector<Expected> gave_up;
    std::size_t frames;  // decoded in all
};

// A header claiming 65525 bytes, then genuine 239-byte frames in 20-byte
// chunks every 20 ms (jittered) until 2 s past its deadline: far more
// chunks than marks, so marks merge. The frame in flight when the header
// goes counts from no earlier than its own header came and arrives whole.
Case genuine_frame_in_flight() {
    constexpr std::uint32_t kRate = 4000;
    constexpr std::size_t kClaimed = 0xFFF0 + 5;
    const Tp due = at_ms(0) + frame_arrival_budget(kClaimed, kRate);
    const std::size_t frames = static_cast<std::size_t>((due - at_ms(0) + std::chrono::seconds(2)) /
                                                        std::chrono::milliseconds(239)) + 1;
    Bytes genuine;
    for (std::size_t i = 0; i < frames; ++i) {
        const Bytes f = eeg_frame(239, static_cast<std::uint8_t>(i));
        genuine.insert(genuine.end(), f.begin(), f.end());
    }
    std::vector<Chunk> script{Chunk{{0xAA, 0x56, 0xF0, 0xFF}, at_ms(0)}};
    for (auto& c : trickle(genuine, at_ms(20), 20, 20, 8)) script.push_back(std::move(c));
    return Case{"genuine frame in flight", kRate, lt::ble_lib, std::move(script), {{due, due, kClaimed}}, frames};
}

// A corrupted 340-byte frame whose payload holds ten headers claiming 1029
// bytes each, then a reply: the ten came together, so all go at the first
// one's deadline, and the reply behind them comes out.
Case false_headers_of_one_frame() {
    constexpr std::uint32_t kRate = 4000;
    Bytes corrupted = eeg_frame(340, 0x11);
    for (std::size_t k = 0; k < 10; ++k) {
        const std::size_t at = 7 + 33 * k + 10;
        corrupted[at] = 0xAA;
        corrupted[at + 1] = 0x56;
        corrupted[at + 2] = 0x00;
        corrupted[at + 3] = 0x04;
    }
    corrupted.back() ^= 0xFF;
    const Bytes reply = encode(Frame{{1, 2, 3}, true, false, 0xA7});
    const Tp due = at_ms(5) + frame_arrival_budget(1029, kRate);
    std::vector<Chunk> script{Chunk{corrupted, at_ms(5)}, Chunk{reply, at_ms(30)}};
    return Case{"false headers of one corrupted frame", kRate, lt::serial, std::move(script),
                std::vector<Expected>(10, Expected{due, due, 1029}), 1};
}

// A header claiming 65525 bytes, then filler in 20-byte chunks every 20 ms,
// with a second false header (claiming 517 bytes) 1.2 s in, its chunk the
// last of six 1 ms apart: those merge into one mark, yet the second header
// counts from no earlier than it came, and from not much later (about
// twice the time the marks span each).
Case merged_marks_never_older() {
    constexpr std::uint32_t kRate = 92160;
    constexpr std::size_t kFirst = 0xFFF0 + 5, kSecond = 0x200 + 5;
    Bytes filler(2400, 0x00);
    const std::size_t second = 60 * 20 + 6;
    filler[second] = 0xAA;
    filler[second + 1] = 0x55;
    filler[second + 2] = 0x00;
    filler[second + 3] = 0x02;
    std::vector<Chunk> script{Chunk{{0xAA, 0x56, 0xF0, 0xFF}, at_ms(0)}};
    for (auto& c : trickle(filler, at_ms(20), 20, 20, 0)) script.push_back(std::move(c));
    const Tp came = script[1 + second / 20].at;
    for (int i = 1; i <= 5; ++i) script[1 + second / 20 - i].at = came - std::chrono::milliseconds(i);
    const Tp first_due = at_ms(0) + frame_arrival_budget(kFirst, kRate);
    const auto slack = 2 * (first_due - at_ms(0)) / (corvane::protocol::ArrivalMarks::kMarks - 1);
    const Tp second_due = came + frame_arrival_budget(kSecond, kRate);
    return Case{"merged marks never older", kRate, lt::serial, std::move(script),
                {{first_due, first_due, kFirst}, {second_due, second_due + slack, kSecond}}, 0};
}

TEST(FrameWatch, GivesUpAHeldFrameOnlyAfterItsOwnDeadline) {
    for (const Case& c : {genuine_frame_in_flight(), false_headers_of_one_frame(), merged_marks_never_older()}) {
        SCOPED_TRACE(c.name);
        const Outcome got = drive(c.script, c.bytes_per_second, c.target);
        EXPECT_EQ(got.frames.size(), c.frames);
        EXPECT_EQ(got.gave_up.size(), c.gave_up.size());
        if (got.gave_up.size() != c.gave_up.size()) continue;
        for (std::size_t i = 0; i < c.gave_up.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(got.gave_up[i].at, c.gave_up[i].earliest);
            EXPECT_LE(got.gave_up[i].at, c.gave_up[i].latest);
            const std::string tail = fmt::format("of {} bytes), resynchronising", c.gave_up[i].claimed);
            EXPECT_TRUE(got.gave_up[i].message.ends_with(tail)) << got.gave_up[i].message;
        }
    }
}

TEST(FrameWatch, AnOverdueFrameWaitsWhileGivingUpIsRefused) {
    corvane::testing::LogCapture logs;
    FrameDecoder decoder;
    FrameWatch watch(4000);
    const Bytes reply = encode(Frame{{1, 2}, true, false, 0xA7});
    Bytes held{0xAA, 0x55, 0x40, 0x00};  // claims 69 bytes
    held.insert(held.end(), reply.begin(), reply.end());
    std::vector<Frame> out;
    EXPECT_TRUE(decoder.decode(held, at_ms(0)).empty());
    watch.note(decoder, at_ms(0));
    const Tp due = at_ms(0) + frame_arrival_budget(69, 4000);
    EXPECT_EQ(watch.settle(decoder, at_ms(10), out, lt::serial), due);
    // The deadline stays its own as more bytes come.
    EXPECT_TRUE(decoder.decode(Bytes{0x00}, at_ms(100)).empty());
    watch.note(decoder, at_ms(100));
    EXPECT_EQ(watch.deadline(decoder, at_ms(100)), due);
    int asked = 0;
    EXPECT_EQ(watch.settle(decoder, due, out, lt::serial, [&] { return ++asked, false; }), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.messages(Level::Warn).empty());
    EXPECT_EQ(watch.settle(decoder, due, out, lt::serial, [] { return true; }), std::nullopt);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].msg_type, 0xA7);
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{"⚠️ Incomplete frame given up after its deadline (15 of 69 bytes), resynchronising"});
    // Nothing held: nothing watched.
    EXPECT_EQ(watch.deadline(decoder, due), std::nullopt);
}

}  // namespace
