#include "serial/reader.hpp"

#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "protocol/frame_watch.hpp"
#include "runtime/oneshot.hpp"
#include "utils/logging.hpp"
#include "utils/os_error.hpp"

namespace corvane::serial {

namespace lt = log::target;
using protocol::Frame;

void SerialIngress::operator()(Frame frame) {
    switch (sender_.try_send(std::move(frame))) {
        case qx_ble_core::runtime::SendStatus::Sent:
            break;
        case qx_ble_core::runtime::SendStatus::Full:
            log::warn(lt::serial, "SerialIngress queue full (lagged), dropped frame");
            break;
        case qx_ble_core::runtime::SendStatus::Closed:
            log::debug(lt::serial, "SerialIngress queue closed (shutting down), dropped frame");
            break;
    }
}

namespace {

// The reader's port and the timer of the watch over a frame whose header
// came but whose bytes have not all arrived. One timer per reader, armed
// lazily: it fires at most once per deadline and only interrupts the wait
// when the watched frame is overdue, so a busy line pays nothing per read.
struct ReaderState {
    ReaderState(asio::any_io_executor ex, int fd) : port(ex, fd), timer(ex) {}
    asio::posix::stream_descriptor port;
    asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> due;  // the watched frame's deadline
    std::optional<std::chrono::steady_clock::time_point> armed_for;
    std::uint64_t generation = 0;
};

void arm_watch(const std::shared_ptr<ReaderState>& s, std::chrono::steady_clock::time_point at) {
    if (s->armed_for && *s->armed_for <= at) return;  // fires early enough already
    s->armed_for = at;
    const std::uint64_t gen = ++s->generation;
    s->timer.expires_at(at);
    s->timer.async_wait([w = std::weak_ptr<ReaderState>(s), gen](const std::error_code& ec) {
        auto st = w.lock();
        if (!st || ec || st->generation != gen) return;
        st->armed_for.reset();
        if (!st->due) return;
        if (std::chrono::steady_clock::now() < *st->due) {
            arm_watch(st, *st->due);
            return;
        }
        std::error_code ignored;
        st->port.cancel(ignored);  // the wait returns and the loop gives the frame up
    });
}

bool port_drained(int fd) {
    int available = 0;
    return ::ioctl(fd, FIONREAD, &available) == 0 && available == 0;
}

// The reader's loop, driven by plain completion handlers on the reader's
// executor: a frame costs one epoll wait, one read and the hand-over,
// without resuming a coroutine. The task that owns it waits for its end.
class ReadLoop : public std::enable_shared_from_this<ReadLoop> {
public:
    ReadLoop(const asio::any_io_executor& ex, int fd, std::string device_name, std::optional<SerialIngress> sink,
             qx_ble_core::runtime::OneshotSender<bool> ended)
        : state_(std::make_shared<ReaderState>(ex, fd)),
          buf_(kReadBufferSize, 0),
          device_name_(std::move(device_name)),
          sink_(std::move(sink)),
          ended_(std::move(ended)) {}

    // A read rather than a readiness wait: Asio re-registers the descriptor
    // with epoll for every wait, while a read that found the port drained
    // (fewer bytes than asked for) waits for the next edge without one.
    void wait() {
        state_->port.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const std::error_code& ec,
                                                                                      std::size_t n) {
            self->on_ready(ec, n);
        });
    }

    // The owning task is going (aborted): no end record, the port closes now
    // and the sink goes (the ingress queue closes). Handlers still queued
    // find the loop stopped.
    void stop() {
        if (stopped_) return;
        close_port();
        sink_.reset();
    }

private:
    void on_ready(std::error_code ec, std::size_t n) {
        if (stopped_) return;
        bool more = false;
        try {
            more = step(ec, n);
        } catch (const std::exception& e) {
            log::warn(lt::serial, "Error reading from serial for device {}: {}", device_name_, e.what());
        }
        if (stopped_) return;
        if (more) {
            wait();
            return;
        }
        // Ended by the line: the owning task hears of it first (it resumes
        // before the frame task does), then the sink goes and the frame task
        // drains and ends.
        close_port();
        ended_.send(true);
        sink_.reset();
    }

    void close_port() {
        stopped_ = true;
        std::error_code ignored;
        state_->timer.cancel();
        state_->port.close(ignored);
    }

    void emit(std::vector<Frame>& frames) {
        for (auto& f : frames) {
            log::debug(lt::serial, "↩ decoded frame: msg_type=0x{:02X} len={}", f.msg_type, f.payload.size());
            if (sink_) (*sink_)(std::move(f));
        }
    }

    // One read (or the watch's interruption): false once the line has ended.
    bool step(std::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted) {
            // The watch interrupted the wait: check the pending frame below.
        } else if (ec == asio::error::eof) {
            log::warn(lt::serial, "Serial port closed for device: {}", device_name_);
            return false;
        } else if (ec) {
            log::warn(lt::serial, "Error reading from serial for device {}: {}", device_name_,
                      os_error_description(ec));
            return false;
        }
        // One clock read per read: the frames it completes carry it (reply
        // pairing), and the watch notes it.
        const auto now = std::chrono::steady_clock::now();
        std::vector<Frame> frames;
        if (n > 0) {
            frames = decoder_.decode(std::span<const std::uint8_t>(buf_.data(), n), now);
            watch_.note(decoder_, now);
        }
        // A false header would hold everything behind it: it is given up at
        // its deadline, but only once the port is drained, so a reader the
        // host delayed keeps genuine frames.
        const int fd = state_->port.native_handle();
        state_->due = watch_.settle(decoder_, now, frames, lt::serial, [fd] { return port_drained(fd); });
        if (state_->due) arm_watch(state_, *state_->due);
        emit(frames);
        return true;
    }

    std::shared_ptr<ReaderState> state_;
    std::vector<std::uint8_t> buf_;
    const std::string device_name_;
    protocol::FrameDecoder decoder_;
    protocol::FrameWatch watch_{kLineBytesPerSecond};
    std::optional<SerialIngress> sink_;
    qx_ble_core::runtime::OneshotSender<bool> ended_;
    bool stopped_ = false;
};

}  // namespace

asio::awaitable<void> serial_read_task(std::string device_name, PortFd read_half, std::optional<SerialIngress> sink,
                                       std::shared_ptr<PortClaim> claim) {
    // A local, so the claim goes as the task unwinds, before anyone joining it resumes.
    const std::shared_ptr<PortClaim> held = std::move(claim);
    log::info(lt::serial, "🚀 Starting serial read task for device: {}", device_name);
    log::info(lt::serial, "📡 Read task ready, waiting for data...");
    auto [ended_tx, ended_rx] = qx_ble_core::runtime::oneshot<bool>();
    auto loop = std::make_shared<ReadLoop>(co_await asio::this_coro::executor, read_half.release(), device_name,
                                           std::move(sink), std::move(ended_tx));
    // Declared after the claim: an abort stops the loop (and closes the
    // port) before the claim goes.
    struct StopOnExit {
        std::shared_ptr<ReadLoop> loop;
        ~StopOnExit() { loop->stop(); }
    } stop_on_exit{loop};
    loop->wait();
    (void)co_await ended_rx.recv();  // an abort throws here: no end record
    log::info(lt::serial, "Serial read task ended for device: {}", device_name);
}

}  // namespace corvane::serial
