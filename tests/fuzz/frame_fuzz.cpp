// libFuzzer target for FrameDecoder::decode and parse_tlvs.
// Input: one byte that seeds the chunking, then the received stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/frame.hpp"
#include "utils/logging.hpp"

using namespace corvane::protocol;

namespace {

// Takes every record so that the log messages are formatted too.
class DiscardSink final : public corvane::log::Sink {
public:
    bool enabled(std::string_view, corvane::log::Level) override { return true; }
    void write(const corvane::log::Record& r) override { sink_ += r.message.size(); }
    std::size_t sink_ = 0;
};
DiscardSink g_sink;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void check_tlvs(std::span<const std::uint8_t> data, bool v2) {
    std::size_t used = 0;
    for (const auto& item : parse_tlvs(data, v2)) used += (v2 ? 3 : 2) + item.value.size();
    check(used <= data.size(), "parse_tlvs returned more bytes than given");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane::log::install_sink(&g_sink);
    corvane::log::set_max_level(corvane::log::Level::Trace);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    FrameDecoder whole;
    const std::vector<Frame> expected = whole.decode(stream);
    check(whole.buffered().size() < kMaxFrameSize, "buffer beyond one frame");

    // The same bytes in chunks (empty ones included) must give the same frames.
    FrameDecoder split;
    std::vector<Frame> got;
    std::size_t at = 0;
    while (at < stream.size()) {
        state = state * 1103515245u + 12345u;
        const std::size_t max_chunk = (state >> 28) < 4 ? 8 : 512;
        const std::size_t n = std::min<std::size_t>((state >> 16) % (max_chunk + 1), stream.size() - at);
        for (auto& f : split.decode(stream.subspan(at, n))) got.push_back(std::move(f));
        check(split.buffered().size() < kMaxFrameSize, "buffer beyond one frame");
        at += n;
    }
    check(got == expected, "frames depend on how the bytes are split");

    for (const Frame& f : expected) {
        check_tlvs(f.payload, f.is_v2);
        // A received frame, sent again, decodes to itself: its payload becomes
        // the single TLV, whose value a receiver gets back unchanged.
        if (f.payload.size() > (f.is_v2 ? kMaxV2Payload : kMaxV1Payload)) continue;
        auto bytes = encode_frame(f);
        check(bytes.ok(), "encode_frame refused a payload within the limit");
        FrameDecoder again;
        const auto back = again.decode(*bytes);
        check(back.size() == 1 && back[0] == f, "re-encoded frame does not decode to itself");
        check(again.buffered().empty(), "re-encoded frame left bytes behind");
    }

    check_tlvs(stream, true);
    check_tlvs(stream, false);
    return 0;
}
