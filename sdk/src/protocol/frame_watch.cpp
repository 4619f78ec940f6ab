/*
 * Gives the pending frame one fixed deadline, worked out from its header's arrival and the link's
 * byte rate; when settle finds it overdue, the decoder gives the frame up and the frames it then
 * yields are appended to the output.
 */
#include "protocol/frame_watch.hpp"

#include <iterator>

#include "utils/logging.hpp"

namespace corvane::protocol {

void FrameWatch::note(const FrameDecoder& decoder, time_point at) {
    if (decoder.pending_frame_size()) arrivals_.note(decoder.held_offset() + decoder.buffered().size(), at);
}

std::optional<FrameWatch::time_point> FrameWatch::deadline(const FrameDecoder& decoder, time_point now) {
    const auto size = decoder.pending_frame_size();
    if (!size) {
        clear();
        return std::nullopt;
    }
    arrivals_.forget_before(decoder.held_offset());
    // The stream offset identifies the head, so later chunks of the same frame do not extend its
    // deadline; only a new head gets a fresh one.
    if (watched_ != decoder.held_offset()) {
        watched_ = decoder.held_offset();
        deadline_ = arrivals_.arrival_of(decoder.held_offset(), now) + frame_arrival_budget(*size, bytes_per_second_);
    }
    return deadline_;
}

void FrameWatch::give_up(FrameDecoder& decoder, std::vector<Frame>& out, std::string_view target) {
    log::warn(target, "⚠️ Incomplete frame given up after its deadline ({} of {} bytes), resynchronising",
              decoder.buffered().size(), decoder.pending_frame_size().value_or(0));
    watched_.reset();
    auto frames = decoder.abandon_pending();
    out.insert(out.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
}

void FrameWatch::clear() {
    watched_.reset();
    arrivals_.clear();
}

}  // namespace corvane::protocol
