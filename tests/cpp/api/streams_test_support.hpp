// Helpers for the stream delivery tests: gates and counters that threads
// wait on (with a time limit, so a fault fails the test instead of hanging
// it), recording callbacks that report their own release, frame builders,
// and a way to run code on a chosen runtime's worker thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "api/data_stream.hpp"
#include "api/subscriptions.hpp"
#include "log_capture.hpp"
#include "model/eeg_data.hpp"
#include "protocol/frame.hpp"
#include "runtime/runtime.hpp"

namespace streams_test {

namespace rt = qx_ble_core::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr auto kLimit = 10s;  // only ever reached when something is wrong

// A one-way gate: closed until opened, then open for good.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = kLimit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Opens a gate when the test leaves its scope, so that no pool thread stays
// blocked on it after a failed assertion.
struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->open(); }
};

// Waits for a condition that no gate reports (a log record written by
// another thread); polls, so it only costs time when the condition is late.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline std::size_t count_of(const corvane::testing::LogCapture& cap, corvane::log::Level level, std::string_view text) {
    const auto msgs = cap.messages(level);
    return static_cast<std::size_t>(std::count(msgs.begin(), msgs.end(), std::string(text)));
}

inline std::size_t count_of(const corvane::testing::LogCapture& cap, std::string_view target, corvane::log::Level level,
                            std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
        if (r.target == target && r.level == level && r.message == text) ++n;
    return n;
}

inline std::size_t records_of(const corvane::testing::LogCapture& cap, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
        if (r.target == target) ++n;
    return n;
}

// What a batch callback saw. The first `hold_calls` calls wait at `hold`
// before they return.
template <typename P>
class Recorder {
public:
    std::shared_ptr<Gate> hold = std::make_shared<Gate>();
    std::size_t hold_calls = 0;

    void on_call(std::vector<P> batch) {
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            ++in_flight_;
            max_in_flight_ = std::max(max_in_flight_, in_flight_);
            batches_.push_back(std::move(batch));
            wait = batches_.size() <= hold_calls;
        }
        cv_.notify_all();
        if (wait) hold->wait();
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            ++returned_;
        }
        cv_.notify_all();
    }
    void on_release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // Calls begun / returned, and the callback's last reference gone.
    bool wait_started(std::size_t n) { return wait_for([&] { return batches_.size() >= n; }); }
    bool wait_returned(std::size_t n) { return wait_for([&] { return returned_ >= n; }); }
    bool wait_released() { return wait_for([&] { return released_; }); }

    std::vector<std::vector<P>> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return batches_.size();
    }
    int max_in_flight() const {
        std::lock_guard lock(mutex_);
        return max_in_flight_;
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    bool wait_for(const std::function<bool()>& cond) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kLimit, cond);
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<P>> batches_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    std::size_t returned_ = 0;
    bool released_ = false;
};

// A callback feeding `r`; it tells `r` when its last reference is gone.
template <typename P>
corvane::api::BatchCallback<P> callback_for(const std::shared_ptr<Recorder<P>>& r) {
    using Fn = std::function<void(std::vector<P>)>;
    return corvane::api::BatchCallback<P>(new Fn([r](std::vector<P> b) { r->on_call(std::move(b)); }),
                                          [r](const Fn* f) {
                                              delete f;
                                              r->on_release();
                                          });
}

inline corvane::protocol::Frame frame_of(std::uint8_t type, Bytes payload) {
    corvane::protocol::Frame f;
    f.msg_type = type;
    f.payload = std::move(payload);
    return f;
}

// EEG records numbered first, first + 1, ... (sequence number, 24 bits big-endian).
inline corvane::protocol::Frame eeg_frame(std::uint32_t first, std::size_t count) {
    Bytes out(count * corvane::model::kEegRecordSize, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t seq = first + static_cast<std::uint32_t>(i);
        std::uint8_t* r = out.data() + i * corvane::model::kEegRecordSize;
        r[0] = static_cast<std::uint8_t>(seq >> 16);
        r[1] = static_cast<std::uint8_t>(seq >> 8);
        r[2] = static_cast<std::uint8_t>(seq);
        r[7] = 0xFF;  // lead-off off
    }
    return frame_of(0x1F, std::move(out));
}

// The packets of eeg_frame(first, count), parsed as the frame handling parses them.
inline std::vector<corvane::model::EegDataPacket> eeg_packets(std::uint32_t first, std::size_t count) {
    return corvane::model::parse_eeg_packets(eeg_frame(first, count).payload).value();
}

// IMU records whose accel_x counts first, first + 1, ...
inline corvane::protocol::Frame imu_frame(std::int16_t first, std::size_t count) {
    Bytes out(count * 12, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(first + static_cast<std::int16_t>(i));
        out[i * 12] = static_cast<std::uint8_t>(v);
        out[i * 12 + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return frame_of(0x2F, std::move(out));
}

inline std::vector<std::uint32_t> seqs(const std::vector<corvane::model::EegDataPacket>& b) {
    std::vector<std::uint32_t> out;
    for (const auto& p : b) out.push_back(p.seq_num);
    return out;
}

inline std::vector<int> accel_x(const std::vector<corvane::model::ImuDataPacket>& b) {
    std::vector<int> out;
    for (const auto& p : b) out.push_back(p.accel_x);
    return out;
}

inline std::vector<int> range(int first, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(first + i);
    return out;
}

// Runs `fn` on a worker thread of `runtime` (so that what it spawns lands
// there) and returns once it has run.
inline bool run_on(rt::Runtime& runtime, std::function<void()> fn) {
    auto done = std::make_shared<Gate>();
    asio::post(runtime.get_executor(), [fn = std::move(fn), done] {
        fn();
        done->open();
    });
    return done->wait();
}

// Occupies the only worker of a one-worker runtime until released, so that
// its tasks cannot run meanwhile.
class Stall {
public:
    explicit Stall(rt::Runtime& runtime) {
        asio::post(runtime.get_executor(), [entered = entered_, release = release_] {
            entered->open();
            release->wait();
        });
    }
    ~Stall() { release_->open(); }
    bool entered() { return entered_->wait(); }
    void release() { release_->open(); }

private:
    std::shared_ptr<Gate> entered_ = std::make_shared<Gate>();
    std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
};

inline rt::RuntimeOptions one_worker() {
    rt::RuntimeOptions o;
    o.worker_threads = 1;
    return o;
}

}  // namespace streams_test
