#include "serial/port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/os_error.hpp"

namespace corvane::serial {

namespace lt = log::target;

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
    if (fd.get() < 0) return Error(fmt::format("Failed to open serial port: {}: {}", path, os_error_text(errno)));
    if (::ioctl(fd.get(), TIOCEXCL) != 0 || !configure_line(fd.get()) || ::tcflush(fd.get(), TCIOFLUSH) != 0)
        return Error(fmt::format("Failed to open serial port: {}: {}", path, os_error_text(errno)));
    // From exclusive use to shared access: other processes may open the port too.
    if (::ioctl(fd.get(), TIOCNXCL) != 0) return Error(os_error_text(errno));
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return Error(os_error_text(errno));
    log::info(lt::serial, "Connected to serial port: {} @ {} baud", path, kDefaultBaudrate);
    return fd;
}

Result<PortFd> duplicate_port(const PortFd& port) {
    PortFd copy(::fcntl(port.get(), F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return Error(fmt::format("Failed to open serial port: {}", os_error_text(errno)));
    return copy;
}

}  // namespace corvane::serial
