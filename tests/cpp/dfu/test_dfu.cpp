// The OTA messages, and the firmware update over a fake transport whose
// scripted device answers through the pending requests, on a virtual clock:
// the update's waits pass at once and the test sees when they would end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/api_test_support.hpp"
#include "dfu/manager.hpp"
#include "dfu/md5.hpp"
#include "dfu/ota.hpp"
#include "model/wire_bytes.hpp"

namespace {

using namespace api_test;
using corvane::Status;
using corvane::dfu::DfuClock;
using corvane::dfu::DfuConfig;
using corvane::dfu::DfuProgress;
using corvane::dfu::DfuState;
using corvane::protocol::Frame;
using corvane::protocol::OtaStatus;
namespace dfu = corvane::dfu;
namespace fs = std::filesystem;
using ms = std::chrono::milliseconds;

Bytes hex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        while (s[i] == ' ') ++i;
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// ---- messages ----------------------------------------------------------------------

TEST(OtaMessages, StartPayload) {
    struct Case {
        const char* name;
        std::uint32_t size;
        std::string md5;
        std::string error;  // empty: accepted
    };
    const std::string digits = "0123456789abcdef0123456789abcdef";
    std::string three_byte_chars;
    for (int i = 0; i < 11; ++i) three_byte_chars += "\xE2\x82\xAC";  // 11 x U+20AC = 33 bytes
    const Case cases[] = {
        {"32 digits", 0x01020304, digits, ""},
        {"short text", 4096, "abc", ""},
        {"empty text, largest size", 0xFFFFFFFF, "", ""},
        {"33 bytes", 1, digits + "0", "MD5 string too long: 33 (max 32)"},
        {"11 three-byte characters", 1, three_byte_chars, "MD5 string too long: 33 (max 32)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = dfu::start_ota_payload(c.size, c.md5);
        if (!c.error.empty()) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(p->size(), 37u);
        EXPECT_EQ(corvane::model::wire::u32_le(p->data()), c.size);
        EXPECT_EQ(std::string(p->begin() + 4, p->begin() + 4 + c.md5.size()), c.md5);
        for (std::size_t i = 4 + c.md5.size(); i < 37; ++i) EXPECT_EQ((*p)[i], 0) << i;
    }
    EXPECT_EQ(dfu::start_ota_payload(0x00000200, "abc").value(),
              hex("00020000 616263 000000000000000000000000000000000000000000000000000000000000"));
}

TEST(OtaMessages, SegmentPayload) {
    EXPECT_EQ(dfu::ota_segment_payload(512, 3, 7, Bytes{1, 2, 3}), hex("00020000 03000000 07 010203"));
    // The length field is the caller's, whatever the data.
    EXPECT_EQ(dfu::ota_segment_payload(0, 100, 0, Bytes{9, 9, 9}), hex("00000000 64000000 00 090909"));
    EXPECT_EQ(dfu::ota_segment_payload(0xFFFFFFFF, 0xFFFFFFFF, 255, {}), hex("FFFFFFFF FFFFFFFF FF"));
}

TEST(OtaMessages, StatusReply) {
    struct Case {
        Bytes payload;
        OtaStatus status;
        std::uint32_t offset;
    };
    const Case cases[] = {
        {hex("01 00020000"), OtaStatus::Downloading, 512},
        {hex("07 00000000"), OtaStatus::Idle, 0},
        {hex("05 FFFFFFFF"), OtaStatus::DfuRebooting, 0xFFFFFFFF},
        {hex("02 10000000 AABB"), OtaStatus::Verifying, 16},
        {hex("FF 01000000"), OtaStatus::Idle, 1},
    };
    for (const auto& c : cases) {
        auto r = dfu::parse_ota_response(c.payload);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->offset, c.offset);
    }
    auto shorter = dfu::parse_ota_response(hex("01 000000"));
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.error().message, "OTA response data too short: 4 bytes (expected 5)");
}

// b[i] = i * 7 + i / 251 (mod 256): no chunk of it repeats another.
Bytes md5_pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

TEST(OtaMessages, Md5) {
    EXPECT_EQ(dfu::md5_hex({}).value(), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string abc = "abc";
    EXPECT_EQ(dfu::md5_hex(Bytes(abc.begin(), abc.end())).value(), "900150983cd24fb0d6963f7d28e17f72");
    // Taken chunk by chunk: the digests of the whole, around the chunk size
    // (reference values from Python's hashlib).
    static_assert(dfu::kMd5Chunk == 1 << 20);
    const std::pair<std::size_t, const char*> cases[] = {
        {dfu::kMd5Chunk - 1, "a2109fbebd3f2b70ed226c0ced6c73f1"},
        {dfu::kMd5Chunk, "ab9e61411498c5977358f4ba72907b22"},
        {dfu::kMd5Chunk + 1, "b19b111425ce601f7b782d7286ae5dd6"},
        {3 * dfu::kMd5Chunk + 5, "d0a42ca46e28ad59a3353467181efc41"},
    };
    for (const auto& [size, digest] : cases) EXPECT_EQ(dfu::md5_hex(md5_pattern(size)).value(), digest) << size;
}

TEST(OtaMessages, Md5StopsWhenAsked) {
    const Bytes data = md5_pattern(2 * dfu::kMd5Chunk);
    std::atomic<bool> stop{true};
    auto stopped = dfu::md5_hex(data, stop);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "MD5 calculation stopped");
    // Nothing to take, nothing to stop: the digest of empty input.
    EXPECT_EQ(dfu::md5_hex({}, stop).value(), "d41d8cd98f00b204e9800998ecf8427e");
    stop = false;
    EXPECT_EQ(dfu::md5_hex(data, stop).value(), dfu::md5_hex(data).value());
}

asio::awaitable<Status> start_cmd(const corvane::api::DeviceApi& d, std::string md5) {
    co_return co_await dfu::ota_start(d, 1000, md5);
}

TEST(OtaCommands, TooLongMd5WritesNothing) {
    FakeDevice dev;
    Status st = rt::runtime_block_on(start_cmd(dev.api, std::string(33, 'a')));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "MD5 string too long: 33 (max 32)");
    EXPECT_EQ(dev.transport->started(), 0u);
    ASSERT_TRUE(rt::runtime_block_on(start_cmd(dev.api, std::string(32, 'a'))).ok());
    auto frames = dev.transport->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], encoded(corvane::api::command_frame(0xA3, dfu::start_ota_payload(1000, std::string(32, 'a')).value())));
}

// ---- the update ---------------------------------------------------------------------

// Virtual time. The device's frames are due at virtual times and are routed
// to the pending requests when a wait of the update reaches them.
class FakeClock final : public DfuClock {
public:
    explicit FakeClock(std::shared_ptr<corvane::api::PendingRequests> pending) : pending_(std::move(pending)) {}

    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    asio::awaitable<void> sleep(ms d) override {
        std::unique_lock lock(mutex_);
        sleeps.push_back(d);
        const time_point until = now_ + d;
        deliver_locked(until, lock);
        now_ = std::max(now_, until);
        co_return;
    }
    asio::awaitable<Received> receive_until(rt::OneshotReceiver<Frame>& rx, time_point deadline) override {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto f = rx.try_recv()) co_return Received{std::move(f), false};
            if (rx.is_closed()) co_return Received{std::nullopt, false};
            if (events_.empty() || events_.begin()->first > deadline) break;
            deliver_one_locked(lock);
        }
        now_ = std::max(now_, deadline);
        co_return Received{std::nullopt, true};
    }
    // A status frame `after` the current virtual time.
    void send_status(std::uint8_t status, std::uint32_t offset, ms after = ms(0), std::size_t length = 5) {
        Bytes p{status};
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
        p.resize(length, 0);
        std::lock_guard lock(mutex_);
        events_.emplace(now_ + after, frame_of(0xA4, std::move(p)));
    }
    ms elapsed() {
        std::lock_guard lock(mutex_);
        return std::chrono::duration_cast<ms>(now_ - time_point{});
    }
    std::vector<ms> sleeps;
    std::size_t dropped = 0;  // frames no waiter took

private:
    void deliver_one_locked(std::unique_lock<std::mutex>& lock) {
        auto node = events_.extract(events_.begin());
        now_ = std::max(now_, node.key());
        lock.unlock();
        const bool taken = pending_->route(node.mapped());
        lock.lock();
        if (!taken) ++dropped;
    }
    void deliver_locked(time_point until, std::unique_lock<std::mutex>& lock) {
        while (!events_.empty() && events_.begin()->first <= until) deliver_one_locked(lock);
    }

    std::shared_ptr<corvane::api::PendingRequests> pending_;
    std::mutex mutex_;
    time_point now_{};
    std::multimap<time_point, Frame> events_;
};

struct Segment {
    std::uint32_t offset, length;
    std::uint8_t seq;
    Bytes data;
    ms at;
};

// A device that answers at once: the start with Downloading 0, each segment
// with the next offset, the end with Verifying. `script` may answer instead.
struct OtaRig {
    FakeDevice dev;
    FakeClock clock{dev.api.pending_requests};
    Bytes image;
    std::vector<Segment> segments;
    std::vector<ms> starts;
    std::vector<DfuProgress> reports;
    std::uint32_t size = 0;
    // Returns true when it answered (or chose silence) itself.
    std::function<bool(const Frame&, OtaRig&)> script;

    OtaRig() {
        dev.transport->on_written = [this](const Bytes& bytes) {
            corvane::protocol::FrameDecoder d;
            for (const Frame& f : d.decode(bytes)) on_command(f);
        };
    }
    void on_command(const Frame& f) {
        const auto* p = f.payload.data();
        if (f.msg_type == 0xA3) {
            starts.push_back(clock.elapsed());
            size = corvane::model::wire::u32_le(p);
            image.assign(size, 0);
        } else if (f.msg_type == 0xA5) {
            Segment s{corvane::model::wire::u32_le(p), corvane::model::wire::u32_le(p + 4), p[8],
                      Bytes(f.payload.begin() + 9, f.payload.end()), clock.elapsed()};
            std::copy(s.data.begin(), s.data.end(), image.begin() + s.offset);
            segments.push_back(std::move(s));
        }
        if (script && script(f, *this)) return;
        if (f.msg_type == 0xA3) clock.send_status(1, 0);
        if (f.msg_type == 0xA5) {
            const std::uint32_t next = segments.back().offset + static_cast<std::uint32_t>(segments.back().data.size());
            if (next >= size) clock.send_status(2, size);
            else clock.send_status(1, next);
        }
    }
    // Runs inside each report, after it was recorded.
    std::function<void(const DfuProgress&)> on_report;
    dfu::DfuStop stop;  // the running update's, one per run
    dfu::ImageReadHook read_hook;

    Status run(const std::string& path, DfuConfig cfg = {}) {
        stop = std::make_shared<std::atomic<bool>>(false);
        auto progress = [this](const DfuProgress& p) {
            reports.push_back(p);
            if (on_report) on_report(p);
        };
        dfu::DfuContext ctx{dev.api, cfg, progress, &clock, stop, read_hook};
        return rt::runtime_block_on(dfu::run_dfu(std::move(ctx), path));
    }
    std::size_t frames_of(std::uint8_t type) const {
        std::size_t n = 0;
        for (const auto& b : dev.transport->frames()) n += b[4] == type;
        return n;
    }
};

class DfuTest : public ::testing::Test {
protected:
    std::string write_image(const Bytes& bytes, const char* name = "image.bin") {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
    static Bytes pattern(std::size_t n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        return b;
    }
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("corvane-dfu-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    static inline int counter_ = 0;
};

std::string md5_of(const Bytes& b) { return dfu::md5_hex(b).value(); }

TEST_F(DfuTest, UploadsTheImageWithTheReportsInOrder) {
    OtaRig rig;
    const Bytes image = pattern(1000);
    const std::string path = write_image(image);
    Status st = rig.run(path);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(rig.image, image);
    ASSERT_EQ(rig.segments.size(), 2u);
    EXPECT_EQ(rig.segments[0].length, 512u);
    EXPECT_EQ(rig.segments[1].length, 488u);
    EXPECT_EQ(rig.segments[1].seq, 1);
    // Start, the settling sleep, then 10 ms before each segment.
    EXPECT_EQ(rig.clock.sleeps, (std::vector<ms>{ms(500), ms(10), ms(10), ms(2000)}));
    EXPECT_EQ(rig.segments[0].at, ms(510));

    struct Expected {
        DfuState state;
        std::uint32_t total, uploaded;
        std::string message;
    };
    const std::vector<Expected> expected = {
        {DfuState::LoadingFile, 0, 0, "Loading firmware: " + path},
        {DfuState::CalculatingChecksums, 0, 0, "Calculating MD5 checksum"},
        {DfuState::Starting, 1000, 0, fmt::format("Starting OTA (size: 1000 bytes, MD5: {})", md5_of(image))},
        {DfuState::Uploading, 1000, 0, "Uploading 2 segments"},
        // The reply after one segment is not reported: neither a tenth segment nor the end.
        {DfuState::Uploading, 1000, 0, "Uploading: 0.0% (0/2 segments)"},
        {DfuState::Uploading, 1000, 1000, "Uploading: 100.0% (2/2 segments)"},
        {DfuState::Uploading, 1000, 1000, "Upload complete: 100% (1000 bytes)"},
        {DfuState::Processing, 1000, 1000, "Waiting for device to verify and flash firmware"},
        {DfuState::Rebooting, 1000, 1000, "Device will reboot automatically"},
        {DfuState::Completed, 1000, 1000, "Firmware update completed successfully"},
    };
    ASSERT_EQ(rig.reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.reports[i].state, expected[i].state);
        EXPECT_EQ(rig.reports[i].total_bytes, expected[i].total);
        EXPECT_EQ(rig.reports[i].uploaded_bytes, expected[i].uploaded);
        EXPECT_EQ(rig.reports[i].message, expected[i].message);
    }
    // Verifying at 510 + 10 ms; then 5 s of processing and 2 s of reboot.
    EXPECT_EQ(rig.clock.elapsed(), ms(520 + 5000 + 2000));
}

TEST_F(DfuTest, SendsWhatTheDeviceAsksFor) {
    // Offsets asked after the start: again, back, the end (nothing sent),
    // then Success without the "Upload complete" report.
    OtaRig rig;
    std::deque<std::pair<std::uint8_t, std::uint32_t>> asks = {{1, 0}, {1, 4}, {1, 4}, {1, 0}, {1, 8}, {1, 10}};
    rig.script = [&](const Frame&, OtaRig& r) {
        if (!asks.empty()) {
            auto [s, o] = asks.front();
            asks.pop_front();
            r.clock.send_status(s, o);
            if (o == 10) r.clock.send_status(3, 10, ms(300));  // unprompted, after the end was asked
        }
        return true;
    };
    const Bytes image = pattern(10);
    Status st = rig.run(write_image(image), DfuConfig{4, 0});
    ASSERT_TRUE(st.ok()) << st.error().message;
    std::vector<std::pair<std::uint32_t, std::size_t>> sent;
    for (const auto& s : rig.segments) sent.emplace_back(s.offset, s.data.size());
    EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 4}, {4, 4}, {4, 4}, {0, 4}, {8, 2}}));
    for (std::size_t i = 0; i < rig.segments.size(); ++i) EXPECT_EQ(rig.segments[i].seq, i);
    EXPECT_EQ(rig.image, image);
    bool complete_report = false;
    for (const auto& p : rig.reports) complete_report |= p.message.starts_with("Upload complete");
    EXPECT_FALSE(complete_report);
    EXPECT_EQ(rig.reports[rig.reports.size() - 4].message, "Uploading: 100.0% (5/3 segments)");
    EXPECT_EQ(rig.reports[rig.reports.size() - 3].state, DfuState::Processing);
}

// Replies are reported when the segments sent are a multiple of 10 or the
// offset is at or past the end: 0, 10, 20 and the end of 25 segments.
TEST_F(DfuTest, ProgressEveryTenthSegmentAndAtTheEnd) {
    OtaRig rig;
    ASSERT_TRUE(rig.run(write_image(pattern(250)), DfuConfig{10, 0}).ok());
    ASSERT_EQ(rig.segments.size(), 25u);
    std::vector<std::string> uploading;
    for (const auto& p : rig.reports)
        if (p.message.starts_with("Uploading: ")) uploading.push_back(p.message);
    EXPECT_EQ(uploading, (std::vector<std::string>{"Uploading: 0.0% (0/25 segments)", "Uploading: 40.0% (10/25 segments)",
                                                   "Uploading: 80.0% (20/25 segments)",
                                                   "Uploading: 100.0% (25/25 segments)"}));
}

TEST_F(DfuTest, SequenceNumberWrapsAfter255) {
    OtaRig rig;
    const Bytes image = pattern(257);
    ASSERT_TRUE(rig.run(write_image(image), DfuConfig{1, 0}).ok());
    ASSERT_EQ(rig.segments.size(), 257u);
    EXPECT_EQ(rig.segments[255].seq, 255);
    EXPECT_EQ(rig.segments[256].seq, 0);
    EXPECT_EQ(rig.image, image);
}

TEST_F(DfuTest, LargestSegmentFitsOneFrame) {
    OtaRig rig;
    const Bytes image = pattern(dfu::kMaxSegmentSize + 1);
    Status st = rig.run(write_image(image), DfuConfig{dfu::kMaxSegmentSize, 0});
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_EQ(rig.segments.size(), 2u);
    EXPECT_EQ(rig.segments[0].data.size(), 65523u);
    EXPECT_EQ(rig.image, image);
}

// A scripted answer to the start (0xA3) or to the segment at an offset.
struct Fault {
    const char* name;
    std::function<bool(const Frame&, OtaRig&)> script;
    std::string error;
    std::optional<ms> fails_after_start;  // virtual time from the start command to the failure
};

bool on_segment_at(const Frame& f, std::uint32_t offset) {
    return f.msg_type == 0xA5 && corvane::model::wire::u32_le(f.payload.data()) == offset;
}

TEST_F(DfuTest, FailuresOfTheDevice) {
    const Fault faults[] = {
        {"silent from the start", [](const Frame&, OtaRig&) { return true; }, "Failed to receive OTA response",
         ms(5500)},
        {"short status",
         [](const Frame& f, OtaRig& r) {
             if (f.msg_type != 0xA3) return false;
             r.clock.send_status(1, 0, ms(0), 4);
             return true;
         },
         "Failed to receive OTA response", ms(500)},
        {"silent after a segment", [](const Frame& f, OtaRig&) { return on_segment_at(f, 512); },
         "Failed to receive OTA response", std::nullopt},
        {"Failed during upload",
         [](const Frame& f, OtaRig& r) {
             if (!on_segment_at(f, 512)) return false;
             r.clock.send_status(4, 1024);
             return true;
         },
         "Device reported OTA failure", std::nullopt},
        {"Failed after Verifying",
         [](const Frame& f, OtaRig& r) {
             if (!on_segment_at(f, 1536)) return false;
             r.clock.send_status(2, 2000);
             r.clock.send_status(1, 0, ms(100));   // ignored
             r.clock.send_status(4, 0, ms(4900));  // within the 5 s
             return true;
         },
         "Device reported OTA failure", std::nullopt},
        {"Idle", [](const Frame& f, OtaRig& r) { return f.msg_type == 0xA3 && (r.clock.send_status(0, 0), true); },
         "Unexpected OTA state during upload: Idle", std::nullopt},
        {"DfuRebooting",
         [](const Frame& f, OtaRig& r) { return f.msg_type == 0xA3 && (r.clock.send_status(5, 0), true); },
         "Unexpected OTA state during upload: DfuRebooting", std::nullopt},
        {"unknown state 9",
         [](const Frame& f, OtaRig& r) { return on_segment_at(f, 0) && (r.clock.send_status(9, 512), true); },
         "Unexpected OTA state during upload: Idle", std::nullopt},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        OtaRig rig;
        rig.script = fault.script;
        Status st = rig.run(write_image(pattern(2000)));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, fault.error);
        if (fault.fails_after_start) EXPECT_EQ(rig.clock.elapsed() - rig.starts.at(0), *fault.fails_after_start);
        // No report for the failure, nor after it.
        for (const auto& p : rig.reports) {
            EXPECT_NE(p.state, DfuState::Failed);
            EXPECT_NE(p.state, DfuState::Rebooting);
        }
        EXPECT_LE(rig.dev.api.pending_requests->waiting(0xA4), 1u);
    }
}

TEST_F(DfuTest, ProcessingIgnoresEverythingButFailedWithinItsDeadline) {
    // Failed after the 5 s: too late, the update completes.
    OtaRig rig;
    rig.script = [](const Frame& f, OtaRig& r) {
        if (!on_segment_at(f, 0)) return false;
        r.clock.send_status(2, 100);
        for (int i = 1; i <= 4; ++i) r.clock.send_status(i == 4 ? 3 : 1, 0, ms(1000 * i));
        r.clock.send_status(4, 0, ms(5001));
        return true;
    };
    const auto path = write_image(pattern(100));
    Status st = rig.run(path);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(rig.reports.back().state, DfuState::Completed);
    // One deadline: the replies did not restart the 5 s.
    EXPECT_EQ(rig.clock.elapsed(), ms(510 + 5000 + 2000));
}

TEST_F(DfuTest, WriteFailures) {
    {
        OtaRig rig;
        rig.dev.transport->fail_with("Failed to write to serial port: Broken pipe");
        Status st = rig.run(write_image(pattern(10)));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "Failed to start OTA");
        ASSERT_TRUE(st.error().cause);
        EXPECT_EQ(st.error().cause->message, "Failed to write to serial port: Broken pipe");
        // Given up at once: nothing can answer an unwritten command.
        EXPECT_EQ(rig.dev.api.pending_requests->waiting(0xA4), 0u);
        EXPECT_TRUE(rig.clock.sleeps.empty());
    }
    {
        OtaRig rig;
        rig.script = [](const Frame& f, OtaRig& r) {
            if (on_segment_at(f, 512)) r.dev.transport->fail_with("Failed to write to serial port: EIO");
            return false;
        };
        Status st = rig.run(write_image(pattern(2000)));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "Failed to send segment at offset 1024");
        EXPECT_EQ(rig.dev.api.pending_requests->waiting(0xA4), 0u);
    }
}

TEST_F(DfuTest, RefusedBeforeAnythingIsSent) {
    const std::string missing = (dir_ / "missing.bin").string();
    const std::string empty = write_image({}, "empty.bin");
    const std::string sparse = (dir_ / "huge.bin").string();
    {
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 5), 0);
        ::close(fd);
    }
    const std::string ok = write_image(pattern(10));
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open or read would never end
    struct Case {
        const char* name;
        std::string path;
        DfuConfig cfg;
        std::string error;
        std::size_t reports;
    };
    const Case cases[] = {
        {"missing file", missing, {}, "Failed to open firmware file: " + missing, 1},
        {"a directory", dir_.string(), {}, "Failed to read firmware file", 1},
        {"/dev/zero", "/dev/zero", {}, "Failed to read firmware file", 1},
        {"a FIFO without a writer", fifo, {}, "Failed to read firmware file", 1},
        {"empty file", empty, {}, "Firmware file is empty", 1},
        {"4 GiB + 5", sparse, {}, "Firmware file too large: 4294967301 bytes (max 4294967295)", 1},
        {"segment size 0", ok, {0, 10}, "segment_size must be between 1 and 65523 (got 0)", 0},
        {"segment size 65524", ok, {65524, 10}, "segment_size must be between 1 and 65523 (got 65524)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtaRig rig;
        Status st = rig.run(c.path, c.cfg);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_EQ(rig.dev.transport->started(), 0u);
        EXPECT_EQ(rig.reports.size(), c.reports);
    }
}

TEST_F(DfuTest, ImageIsTheSizeTheOpenFileHas) {
    const Bytes image = pattern(200'000);
    const std::string path = write_image(image);
    std::atomic<bool> stop{false};
    auto whole = dfu::read_firmware_image(path, stop, dfu::kMaxImageSize);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->bytes, image);
    EXPECT_EQ(whole->size, image.size());
    EXPECT_EQ(whole->bytes.capacity(), image.size()) << "reserved from the file's size, never grown";
    // Read again unchanged: the same image.
    ASSERT_TRUE(whole->file);
    EXPECT_TRUE(dfu::reread_firmware_image(*whole->file, whole->bytes, stop).ok());

    stop = true;
    auto stopped = dfu::read_firmware_image(path, stop, dfu::kMaxImageSize);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "Firmware file reading stopped");
    stop = false;

    // Size 0 by fstat, yet its reads give bytes: not read at all.
    auto proc = dfu::read_firmware_image("/proc/self/status", stop, dfu::kMaxImageSize);
    ASSERT_TRUE(proc.ok());
    EXPECT_EQ(proc->size, 0u);
    EXPECT_TRUE(proc->bytes.empty());
    EXPECT_FALSE(proc->file);
    // Over the limit: measured, not read.
    auto over = dfu::read_firmware_image(path, stop, image.size() - 1);
    ASSERT_TRUE(over.ok());
    EXPECT_EQ(over->size, image.size());
    EXPECT_TRUE(over->bytes.empty());
}

TEST_F(DfuTest, ImageThatEndsShortOfItsSizeIsRefused) {
    // A sysfs attribute: its size says 4096, its reads end after a few bytes.
    const std::string attribute = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (::stat(attribute.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no sysfs attribute of size 4096";
    std::atomic<bool> stop{false};
    auto r = dfu::read_firmware_image(attribute, stop, dfu::kMaxImageSize);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to read firmware file: it changed while being read");
}

constexpr const char* kChanged = "Failed to read firmware file: it changed while being read";

struct stat file_state(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file through a shared writable mapping whose pages are all written
// once at the start: later writes through it change the file's bytes, not
// its size or time stamps (those are set when a clean page is first
// written).
class SharedMapping {
public:
    explicit SharedMapping(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        size_ = static_cast<std::size_t>(st.st_size);
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        EXPECT_NE(p, MAP_FAILED);
        bytes_ = static_cast<volatile std::uint8_t*>(p);
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (std::size_t i = 0; i < size_; i += page) bytes_[i] = bytes_[i];
    }
    ~SharedMapping() { ::munmap(const_cast<std::uint8_t*>(bytes_), size_); }
    void write(const Bytes& b) {
        for (std::size_t i = 0; i < size_ && i < b.size(); ++i) bytes_[i] = b[i];
    }

private:
    volatile std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// Waits until a file changed now gets a later change time than `path` has:
// the file system's clock ticks coarser than its time stamps.
void clock_past(const std::string& path, const std::string& probe) {
    const struct stat since = file_state(path);
    for (;;) {
        std::ofstream(probe) << 'x';
        const struct stat now = file_state(probe);
        if (now.st_ctim.tv_sec > since.st_ctim.tv_sec ||
            (now.st_ctim.tv_sec == since.st_ctim.tv_sec && now.st_ctim.tv_nsec > since.st_ctim.tv_nsec))
            return;
        std::this_thread::sleep_for(ms(1));
    }
}

Bytes inverted(Bytes b) {
    for (auto& x : b) x = static_cast<std::uint8_t>(~x);
    return b;
}

// A rewrite through a shared mapping in the middle of the read: the image
// read is half the old file and half the new one, with the size and time
// stamps of the file as it was opened. Only the second read sees it.
TEST_F(DfuTest, ImageRewrittenInPlaceWhileReadIsRefusedBeforeAnythingIsSent) {
    const Bytes before = pattern(300'000);
    const Bytes after = inverted(before);
    const std::string path = write_image(before);
    SharedMapping mapping(path);
    const struct stat opened = file_state(path);
    OtaRig rig;
    bool rewritten = false;
    rig.read_hook = [&](bool again, std::uint64_t) {
        if (again || rewritten) return;
        mapping.write(after);
        rewritten = true;
    };
    Status st = rig.run(path);
    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(same_file_state(opened, file_state(path))) << "the rewrite kept neither the size nor the time stamps";
    ASSERT_FALSE(st.ok()) << "uploaded the " << (rig.image == before ? "old" : rig.image == after ? "new" : "torn")
                          << " image";
    EXPECT_EQ(st.error().message, kChanged);
    EXPECT_EQ(rig.dev.transport->started(), 0u);
    ASSERT_EQ(rig.reports.size(), 2u);
    EXPECT_EQ(rig.reports.back().state, DfuState::CalculatingChecksums);
}

// Each change, made after the first chunk of either read, is refused by the
// read it happens in; a rewrite in place keeps what the first read can see
// and is refused by the second.
TEST_F(DfuTest, ChangesDuringEitherReadAreRefused) {
    const Bytes before = pattern(300'000);
    using Change = std::function<void(const std::string&, SharedMapping&)>;
    const Change truncated = [](const std::string& p, SharedMapping&) { ASSERT_EQ(::truncate(p.c_str(), 150'000), 0); };
    const Change grown = [](const std::string& p, SharedMapping&) {
        std::ofstream(p, std::ios::binary | std::ios::app) << 'x';
    };
    const Change new_mtime = [](const std::string& p, SharedMapping&) {
        const struct stat st = file_state(p);
        const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 1, st.st_mtim.tv_nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const Change new_ctime = [](const std::string& p, SharedMapping&) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); };
    const Change in_place = [&](const std::string&, SharedMapping& m) { m.write(inverted(before)); };
    struct Case {
        const char* name;
        bool again;  // made during the second read
        Change change;
        int refused_by;  // 1 the first read, 2 the second
    };
    const Case cases[] = {
        {"truncated in the first read", false, truncated, 1},
        {"grown in the first read", false, grown, 1},
        {"new mtime in the first read", false, new_mtime, 1},
        {"new ctime in the first read", false, new_ctime, 1},
        {"rewritten in place in the first read", false, in_place, 2},
        {"truncated in the second read", true, truncated, 2},
        {"grown in the second read", true, grown, 2},
        {"new mtime in the second read", true, new_mtime, 2},
        {"new ctime in the second read", true, new_ctime, 2},
        {"rewritten in place in the second read", true, in_place, 2},
    };
    std::atomic<bool> stop{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_image(before);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        SharedMapping mapping(path);
        clock_past(path, (dir_ / "probe").string());
        bool changed = false;
        const dfu::ImageReadHook hook = [&](bool again, std::uint64_t) {
            if (again != c.again || changed) return;
            c.change(path, mapping);
            changed = true;
        };
        auto first = dfu::read_firmware_image(path, stop, dfu::kMaxImageSize, hook);
        if (c.refused_by == 1) {
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(first.error().message, kChanged);
            continue;
        }
        ASSERT_TRUE(first.ok()) << first.error().message;
        ASSERT_TRUE(first->file);
        Status second = dfu::reread_firmware_image(*first->file, first->bytes, stop, hook);
        EXPECT_TRUE(changed);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message, kChanged);
    }
}

// Told to stop during the second read: it stops within a chunk, and the
// update writes nothing.
TEST_F(DfuTest, StoppedDuringTheSecondReadWritesNothing) {
    OtaRig rig;
    std::size_t second_chunks = 0;
    rig.read_hook = [&](bool again, std::uint64_t) {
        if (!again) return;
        ++second_chunks;
        rig.stop->store(true);
    };
    Status st = rig.run(write_image(pattern(300'000)));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Firmware file reading stopped");
    EXPECT_EQ(second_chunks, 1u);
    EXPECT_EQ(rig.dev.transport->started(), 0u);
    EXPECT_EQ(rig.reports.back().state, DfuState::CalculatingChecksums);
}

TEST(DfuConfig, DefaultsWithoutConfigurationDependOnTheHandle) {
    struct Case {
        std::uint64_t handle, size, delay;
    };
    for (const Case c : {Case{0, 512, 10}, Case{999'999, 512, 10}, Case{1'000'000, 170, 20}, Case{UINT64_MAX, 170, 20}}) {
        const DfuConfig cfg = dfu::default_dfu_config(c.handle);
        EXPECT_EQ(cfg.segment_size, c.size) << c.handle;
        EXPECT_EQ(cfg.segment_delay_ms, c.delay) << c.handle;
    }
}

TEST_F(DfuTest, HugeDelayIsClamped) {
    OtaRig rig;
    ASSERT_TRUE(rig.run(write_image(pattern(3)), DfuConfig{512, UINT64_MAX}).ok());
    ASSERT_GE(rig.clock.sleeps.size(), 2u);
    EXPECT_EQ(rig.clock.sleeps[1], dfu::kMaxSegmentDelay);
}

TEST_F(DfuTest, FailedUpdateThenAGoodOne) {
    // The silent update leaves its waiter given up; the next start removes it,
    // so the new update's first status is not swallowed.
    OtaRig rig;
    bool silent = true;
    rig.script = [&](const Frame&, OtaRig&) { return silent; };
    const auto path = write_image(pattern(700));
    ASSERT_FALSE(rig.run(path).ok());
    EXPECT_EQ(rig.dev.api.pending_requests->waiting(0xA4), 1u);
    silent = false;
    rig.reports.clear();
    Status st = rig.run(path);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(rig.clock.dropped, 0u);
    EXPECT_EQ(rig.reports.back().state, DfuState::Completed);
}

// The update holds no place in its device's call order while it reads,
// checks and reports; its start takes one when ready, so a call that took its
// place during the last report is written first.
TEST_F(DfuTest, TakesItsPlaceInTheCallOrderOnlyWhenItsStartIsReady) {
    OtaRig rig;
    const auto order = rig.dev.api.transport->order;
    std::vector<std::size_t> held_in_reports;
    std::mutex earlier_mutex;
    std::shared_ptr<corvane::api::CallPlace> earlier;
    rig.on_report = [&](const DfuProgress& p) {
        held_in_reports.push_back(order->size());
        if (p.state != DfuState::Starting) return;
        std::lock_guard lock(earlier_mutex);
        earlier = order->take(corvane::api::PlaceRole::plain());
    };
    // Lets the earlier call go once the update's start queues behind it.
    bool queued_behind = false;
    std::size_t starts_before = 99;
    std::thread earlier_call([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (order->size() < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(ms(1));
        queued_behind = order->size() == 2;
        starts_before = rig.frames_of(0xA3);
        std::lock_guard lock(earlier_mutex);
        if (earlier) earlier->release();
    });
    Status st = rig.run(write_image(pattern(700)));
    earlier_call.join();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE(queued_behind);
    EXPECT_EQ(starts_before, 0u);
    EXPECT_EQ(rig.frames_of(0xA3), 1u);
    // None before the start; the start's given up once written.
    ASSERT_GE(held_in_reports.size(), 4u);
    for (std::size_t i = 0; i < held_in_reports.size(); ++i) EXPECT_EQ(held_in_reports[i], 0u) << i;
    EXPECT_EQ(order->size(), 0u);
}

// Told to stop during a step: the step's work stops, and nothing more is
// written to the device.
TEST_F(DfuTest, StoppedDuringAStepWritesNothingMore) {
    struct Case {
        const char* name;
        DfuState state;            // stopped inside the first report of this state
        const char* message_start;
        std::string error;
        std::size_t written;       // frames written in all
    };
    const Case cases[] = {
        {"reading", DfuState::LoadingFile, "Loading", "Firmware file reading stopped", 0},
        {"checksum", DfuState::CalculatingChecksums, "Calculating", "MD5 calculation stopped", 0},
        {"before the start", DfuState::Starting, "Starting", "Firmware update stopped", 0},
        {"settling", DfuState::Uploading, "Uploading 3 segments", "Firmware update stopped", 1},
        {"first status", DfuState::Uploading, "Uploading: 0.0%", "Firmware update stopped", 1},
    };
    const auto path = write_image(pattern(1500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtaRig rig;
        rig.on_report = [&](const DfuProgress& p) {
            if (p.state == c.state && p.message.starts_with(c.message_start)) rig.stop->store(true);
        };
        Status st = rig.run(path);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.error);
        EXPECT_EQ(rig.dev.transport->started(), c.written);
        EXPECT_TRUE(rig.segments.empty());
        EXPECT_NE(rig.reports.back().state, DfuState::Processing);
    }
}

enum class FirstUpdate { Running, StoppedAndHeld, StoppedThenLetsGo };

struct TwoUpdates {
    Status first, second;
    bool second_waited = false;  // neither refused nor begun while the first held the device
    std::chrono::steady_clock::duration second_took{};
    std::vector<DfuProgress> second_reports;
};

// A first update held in its start command's write, in the given state,
// while a second one of the same device begins.
asio::awaitable<TwoUpdates> two_updates(OtaRig& rig, std::string path, FirstUpdate first_state) {
    auto ex = co_await asio::this_coro::executor;
    auto first_stop = std::make_shared<std::atomic<bool>>(false);
    dfu::DfuContext a{rig.dev.api, {}, {}, &rig.clock, first_stop};
    auto first = rt::spawn_on(ex, dfu::run_dfu(std::move(a), path));
    while (!rig.dev.transport->held()) co_await asio::post(ex, asio::use_awaitable);
    if (first_state != FirstUpdate::Running) first_stop->store(true);
    TwoUpdates out;
    dfu::DfuContext b{rig.dev.api, {}, [&out](const DfuProgress& p) { out.second_reports.push_back(p); }, &rig.clock};
    const auto t0 = std::chrono::steady_clock::now();
    auto second = rt::spawn_on(ex, dfu::run_dfu(std::move(b), path));
    if (first_state == FirstUpdate::StoppedThenLetsGo) {
        // Rounds enough for a refusal to have ended the second update.
        for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
        out.second_waited = !second.is_finished() && out.second_reports.empty();
        rig.dev.transport->release();
    }
    auto second_done = co_await second.join();
    out.second_took = std::chrono::steady_clock::now() - t0;
    if (first_state != FirstUpdate::StoppedThenLetsGo) {
        EXPECT_TRUE(out.second_reports.empty());
        rig.dev.transport->release();
    }
    out.second = std::move(second_done).get();
    out.first = (co_await first.join()).get();
    co_return out;
}

// A second update while the first holds the device: refused at once when
// the first runs; waited for up to kStoppedUpdateWait when the first was
// told to stop, then refused as well when it still holds on.
TEST_F(DfuTest, ASecondUpdateIsRefusedWhileTheFirstHoldsTheDevice) {
    struct Case {
        const char* name;
        FirstUpdate first;
        bool waited;
        std::string first_error;  // empty: the first completes
    };
    const Case cases[] = {
        {"running", FirstUpdate::Running, false, ""},
        {"stopped, holding on", FirstUpdate::StoppedAndHeld, true, "Firmware update stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtaRig rig;
        const auto path = write_image(pattern(600));
        rig.dev.transport->hold_after(3);
        TwoUpdates r = rt::runtime_block_on(two_updates(rig, path, c.first));
        ASSERT_FALSE(r.second.ok());
        EXPECT_EQ(r.second.error().message, "DFU already in progress");
        if (c.waited)
            EXPECT_GE(r.second_took, dfu::kStoppedUpdateWait);
        else
            EXPECT_LT(r.second_took, dfu::kStoppedUpdateWait);
        EXPECT_EQ(r.first.ok() ? "" : r.first.error().message, c.first_error);
        EXPECT_EQ(rig.starts.size(), 1u);
        // A stopped first update wrote nothing after its start.
        if (!c.first_error.empty()) EXPECT_TRUE(rig.segments.empty());
        // The flag went with the first update.
        EXPECT_TRUE(rig.run(path).ok());
    }
    // Another device is not affected by an update of this one.
    OtaRig other;
    EXPECT_TRUE(other.run(write_image(pattern(600))).ok());
}

TEST_F(DfuTest, ANewUpdateWaitsForAStoppedOneToLetGo) {
    OtaRig rig;
    const Bytes image = pattern(600);
    const auto path = write_image(image);
    rig.dev.transport->hold_after(3);
    TwoUpdates r = rt::runtime_block_on(two_updates(rig, path, FirstUpdate::StoppedThenLetsGo));
    EXPECT_TRUE(r.second_waited);
    ASSERT_FALSE(r.first.ok());
    EXPECT_EQ(r.first.error().message, "Firmware update stopped");
    ASSERT_TRUE(r.second.ok()) << r.second.error().message;
    EXPECT_EQ(r.second_reports.back().state, DfuState::Completed);
    // Two starts; every segment is the second update's.
    EXPECT_EQ(rig.starts.size(), 2u);
    EXPECT_EQ(rig.segments.size(), 2u);
    EXPECT_EQ(rig.image, image);
}

}  // namespace
