// Codec throughput on one core against the serial line rate: 921600 baud at
// 10 bits per byte is 92160 bytes/s. "x_line_rate" is the multiple of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "model/eeg_data.hpp"
#include "protocol/frame.hpp"

using corvane::protocol::encode_frame;
using corvane::protocol::Frame;
using corvane::protocol::FrameDecoder;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kLineRate = 92160.0;
constexpr std::size_t kRecordsPerFrame = 10;  // a 330-byte EEG payload
constexpr std::size_t kFrames = 256;

// EEG frames as the device streams them: increasing sequence numbers, lead-off
// off, eight channels of varying 24-bit counts.
Bytes eeg_stream() {
    Bytes out;
    std::uint32_t seq = 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
        Frame frame{{}, true, false, 0x1F};
        for (std::size_t r = 0; r < kRecordsPerFrame; ++r, ++seq) {
            auto& p = frame.payload;
            // A record is 33 bytes: three of sequence number, high byte first, six fixed ones,
            // then three for each of the eight channels.
            p.insert(p.end(), {std::uint8_t(seq >> 16), std::uint8_t(seq >> 8), std::uint8_t(seq), 0x00, 0x01, 0x90,
                               0x00, 0xFF, 0x00});
            for (int ch = 0; ch < 8; ++ch) {
                // The unsigned product wraps modulo 2^32 and the mask keeps the low 24 bits, so
                // the counts vary within a stream but are the same on every run. For seq 0 and ch
                // 1 the value is 40503, or 0x9E37, stored as 00 9E 37.
                const std::uint32_t v = (seq * 2654435761u + ch * 40503u) & 0xFFFFFF;
                p.insert(p.end(), {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
            }
        }
        auto bytes = encode_frame(frame);
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
    return out;
}

void report(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    // With this flag the library multiplies the value by the iteration count and divides by the
    // elapsed time, so one iteration's share is passed. At 92160 bytes and 1 ms per iteration the
    // counter shows 1000.
    state.counters["x_line_rate"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) / kLineRate,
                                                       benchmark::Counter::kIsIterationInvariantRate);
}

// Feeds the stream in chunks of state.range(0) bytes (4096: a serial read;
// 244: a BLE notification at the common data length).
template <typename OnFrame>
void feed(FrameDecoder& d, std::span<const std::uint8_t> stream, std::size_t chunk, OnFrame&& on_frame) {
    // The last chunk is cut to what remains: 1000 bytes in chunks of 244 give four full ones and
    // one of 24. A chunk of 0 would never advance.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto frames = d.decode(stream.subspan(at, std::min(chunk, stream.size() - at)));
        for (auto& f : frames) on_frame(f);
    }
}

void BM_Decode(benchmark::State& state) {
    const Bytes stream = eeg_stream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    // One decoder serves all chunks and passes, so a frame cut by a chunk's end can be completed
    // by the next call.
    FrameDecoder d;
    std::size_t frames = 0;
    for (auto _ : state) {
        feed(d, stream, chunk, [&](Frame& f) {
            benchmark::DoNotOptimize(f.payload.data());
            ++frames;
        });
    }
    // Each pass must yield 256 frames; without this check a decoder that dropped some could pass
    // for a faster one.
    if (frames != kFrames * state.iterations()) state.SkipWithError("frames lost");
    report(state, stream.size());
}
// At 64 bytes a frame spans at least six chunks, since its payload alone is 330 bytes.
BENCHMARK(BM_Decode)->Arg(4096)->Arg(244)->Arg(64);

void BM_DecodeParseEeg(benchmark::State& state) {
    const Bytes stream = eeg_stream();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    FrameDecoder d;
    std::size_t packets = 0;
    // Returning from the lambda leaves only the current frame, so a parse error is remembered here
    // and reported after the timed loop.
    bool failed = false;
    for (auto _ : state) {
        feed(d, stream, chunk, [&](Frame& f) {
            auto parsed = corvane::model::parse_eeg_packets(f.payload);
            if (!parsed.ok()) {
                failed = true;
                return;
            }
            packets += parsed->size();
            benchmark::DoNotOptimize(parsed->data());
        });
    }
    if (failed || packets != kFrames * kRecordsPerFrame * state.iterations()) state.SkipWithError("packets lost");
    report(state, stream.size());
}
BENCHMARK(BM_DecodeParseEeg)->Arg(4096)->Arg(244)->Arg(64);

// Resynchronisation cost: every third frame carries a wrong CRC.
void BM_DecodeWithCrcErrors(benchmark::State& state) {
    Bytes stream = eeg_stream();
    const std::size_t frame_len = stream.size() / kFrames;
    // Flips the low bit of the last byte in frames 0, 3 and so on up to 255, which is 86 of the
    // 256. Finding that byte from an average length works only while all encoded frames are
    // equally long, so payload sizes must not vary.
    for (std::size_t f = 0; f < kFrames; f += 3) stream[(f + 1) * frame_len - 1] ^= 0x01;
    FrameDecoder d;
    for (auto _ : state) {
        feed(d, stream, 4096, [&](Frame& f) { benchmark::DoNotOptimize(f.payload.data()); });
    }
    report(state, stream.size());
}
BENCHMARK(BM_DecodeWithCrcErrors);

void BM_EncodeCommand(benchmark::State& state) {
    const Frame cmd{{0x03}, true, false, 0x14};
    for (auto _ : state) {
        auto bytes = encode_frame(cmd);
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCommand);

void BM_ParseTlvs(benchmark::State& state) {
    // A reply area of eight small entries.
    Bytes area;
    for (std::uint8_t tag = 0; tag < 8; ++tag) area.insert(area.end(), {tag, 0x04, 0x00, 1, 2, 3, 4});
    for (auto _ : state) {
        auto items = corvane::protocol::parse_tlvs(area, true);
        benchmark::DoNotOptimize(items.data());
    }
    // An item here is a whole area of eight entries, so the entry rate is eight times the reported
    // one.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTlvs);

}  // namespace
