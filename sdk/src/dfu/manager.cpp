#include "dfu/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "dfu/md5.hpp"
#include "dfu/ota.hpp"
#include "protocol/enum_traits.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "utils/os_error.hpp"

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

// Devices with an update running, by their transport cell, each with the
// stop flag of its update; an entry lives exactly as long as its update.
class RunningUpdates {
public:
    enum class Claim { Taken, Running, Stopping };

    static Claim try_claim(const void* key, const DfuStop& stop) {
        std::lock_guard lock(mutex());
        auto [it, inserted] = held().try_emplace(key, stop);
        if (inserted) return Claim::Taken;
        return it->second->load(std::memory_order_relaxed) ? Claim::Stopping : Claim::Running;
    }
    static void release(const void* key) {
        std::lock_guard lock(mutex());
        held().erase(key);
    }

private:
    static std::mutex& mutex() {
        static auto* m = new std::mutex();
        return *m;
    }
    static std::map<const void*, DfuStop>& held() {
        static auto* h = new std::map<const void*, DfuStop>();
        return *h;
    }
};

// The device's claim, taken by claim_device.
struct DeviceClaim {
    const void* key = nullptr;
    ~DeviceClaim() {
        if (key) RunningUpdates::release(key);
    }
};

// Takes the device for an update. An update that runs refuses at once; one
// that was told to stop is waited for (its task lets go at its next wait).
asio::awaitable<bool> claim_device(const void* key, DfuStop stop) {
    using Claim = RunningUpdates::Claim;
    const auto give_up = std::chrono::steady_clock::now() + kStoppedUpdateWait;
    for (;;) {
        const Claim claim = RunningUpdates::try_claim(key, stop);
        if (claim == Claim::Taken) co_return true;
        if (claim == Claim::Running || stop->load(std::memory_order_relaxed) ||
            std::chrono::steady_clock::now() >= give_up)
            co_return false;
        co_await rt::sleep_for(kStoppedUpdatePoll);
    }
}

Error os_error(int err) { return Error(os_error_description(err)); }
Error read_error(int err) { return Error("Failed to read firmware file", os_error(err)); }

constexpr std::size_t kReadChunk = 1 << 16;

constexpr const char* kChangedWhileRead = "Failed to read firmware file: it changed while being read";

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One read(2) that is retried on EINTR.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t want) {
    for (;;) {
        const ssize_t n = ::read(fd, into, want);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// One pread(2) that is retried on EINTR.
ssize_t pread_some(int fd, std::uint8_t* into, std::size_t want, std::uint64_t at) {
    for (;;) {
        const ssize_t n = ::pread(fd, into, want, static_cast<off_t>(at));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

struct ImageFile {
    int fd;
    struct stat opened {};
    explicit ImageFile(int f) : fd(f) {}
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() { ::close(fd); }
};

namespace {

// After a whole pass over the image: nothing past its end, and the file's
// size and times as they were at the open.
Status ends_as_opened(const ImageFile& file, std::uint64_t size, std::uint8_t* scratch) {
    const ssize_t more = pread_some(file.fd, scratch, 1, size);
    if (more < 0) return read_error(errno);
    if (more > 0) return Error(kChangedWhileRead);  // went on past its size
    struct stat now {};
    if (::fstat(file.fd, &now) != 0) return read_error(errno);
    if (!same_file_state(file.opened, now)) return Error(kChangedWhileRead);
    return ok_status();
}

Error reading_stopped() { return Error("Firmware file reading stopped"); }

}  // namespace

Result<Image> read_firmware_image(const std::string& path, const std::atomic<bool>& stop, std::uint64_t max_size,
                                  const ImageReadHook& hook) {
    // Non-blocking open: a FIFO without a writer must not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("Failed to open firmware file: {}", path), os_error(errno));
    auto file = std::make_shared<ImageFile>(fd);
    if (::fstat(fd, &file->opened) != 0) return read_error(errno);
    const struct stat& st = file->opened;
    // Devices, FIFOs, sockets and directories have no image size to trust.
    if (!S_ISREG(st.st_mode)) return Error("Failed to read firmware file", Error("not a regular file"));
    Image image;
    const auto announced = static_cast<std::uint64_t>(st.st_size);
    if (announced == 0 || announced > max_size) {
        image.size = announced;  // empty, or too large for the start command: not read
        return image;
    }
    // Reserved, not filled: memory grows only as the file is read.
    image.bytes.reserve(announced);
    std::vector<std::uint8_t> chunk(kReadChunk);
    while (image.size < announced) {
        if (stop.load(std::memory_order_relaxed)) return reading_stopped();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), announced - image.size));
        const ssize_t n = read_some(fd, chunk.data(), want);
        if (n < 0) return read_error(errno);
        if (n == 0) return Error(kChangedWhileRead);  // ended short of its size
        image.bytes.insert(image.bytes.end(), chunk.begin(), chunk.begin() + n);
        image.size += static_cast<std::uint64_t>(n);
        if (hook) hook(false, image.size);
    }
    if (Status same = ends_as_opened(*file, image.size, chunk.data()); !same) return same.take_error();
    image.file = std::move(file);
    return image;
}

Status reread_firmware_image(const ImageFile& file, std::span<const std::uint8_t> bytes,
                             const std::atomic<bool>& stop, const ImageReadHook& hook) {
    std::vector<std::uint8_t> chunk(kReadChunk);
    for (std::uint64_t done = 0; done < bytes.size();) {
        if (stop.load(std::memory_order_relaxed)) return reading_stopped();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes.size() - done));
        const ssize_t n = pread_some(file.fd, chunk.data(), want, done);
        if (n < 0) return read_error(errno);
        const auto got = static_cast<std::size_t>(n);
        if (got == 0 || std::memcmp(chunk.data(), bytes.data() + done, got) != 0) return Error(kChangedWhileRead);
        done += got;
        if (hook) hook(true, done);
    }
    return ends_as_opened(file, bytes.size(), chunk.data());
}

namespace {

// Stops the update's blocking jobs once the update has ended (a cancel
// included): they hold what they work on until they stop.
struct StopOnExit {
    DfuStop stop;
    ~StopOnExit() { stop->store(true, std::memory_order_relaxed); }
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

asio::awaitable<Result<Image>> load_image(std::string path, DfuStop stop, ImageReadHook hook) {
    auto job = [path = std::move(path), stop, hook = std::move(hook)] {
        return read_firmware_image(path, *stop, kMaxImageSize, hook);
    };
    auto reading = rt::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
    Result<Image> image = co_await std::move(reading);
    co_return image;
}

// On the blocking pool: a large image takes seconds, and the job shares the
// image so that a cancel frees it as soon as the job has stopped.
asio::awaitable<Result<std::string>> image_md5(SharedBytes bytes, DfuStop stop) {
    auto job = [bytes, stop] { return md5_hex(*bytes, *stop); };
    auto digesting = rt::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
    Result<std::string> md5 = co_await std::move(digesting);
    co_return md5;
}

// The second read, on the blocking pool as well; the job holds the file and
// the image until it stops.
asio::awaitable<Status> image_unchanged(std::shared_ptr<const ImageFile> file, SharedBytes bytes, DfuStop stop,
                                        ImageReadHook hook) {
    auto job = [file = std::move(file), bytes, stop, hook = std::move(hook)] {
        return reread_firmware_image(*file, *bytes, *stop, hook);
    };
    auto rereading = rt::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
    Status same = co_await std::move(rereading);
    co_return same;
}

class Update {
public:
    explicit Update(DfuContext& ctx) : ctx_(ctx), clock_(ctx.clock ? *ctx.clock : steady_dfu_clock()) {}

    asio::awaitable<Status> run(const std::string& path) {
        const DfuConfig& cfg = ctx_.config;
        if (auto err = segment_size_error(cfg.segment_size)) co_return Error(*err);
        report(DfuState::LoadingFile, 0, 0, fmt::format("Loading firmware: {}", path));
        auto image = co_await load_image(path, ctx_.stop, ctx_.read_hook);
        if (!image) co_return image.take_error();
        if (image->size == 0) co_return Error("Firmware file is empty");
        if (image->size > kMaxImageSize)
            co_return Error(fmt::format("Firmware file too large: {} bytes (max {})", image->size, kMaxImageSize));
        SharedBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(image->bytes));
        const auto size = static_cast<std::uint32_t>(bytes->size());

        report(DfuState::CalculatingChecksums, 0, 0, "Calculating MD5 checksum");
        auto md5 = co_await image_md5(bytes, ctx_.stop);
        if (!md5) co_return md5.take_error();
        // The digest is of the image held, which is what is sent; the file
        // must still be that image.
        Status unchanged = co_await image_unchanged(std::move(image->file), bytes, ctx_.stop, ctx_.read_hook);
        if (!unchanged) co_return unchanged;
        const auto segment_size = static_cast<std::uint32_t>(cfg.segment_size);
        const std::uint32_t segment_count = size / segment_size + (size % segment_size != 0);
        const std::chrono::milliseconds delay{std::min<std::uint64_t>(
            cfg.segment_delay_ms, static_cast<std::uint64_t>(kMaxSegmentDelay.count()))};

        report(DfuState::Starting, size, 0, fmt::format("Starting OTA (size: {} bytes, MD5: {})", size, *md5));
        if (stopped()) co_return stopped_error();
        // Its place in the call order only now, with the start ready: the
        // calls made while it read, checked and reported (the callback's own
        // included) go first, and a close made meanwhile does not wait for it.
        ctx_.device.take_place();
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
                    if (stopped()) co_return stopped_error();
                    const std::uint32_t n = std::min(segment_size, size - r.offset);
                    const std::span<const std::uint8_t> data(bytes->data() + r.offset, n);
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
        bytes.reset();
        Status processed = co_await processing(size, uploaded, std::move(status));
        if (!processed) co_return processed;
        report(DfuState::Rebooting, size, uploaded, "Device will reboot automatically");
        co_await clock_.sleep(kRebootWait);
        report(DfuState::Completed, size, uploaded, "Firmware update completed successfully");
        co_return ok_status();
    }

private:
    // A cancel that came while the update was busy (its write or checksum)
    // is seen here, before the next write; the cancel itself arrives at the
    // next wait.
    bool stopped() const { return ctx_.stop->load(std::memory_order_relaxed); }
    static Error stopped_error() { return Error("Firmware update stopped"); }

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
    if (!ctx.stop) ctx.stop = std::make_shared<std::atomic<bool>>(false);
    const StopOnExit stop_jobs{ctx.stop};
    const void* key = ctx.device.transport.get();
    if (!co_await claim_device(key, ctx.stop)) co_return Error("DFU already in progress");
    const DeviceClaim claim{key};
    Update update(ctx);
    co_return co_await update.run(firmware_path);
}

}  // namespace corvane::dfu
