#include "serial/transport.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/timeout.hpp"
#include "utils/logging.hpp"
#include "utils/os_error.hpp"

namespace corvane::serial {

namespace lt = log::target;

SerialTransport::SerialTransport(asio::any_io_executor ex, PortFd write_half,
                                 qx_ble_core::runtime::TaskHandle<void> read_task)
    : ex_(std::move(ex)), port_(std::move(write_half)), read_task_(std::move(read_task)) {}

// The task slots abort what they still hold (nothing after a shutdown).
SerialTransport::~SerialTransport() {
    log::debug(lt::serial, "Auto-dropping SerialTransport for device: {}", device_name_);
}

namespace {

// A descriptor lent to a reactor for one wait: released, never closed.
struct BorrowedDescriptor {
    BorrowedDescriptor(const asio::any_io_executor& ex, int fd) : port(ex, fd) {}
    ~BorrowedDescriptor() {
        if (port.is_open()) (void)port.release();
    }
    asio::posix::stream_descriptor port;
};

asio::awaitable<void> wait_for_room(asio::posix::stream_descriptor& port) {
    co_await port.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
}

}  // namespace

asio::awaitable<Status> SerialTransport::send(std::vector<std::uint8_t> bytes) {
    using Clock = std::chrono::steady_clock;
    if (bytes.empty()) co_return ok_status();
    auto guard = co_await port_lock_.lock();
    if (shut_down_.load() || refusing_since_.load() != 0) co_return Error(api::kDeviceClosed);
    // Written from the calling thread. The write half is registered with a
    // reactor only while a write waits for room: registered for good, it
    // would be reported readable on every byte that comes in.
    std::size_t done = 0;
    auto progressed = Clock::now();
    while (done < bytes.size()) {
        const ssize_t r = ::write(port_.get(), bytes.data() + done, bytes.size() - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            progressed = Clock::now();
            stalled_ = false;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            co_return Error(os_error_description(errno));
        // No room. Bounded from the last byte placed, and from the close.
        const auto stall_bound = progressed + kWriteStallLimit;
        auto until = stall_bound;
        if (const auto refusing = refusing_since_.load(); refusing != 0)
            until = std::min(until, Clock::time_point(Clock::duration(refusing)) + kWriteStallLimit);
        const auto now = Clock::now();
        const bool stalled = now >= stall_bound || (stalled_ && done == 0);
        if (stalled || now >= until) {
            // Bytes the device will never read would go out ahead of the
            // next frame: dropped, earlier frames' tail included.
            ::tcflush(port_.get(), TCOFLUSH);
            stalled_ = stalled;
            co_return Error(stalled ? kWriteStalled : kWriteCutShort);
        }
        BorrowedDescriptor waiting(ex_, port_.get());
        try {
            // Room or not, the loop tries again, and gives up at `until`.
            auto wait = wait_for_room(waiting.port);  // g++ 12: see suspend()
            (void)co_await qx_ble_core::runtime::with_timeout(std::move(wait), until - now);
        } catch (const std::system_error& e) {
            co_return Error(os_error_description(e.code()));
        }
    }
    co_return ok_status();
}

void SerialTransport::refuse_writes() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::chrono::steady_clock::rep none = 0;
    refusing_since_.compare_exchange_strong(none, now == 0 ? 1 : now);
}

asio::awaitable<void> SerialTransport::shutdown() {
    if (shut_down_.exchange(true)) co_return;
    log::info(lt::serial, "Shutting down serial transport for device: {}", device_name_);
    co_await read_task_.stop();
    co_await frame_task_.stop();
}

void SerialTransport::set_frame_task(qx_ble_core::runtime::TaskHandle<void> task) { frame_task_.set(std::move(task)); }

}  // namespace corvane::serial
