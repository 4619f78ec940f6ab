// Helpers for the device-core tests: a hand-driven event loop, a fake
// transport that records the wire, a fake impedance detector and builders
// for data payloads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/device.hpp"
#include "api/frame_processing.hpp"
#include "api/requests.hpp"
#include "api/recording_state.hpp"
#include "manual_loop.hpp"
#include "impedance/detector.hpp"
#include "model/eeg_data.hpp"
#include "protocol/frame.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "utils/result.hpp"

namespace api_test {

namespace rt = qx_ble_core::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using Loop = corvane::testing::ManualLoop;

// Records every byte written. Optionally yields between bytes, fails every
// send, or holds a send after some bytes until released.
class FakeTransport final : public corvane::api::Transport {
public:
    asio::awaitable<corvane::Status> send(Bytes bytes) override {
        ++started_;
        if (auto err = failure()) co_return corvane::Error(*err);
        std::optional<std::size_t> hold_at;
        rt::OneshotReceiver<int> gate;
        {
            std::lock_guard lock(mutex_);
            if (hold_after_) {
                hold_at = std::exchange(hold_after_, std::nullopt);
                gate = std::move(gate_rx_);
            }
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (hold_at && i == *hold_at) {
                held_ = true;
                // A cancellable wait, as a real write's would be.
                co_await gate.recv();
                held_ = false;
            }
            {
                std::lock_guard lock(mutex_);
                wire_.push_back(bytes[i]);
            }
            if (yield_between_bytes) {
                auto ex = co_await asio::this_coro::executor;
                co_await asio::post(ex, asio::use_awaitable);
            }
        }
        std::function<void(const Bytes&)> hook;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(bytes);
            hook = on_written;
        }
        if (hook) hook(bytes);
        co_return corvane::ok_status();
    }
    asio::awaitable<void> shutdown() override {
        ++shutdowns_;
        rt::OneshotReceiver<int> gate;
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            hold = std::exchange(hold_shutdown_, false);
            if (hold) gate = std::move(shutdown_gate_rx_);
        }
        if (!hold) co_return;
        shutdown_held_ = true;
        co_await gate.recv();
        shutdown_held_ = false;
    }

    Bytes wire() const {
        std::lock_guard lock(mutex_);
        return wire_;
    }
    // The frames whose writes ended, in order.
    std::vector<Bytes> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t written_count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::size_t started() const { return started_.load(); }

    void fail_with(std::string message) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(message);
    }
    // The next send stops after `n` bytes until release().
    void hold_after(std::size_t n) {
        std::lock_guard lock(mutex_);
        hold_after_ = n;
        std::tie(gate_tx_, gate_rx_) = rt::oneshot<int>();
    }
    void release() { gate_tx_.send(1); }
    bool held() const { return held_.load(); }
    // The next shutdown waits until release_shutdown().
    void hold_shutdown() {
        std::lock_guard lock(mutex_);
        hold_shutdown_ = true;
        std::tie(shutdown_gate_tx_, shutdown_gate_rx_) = rt::oneshot<int>();
    }
    void release_shutdown() { shutdown_gate_tx_.send(1); }
    bool shutdown_held() const { return shutdown_held_.load(); }
    std::size_t shutdowns() const { return shutdowns_.load(); }

    bool yield_between_bytes = false;
    // Runs after a frame's last byte, on the writing task (set before use).
    std::function<void(const Bytes&)> on_written;

private:
    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    mutable std::mutex mutex_;
    Bytes wire_;
    std::vector<Bytes> frames_;
    std::optional<std::string> failure_;
    std::optional<std::size_t> hold_after_;
    rt::OneshotSender<int> gate_tx_;
    rt::OneshotReceiver<int> gate_rx_;
    std::atomic<bool> held_{false};
    std::atomic<std::size_t> started_{0};
    bool hold_shutdown_ = false;
    rt::OneshotSender<int> shutdown_gate_tx_;
    rt::OneshotReceiver<int> shutdown_gate_rx_;
    std::atomic<bool> shutdown_held_{false};
    std::atomic<std::size_t> shutdowns_{0};
};

struct FakeDevice {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    corvane::api::DeviceApi api = corvane::api::DeviceApi::create(transport);
};

// Records the packets it is fed; reports a completed window every
// `trigger_every` packets (0: never), calling `callback` then if set.
// `during` runs inside each call.
class FakeDetector final : public corvane::impedance::ImpedanceDetector {
public:
    struct Sample {
        std::uint32_t seq;
        std::uint8_t gain;
    };
    bool add_sample(const corvane::model::EegDataPacket& p, std::uint8_t gain) override {
        bool triggered = false;
        {
            std::lock_guard lock(mutex);
            samples.push_back({p.seq_num, gain});
            if (during) during();
            triggered = trigger_every != 0 && samples.size() % trigger_every == 0;
        }
        if (triggered && callback) callback(corvane::impedance::ImpedanceData{});
        return triggered;
    }
    bool calls_back_within(std::size_t packets) const override {
        std::lock_guard lock(mutex);
        return callback && trigger_every != 0 && samples.size() % trigger_every + packets >= trigger_every;
    }
    void set_noise_type(corvane::impedance::NoiseType t) override { noise_type = t; }
    void set_callback(corvane::impedance::ImpedanceCallback cb) override { callback = std::move(cb); }
    std::vector<Sample> taken() {
        std::lock_guard lock(mutex);
        return samples;
    }

    mutable std::mutex mutex;
    std::vector<Sample> samples;
    std::size_t trigger_every = 0;
    std::function<void()> during;
    corvane::impedance::NoiseType noise_type = corvane::impedance::NoiseType::Both;
    corvane::impedance::ImpedanceCallback callback;
};

inline corvane::protocol::Frame frame_of(std::uint8_t type, Bytes payload) {
    corvane::protocol::Frame f;
    f.msg_type = type;
    f.payload = std::move(payload);
    return f;
}

// One 33-byte EEG record: sequence number, lead-off status byte, channel 0 = seq.
inline Bytes eeg_record(std::uint32_t seq, std::uint8_t leadoff = 255) {
    Bytes b(corvane::model::kEegRecordSize, 0);
    b[0] = static_cast<std::uint8_t>(seq >> 16);
    b[1] = static_cast<std::uint8_t>(seq >> 8);
    b[2] = static_cast<std::uint8_t>(seq);
    b[7] = leadoff;
    b[9] = static_cast<std::uint8_t>(seq >> 16);
    b[10] = static_cast<std::uint8_t>(seq >> 8);
    b[11] = static_cast<std::uint8_t>(seq);
    return b;
}

// Records seq first, first + 1, ...; the first with `first_leadoff`, the rest with `rest_leadoff`.
inline Bytes eeg_payload(std::uint32_t first, std::size_t count, std::uint8_t first_leadoff = 255,
                         std::optional<std::uint8_t> rest_leadoff = std::nullopt) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t lo = i == 0 ? first_leadoff : rest_leadoff.value_or(first_leadoff);
        auto r = eeg_record(first + static_cast<std::uint32_t>(i), lo);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

inline corvane::protocol::Frame eeg_frame(std::uint32_t first, std::size_t count, std::uint8_t first_leadoff = 255,
                                          std::optional<std::uint8_t> rest_leadoff = std::nullopt) {
    return frame_of(0x1F, eeg_payload(first, count, first_leadoff, rest_leadoff));
}

// The packets of eeg_payload(first, count), parsed as the frame handling parses them.
inline std::vector<corvane::model::EegDataPacket> eeg_packets(std::uint32_t first, std::size_t count) {
    return corvane::model::parse_eeg_packets(eeg_payload(first, count)).value();
}

// `count` records of `size` bytes; the first byte of record i is `first + i`.
inline Bytes records(std::size_t size, std::size_t count, std::uint8_t first = 0) {
    Bytes out(size * count, 0);
    for (std::size_t i = 0; i < count; ++i) out[i * size] = static_cast<std::uint8_t>(first + i);
    return out;
}

inline Bytes encoded(const corvane::protocol::Frame& f) { return corvane::protocol::encode_frame(f).value(); }

// Sets the recording flag for one test and puts back the process-wide state.
struct RecordingFlag {
    std::uint32_t rate = corvane::api::eeg_sample_rate();
    explicit RecordingFlag(bool on) { corvane::api::set_recording_active(on); }
    ~RecordingFlag() {
        corvane::api::set_recording_active(false);
        corvane::api::store_eeg_sample_rate(rate);
    }
    RecordingFlag(const RecordingFlag&) = delete;
    RecordingFlag& operator=(const RecordingFlag&) = delete;
};

}  // namespace api_test
