// The serial ingress: decoded frames handed to the frame-processing task's
// bounded queue without waiting, directly and through the reader task.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "api/frame_processing.hpp"
#include "runtime/spawn.hpp"
#include "serial/reader.hpp"
#include "api/streams_test_support.hpp"

namespace {

using namespace streams_test;
using corvane::log::Level;
using corvane::protocol::Frame;
using corvane::testing::LogCapture;

constexpr std::string_view kSerial = "corvane_sdk::serial";
const std::string kFull = "SerialIngress queue full (lagged), dropped frame";
const std::string kClosed = "SerialIngress queue closed (shutting down), dropped frame";

// An EEG frame of ten records whose first record is numbered `n`.
Frame numbered(std::uint32_t n) { return eeg_frame(n * 10, 10); }
std::uint32_t number_of(const Frame& f) {
    return ((std::uint32_t{f.payload.at(0)} << 16) | (std::uint32_t{f.payload.at(1)} << 8) | f.payload.at(2)) / 10;
}

// Takes everything queued; true when it is frames 0, 1, ... in order.
::testing::AssertionResult drains_in_order(corvane::api::IngressReceiver& rx, std::size_t expected) {
    std::size_t n = 0;
    while (auto f = rx.try_recv()) {
        if (number_of(*f) != n) return ::testing::AssertionFailure() << "frame " << number_of(*f) << " at " << n;
        ++n;
    }
    if (n != expected) return ::testing::AssertionFailure() << n << " frames queued";
    return ::testing::AssertionSuccess();
}

TEST(SerialIngress, QueueFullDropsFramesWithAWarning) {
    LogCapture cap;
    auto [tx, rx] = rt::bounded_queue<Frame>(corvane::api::kIngressCapacity);
    corvane::serial::SerialIngress sink(std::move(tx));
    for (std::uint32_t i = 0; i < 1100; ++i) sink(numbered(i));
    EXPECT_EQ(count_of(cap, kSerial, Level::Warn, kFull), 76u);
    EXPECT_EQ(records_of(cap, kSerial), 76u);
    EXPECT_TRUE(drains_in_order(rx, 1024));
    // Room again: taken.
    sink(numbered(0));
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(records_of(cap, kSerial), 76u);
}

TEST(SerialIngress, ClosedQueueDropsFramesQuietly) {
    LogCapture cap;
    auto [tx, rx] = rt::bounded_queue<Frame>(corvane::api::kIngressCapacity);
    corvane::serial::SerialIngress sink(std::move(tx));
    rx = {};  // the frame-processing task is gone
    for (std::uint32_t i = 0; i < 3; ++i) sink(numbered(i));
    EXPECT_EQ(count_of(cap, kSerial, Level::Debug, kClosed), 3u);
    EXPECT_EQ(records_of(cap, kSerial), 3u);
}

// 1100 frames written into a pipe while nobody drains the ingress queue:
// the reader keeps reading to the end of the data, queues 1024 frames and
// drops the rest, and closes the queue when it ends.
TEST(SerialIngress, ReaderKeepsReadingPastAFullQueue) {
    LogCapture cap;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto [tx, rx] = rt::bounded_queue<Frame>(corvane::api::kIngressCapacity);
    std::optional<corvane::serial::SerialIngress> sink(std::in_place, std::move(tx));
    auto reader = rt::runtime_spawn(
        corvane::serial::serial_read_task("Corvane", corvane::serial::PortFd(fds[0]), std::move(sink), nullptr));

    std::thread writer([fd = fds[1]] {
        Bytes all;
        for (std::uint32_t i = 0; i < 1100; ++i) {
            auto bytes = corvane::protocol::encode_frame(numbered(i)).value();
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        // Odd-sized writes, so frames are split across reads.
        for (std::size_t at = 0; at < all.size();) {
            const auto n = ::write(fd, all.data() + at, std::min<std::size_t>(1001, all.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    writer.join();
    auto joined = rt::runtime_block_on(reader.join());
    EXPECT_TRUE(joined.ok());

    EXPECT_EQ(count_of(cap, kSerial, Level::Warn, kFull), 76u);
    // Every frame decoded: the stream is nothing but these, so the reader
    // holds nothing back either.
    EXPECT_EQ(count_of(cap, kSerial, Level::Debug, "↩ decoded frame: msg_type=0x1F len=330"), 1100u);
    EXPECT_EQ(count_of(cap, kSerial, Level::Warn, "Serial port closed for device: Corvane"), 1u);
    EXPECT_EQ(count_of(cap, kSerial, Level::Info, "Serial read task ended for device: Corvane"), 1u);
    EXPECT_TRUE(drains_in_order(rx, 1024));
    EXPECT_TRUE(rx.is_finished());  // the reader let go of the only sending end
}

}  // namespace
