// Impedance functions over a fake transport: the sequences' frames, the
// recording guard before the first step, failed steps, the timed run, and
// the detector slot's state table.
#include <gtest/gtest.h>

#include <limits>

#include "api/impedance.hpp"
#include "api/recording_state.hpp"
#include "api_test_support.hpp"
#include "impedance/filter_detector.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace api_test;
using corvane::Status;
using corvane::api::DeviceApi;
using corvane::impedance::FilterDetector;
using corvane::impedance::NoiseType;
namespace api = corvane::api;


// (command, payload) of each frame written.
std::vector<std::pair<std::uint8_t, Bytes>> commands(const FakeTransport& t) {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    // Byte 4 is the command and the payload runs from byte 7 up to the last byte, which is left
    // off: a 9-byte frame yields one payload byte. A frame under 8 bytes would turn the iterator
    // range around, so this only suits whole frames.
    for (const auto& f : t.frames()) out.emplace_back(f.at(4), Bytes(f.begin() + 7, f.end() - 1));
    return out;
}

// Null means an empty slot or a detector of another class. The lock ends with the call and the
// slot keeps ownership, so the pointer is good only until the slot is cleared or refilled.
FilterDetector* detector_of(const DeviceApi& d) {
    std::lock_guard lock(d.impedance_detector->mutex);
    return dynamic_cast<FilterDetector*>(d.impedance_detector->value.get());
}
// Looks at the slot itself, so unlike a null from detector_of, false can only mean that it is
// empty.
bool has_detector(const DeviceApi& d) {
    std::lock_guard lock(d.impedance_detector->mutex);
    return d.impedance_detector->value != nullptr;
}

// Compared as a whole vector, so order and number of frames count too. Bytes(8, 0x06) needs its
// parentheses: with braces it would be a two-byte payload.
const std::vector<std::pair<std::uint8_t, Bytes>> kEnableWire = {
    {0x11, {0x00}}, {0x14, {0x00}}, {0x16, Bytes(8, 0x06)}, {0x15, Bytes(8, 0x00)},
    {0x17, {0x02}}, {0x18, {0x01}}, {0x19, {0xFF}},
};
const std::vector<std::pair<std::uint8_t, Bytes>> kDisableWire = {{0x11, {0x00}}, {0x14, {0x02}}, {0x19, {0x00}}};

TEST(ImpedanceSequences, EnableWritesItsStepsThenCreatesTheDetector) {
    RecordingFlag flag(false);
    FakeDevice dev;
    {
        // Starts from 0 so that the 6 read at the end must come from the sequence. The block
        // releases the mutex before the sequence runs and updates this value.
        std::lock_guard lock(dev.api.eeg_gain->mutex);
        dev.api.eeg_gain->value = 0;
    }
    // 100 + 6 * 50 = 400 ms. Only a lower bound is checked, so a slow machine cannot fail it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt::runtime_block_on(api::enable_impedance_detection_mode(dev.api)).ok());
    // 100 ms after the first step, 50 ms after each of the other six.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(commands(*dev.transport), kEnableWire);
    auto* d = detector_of(dev.api);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->noise_type(), NoiseType::Both);
    EXPECT_FALSE(d->has_callback());
    EXPECT_TRUE(dev.api.impedance_mode->load());
    // Read without a device, so the rate is state outside `dev` that outlives it.
    EXPECT_EQ(api::eeg_sample_rate(), 250u);
    std::lock_guard lock(dev.api.eeg_gain->mutex);
    EXPECT_EQ(dev.api.eeg_gain->value, 6);
}

TEST(ImpedanceSequences, EnableKeepsAnExistingDetectorAndMode) {
    RecordingFlag flag(false);
    FakeDevice dev;
    api::set_impedance_noise_type(dev.api, NoiseType::Hz60);
    FilterDetector* before = detector_of(dev.api);
    // One buffered sample marks this detector: a replacement could be allocated at the same
    // address, but it would not hold the sample.
    before->add_sample(corvane::model::EegDataPacket{}, 6);
    ASSERT_TRUE(rt::runtime_block_on(api::enable_impedance_detection_mode(dev.api)).ok());
    EXPECT_EQ(detector_of(dev.api), before);
    EXPECT_EQ(before->buffered(), 1u);
    EXPECT_EQ(before->noise_type(), NoiseType::Hz60);
    // The mode is set along with a newly created detector; here one was found, so it stays as the
    // noise type call left it.
    EXPECT_FALSE(dev.api.impedance_mode->load());
}

TEST(ImpedanceSequences, DisableWritesItsStepsOnly) {
    RecordingFlag flag(false);
    FakeDevice dev;
    // Fills the slot and sets the mode first, so the checks below can show that disabling leaves
    // both alone.
    api::install_impedance_callback(dev.api, [](const auto&) {});
    ASSERT_TRUE(rt::runtime_block_on(api::disable_impedance_detection_mode(dev.api)).ok());
    EXPECT_EQ(commands(*dev.transport), kDisableWire);
    EXPECT_EQ(api::eeg_sample_rate(), 1000u);
    ASSERT_NE(detector_of(dev.api), nullptr);
    EXPECT_TRUE(detector_of(dev.api)->has_callback());
    EXPECT_TRUE(dev.api.impedance_mode->load());
}

TEST(ImpedanceSequences, RecordingRefusesBeforeAnythingIsSent) {
    using Seq = asio::awaitable<Status> (*)(const DeviceApi&);
    const std::pair<const char*, Seq> cases[] = {
        {"enable", api::enable_impedance_detection_mode},
        {"disable", api::disable_impedance_detection_mode},
    };
    for (const auto& [name, seq] : cases) {
        SCOPED_TRACE(name);
        RecordingFlag flag(true);
        FakeDevice dev;
        Status st = rt::runtime_block_on(seq(dev.api));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "Cannot change sample rate during EDF recording. Please stop recording first.");
        // Counts writes begun, not just completed, so even a refused attempt would show here.
        EXPECT_EQ(dev.transport->started(), 0u);
        EXPECT_FALSE(has_detector(dev.api));
    }
}

TEST(ImpedanceSequences, FailedStepEndsTheSequenceWithoutDetector) {
    RecordingFlag flag(false);
    FakeDevice dev;
    // Two frames go out, then the device refuses writes (set on the
    // second's last byte).
    std::atomic<int> written{0};
    // The hook runs after a frame is written, so failing at the second lets 0x11 and 0x14 through
    // and hits 0x16. That is why two are written but three started.
    dev.transport->on_written = [&](const Bytes&) {
        if (++written == 2) dev.transport->fail_with("write failed: broken pipe");
    };
    Status st = rt::runtime_block_on(api::enable_impedance_detection_mode(dev.api));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "write failed: broken pipe");
    EXPECT_EQ(dev.transport->written_count(), 2u);
    EXPECT_EQ(dev.transport->started(), 3u);  // the gain step, refused; nothing after it
    EXPECT_FALSE(has_detector(dev.api));
    // The mode goes on only with the detector, after the last step, so a sequence cut short leaves
    // it off.
    EXPECT_FALSE(dev.api.impedance_mode->load());
}

TEST(ImpedanceRun, OnSleepOff) {
    FakeDevice dev;
    // A duration of zero still sends both the on and the off frame.
    ASSERT_TRUE(rt::runtime_block_on(api::run_impedance_detection(dev.api, 0)).ok());
    const std::vector<std::pair<std::uint8_t, Bytes>> on_off = {{0x11, {0x01}}, {0x11, {0x00}}};
    EXPECT_EQ(commands(*dev.transport), on_off);

    // 1 s between the two.
    FakeDevice timed;
    std::vector<std::chrono::steady_clock::time_point> at;
    timed.transport->on_written = [&](const Bytes&) { at.push_back(std::chrono::steady_clock::now()); };
    ASSERT_TRUE(rt::runtime_block_on(api::run_impedance_detection(timed.api, 1)).ok());
    ASSERT_EQ(at.size(), 2u);
    // The lower bound proves the sleep lies between the two frames; the upper one leaves 500 ms
    // for scheduling and still catches a second sleep.
    EXPECT_GE(at[1] - at[0], 1s);
    EXPECT_LT(at[1] - at[0], 1500ms);
}

TEST(ImpedanceRun, HugeDurationSleepsInsteadOfOverflowing) {
    // The first two do not fit a signed 64-bit count of seconds. 10'000'000'000 s does, but is
    // 1e19 ns, over the signed 64-bit limit of about 9.22e18. The last is the cap itself.
    for (std::uint64_t secs : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63,
                               std::uint64_t{10'000'000'000}, api::kMaxSleepSecs}) {
        SCOPED_TRACE(secs);
        FakeDevice dev;
        // The coroutine takes its arguments as parameters, which are copied into its frame.
        // Captures would live in the temporary lambda, gone before a suspended coroutine resumes.
        const bool done =
            rt::runtime_block_on(rt::with_timeout(
                [](DeviceApi d, std::uint64_t s) -> asio::awaitable<void> {
                    co_await api::run_impedance_detection(d, s);
                }(dev.api, secs),
                200ms));
        // False means the 200 ms ran out first. A duration wrapped to a negative value would end
        // the sleep at once, giving true and a second frame.
        EXPECT_FALSE(done);
        // Cancelled in its sleep: the transfer stays on.
        const std::vector<std::pair<std::uint8_t, Bytes>> on = {{0x11, {0x01}}};
        EXPECT_EQ(commands(*dev.transport), on);
    }
}

// ---- the slot ---------------------------------------------------------------------------

TEST(ImpedanceSlot, StateTable) {
    FakeDevice dev;
    int calls = 0;
    // noise type first: a detector of that type, mode untouched
    api::set_impedance_noise_type(dev.api, NoiseType::Hz50);
    FilterDetector* d = detector_of(dev.api);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->noise_type(), NoiseType::Hz50);
    EXPECT_FALSE(dev.api.impedance_mode->load());
    // callback: same detector, mode set
    api::install_impedance_callback(dev.api, [&](const auto&) { ++calls; });
    EXPECT_EQ(detector_of(dev.api), d);
    EXPECT_TRUE(d->has_callback());
    EXPECT_TRUE(dev.api.impedance_mode->load());
    // noise type again: changed in place, samples kept
    d->add_sample(corvane::model::EegDataPacket{}, 6);
    api::set_impedance_noise_type(dev.api, NoiseType::Hz60);
    EXPECT_EQ(detector_of(dev.api), d);
    EXPECT_EQ(d->noise_type(), NoiseType::Hz60);
    EXPECT_EQ(d->buffered(), 1u);
    // clear: slot empty, mode off; and again with nothing there
    api::clear_impedance_detector(dev.api);
    // From here `d` must not be used: the slot that owned it is empty.
    EXPECT_FALSE(has_detector(dev.api));
    EXPECT_FALSE(dev.api.impedance_mode->load());
    // Set by hand because the first clear already turned it off; this shows that clearing resets
    // the mode even with no detector to remove.
    dev.api.impedance_mode->store(true);
    api::clear_impedance_detector(dev.api);
    EXPECT_FALSE(dev.api.impedance_mode->load());
    // callback on an empty slot: a new detector with Both
    api::install_impedance_callback(dev.api, [&](const auto&) { ++calls; });
    ASSERT_NE(detector_of(dev.api), nullptr);
    EXPECT_EQ(detector_of(dev.api)->noise_type(), NoiseType::Both);
    EXPECT_TRUE(dev.api.impedance_mode->load());
    // enable's last step finds it and changes nothing
    EXPECT_FALSE(api::create_impedance_detector(dev.api));
    // Installing, retyping and clearing never invoke a callback, nor does the single sample added
    // above.
    EXPECT_EQ(calls, 0);
}

}  // namespace
