// Where the frame-processing task sends each frame: a waiting request, the
// impedance detector or the stream dispatch; and the task's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "api/device.hpp"
#include "api/frame_processing.hpp"
#include "api/requests.hpp"
#include "api_test_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace api_test;
using corvane::api::DeviceApi;
using corvane::log::Level;
using corvane::protocol::Frame;
using corvane::testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::uint8_t kOff = 255, kDc = 0, kAc7p8 = 1, kAc31p2 = 2;
constexpr std::string_view kApi = "corvane_sdk::api";

struct Fixture {
    FakeDevice dev;
    FakeDetector* detector = nullptr;
    rt::BroadcastReceiver<corvane::api::EegBatch> eeg_rx = dev.api.stream_context.eeg_sender.subscribe();

    Fixture(bool impedance_on, bool with_detector) {
        dev.api.impedance_mode->store(impedance_on);
        if (with_detector) {
            auto d = std::make_unique<FakeDetector>();
            detector = d.get();
            dev.api.impedance_detector->value = std::move(d);
        }
        dev.api.stream_context.eeg_batch_size->value = 250;
    }
    // As the frame task does, with a feed that calls back run in place.
    void process(const Frame& f) {
        if (auto feed = corvane::api::process_frame(dev.api, f)) {
            if (!corvane::api::feed_detector(dev.api, feed->packets))
                corvane::api::dispatch_eeg_packets(dev.api.stream_context, feed->packets);
        }
    }
    std::size_t eeg_buffered() const { return dev.api.stream_context.eeg_buffer->value.size(); }
    std::size_t fed() const { return detector ? detector->taken().size() : 0; }
};

std::vector<std::string> api_records(const LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.target == kApi) out.push_back(r.message);
    return out;
}

TEST(ProcessFrame, RoutingTable) {
    struct Case {
        const char* name;
        bool impedance_on;
        bool with_detector;
        std::uint8_t first_leadoff;
        std::uint8_t rest_leadoff;
        bool to_detector;
    };
    const Case cases[] = {
        {"mode off", false, true, kDc, kDc, false},
        {"mode on, detector, first Dc", true, true, kDc, kDc, true},
        {"mode on, detector, first Ac7p8Hz, later Off", true, true, kAc7p8, kOff, true},
        {"mode on, detector, first Off, later Dc", true, true, kOff, kDc, false},
        {"mode on, no detector", true, false, kAc31p2, kAc31p2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        Fixture fx(c.impedance_on, c.with_detector);
        fx.process(eeg_frame(1, 4, c.first_leadoff, c.rest_leadoff));
        if (c.to_detector) {
            EXPECT_EQ(fx.fed(), 4u);
            EXPECT_EQ(fx.eeg_buffered(), 0u);
        } else {
            EXPECT_EQ(fx.fed(), 0u);
            EXPECT_EQ(fx.eeg_buffered(), 4u);  // the whole frame, in order
            const auto& buf = fx.dev.api.stream_context.eeg_buffer->value;
            for (std::size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i].seq_num, i + 1);
        }
        if (!c.impedance_on) EXPECT_TRUE(api_records(cap).empty());
    }
}

TEST(ProcessFrame, FrameTakenByAWaiterGoesNowhereElse) {
    for (std::uint8_t type : {std::uint8_t{0x1F}, std::uint8_t{0x2F}}) {
        SCOPED_TRACE(int(type));
        LogCapture cap;
        Fixture fx(true, true);
        auto [tx, rx] = rt::bounded_queue<std::vector<corvane::model::ImuDataPacket>>(4);
        fx.dev.api.stream_context.imu_data.subscriber->value =
            std::make_shared<corvane::api::StreamSubscriber<corvane::model::ImuDataPacket>>(
                corvane::api::StreamSubscriber<corvane::model::ImuDataPacket>{std::move(tx), 1});
        auto [waiter, ticket] = fx.dev.api.pending_requests->register_waiter(type);
        const Frame f = type == 0x1F ? eeg_frame(1, 2, kDc) : frame_of(0x2F, records(12, 2));
        fx.process(f);
        auto got = waiter.try_recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, f);
        EXPECT_EQ(fx.fed(), 0u);
        EXPECT_EQ(fx.eeg_buffered(), 0u);
        EXPECT_EQ(rx.size(), 0u);
        EXPECT_TRUE(api_records(cap).empty());
    }
}

TEST(ProcessFrame, NonEegFramesAreNeverLookedAtByTheImpedanceCheck) {
    LogCapture cap;
    Fixture fx(true, true);
    auto [tx, rx] = rt::bounded_queue<std::vector<corvane::model::ImuDataPacket>>(4);
    fx.dev.api.stream_context.imu_data.subscriber->value =
        std::make_shared<corvane::api::StreamSubscriber<corvane::model::ImuDataPacket>>(
            corvane::api::StreamSubscriber<corvane::model::ImuDataPacket>{std::move(tx), 2});
    fx.process(frame_of(0x2F, records(12, 2)));
    fx.process(frame_of(0xA7, Bytes(20, 0)));  // an unclaimed reply
    EXPECT_EQ(fx.fed(), 0u);
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_TRUE(api_records(cap).empty());
}

TEST(ProcessFrame, DetectorPathRecordsAndGain) {
    LogCapture cap;
    Fixture fx(true, true);
    fx.detector->trigger_every = 2;
    fx.dev.api.eeg_gain->value = 3;  // Gain6
    fx.process(eeg_frame(10, 3, kAc7p8));
    EXPECT_EQ(api_records(cap), (std::vector<std::string>{
                                    "🔍 Received EEG data frame with impedance detector active, payload len: 99",
                                    "✅ Parsed 3 EEG packets",
                                    "🔍 First packet is_impedance_mode: true",
                                    "🔍 First packet leadoff_status: Ac7p8Hz",
                                    "✅ Impedance detector found, processing 3 packets",
                                    "🔍 Using gain: Gain6",
                                    "✅ Impedance calculation triggered!",
                                }));
    for (const auto& r : cap.records())
        if (r.target == kApi) EXPECT_EQ(r.level, Level::Debug) << r.message;
    const auto samples = fx.detector->taken();
    ASSERT_EQ(samples.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(samples[i].seq, 10 + i);
        EXPECT_EQ(samples[i].gain, 3);
    }
}

TEST(ProcessFrame, FallThroughRecords) {
    struct Case {
        const char* name;
        bool with_detector;
        std::uint8_t first_leadoff;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"first Off", true, kOff,
         {"🔍 Received EEG data frame with impedance detector active, payload len: 66", "✅ Parsed 2 EEG packets",
          "🔍 First packet is_impedance_mode: false", "🔍 First packet leadoff_status: Off"}},
        {"no detector", false, kAc31p2,
         {"🔍 Received EEG data frame with impedance detector active, payload len: 66", "✅ Parsed 2 EEG packets",
          "🔍 First packet is_impedance_mode: true", "🔍 First packet leadoff_status: Ac31p2Hz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        Fixture fx(true, c.with_detector);
        fx.process(eeg_frame(1, 2, c.first_leadoff, kDc));
        EXPECT_EQ(api_records(cap), c.expected);
        EXPECT_EQ(fx.eeg_buffered(), 2u);
    }
}

TEST(ProcessFrame, UnparsableEegPayloadIsReportedAndDispatched) {
    LogCapture cap;
    Fixture fx(true, true);
    fx.process(frame_of(0x1F, Bytes(10, 0)));
    EXPECT_EQ(api_records(cap), (std::vector<std::string>{
                                    "🔍 Received EEG data frame with impedance detector active, payload len: 10",
                                    "❌ Failed to parse EEG data: EEG data packet too short: 10 bytes",
                                }));
    EXPECT_EQ(cap.messages(Level::Warn),
              (std::vector<std::string>{"EEG data packet too short: 10 bytes",
                                        "❌ Failed to parse EEG data: EEG data packet too short: 10 bytes",
                                        "EEG data packet too short: 10 bytes"}));
    EXPECT_EQ(fx.fed(), 0u);
    EXPECT_EQ(fx.eeg_buffered(), 0u);
}

// A bad payload is parsed once, yet warned about as before: the parser's
// warning once with impedance mode off; with it on, the impedance path's
// report between two of them. It is neither counted nor delivered.
TEST(ProcessFrame, UnparsableEegPayloadWarnsAsOftenAsBefore) {
    const std::pair<Bytes, std::string> payloads[] = {
        {Bytes{}, "EEG data is empty"},
        {Bytes(10, 0), "EEG data packet too short: 10 bytes"},
        {Bytes(40, 0), "EEG data packet length invalid: 40 bytes (not a multiple of 33)"},
    };
    for (bool impedance_on : {false, true}) {
        for (const auto& [payload, parser_warning] : payloads) {
            SCOPED_TRACE(testing::Message() << "impedance " << impedance_on << ", " << parser_warning);
            LogCapture cap;
            Fixture fx(impedance_on, true);
            fx.process(frame_of(0x1F, payload));
            const std::vector<std::string> expected =
                impedance_on ? std::vector<std::string>{parser_warning, "❌ Failed to parse EEG data: " + parser_warning,
                                                        parser_warning}
                             : std::vector<std::string>{parser_warning};
            EXPECT_EQ(cap.messages(Level::Warn), expected);
            EXPECT_EQ(fx.dev.api.stream_context.eeg_loss_stats->total_received.load(), 0u);
            EXPECT_EQ(fx.fed(), 0u);
            EXPECT_EQ(fx.eeg_buffered(), 0u);
        }
    }
}

// Wherever an EEG frame goes, its packets are counted once, from the one
// parse; a frame a waiter took is not counted.
TEST(ProcessFrame, EachEegFrameIsCountedOnceWhereverItGoes) {
    struct Case {
        const char* name;
        bool impedance_on;
        bool with_detector;
        std::uint8_t leadoff;
        bool deferred;  // the feed would call the callback
        bool waiter;
        std::size_t fed, buffered;
        std::uint64_t received, lost;
    };
    const Case cases[] = {
        {"mode off", false, true, kDc, false, false, 0, 7, 7, 5},
        {"to the detector", true, true, kDc, false, false, 7, 0, 7, 5},
        {"to the detector, fed elsewhere", true, true, kAc31p2, true, false, 7, 0, 7, 5},
        {"first Off", true, true, kOff, false, false, 0, 7, 7, 5},
        {"no detector", true, false, kDc, false, false, 0, 7, 7, 5},
        {"taken by a waiter", true, true, kDc, false, true, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx(c.impedance_on, c.with_detector);
        if (c.deferred) {
            fx.detector->trigger_every = 4;
            fx.detector->callback = [](const corvane::impedance::ImpedanceData&) {};
        }
        std::vector<decltype(fx.dev.api.pending_requests->register_waiter(0x1F))> waiters;
        std::size_t handed_back = 0;
        for (const Frame& f : {eeg_frame(1, 4, c.leadoff), eeg_frame(10, 3, c.leadoff)}) {
            if (c.waiter) waiters.push_back(fx.dev.api.pending_requests->register_waiter(0x1F));
            // As Fixture::process, counting the feeds handed back.
            if (auto feed = corvane::api::process_frame(fx.dev.api, f)) {
                ++handed_back;
                EXPECT_TRUE(corvane::api::feed_detector(fx.dev.api, feed->packets));
            }
        }
        EXPECT_EQ(handed_back, c.deferred ? 1u : 0u);
        EXPECT_EQ(fx.fed(), c.fed);
        EXPECT_EQ(fx.eeg_buffered(), c.buffered);
        const auto& stats = *fx.dev.api.stream_context.eeg_loss_stats;
        EXPECT_EQ(stats.total_received.load(), c.received);
        EXPECT_EQ(stats.total_lost.load(), c.lost);
    }
}

// The task parses every EEG frame into one vector: whatever a frame leaves
// in it never reaches the next frame's destination.
TEST(ProcessFrame, OneVectorCarriesNothingOverFromFrameToFrame) {
    Fixture fx(false, true);
    std::vector<corvane::model::EegDataPacket> packets;
    auto process = [&](const Frame& f) { EXPECT_FALSE(corvane::api::process_frame(fx.dev.api, f, packets)); };
    process(eeg_frame(0, 10, kDc));
    process(frame_of(0x1F, Bytes(40, 0)));
    process(frame_of(0x2F, records(12, 2)));
    fx.dev.api.impedance_mode->store(true);
    process(eeg_frame(10, 3, kDc));   // to the detector
    process(eeg_frame(13, 2, kOff));  // to the stream
    std::vector<std::uint32_t> buffered;
    for (const auto& p : fx.dev.api.stream_context.eeg_buffer->value) buffered.push_back(p.seq_num);
    EXPECT_EQ(buffered, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}));
    const auto fed = fx.detector->taken();
    ASSERT_EQ(fed.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(fed[i].seq, 10 + i);
    EXPECT_EQ(fx.dev.api.stream_context.eeg_loss_stats->total_received.load(), 15u);
}

TEST(ProcessFrame, GainIsReadOncePerFrame) {
    Fixture fx(true, true);
    fx.dev.api.eeg_gain->value = 6;
    // The first sample of each frame changes the gain while the frame is fed.
    fx.detector->during = [&] {
        std::lock_guard lock(fx.dev.api.eeg_gain->mutex);
        fx.dev.api.eeg_gain->value = 1;
    };
    fx.process(eeg_frame(1, 3, kDc));
    fx.detector->during = nullptr;
    fx.process(eeg_frame(4, 2, kDc));
    const auto s = fx.detector->taken();
    ASSERT_EQ(s.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i].gain, 6) << i;
    for (std::size_t i = 3; i < 5; ++i) EXPECT_EQ(s[i].gain, 1) << i;
}

TEST(ProcessFrame, DetectorFrameDoesNotReachEegSubscribersOrTheRecording) {
    Fixture fx(true, true);
    fx.dev.api.stream_context.eeg_batch_size->value = 250;
    auto [feed_tx, feed_rx] = rt::bounded_queue<corvane::api::EegBatch>(8);
    fx.dev.api.stream_context.edf_feed->value = std::move(feed_tx);
    fx.dev.api.stream_context.eeg_buffer->value.resize(248);
    fx.process(eeg_frame(1, 5, kDc));
    EXPECT_FALSE(fx.eeg_rx.try_recv().has_value());
    EXPECT_EQ(feed_rx.size(), 0u);
    fx.dev.api.impedance_mode->store(false);
    fx.process(eeg_frame(1, 5, kDc));
    EXPECT_TRUE(fx.eeg_rx.try_recv().has_value());
    EXPECT_EQ(feed_rx.size(), 1u);
}

// ---- the task --------------------------------------------------------------------------

struct TaskFixture {
    Loop loop;
    std::shared_ptr<DeviceApi> device = std::make_shared<DeviceApi>(FakeDevice{}.api);
    corvane::api::IngressSender tx;
    corvane::api::IngressReceiver rx;
    FakeDetector* detector = nullptr;

    TaskFixture() {
        std::tie(tx, rx) = rt::bounded_queue<Frame>(corvane::api::kIngressCapacity);
        auto d = std::make_unique<FakeDetector>();
        detector = d.get();
        device->impedance_detector->value = std::move(d);
        device->impedance_mode->store(true);
    }
    rt::TaskHandle<void> start(corvane::api::TransportKind kind) {
        return loop.spawn(corvane::api::frame_processing_task(std::move(rx), device, kind));
    }
};

TEST(FrameProcessingTask, HandlesQueuedFramesBeforeItsEndRecord) {
    struct Case {
        corvane::api::TransportKind kind;
        std::string_view target;
        const char* text;
    };
    for (const Case& c : {Case{corvane::api::TransportKind::Serial, "corvane_sdk::serial", "Frame processing task ended"},
                          Case{corvane::api::TransportKind::Ble, "corvane_sdk::ble::lib", "BLE frame processing task ended"}}) {
        SCOPED_TRACE(c.text);
        LogCapture cap;
        TaskFixture fx;
        auto [waiter, ticket] = fx.device->pending_requests->register_waiter(0xA7);
        ASSERT_EQ(fx.tx.try_send(eeg_frame(1, 2, kDc)), rt::SendStatus::Sent);
        ASSERT_EQ(fx.tx.try_send(frame_of(0xA7, {5})), rt::SendStatus::Sent);
        ASSERT_EQ(fx.tx.try_send(eeg_frame(3, 2, kOff)), rt::SendStatus::Sent);
        fx.tx = {};  // the reader is gone: the queue closes behind the three frames
        std::weak_ptr<DeviceApi> watch = fx.device;
        auto h = fx.start(c.kind);
        fx.device.reset();
        EXPECT_TRUE(fx.loop.join(h).ok());

        EXPECT_TRUE(watch.expired());  // the task let go of its reference
        EXPECT_TRUE(waiter.try_recv().has_value());
        const auto records = cap.records();
        ASSERT_FALSE(records.empty());
        const auto& last = records.back();
        EXPECT_EQ(last.message, c.text);
        EXPECT_EQ(last.target, c.target);
        EXPECT_EQ(last.level, Level::Info);
        const auto impedance_frames =
            std::count_if(records.begin(), records.end(), [](const auto& r) {
                return r.message.rfind("🔍 Received EEG data frame", 0) == 0;
            });
        EXPECT_EQ(impedance_frames, 2);
    }
}

TEST(FrameProcessingTask, FramesAreHandledInQueueOrder) {
    TaskFixture fx;
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_EQ(fx.tx.try_send(eeg_frame(i * 2, 2, kDc)), rt::SendStatus::Sent);
    fx.tx = {};
    auto* det = fx.detector;
    auto keep = fx.device;  // keeps the detector alive for the check
    auto h = fx.start(corvane::api::TransportKind::Serial);
    EXPECT_TRUE(fx.loop.join(h).ok());
    const auto s = det->taken();
    ASSERT_EQ(s.size(), 40u);
    for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(s[i].seq, i);
}

TEST(FrameProcessingTask, AbortedTaskLogsNothingAndReleasesEverything) {
    LogCapture cap;
    TaskFixture fx;
    std::weak_ptr<DeviceApi> watch = fx.device;
    auto h = fx.start(corvane::api::TransportKind::Serial);
    fx.device.reset();
    fx.loop.settle();
    ASSERT_EQ(fx.tx.try_send(eeg_frame(1, 1, kDc)), rt::SendStatus::Sent);
    fx.loop.settle();
    EXPECT_FALSE(h.is_finished());
    h.abort();
    EXPECT_TRUE(fx.loop.join(h).is_aborted());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(fx.tx.try_send(eeg_frame(2, 1, kDc)), rt::SendStatus::Closed);
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("task ended"), std::string::npos) << r.message;
}

// A feed whose measurement calls the impedance callback runs off the
// thread the device's task shares with others: another device's frames go
// on meanwhile; this device's later frames wait for the callback and follow
// in order; an abort (a close) waits for a running callback.
TEST(FrameProcessingTask, ACallbackHoldsUpOnlyItsOwnDevice) {
    Loop loop;  // one thread for both devices' tasks, as on the data path
    TaskFixture a, b;
    std::atomic<int> entered{0}, released{0}, returned{0};
    a.detector->trigger_every = 4;
    a.detector->callback = [&](const corvane::impedance::ImpedanceData&) {
        const int n = ++entered;
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        while (released.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        ++returned;
    };
    auto [waiter, ticket] = b.device->pending_requests->register_waiter(0xA7);
    auto task_a = loop.spawn(corvane::api::frame_processing_task(std::move(a.rx), a.device, corvane::api::TransportKind::Serial));
    auto task_b = loop.spawn(corvane::api::frame_processing_task(std::move(b.rx), b.device, corvane::api::TransportKind::Serial));

    ASSERT_EQ(a.tx.try_send(eeg_frame(0, 4, kDc)), rt::SendStatus::Sent);  // completes a window
    ASSERT_EQ(a.tx.try_send(eeg_frame(4, 2, kDc)), rt::SendStatus::Sent);
    ASSERT_TRUE(loop.run_until([&] { return entered.load() == 1; }));
    ASSERT_EQ(b.tx.try_send(frame_of(0xA7, {1})), rt::SendStatus::Sent);
    EXPECT_TRUE(loop.run_until([&] { return waiter.try_recv().has_value(); }, 1000ms));
    EXPECT_EQ(returned.load(), 0) << "the other device waited for the callback";
    EXPECT_EQ(a.detector->taken().size(), 4u) << "the next frame waits for the callback";

    released = 1;
    ASSERT_TRUE(loop.run_until([&] { return a.detector->taken().size() == 6; }));
    const auto fed = a.detector->taken();
    for (std::uint32_t i = 0; i < fed.size(); ++i) EXPECT_EQ(fed[i].seq, i);

    ASSERT_EQ(a.tx.try_send(eeg_frame(6, 2, kDc)), rt::SendStatus::Sent);  // the next window
    ASSERT_TRUE(loop.run_until([&] { return entered.load() == 2; }));
    task_a.abort();
    loop.run_for(100ms);
    EXPECT_FALSE(task_a.is_finished()) << "the abort waits for the running callback";
    released = 2;
    EXPECT_TRUE(loop.join(task_a).is_aborted());
    EXPECT_EQ(returned.load(), 2);
    b.tx = {};
    EXPECT_TRUE(loop.join(task_b).ok());
}

TEST(FrameProcessingTask, QueueClosedByACloseLogsNoEndRecord) {
    // close_device marks the transport before its shutdown stops the reader,
    // whose end closes the queue: the task then ends without its record.
    for (auto kind : {corvane::api::TransportKind::Serial, corvane::api::TransportKind::Ble}) {
        LogCapture cap;
        TaskFixture fx;
        ASSERT_EQ(fx.tx.try_send(eeg_frame(1, 1, kDc)), rt::SendStatus::Sent);
        fx.device->transport->closing.store(true);
        fx.tx = {};
        auto h = fx.start(kind);
        EXPECT_TRUE(fx.loop.join(h).ok());
        EXPECT_EQ(fx.detector->taken().size(), 1u);  // what was queued is still handled
        for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("task ended"), std::string::npos) << r.message;
    }
}

}  // namespace
