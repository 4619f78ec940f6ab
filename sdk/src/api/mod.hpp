// The per-device object, the device registries and handles, command sending
// with reply correlation, and the per-device frame-processing task.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/data_stream.hpp"
#include "api/pending_requests.hpp"
#include "impedance/detector.hpp"
#include "protocol/frame.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/bounded_queue.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// What a device is reached through: serial or BLE.
class Transport {
public:
    virtual ~Transport() = default;
    // Writes the bytes of one encoded frame.
    virtual asio::awaitable<Status> send(std::vector<std::uint8_t> bytes) = 0;
    // Device-level shutdown run by close_device under the transport lock.
    virtual asio::awaitable<void> shutdown() = 0;
};

struct TransportCell {
    qx_ble_core::runtime::AsyncMutex lock;  // held for one whole send
    std::shared_ptr<Transport> transport;
    // Set by close_device before the shutdown: the frame task that then
    // ends was stopped, and says nothing (an unplug still logs its end).
    std::atomic<bool> closing{false};
};

inline constexpr std::uint8_t kDefaultEegGainCode = 6;  // EegGain.Gain24
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{2000};

// What this device was last told, recorded after each successful send; a field
// stays empty until its first one (readers then fall back to the process-wide
// rate and the single gain code).
struct DeviceSettings {
    std::optional<std::uint8_t> sample_rate_code;              // EegSampleRate code
    std::array<std::optional<std::uint8_t>, 8> gain_codes{};  // EegGain code per channel
};

struct DeviceApi {
    std::shared_ptr<TransportCell> transport;
    std::shared_ptr<PendingRequests> pending_requests;
    std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
    StreamContext stream_context;
    std::shared_ptr<Locked<std::unique_ptr<impedance::ImpedanceDetector>>> impedance_detector;
    std::shared_ptr<std::atomic<bool>> impedance_mode;
    std::shared_ptr<Locked<std::uint8_t>> eeg_gain;
    std::shared_ptr<Locked<DeviceSettings>> settings;

    static DeviceApi create(std::shared_ptr<Transport> transport);
    DeviceApi clone() const { return *this; }
};

// ---- commands and requests ------------------------------------------------------

asio::awaitable<Status> send_command(const DeviceApi& device, const protocol::Frame& request);

using RequestTurn = PendingRequests::Turn;

// No time-out: the device's request_timeout. `turn`: Never for stimulation
// commands, which go out at once even while a reply of their type is owed.
asio::awaitable<Result<protocol::Frame>> send_request(std::optional<std::chrono::milliseconds> timeout,
                                                      const DeviceApi& device, const protocol::Frame& request,
                                                      std::uint8_t reply_type, RequestTurn turn = RequestTurn::Wait);

// Appends a waiter that writes no command of its own, stamped now; discarding
// the receiver (with give_up on its ticket) gives it up.
std::pair<qx_ble_core::runtime::OneshotReceiver<protocol::Frame>, PendingRequests::Ticket>
register_pending_request(PendingRequests& pending, std::uint8_t reply_type);

bool route_response(PendingRequests& pending, const protocol::Frame& frame);

// A registered reply waiter that gives itself up when dropped unanswered:
// at once while its command is unwritten, else it keeps its place for its
// late reply (see PendingRequests).
class ReplyWaiter {
public:
    enum class Mode {
        Request,    // stamped when send_ticketed writes its command
        Urgent,     // the same, never waiting for a turn
        Listening,  // writes no command: stamped at registration
    };
    // `timeout`: how long its reply is waited for (the device's by default);
    // a turn is waited for at most twice that.
    ReplyWaiter(const DeviceApi& device, std::uint8_t reply_type, Mode mode = Mode::Request,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    ReplyWaiter(ReplyWaiter&&) noexcept = default;
    ReplyWaiter& operator=(ReplyWaiter&&) = delete;
    ~ReplyWaiter();

    qx_ble_core::runtime::OneshotReceiver<protocol::Frame>& receiver() { return rx_; }
    const PendingRequests::Ticket& ticket() const { return ticket_; }
    // Waits until its command may be written; "Request timeout" when its
    // turn did not come in time.
    asio::awaitable<Status> await_turn();
    // Its command went out / its reply was taken / its deadline came.
    void mark_sent() { sent_ = true; }
    void mark_answered() { answered_ = true; }
    void mark_timed_out() { timed_out_ = true; }
    // When its caller's wait ends: a cancelled waiter may be kept until then.
    void set_deadline(Clock::time_point at) { deadline_ = at; }

private:
    std::shared_ptr<PendingRequests> pending_;
    std::chrono::milliseconds timeout_;
    qx_ble_core::runtime::OneshotReceiver<protocol::Frame> rx_;
    qx_ble_core::runtime::OneshotReceiver<bool> turn_bell_;
    PendingRequests::Ticket ticket_;
    std::optional<Clock::time_point> deadline_;
    bool sent_ = false;
    bool answered_ = false;
    bool timed_out_ = false;
};

// Writes `request` as send_command does for `waiter`'s request, once its
// turn has come; the waiter is stamped under the transport lock as the
// first byte goes out (its reply may be back before the write returns).
// `fresh`: the command begins a new exchange, so the given-up waiters of its
// type ahead of `waiter` are dropped then. A failed write gives the waiter up
// at once.
asio::awaitable<Status> send_ticketed(const DeviceApi& device, const protocol::Frame& request, ReplyWaiter& waiter,
                                      bool fresh = false);

// A command frame: version 2, one TLV tagged with the command code.
protocol::Frame command_frame(std::uint8_t code, std::vector<std::uint8_t> payload = {});

inline constexpr const char* kRequestTimeout = "Request timeout";
inline constexpr const char* kRequestCancelled = "Request cancelled";

// ---- frame processing ------------------------------------------------------------
inline constexpr std::size_t kIngressCapacity = 1024;
using IngressReceiver = qx_ble_core::runtime::QueueReceiver<protocol::Frame>;
using IngressSender = qx_ble_core::runtime::QueueSender<protocol::Frame>;

enum class TransportKind { Serial, Ble };

// The packets of an EEG frame whose feed to the impedance detector would
// call the impedance callback, which may block: the frame task has them fed
// on the blocking pool and waits for that, so that no thread it shares with
// other devices waits for the callback.
struct DetectorFeed {
    std::vector<model::EegDataPacket> packets;
};

// Routes one frame: waiter, impedance detector or stream dispatch. Never
// waits: a feed that would call the impedance callback is handed back instead.
[[nodiscard]] std::optional<DetectorFeed> process_frame(DeviceApi& device, const protocol::Frame& frame);

// Feeds the packets to the device's detector under its slot's lock, with the
// frame's one gain code, the callback included; false when the slot is empty
// (the frame then goes to the stream dispatch). May block.
bool feed_detector(const DeviceApi& device, const std::vector<model::EegDataPacket>& packets);

asio::awaitable<void> frame_processing_task(IngressReceiver ingress, std::shared_ptr<DeviceApi> device,
                                            TransportKind kind);

// ---- registries and handles ---------------------------------------------------------
class DeviceMap {
public:
    asio::awaitable<std::shared_ptr<DeviceApi>> find(std::uint64_t handle);
    asio::awaitable<void> insert(std::uint64_t handle, std::shared_ptr<DeviceApi> device);
    // Locked only for the removal: the caller shuts the device down after.
    asio::awaitable<std::shared_ptr<DeviceApi>> remove(std::uint64_t handle);
    qx_ble_core::runtime::AsyncMutex& lock() { return lock_; }
    // With lock() held.
    std::shared_ptr<DeviceApi> remove_locked(std::uint64_t handle);
    std::shared_ptr<DeviceApi> find_locked(std::uint64_t handle) const;

private:
    qx_ble_core::runtime::AsyncMutex lock_;
    std::map<std::uint64_t, std::shared_ptr<DeviceApi>> devices_;
};

DeviceMap& serial_devices();
DeviceMap& ble_devices();

inline constexpr std::uint64_t kFirstBleHandle = 1'000'000;

// Draws the next serial handle; refuses once the serial space would reach
// the BLE handles (the number is spent all the same).
Result<std::uint64_t> next_serial_handle();
std::uint64_t next_ble_handle();

// Serial map first, then BLE; each locked only for the look-up.
asio::awaitable<std::optional<DeviceApi>> lookup_device(std::uint64_t handle);
inline constexpr const char* kInvalidDeviceHandle = "Invalid device handle";

}  // namespace corvane::api
