// The firmware update: the image announced with its size and MD5, then one
// segment for every offset the device asks for, until it verifies; then
// fixed waits while it flashes and reboots by itself. Progress goes to an
// optional callback; any failure ends the update at once with an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "api/requests.hpp"
#include "dfu/clock.hpp"
#include "utils/result.hpp"

namespace corvane::dfu {

struct DfuConfig {
    std::uint64_t segment_size = 512;
    std::uint64_t segment_delay_ms = 10;
};

// Without any configuration: BLE handles get smaller, slower segments.
DfuConfig default_dfu_config(std::uint64_t handle);

// The largest segment whose command payload fits one frame.
inline constexpr std::uint64_t kMaxSegmentSize = protocol::kMaxV2Payload - 9;
// The text refusing `segment_size`, or nullopt when it is usable.
std::optional<std::string> segment_size_error(std::uint64_t segment_size);
// Longer pauses are cut to this (about 49.7 days), within any timer's range.
inline constexpr std::chrono::milliseconds kMaxSegmentDelay{0xFFFFFFFFu};

inline constexpr std::chrono::milliseconds kStartSettle{500};
inline constexpr std::chrono::milliseconds kStatusTimeout{5000};
inline constexpr std::chrono::milliseconds kProcessingWait{5000};
inline constexpr std::chrono::milliseconds kRebootWait{2000};

// Same members and codes as PyDfuState.
enum class DfuState : std::uint8_t {
    Idle, LoadingFile, CalculatingChecksums, Starting, Uploading, Processing, Rebooting, Completed, Failed
};

struct DfuProgress {
    DfuState state = DfuState::Idle;
    std::uint32_t total_bytes = 0;
    std::uint32_t uploaded_bytes = 0;
    std::string message;
};

using DfuProgressFn = std::function<void(const DfuProgress&)>;

// Tells an update to stop: set by its caller's cancel, and when the update's
// task ends. Its file reads and checksum stop within one chunk of it, and it
// writes nothing to the device once it is set.
using DfuStop = std::shared_ptr<std::atomic<bool>>;

// Test seam: runs on the reading thread after each chunk of the image
// file's first read (`again` false) and of its second (`again` true), given
// the bytes read so far.
using ImageReadHook = std::function<void(bool again, std::uint64_t done)>;

struct DfuContext {
    api::DeviceApi device;
    DfuConfig config;
    DfuProgressFn progress;            // may be empty
    DfuClock* clock = nullptr;         // nullptr: the steady clock
    DfuStop stop;                      // empty: the update makes its own
    ImageReadHook read_hook;           // test seam, may be empty
};

// The image file, read whole on the calling thread (it may block), into a
// buffer reserved from the file's size; `stop` is checked between chunks.
// What is not a regular file is refused. The image is the size that the
// open file's fstat gives: a file of size 0 (also one under /proc, whose
// reads give bytes) or over `max_size` is not read, and `size` tells,
// without bytes. A file that changes while it is read (it ends short, goes
// on past the size, or a second fstat differs in size, modification or
// change time) is refused ("Failed to read firmware file: it changed while
// being read"). The file stays open in `file`, for its second read.
inline constexpr std::uint64_t kMaxImageSize = 0xFFFFFFFFu;  // the start command's size field
struct ImageFile;  // the open file and its fstat at the open; closed with its last owner
struct Image {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    std::shared_ptr<const ImageFile> file;  // empty when the file was not read
};
Result<Image> read_firmware_image(const std::string& path, const std::atomic<bool>& stop, std::uint64_t max_size,
                                  const ImageReadHook& hook = {});

// The second read: the file once more through the same descriptor, compared
// chunk by chunk with `bytes` (the image as read), so that a rewrite that
// keeps the size and the time stamps is seen too. A difference, or any of
// the changes above, is refused with the same error; `stop` is checked
// between chunks. Only a rewrite still half done through both reads, in the
// same state, cannot be seen.
Status reread_firmware_image(const ImageFile& file, std::span<const std::uint8_t> bytes,
                             const std::atomic<bool>& stop, const ImageReadHook& hook = {});

// A new update waits this long, polling, for a stopped update of the same
// device to let go.
inline constexpr std::chrono::milliseconds kStoppedUpdateWait{3000};
inline constexpr std::chrono::milliseconds kStoppedUpdatePoll{10};

// One update of one device. It takes its place in the device's call order
// (`ctx.device` comes without one) when its start is ready to be written:
// the image read and checked, the first three reports made.
// While another update of the same device runs,
// a new one is refused at once ("DFU already in progress"); while one that
// was told to stop still holds the device, the new one waits for it (up to
// kStoppedUpdateWait, then refused the same way).
asio::awaitable<Status> run_dfu(DfuContext ctx, std::string firmware_path);

}  // namespace corvane::dfu
