// The serial write path over a pseudo-terminal: a port that takes no bytes
// fails the write after the stall limit and is flushed, a write under way
// at a close is bounded however it trickles (and says so), and nothing is
// written once the device is being closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/data_stream.hpp"
#include "runtime/spawn.hpp"
#include "serial/transport.hpp"

namespace {

namespace rt = qx_ble_core::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using corvane::serial::SerialTransport;

asio::awaitable<void> nothing() { co_return; }

// A transport writing to the slave of a pty; the test reads the master.
struct PtyPort {
    PtyPort() {
        int m = -1, s = -1;
        EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        termios tio{};
        ::tcgetattr(s, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(s, TCSANOW, &tio);
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
        ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
        master = m;
        slave = s;
        transport = std::make_shared<SerialTransport>(corvane::api::data_path_runtime().get_executor(),
                                                      corvane::serial::PortFd(::dup(s)), rt::runtime_spawn(nothing()));
    }
    ~PtyPort() {
        transport.reset();
        ::close(master);
        ::close(slave);
    }
    corvane::Status send(std::size_t n) { return rt::runtime_block_on(transport->send(Bytes(n, 0x5A))); }
    std::size_t drain() {
        std::size_t total = 0;
        std::uint8_t buf[65536];
        for (ssize_t r; (r = ::read(master, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(r);
        return total;
    }
    int master = -1;
    int slave = -1;
    std::shared_ptr<SerialTransport> transport;
};

std::chrono::milliseconds since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

TEST(SerialTransport, AWriteThePortTakesNothingOfFailsAfterTheStallLimit) {
    PtyPort port;
    ::tcflow(port.slave, TCOOFF);  // the line takes nothing
    auto t0 = Clock::now();
    auto st = port.send(512);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, corvane::serial::kWriteStalled);
    EXPECT_GE(since(t0), 1900ms);
    EXPECT_LT(since(t0), 3000ms);
    // Until the port takes bytes again, a write that cannot place its first byte fails at once.
    t0 = Clock::now();
    st = port.send(8);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, corvane::serial::kWriteStalled);
    EXPECT_LT(since(t0), 500ms);
    ::tcflow(port.slave, TCOON);
    EXPECT_TRUE(port.send(8).ok());
    EXPECT_TRUE(port.send(8).ok());
}

TEST(SerialTransport, AStalledWriteFlushesWhatThePortHeld) {
    PtyPort port;
    auto st = port.send(256 * 1024);  // far more than the line buffers hold; nobody reads
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, corvane::serial::kWriteStalled);
    // Most of what the port held is gone; the next write has room at once.
    EXPECT_LT(port.drain(), 4096u);
    EXPECT_TRUE(port.send(64).ok());
    EXPECT_EQ(port.drain(), 64u);
}

// A device that reads a few bytes now and then: without a close the write
// would go on for about 12 s; from refuse_writes it gets the stall limit,
// and says it was cut short, not that the port took nothing.
TEST(SerialTransport, ACloseBoundsAWriteThatTrickles) {
    PtyPort port;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> taken{0};
    std::thread reader([&] {
        std::uint8_t buf[4096];
        while (!stop) {
            if (const ssize_t r = ::read(port.master, buf, sizeof buf); r > 0) taken += static_cast<std::size_t>(r);
            std::this_thread::sleep_for(50ms);
        }
    });
    Clock::time_point refused;
    std::thread closer([&] {
        while (taken == 0) std::this_thread::sleep_for(1ms);  // the write is under way
        refused = Clock::now();
        port.transport->refuse_writes();
    });
    auto st = port.send(1024 * 1024);
    const auto ended = Clock::now();
    stop = true;
    closer.join();
    reader.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, corvane::serial::kWriteCutShort);
    EXPECT_GE(ended - refused, corvane::serial::kWriteStallLimit);
    EXPECT_LT(ended - refused, 4000ms);
}

TEST(SerialTransport, NothingIsWrittenOnceWritesAreRefusedOrAfterShutdown) {
    for (bool shut_down : {false, true}) {
        SCOPED_TRACE(shut_down);
        PtyPort port;
        if (shut_down) {
            rt::runtime_block_on(port.transport->shutdown());
        } else {
            port.transport->refuse_writes();
        }
        auto st = port.send(8);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, corvane::api::kDeviceClosed);
        EXPECT_EQ(port.drain(), 0u);
    }
}

}  // namespace
