// The watch over a frame whose header a decoder holds but whose bytes have
// not all arrived. A false header (noise, or a corrupted frame's payload)
// would hold everything behind it until its claimed length arrived: the
// frame gets the time its bytes need on the link, counted from when its
// header came (also for a header that was held behind another one), then
// its header is taken for noise and the decoder resynchronises.
//
//   auto frames = decoder.decode(chunk, now);
//   watch.note(decoder, now);
//   if (auto wake = watch.settle(decoder, now, frames, target)) arm_timer(*wake);
//
// The caller reads the clock, holds its own lock around the decoder and
// the watch, and runs the timer: when it fires, settle again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/frame.hpp"

namespace corvane::protocol {

class FrameWatch {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit FrameWatch(std::uint32_t bytes_per_second) : bytes_per_second_(bytes_per_second) {}

    // A chunk was fed to `decoder` at `at`: while a frame is pending, the
    // held bytes up to the chunk's end count from then.
    void note(const FrameDecoder& decoder, time_point at);

    // The deadline of the frame `decoder` holds, fixed when its header
    // became the head; nullopt (and nothing watched) while none is pending.
    std::optional<time_point> deadline(const FrameDecoder& decoder, time_point now);

    // Gives up every pending frame overdue at `now` (logged under `target`)
    // and appends the frames the rest of the held bytes make to `out`.
    // `may_give_up()` is asked before each: false keeps the frame for now.
    // Returns when to settle again: the deadline of the frame still pending;
    // nullopt when none is, or when `may_give_up` kept an overdue one.
    template <typename MayGiveUp>
    std::optional<time_point> settle(FrameDecoder& decoder, time_point now, std::vector<Frame>& out,
                                     std::string_view target, MayGiveUp&& may_give_up) {
        for (;;) {
            const auto due = deadline(decoder, now);
            if (!due || now < *due) return due;
            if (!may_give_up()) return std::nullopt;
            give_up(decoder, out, target);
        }
    }
    std::optional<time_point> settle(FrameDecoder& decoder, time_point now, std::vector<Frame>& out,
                                     std::string_view target) {
        return settle(decoder, now, out, target, [] { return true; });
    }

    // Forgets the frame watched and every arrival mark.
    void clear();

private:
    void give_up(FrameDecoder& decoder, std::vector<Frame>& out, std::string_view target);

    std::uint32_t bytes_per_second_;
    std::optional<std::uint64_t> watched_;  // stream offset of the pending frame's header
    time_point deadline_{};
    ArrivalMarks arrivals_;  // when the held bytes came
};

}  // namespace corvane::protocol
