/*
 * Connects a device over a serial port and runs its traffic. One open port is split into two
 * descriptors: a read task decodes incoming bytes into a bounded queue, which a separate frame
 * task empties, while SerialTransport writes outgoing bytes. The transport holds both task
 * handles, so shutdown stops and awaits the tasks, and the destructor aborts them without waiting.
 * The frame task's handle is added last, since that task needs a device built around the
 * transport.
 */
#include "serial/mod.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::serial {

namespace lt = log::target;
using protocol::Frame;

// The old descriptor is closed before the new one is taken, and the -1 left in the source keeps
// its destructor from closing it too. Without the self check, self-assignment would close the
// descriptor it keeps.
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
    // cfmakeraw turns off IXON but leaves IXOFF and IXANY. With software flow control on, the data
    // bytes 0x11 and 0x13 would be taken as start and stop signals.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN 1: with 0, a read of an idle line returns 0 bytes (not EAGAIN),
    // which reads as end of data.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // The speed is fixed here; kDefaultBaudrate is just what open_port logs, so change both
    // together.
    if (::cfsetispeed(&tio, B921600) != 0 || ::cfsetospeed(&tio, B921600) != 0) return false;
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

Result<PortFd> open_port(const std::string& path) {
    // O_NONBLOCK lets the open return without waiting for a carrier, and O_NOCTTY keeps the port
    // from becoming the process's controlling terminal.
    PortFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Error(fmt::format("Failed to open serial port: {}: {}", path, os_error(errno)));
    if (::ioctl(fd.get(), TIOCEXCL) != 0 || !configure_line(fd.get()) || ::tcflush(fd.get(), TCIOFLUSH) != 0)
        return Error(fmt::format("Failed to open serial port: {}: {}", path, os_error(errno)));
    // From exclusive use to shared access: other processes may open the port too.
    if (::ioctl(fd.get(), TIOCNXCL) != 0) return Error(os_error(errno));
    // This lock is shared and advisory: several holders can coexist, but LOCK_NB makes the call
    // fail at once if another process holds it exclusively.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return Error(os_error(errno));
    log::info(lt::serial, "Connected to serial port: {} @ {} baud", path, kDefaultBaudrate);
    return fd;
}

// Does not wait for room: with a full queue the new frame is lost and the reader goes on.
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

asio::awaitable<void> serial_read_task(std::string device_name, PortFd read_half, std::shared_ptr<SharedDecoder> decoder,
                                       std::optional<SerialIngress> sink) {
    std::vector<std::uint8_t> buf(kReadBufferSize, 0);
    log::info(lt::serial, "🚀 Starting serial read task for device: {}", device_name);
    log::info(lt::serial, "📡 Read task ready, waiting for data...");
    asio::posix::stream_descriptor port(co_await asio::this_coro::executor, read_half.release());
    for (;;) {
        std::error_code ec;
        const std::size_t n = co_await port.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;  // aborted: no end record
        if (ec == asio::error::eof || (!ec && n == 0)) {
            log::warn(lt::serial, "Serial port closed for device: {}", device_name);
            break;
        }
        if (ec) {
            log::warn(lt::serial, "Error reading from serial for device {}: {}", device_name, ec.message());
            break;
        }
        std::vector<Frame> frames;
        {
            // The mutex covers the decoding alone, so frames are logged and queued after it is
            // released. The span stops at n because the rest of buf may hold bytes of an earlier,
            // longer read.
            std::lock_guard lock(decoder->mutex);
            frames = decoder->decoder.decode(std::span<const std::uint8_t>(buf.data(), n));
        }
        for (auto& f : frames) {
            log::debug(lt::serial, "↩ decoded frame: msg_type=0x{:02X} len={}", f.msg_type, f.payload.size());
            if (sink) (*sink)(std::move(f));
        }
    }
    log::info(lt::serial, "Serial read task ended for device: {}", device_name);
    // Dropping the sink closes the ingress queue: the frame task drains and ends.
}

SerialTransport::SerialTransport(asio::any_io_executor ex, PortFd write_half, std::shared_ptr<SharedDecoder> decoder,
                                 qx_ble_core::runtime::TaskHandle<void> read_task)
    : port_(std::move(ex), write_half.release()), decoder_(std::move(decoder)), read_task_(std::move(read_task)) {}

SerialTransport::~SerialTransport() {
    log::debug(lt::serial, "Auto-dropping SerialTransport for device: {}", device_name_);
    std::optional<qx_ble_core::runtime::TaskHandle<void>> reader, frames;
    {
        std::lock_guard lock(task_mutex_);
        reader = std::move(read_task_);
        frames = std::move(frame_task_);
    }
    // A destructor cannot co_await, so the tasks are told to stop but are not joined.
    if (reader) reader->abort();
    if (frames) frames->abort();
    std::error_code ec;
    port_.close(ec);
}

asio::awaitable<Status> SerialTransport::send(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) co_return ok_status();
    // Held across the write: async_write may need several partial writes, and a second sender
    // between them would mix its bytes into this message.
    auto guard = co_await port_lock_.lock();
    std::error_code ec;
    const std::size_t n = co_await asio::async_write(port_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    if (n != bytes.size()) co_return Error("failed to write whole buffer");
    co_return ok_status();
}

asio::awaitable<void> SerialTransport::shutdown() {
    // The first caller does the work; a later one returns at once, perhaps before the tasks have
    // ended.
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
    // The reader, which fills the queue, is stopped before the task that empties it. Both joins
    // run without task_mutex_ held, because the handles were moved out first.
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

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(SysRoots roots) {
    auto chosen = choose_port(find_corvane_ports(roots));
    if (!chosen) co_return chosen.take_error();
    const std::string path = chosen.value();

    // A named job: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    auto job = [path] { return open_port(path); };
    auto opened = co_await qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));
    if (!opened) co_return opened.take_error();
    PortFd read_half = std::move(opened).value();
    // The duplicate shares one open file description with the original, so line settings,
    // non-blocking mode and the flock apply to both, while each half can be closed by itself.
    // Plain dup would not set close-on-exec.
    PortFd write_half(::fcntl(read_half.get(), F_DUPFD_CLOEXEC, 0));
    if (write_half.get() < 0) co_return Error(fmt::format("Failed to open serial port: {}", os_error(errno)));

    auto [ingress_tx, ingress_rx] = qx_ble_core::runtime::bounded_queue<Frame>(api::kIngressCapacity);
    auto decoder = std::make_shared<SharedDecoder>();
    std::string name = kDeviceName;
    std::optional<SerialIngress> sink(std::in_place, std::move(ingress_tx));
    // The sink moves into the task, so the queue closes when the reader ends. Reading may start
    // before the frame task exists; early frames wait in the queue, up to kIngressCapacity.
    auto reader = qx_ble_core::runtime::runtime_spawn(
        serial_read_task(std::move(name), std::move(read_half), decoder, std::move(sink)));

    auto ex = co_await asio::this_coro::executor;
    auto transport = std::make_shared<SerialTransport>(ex, std::move(write_half), decoder, std::move(reader));
    auto device = std::make_shared<api::DeviceApi>(api::DeviceApi::create(transport));
    auto frames =
        qx_ble_core::runtime::runtime_spawn(api::frame_processing_task(std::move(ingress_rx), device, api::TransportKind::Serial));
    {
        // Never contended (nobody else knows the device yet); no wait, so a
        // cancellation cannot strand the two tasks here.
        auto guard = device->transport->lock.try_lock();
        transport->set_frame_task(std::move(frames));
    }
    co_return device;
}

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device() {
    SysRoots roots;
    // The awaitable starts running after this function has returned; the roots survive because the
    // coroutine takes them by value into its own frame.
    return open_serial_device(roots);
}

}  // namespace corvane::serial
