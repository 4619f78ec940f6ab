#include "dfu/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "dfu/md5.hpp"
#include "dfu/ota.hpp"
#include "protocol/enum_traits.hpp"
#include "runtime/spawn.hpp"

namespace corvane::dfu {

DfuConfig default_dfu_config(std::uint64_t handle) {
    if (handle >= api::kFirstBleHandle) return DfuConfig{170, 20};
    return DfuConfig{};
}

std::optional<std::string> segment_size_error(std::uint64_t segment_size) {
    if (segment_size >= 1 && segment_size <= kMaxSegmentSize) return std::nullopt;
    return fmt::format("segment_size must be between 1 and {} (got {})", kMaxSegmentSize, segment_size);
}

namespace rt = qx_ble_core::runtime;

namespace {

// Devices with an update running, by their transport cell; an entry lives
// exactly as long as its update.
class RunningUpdate {
public:
    explicit RunningUpdate(const api::DeviceApi& device) : key_(device.transport.get()) {
        std::lock_guard lock(mutex());
        acquired_ = running().insert(key_).second;
    }
    ~RunningUpdate() {
        if (!acquired_) return;
        std::lock_guard lock(mutex());
        running().erase(key_);
    }
    RunningUpdate(const RunningUpdate&) = delete;
    RunningUpdate& operator=(const RunningUpdate&) = delete;
    explicit operator bool() const { return acquired_; }

private:
    static std::mutex& mutex() {
        static auto* m = new std::mutex();
        return *m;
    }
    static std::set<const void*>& running() {
        static auto* s = new std::set<const void*>();
        return *s;
    }
    const void* key_;
    bool acquired_ = false;
};

Error os_error(int err) { return Error(std::strerror(err)); }

constexpr std::size_t kReadChunk = 1 << 16;

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<Image> read_firmware_image(const std::string& path, const std::atomic<bool>& stop, std::uint64_t max_size) {
    // Non-blocking open: a FIFO without a writer must not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("Failed to open firmware file: {}", path), os_error(errno));
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error("Failed to read firmware file", os_error(errno));
    // Devices, FIFOs, sockets and directories have no image size to trust.
    if (!S_ISREG(st.st_mode)) return Error("Failed to read firmware file", Error("not a regular file"));
    Image image;
    const auto announced = static_cast<std::uint64_t>(st.st_size);
    if (announced > max_size) {
        image.size = announced;  // too large for the start command: not read
        return image;
    }
    image.bytes.reserve(announced);
    std::vector<std::uint8_t> chunk(kReadChunk);
    // At most one byte past the limit, whatever the size said.
    while (image.size <= max_size) {
        if (stop.load(std::memory_order_relaxed)) return Error("Firmware file reading stopped");
        const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), max_size + 1 - image.size);
        const ssize_t n = ::read(fd, chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("Failed to read firmware file", os_error(errno));
        }
        if (n == 0) break;
        image.size += static_cast<std::uint64_t>(n);
        if (image.size <= max_size) image.bytes.insert(image.bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    if (image.size > max_size) image.bytes = {};
    return image;
}

namespace {

// Tells the read job to give up once the update that awaits it has ended
// (a cancel included).
struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopOnExit() { stop->store(true, std::memory_order_relaxed); }
};

asio::awaitable<Result<Image>> load_image(const std::string& path) {
    StopOnExit guard{std::make_shared<std::atomic<bool>>(false)};
    auto job = [path, stop = guard.stop] { return read_firmware_image(path, *stop, kMaxImageSize); };
    auto reading = rt::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
    Result<Image> image = co_await std::move(reading);
    co_return image;
}

class Update {
public:
    explicit Update(DfuContext& ctx) : ctx_(ctx), clock_(ctx.clock ? *ctx.clock : steady_dfu_clock()) {}

    asio::awaitable<Status> run(const std::string& path) {
        const DfuConfig& cfg = ctx_.config;
        if (auto err = segment_size_error(cfg.segment_size)) co_return Error(*err);
        report(DfuState::LoadingFile, 0, 0, fmt::format("Loading firmware: {}", path));
        auto image = co_await load_image(path);
        if (!image) co_return image.take_error();
        if (image->size == 0) co_return Error("Firmware file is empty");
        if (image->size > kMaxImageSize)
            co_return Error(fmt::format("Firmware file too large: {} bytes (max {})", image->size, kMaxImageSize));
        std::vector<std::uint8_t>& bytes = image->bytes;
        const auto size = static_cast<std::uint32_t>(bytes.size());

        report(DfuState::CalculatingChecksums, 0, 0, "Calculating MD5 checksum");
        auto md5 = md5_hex(bytes);
        if (!md5) co_return md5.take_error();
        const auto segment_size = static_cast<std::uint32_t>(cfg.segment_size);
        const std::uint32_t segment_count = size / segment_size + (size % segment_size != 0);
        const std::chrono::milliseconds delay{std::min<std::uint64_t>(
            cfg.segment_delay_ms, static_cast<std::uint64_t>(kMaxSegmentDelay.count()))};

        report(DfuState::Starting, size, 0, fmt::format("Starting OTA (size: {} bytes, MD5: {})", size, *md5));
        // Registered before the write: the device may answer at once.
        std::optional<api::ReplyWaiter> status;
        status.emplace(ctx_.device, kReplyOtaStatus);
        Status started = co_await ota_start(ctx_.device, size, *md5, &*status);
        if (!started) co_return Error("Failed to start OTA", started.take_error());
        co_await clock_.sleep(kStartSettle);
        report(DfuState::Uploading, size, 0, fmt::format("Uploading {} segments", segment_count));

        std::uint32_t sent = 0;
        std::uint8_t seq = 0;
        std::uint32_t uploaded = 0;
        for (bool uploading = true; uploading;) {
            if (!status) status.emplace(ctx_.device, kReplyOtaStatus, api::ReplyWaiter::Mode::Listening);
            auto reply = co_await ota_wait_response(*status, clock_, clock_.now() + kStatusTimeout);
            status.reset();
            if (!reply) co_return Error("Failed to receive OTA response", reply.take_error());
            const OtaResponse r = reply.value();
            uploaded = r.offset;
            if (sent % 10 == 0 || r.offset >= size) {
                const double pct = static_cast<double>(r.offset) / size * 100.0;
                report(DfuState::Uploading, size, uploaded,
                       fmt::format("Uploading: {:.1f}% ({}/{} segments)", pct, sent, segment_count));
            }
            switch (r.status) {
                case protocol::OtaStatus::Downloading: {
                    if (r.offset >= size) break;
                    co_await clock_.sleep(delay);
                    const std::uint32_t n = std::min(segment_size, size - r.offset);
                    const std::span<const std::uint8_t> data(bytes.data() + r.offset, n);
                    status.emplace(ctx_.device, kReplyOtaStatus);
                    Status st = co_await ota_send_segment(ctx_.device, r.offset, n, seq, data, &*status);
                    if (!st) co_return Error(fmt::format("Failed to send segment at offset {}", r.offset), st.take_error());
                    ++seq;
                    ++sent;
                    break;
                }
                case protocol::OtaStatus::Verifying:
                case protocol::OtaStatus::Success:
                    // Listening for a failure from here on, before the reports.
                    status.emplace(ctx_.device, kReplyOtaStatus, api::ReplyWaiter::Mode::Listening);
                    if (r.status == protocol::OtaStatus::Verifying)
                        report(DfuState::Uploading, size, uploaded,
                               fmt::format("Upload complete: 100% ({} bytes)", size));
                    uploading = false;
                    break;
                case protocol::OtaStatus::Failed:
                    co_return Error("Device reported OTA failure");
                default:
                    co_return Error(fmt::format("Unexpected OTA state during upload: {}", protocol::enum_name(r.status)));
            }
        }

        // Not needed while the device flashes.
        bytes = std::vector<std::uint8_t>();
        Status processed = co_await processing(size, uploaded, std::move(status));
        if (!processed) co_return processed;
        report(DfuState::Rebooting, size, uploaded, "Device will reboot automatically");
        co_await clock_.sleep(kRebootWait);
        report(DfuState::Completed, size, uploaded, "Firmware update completed successfully");
        co_return ok_status();
    }

private:
    // One deadline while the device verifies and flashes: a Failed status
    // ends the update; every other reply, and silence, is ignored.
    asio::awaitable<Status> processing(std::uint32_t size, std::uint32_t uploaded,
                                       std::optional<api::ReplyWaiter> waiter) {
        report(DfuState::Processing, size, uploaded, "Waiting for device to verify and flash firmware");
        const auto deadline = clock_.now() + kProcessingWait;
        for (;;) {
            DfuClock::Received r = co_await clock_.receive_until(waiter->receiver(), deadline);
            if (r.timed_out) co_return ok_status();
            if (r.frame) {
                waiter->mark_answered();
                auto reply = parse_ota_response(r.frame->payload);
                if (reply && reply->status == protocol::OtaStatus::Failed) co_return Error("Device reported OTA failure");
            }
            waiter.reset();
            waiter.emplace(ctx_.device, kReplyOtaStatus, api::ReplyWaiter::Mode::Listening);
        }
    }

    void report(DfuState state, std::uint32_t total, std::uint32_t uploaded, std::string message) {
        if (!ctx_.progress) return;
        ctx_.progress(DfuProgress{state, total, uploaded, std::move(message)});
    }

    DfuContext& ctx_;
    DfuClock& clock_;
};

}  // namespace

asio::awaitable<Status> run_dfu(DfuContext ctx, std::string firmware_path) {
    RunningUpdate running(ctx.device);
    if (!running) co_return Error("DFU already in progress");
    Update update(ctx);
    co_return co_await update.run(firmware_path);
}

}  // namespace corvane::dfu
