// The recording pipeline over a device's stream context: EEG frames
// dispatched as the frame-processing task would, the file read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <sys/resource.h>

#include <csignal>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "api/device.hpp"
#include "api/frame_processing.hpp"
#include "api/recording_state.hpp"
#include "edf_test_support.hpp"
#include "log_capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace {

using namespace edf_test;
using namespace std::chrono_literals;
namespace rt = qx_ble_core::runtime;
using corvane::log::Level;
using corvane::testing::LogCapture;

// Passes every record to the capture; holds the thread that writes a chosen
// record until released.
class HoldingSink final : public corvane::log::Sink {
public:
    // Answers true for each target and level, so that tests can count messages of whatever level
    // the code logs them at.
    bool enabled(std::string_view, Level) override { return true; }
    // The record goes to the capture before the lock is taken, so a test sees the message even
    // while its writing thread is held here.
    void write(const corvane::log::Record& r) override {
        LogCapture::push(r);
        std::unique_lock lock(mutex_);
        if (!hold_prefix_.empty() && r.message.substr(0, hold_prefix_.size()) == hold_prefix_) {
            held_ = true;
            cv_.notify_all();
            // The wait gives up the mutex, so other threads can go on logging and release() can
            // get in. The 30 s bound lets the thread go on if a test ends without releasing it.
            cv_.wait_for(lock, 30s, [&] { return hold_prefix_.empty(); });
        }
    }
    void hold(std::string prefix) {
        std::lock_guard lock(mutex_);
        // An empty prefix means that nothing is held. held_ is cleared with it, or a hold from
        // before would satisfy the next wait_held().
        hold_prefix_ = std::move(prefix);
        held_ = false;
    }
    // Returns false if no thread has reached the chosen record within 10 s.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Clearing the prefix is what ends the wait in write(), and it also lets later records
        // with that prefix through. With nothing held this has no effect, so TearDown can call it
        // each time.
        hold_prefix_.clear();
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string hold_prefix_;
    bool held_ = false;
};

HoldingSink& sink() {
    static HoldingSink* s = [] {
        // Never deleted, so a thread that still logs while the process exits finds the sink in
        // place.
        auto* x = new HoldingSink();
        corvane::log::install_sink(x);  // before any LogCapture installs its own
        return x;
    }();
    return *s;
}

// Accepts what is sent and drops it. The tests hand frames straight to process_frame, so nothing
// has to come back from a device.
class NullTransport final : public corvane::api::Transport {
public:
    asio::awaitable<corvane::Status> send(std::vector<std::uint8_t>) override { co_return corvane::ok_status(); }
    asio::awaitable<void> shutdown() override { co_return; }
};

corvane::api::DeviceApi device() { return corvane::api::DeviceApi::create(std::make_shared<NullTransport>()); }

// The count of sample i on channel c, computable again when the file is read back. Channel i % 8
// takes an extreme and the others a spread value within signed 24 bits: sample 0 gives 8388607 on
// channel 0 and 104729 - 8388608 = -8283879 on channel 1. As 5 and 8 share no factor, each channel
// meets all five extremes within 40 samples.
std::int32_t count_of(std::uint32_t i, std::size_t c) {
    static const std::int32_t extremes[] = {8388607, -8388608, 0, 1, -1};
    if (c == i % 8) return extremes[i % 5];
    return static_cast<std::int32_t>((i * 7919u + c * 104729u) % 0x1000000u) - 0x800000;
}

// Packs `count` samples of 33 bytes each: the sample index in bytes 0 to 2 and eight 3-byte counts
// from byte 9 on, all high byte first.
corvane::protocol::Frame eeg_frame(std::uint32_t first, std::size_t count) {
    corvane::protocol::Frame f;
    f.msg_type = 0x1F;
    f.payload.assign(count * 33, 0);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = first + static_cast<std::uint32_t>(k);
        std::uint8_t* r = f.payload.data() + k * 33;
        r[0] = static_cast<std::uint8_t>(i >> 16);
        r[1] = static_cast<std::uint8_t>(i >> 8);
        r[2] = static_cast<std::uint8_t>(i);
        r[7] = 0xFF;
        for (std::size_t c = 0; c < 8; ++c) {
            // The mask leaves the 24-bit two's complement form: -1 becomes FF FF FF and -8388608
            // becomes 80 00 00.
            const auto v = static_cast<std::uint32_t>(count_of(i, c)) & 0xFFFFFF;
            r[9 + 3 * c] = static_cast<std::uint8_t>(v >> 16);
            r[10 + 3 * c] = static_cast<std::uint8_t>(v >> 8);
            r[11 + 3 * c] = static_cast<std::uint8_t>(v);
        }
    }
    return f;
}

// Runs `fn` on a worker of the global runtime, where the frame-processing
// task runs the dispatcher (a task spawned there may start inline).
void on_worker(const std::function<void()>& fn) {
    std::promise<void> done;
    asio::post(rt::current_or_global_runtime().get_executor(), [&] {
        fn();
        done.set_value();
    });
    // Blocks until fn has returned, so fn may use the caller's locals by reference.
    done.get_future().wait();
}

// Cuts the samples from `first` on into frames of per_frame, the last one shorter if need be: 7
// samples by 3 go out as 3, 3 and 1. The frames are processed on the calling thread, one after the
// other.
void dispatch(corvane::api::DeviceApi& d, std::uint32_t first, std::uint32_t total, std::size_t per_frame) {
    for (std::uint32_t i = first; i < first + total; i += static_cast<std::uint32_t>(per_frame))
        (void)corvane::api::process_frame(d, eeg_frame(i, std::min<std::size_t>(per_frame, first + total - i)));
}

// Blocks until the start has succeeded or failed; on success the result is the path of the new
// file. The device is passed as a copy that shares its feed with the caller's, which is why the
// tests can go on dispatching to their own `d`.
corvane::Result<std::string> start(corvane::api::DeviceApi d, const std::string& dir) {
    return rt::runtime_block_on(corvane::edf::start_edf_recording(std::move(d), dir, {"c", "M", "01-JAN-1990", "n"}));
}

corvane::Status stop() { return rt::runtime_block_on(corvane::edf::stop_edf_recording()); }

// Polls every 2 ms. The condition is tried before the clock is looked at, so it runs at least once
// even with a limit of zero.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t count_records(const LogCapture& cap, std::string_view prefix) {
    std::size_t n = 0;
    // rfind with position 0 matches only at the start of the message, so details that follow the
    // prefix don't matter.
    for (const auto& r : cap.records())
        if (r.message.rfind(prefix, 0) == 0) ++n;
    return n;
}

struct Header {
    std::size_t records, spr, header_size, record_size;
    std::vector<double> pmax;
};

// Reads the header by fixed offsets. The per-signal part begins at byte 256 and holds one field
// for all nine signals (eight EEG, one annotation) before the next field. A file without a header
// makes substr or stoul throw, so it can't pass as zeros.
Header header_of(const std::string& f) {
    Header h{};
    h.records = std::stoul(f.substr(236, 8));
    h.header_size = std::stoul(f.substr(184, 8));
    // Offset 256 + 9 * 216 = 2200, the samples per record of signal 0. The other EEG signals are
    // taken to have the same number.
    h.spr = std::stoul(f.substr(256 + 9 * (16 + 80 + 8 * 5 + 80), 8));
    // The physical maxima start at 256 + 9 * 112 = 1264, after the labels, transducers, dimensions
    // and physical minima, 8 bytes for each signal.
    for (int c = 0; c < 8; ++c) h.pmax.push_back(std::stod(f.substr(256 + 9 * (16 + 80 + 8 + 8) + 8 * c, 8)));
    // Two bytes a sample plus the 120 annotation bytes: 4120 at 250 samples per record.
    h.record_size = 8 * h.spr * 2 + 120;
    return h;
}

// Physical value of sample i of channel c, as a reader computes it.
double physical(const std::string& f, const Header& h, std::size_t c, std::size_t i) {
    const std::size_t rec = i / h.spr, k = i % h.spr;
    const std::size_t o = h.header_size + rec * h.record_size + (c * h.spr + k) * 2;
    // The low byte comes first. The casts to unsigned keep a byte of 0x80 or more from being
    // sign-extended over the high byte.
    const auto d = static_cast<std::int16_t>(static_cast<std::uint8_t>(f[o]) | (static_cast<std::uint8_t>(f[o + 1]) << 8));
    const double unit = 2 * h.pmax[c] / 65535;
    // The digital range has no middle value, hence the half step: 32767.5 * 2 * pmax / 65535 is
    // exactly pmax, and -32768 gives -pmax.
    return (d + 0.5) * unit;
}

class EdfRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs the holding sink before the test body creates its LogCapture.
        sink();
        // The recording state belongs to the process, not to a device, so one left over from
        // another test would make the next start fail.
        ASSERT_FALSE(corvane::api::recording_active());
    }
    void TearDown() override {
        // Release comes before stop: a writer still held in the sink would keep the stop waiting.
        sink().release();
        if (corvane::api::recording_active()) (void)stop();
    }
    ScratchDir dir;
};

// 16 kHz, mixed gains from the device's settings: 10 s of EEG, pushed
// faster than real time, all reach the file and every value is right.
TEST_F(EdfRecording, SixteenKilohertzWithMixedGainsKeepsEverySample) {
    LogCapture cap;
    auto d = device();
    const std::array<std::uint8_t, 8> gains{0, 6, 1, 5, 2, 4, 3, 6};
    {
        std::lock_guard lock(d.settings->mutex);
        d.settings->value.sample_rate_code = 6;
        for (int c = 0; c < 8; ++c) d.settings->value.gain_codes[c] = gains[c];
    }
    auto path = start(d, dir.path().string());
    ASSERT_TRUE(path) << path.error().message;
    // 750 samples beyond ten full seconds, too few for an eleventh record; they must be discarded
    // and logged, not written.
    const std::uint32_t total = 10 * 16000 + 750;
    dispatch(d, 0, total, 50);
    ASSERT_TRUE(stop());
    EXPECT_EQ(count_records(cap, "⚠️ EDF recording channel is full"), 0u);

    const std::string f = read_all(*path);
    const Header h = header_of(f);
    EXPECT_EQ(h.spr, 16000u);
    EXPECT_EQ(h.records, 10u);
    ASSERT_EQ(f.size(), h.header_size + 10 * h.record_size);
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(h.pmax[c], 4500000.0 / corvane::protocol::eeg_gain_factor(static_cast<corvane::protocol::EegGain>(gains[c])));
        const float k = corvane::model::eeg_count_microvolts(static_cast<corvane::protocol::EegGain>(gains[c]));
        const double step = 2 * h.pmax[c] / 65535;
        // A stride of 7 shares no factor with 40, the period of the extremes in count_of, so the
        // check still meets each of them on each channel.
        for (std::uint32_t i = 0; i < 10 * 16000; i += 7) {
            const double want = static_cast<double>(k * static_cast<float>(count_of(i, c)));
            // One digital step is the allowance for rounding to 16 bits: about 137.3 uV at Gain1
            // and 5.7 uV at Gain24.
            ASSERT_NEAR(physical(f, h, c, i), want, step) << "channel " << c << " sample " << i;
        }
    }
    EXPECT_EQ(count_records(cap, "Discarding 750 remaining samples"), 1u);
}

TEST_F(EdfRecording, RateMustBeAMultipleOfTheBatchSize) {
    auto d = device();
    // 250 samples a second can't be made up of whole batches of 500, so the start has to refuse.
    ASSERT_TRUE(corvane::api::set_eeg_batch_size(d.stream_context, 500));
    auto r = start(d, dir.path().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Sample rate (250) must be a multiple of batch_size (500). Either change sample rate or call "
              "subscribe_eeg_data() with a compatible batch_size.");
    EXPECT_FALSE(corvane::api::recording_active());
    // The refusal comes before a file is created.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(EdfRecording, AFailedStartLeavesNoRecordingBehind) {
    // A plain file where the recording directory should be, so the start fails at the file system.
    const std::string blocker = dir.file("plain");
    std::ofstream(blocker) << "x";
    auto d = device();
    auto r = start(d, blocker);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message == "File exists (os error 17)" || r.error().message == "Not a directory (os error 20)")
        << r.error().message;
    EXPECT_FALSE(corvane::api::recording_active());
    // The feed must be empty again as well as the flag down, or frames would go on into a
    // recording that never began.
    EXPECT_FALSE(d.stream_context.edf_feed->value.has_value());
    auto again = start(d, dir.path().string());
    ASSERT_TRUE(again);
    auto second = start(d, dir.path().string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "EDF recording is already running");
    // The refused second start has left the first recording running, so this stop still succeeds.
    ASSERT_TRUE(stop());
    auto none = stop();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "EDF recording is not running");
}

// The device's feed closed under a running recording (the device was
// closed): the recording stops and finalises by itself.
TEST_F(EdfRecording, ClosedFeedStopsAndFinalisesByItself) {
    LogCapture cap;
    auto d = device();
    auto path = start(d, dir.path().string());
    ASSERT_TRUE(path);
    ASSERT_TRUE(corvane::edf::add_edf_annotation(0.5, std::nullopt, "marker"));
    dispatch(d, 0, 750, 10);
    // After the last record: accepted, never in the file, and said so.
    ASSERT_TRUE(eventually([&] { return fs::file_size(*path) == 2560u + 3 * 4120; }));
    // Onset 2.5 s lies inside the third record, but that record is already written and no further
    // samples come.
    ASSERT_TRUE(corvane::edf::add_edf_annotation(2.5, std::nullopt, "too late"));
    corvane::edf::close_edf_feed(d.stream_context);
    ASSERT_TRUE(eventually([] { return !corvane::api::recording_active(); }));
    std::vector<std::string> edf_log;
    // Only this target is kept, so that "the next message" below isn't upset by what other parts
    // log in between.
    for (const auto& r : cap.records())
        if (r.target == "corvane_sdk::edf") edf_log.push_back(r.message);
    const auto fin = std::find(edf_log.begin(), edf_log.end(), "Finalizing EDF recording");
    ASSERT_NE(fin, edf_log.end());
    ASSERT_NE(fin + 1, edf_log.end());
    EXPECT_EQ(*(fin + 1), "1 accepted annotations did not reach the file");
    // The flag falls only once the file is final.
    const std::string f = read_all(*path);
    EXPECT_EQ(header_of(f).records, 3u);
    EXPECT_EQ(f.size(), 2560u + 3 * 4120);
    EXPECT_EQ(count_records(cap, "Finalizing EDF recording"), 1u);
    auto later = stop();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "EDF recording is not running");
}

// A stuck record writer: both queues fill, the feed refuses a batch, and the
// recording stops once by itself; a later stop finds nothing running.
TEST_F(EdfRecording, OverflowingFeedStopsTheRecordingOnce) {
    LogCapture cap;
    auto d = device();
    auto path = start(d, dir.path().string());
    ASSERT_TRUE(path);
    ASSERT_TRUE(corvane::edf::add_edf_annotation(0.0, std::nullopt, "hold"));
    // Armed before the samples that complete the first record, since writing that record is what
    // logs the message.
    sink().hold("TAL generation");
    dispatch(d, 0, 250, 250);
    // The flood may start only once the writer is stuck; until then it could still drain its
    // queue.
    ASSERT_TRUE(sink().wait_held());
    // One batch a frame until the feed refuses one: no batch after it is offered.
    std::uint32_t accepted = 1;
    on_worker([&] {
        // The feed's slot becomes empty when a batch is refused. The bound of 10000 ends the loop
        // if that never happens.
        while (d.stream_context.edf_feed->value.has_value() && accepted < 10000) {
            (void)corvane::api::process_frame(d, eeg_frame(accepted * 250, 250));
            // A batch after which the feed is gone was the refused one and isn't counted.
            if (d.stream_context.edf_feed->value.has_value()) ++accepted;
        }
        // Batch number `accepted` was the refused one, so these ten begin after it. They must
        // neither enter the file nor log a second refusal.
        for (std::uint32_t k = 0; k < 10; ++k)
            (void)corvane::api::process_frame(d, eeg_frame((accepted + 1 + k) * 250, 250));
    });
    EXPECT_GE(accepted, 2049u);
    EXPECT_EQ(count_records(cap, "⚠️ EDF recording channel is full or closed: no available capacity"), 1u);
    sink().release();
    ASSERT_TRUE(eventually([] { return !corvane::api::recording_active(); }));
    auto later = stop();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "EDF recording is not running");
    EXPECT_EQ(count_records(cap, "Finalizing EDF recording"), 1u);
    EXPECT_EQ(count_records(cap, "Failed to stop EDF recording"), 0u);
    // Every batch that entered the feed is in the file, in order.
    const std::string f = read_all(*path);
    const Header h = header_of(f);
    EXPECT_EQ(h.records, accepted);
    EXPECT_EQ(f.size(), 2560u + h.records * 4120);
    const float k = corvane::model::eeg_count_microvolts(corvane::protocol::EegGain::Gain24);
    // At +-187,500 uV a digital step is 375000 / 65535 = 5.72 uV, so 6.0 allows just over one
    // step.
    for (std::size_t i = 0; i < h.records * 250; i += 97)
        ASSERT_NEAR(physical(f, h, 1, i), k * static_cast<float>(count_of(static_cast<std::uint32_t>(i), 1)), 6.0) << i;
}

// A record cut short by an I/O error: the writing stops (logged once) and the
// recording ends by itself at once; the file keeps its whole records; the
// next stop reports the error once, unless a new recording started first.
TEST_F(EdfRecording, IoErrorEndsTheRecordingAndTheNextStopReportsIt) {
    // By default this signal ends the process when a write passes the file-size limit. Ignored,
    // the write fails with error 27 instead.
    std::signal(SIGXFSZ, SIG_IGN);
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        LogCapture cap;
        auto d = device();
        ScratchDir here;
        auto path = start(d, here.path().string());
        ASSERT_TRUE(path);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        // Room for the header, two records and 1000 bytes of the third, 11800 bytes in all. Only
        // the soft limit is lowered, so it can be raised again.
        lim.rlim_cur = 2560 + 2 * 4120 + 1000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        dispatch(d, 0, 5 * 250, 50);
        const bool ended = eventually([] { return !corvane::api::recording_active(); }, 10s);
        // Restored before the assertion, because a failed ASSERT returns at once and would leave
        // the whole process limited.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        ASSERT_TRUE(ended) << "no stop call needed";
        auto refused = corvane::edf::add_edf_annotation(9.0, std::nullopt, "after");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "EDF recording is not active");
        EXPECT_EQ(count_records(cap, "Failed to write samples to EDF: IO error: File too large (os error 27)"), 1u);
        EXPECT_EQ(count_records(cap, "Finalizing EDF recording"), 1u);
        const std::string f = read_all(*path);
        // Cut back from the limit to the end of the second record, 10800 bytes.
        EXPECT_EQ(f.size(), 2560u + 2 * 4120);
        EXPECT_EQ(header_of(f).records, 2u);
        if (restart) {
            // Starting anew drops the pending error, so the stop of the new recording reports
            // success.
            ASSERT_TRUE(start(d, here.path().string()));
            EXPECT_TRUE(stop());
        } else {
            auto st = stop();
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, "IO error: File too large (os error 27)");
        }
        // The error has been reported or dropped by now, so it doesn't come up a second time.
        auto later = stop();
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, "EDF recording is not running");
    }
}

}  // namespace
