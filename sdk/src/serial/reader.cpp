#include "serial/transport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/frame_watch.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::serial {

namespace lt = log::target;
using protocol::Frame;

PortFd& PortFd::operator=(PortFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

PortFd::~PortFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Raw 921600 8N1, receiver on, modem lines ignored, no flow control; DTR and
// RTS stay as the open left them.
bool configure_line(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN 1: with 0, a read of an idle line returns 0 bytes (not EAGAIN),
    // which reads as end of data.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B921600) != 0 || ::cfsetospeed(&tio, B921600) != 0) return false;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

Result<PortFd> open_port(const std::string& path) {
    PortFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Error(fmt::format("Failed to open serial port: {}: {}", path, os_error(errno)));
    if (::ioctl(fd.get(), TIOCEXCL) != 0 || !configure_line(fd.get()) || ::tcflush(fd.get(), TCIOFLUSH) != 0)
        return Error(fmt::format("Failed to open serial port: {}: {}", path, os_error(errno)));
    // From exclusive use to shared access: other processes may open the port too.
    if (::ioctl(fd.get(), TIOCNXCL) != 0) return Error(os_error(errno));
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return Error(os_error(errno));
    log::info(lt::serial, "Connected to serial port: {} @ {} baud", path, kDefaultBaudrate);
    return fd;
}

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

// 8N1: ten bits on the line per byte.
constexpr std::uint32_t kLineBytesPerSecond = kDefaultBaudrate / 10;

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

// A descriptor lent to a reactor for one wait: released, never closed.
struct BorrowedDescriptor {
    BorrowedDescriptor(const asio::any_io_executor& ex, int fd) : port(ex, fd) {}
    ~BorrowedDescriptor() {
        if (port.is_open()) (void)port.release();
    }
    asio::posix::stream_descriptor port;
};

bool port_drained(int fd) {
    int available = 0;
    return ::ioctl(fd, FIONREAD, &available) == 0 && available == 0;
}

}  // namespace

namespace {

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
            log::warn(lt::serial, "Error reading from serial for device {}: {}", device_name_, ec.message());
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

SerialTransport::SerialTransport(asio::any_io_executor ex, PortFd write_half,
                                 qx_ble_core::runtime::TaskHandle<void> read_task)
    : ex_(std::move(ex)), port_(std::move(write_half)), read_task_(std::move(read_task)) {}

SerialTransport::~SerialTransport() {
    log::debug(lt::serial, "Auto-dropping SerialTransport for device: {}", device_name_);
    std::optional<qx_ble_core::runtime::TaskHandle<void>> reader, frames;
    {
        std::lock_guard lock(task_mutex_);
        reader = std::move(read_task_);
        frames = std::move(frame_task_);
    }
    if (reader) reader->abort();
    if (frames) frames->abort();
}

namespace {

asio::awaitable<void> wait_for_room(asio::posix::stream_descriptor& port) {
    co_await port.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
}

}  // namespace

asio::awaitable<Status> SerialTransport::send(std::vector<std::uint8_t> bytes) {
    using Clock = std::chrono::steady_clock;
    if (bytes.empty()) co_return ok_status();
    auto guard = co_await port_lock_.lock();
    if (is_shutdown_.load() || refused_at_.load() != 0) co_return Error(api::kDeviceClosed);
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
            co_return Error(std::error_code(errno, asio::error::get_system_category()).message());
        // No room. Bounded from the last byte placed, and from the close.
        auto until = progressed + kWriteStallLimit;
        if (const auto refused = refused_at_.load(); refused != 0)
            until = std::min(until, Clock::time_point(Clock::duration(refused)) + kWriteStallLimit);
        const auto now = Clock::now();
        if (now >= until || (stalled_ && done == 0)) {
            // Bytes the device will never read would go out ahead of the
            // next frame: dropped, earlier frames' tail included.
            ::tcflush(port_.get(), TCOFLUSH);
            stalled_ = true;
            co_return Error(kWriteStalled);
        }
        BorrowedDescriptor waiting(ex_, port_.get());
        bool room = false;
        try {
            auto wait = wait_for_room(waiting.port);  // g++ 12: see suspend()
            room = co_await qx_ble_core::runtime::with_timeout(std::move(wait), until - now);
        } catch (const std::system_error& e) {
            co_return Error(e.code().message());
        }
        (void)room;  // the loop tries again, or gives up at `until`
    }
    co_return ok_status();
}

void SerialTransport::refuse_writes() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::chrono::steady_clock::rep none = 0;
    refused_at_.compare_exchange_strong(none, now == 0 ? 1 : now);
}

asio::awaitable<void> SerialTransport::shutdown() {
    if (is_shutdown_.exchange(true)) co_return;
    log::info(lt::serial, "Shutting down serial transport for device: {}", device_name_);
    std::optional<qx_ble_core::runtime::TaskHandle<void>> reader, frames;
    {
        std::lock_guard lock(task_mutex_);
        reader = std::move(read_task_);
    }
    {
        std::lock_guard lock(task_mutex_);
        frames = std::move(frame_task_);
    }
    if (reader) {
        reader->abort();
        (void)co_await reader->join();
    }
    if (frames) {
        frames->abort();
        (void)co_await frames->join();
    }
}

void SerialTransport::set_frame_task(qx_ble_core::runtime::TaskHandle<void> task) {
    std::lock_guard lock(task_mutex_);
    frame_task_ = std::move(task);
}

namespace {

constexpr auto kUndeliveredWait = std::chrono::seconds(3);
constexpr auto kClaimPoll = std::chrono::milliseconds(10);

// Chooses among the candidates this process does not hold yet and claims the
// port. When every candidate is held and some by an open whose handle has
// not reached a caller (still opening, or given up and closing), waits for
// those to settle.
asio::awaitable<Result<std::shared_ptr<PortClaim>>> claim_candidate(SysRoots roots, std::uint64_t handle,
                                                                     std::shared_ptr<const OpenAttempt> attempt) {
    const auto give_up = std::chrono::steady_clock::now() + kUndeliveredWait;
    for (;;) {
        std::vector<PortEntry> free;
        std::optional<std::pair<std::string, ClaimHolder>> first_held;
        bool undelivered = false;
        for (auto& c : find_corvane_ports(roots)) {
            if (auto holder = port_holder(c.port_name)) {
                undelivered = undelivered || !holder->delivered;
                if (!first_held) first_held.emplace(c.port_name, *holder);
            } else {
                free.push_back(std::move(c));
            }
        }
        if (!free.empty() || !first_held) {
            auto chosen = choose_port(free);
            if (!chosen) co_return chosen.take_error();
            if (auto claim = claim_port(chosen.value(), handle, attempt)) co_return claim;
            continue;  // a concurrent open took it first
        }
        if (!undelivered || std::chrono::steady_clock::now() >= give_up)
            co_return Error(fmt::format("Serial port {} is already open in this process (handle {})", first_held->first,
                                        first_held->second.handle));
        co_await qx_ble_core::runtime::sleep_for(kClaimPoll);
    }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(
    SysRoots roots, std::uint64_t handle, std::shared_ptr<const OpenAttempt> attempt) {
    auto claimed = co_await claim_candidate(roots, handle, std::move(attempt));
    if (!claimed) co_return claimed.take_error();
    std::shared_ptr<PortClaim> claim = std::move(claimed).value();
    const std::string path = claim->path();

    // The job holds the claim too: a cancelled open's job may still have the
    // port open. Its copy comes back with the port (and goes after it): the
    // pool drops a job's captures only after the caller has resumed, which
    // could leave the port claimed after the device's close. A named job:
    // g++ 12, see suspend().
    auto job = [path, claim]() mutable { return std::make_pair(std::move(claim), open_port(path)); };
    auto [job_claim, opened] = co_await qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));
    if (!opened) co_return opened.take_error();
    PortFd read_half = std::move(opened).value();
    PortFd write_half(::fcntl(read_half.get(), F_DUPFD_CLOEXEC, 0));
    if (write_half.get() < 0) co_return Error(fmt::format("Failed to open serial port: {}", os_error(errno)));

    auto [ingress_tx, ingress_rx] = api::ingress_queue(api::TransportKind::Serial);
    std::string name = kDeviceName;
    std::optional<SerialIngress> sink(std::in_place, std::move(ingress_tx));
    auto& data = api::data_path_runtime();
    auto reader =
        data.spawn(serial_read_task(std::move(name), std::move(read_half), std::move(sink), std::move(claim)));

    // A write that waits for room waits on the reader's runtime too.
    auto transport = std::make_shared<SerialTransport>(data.get_executor(), std::move(write_half), std::move(reader));
    co_return api::assemble_device(data, std::move(transport), std::move(ingress_rx), api::TransportKind::Serial);
}

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(
    std::uint64_t handle, std::shared_ptr<const OpenAttempt> attempt) {
    SysRoots roots;
    return open_serial_device(roots, handle, std::move(attempt));
}

}  // namespace corvane::serial
