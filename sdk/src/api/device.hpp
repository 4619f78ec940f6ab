// The per-device object (its transport cell, pending requests, stream
// context, impedance state and settings) and the transport interface it
// reaches its device through.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/call_order.hpp"
#include "api/data_stream.hpp"
#include "api/pending_requests.hpp"
#include "impedance/detector.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/result.hpp"

namespace corvane::api {

enum class TransportKind { Serial, Ble };

// A close in three flags, set in this order, each read where it matters:
// - TransportCell::closing (by the close, before it waits for the transport
//   lock): the send path refuses a frame that has not begun its write, a
//   request that failed unsent ends at its time-out, and the frame task
//   that then ends logs nothing (an unplug still logs its end).
// - the transport's `refusing_` (refuse_writes, right after; serial keeps
//   `refusing_since_`, its time): its send refuses before writing, and a
//   serial write under way is bounded from that time.
// - the transport's `shut_down_` (shutdown(), under the lock): its send
//   refuses, and a second shutdown returns at once.

// What a device is reached through: serial or BLE.
class Transport {
public:
    virtual ~Transport() = default;
    // Writes the bytes of one encoded frame.
    virtual asio::awaitable<Status> send(std::vector<std::uint8_t> bytes) = 0;
    // Stops the device's tasks (the serial reader, the frame-processing
    // task) and waits for their end; run by a close under the transport
    // lock. A later call returns at once.
    virtual asio::awaitable<void> shutdown() = 0;
    // Run by a close before it waits for the transport lock: no send writes
    // from now on, and a write under way ends within its transport's bound.
    virtual void refuse_writes() {}
    // Run by a BLE close after shutdown(), still under the lock: detaches
    // what feeds the device and names the peripheral to disconnect once the
    // lock is released (empty: none, or one another device holds now).
    virtual std::string detach_after_shutdown() { return {}; }
    // Whether the device can still be used through it; the error says why
    // not (its peripheral was taken over by another device).
    virtual Status usable() const { return ok_status(); }
};

struct TransportCell {
    qx_ble_core::runtime::AsyncMutex lock;  // held for one whole send, and by a close around shutdown()
    std::shared_ptr<Transport> transport;
    std::atomic<bool> closing{false};  // the first of a close's three flags (above)
    // Set by close_device at its call: a second close is refused at once.
    std::atomic<bool> close_called{false};
    // The calls of this device in the order they were made.
    std::shared_ptr<CallOrder> order = CallOrder::create();
};

// A command refused because its device is being closed.
inline constexpr const char* kDeviceClosed = "Device is closed: the command was not sent";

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
    std::shared_ptr<std::atomic<bool>> impedance_mode;  // true: EEG frames go through the impedance check first
    std::shared_ptr<Locked<std::uint8_t>> eeg_gain;     // EegGain code last sent, channel 1's
    std::shared_ptr<Locked<DeviceSettings>> settings;
    // A call's copy only: its place in the device's call order, which its
    // first frame waits for (see api/call_order.hpp). Not carried by clone().
    std::shared_ptr<CallPlace> place;

    static DeviceApi create(std::shared_ptr<Transport> transport);
    // A copy for other work of the same device, without this call's place.
    DeviceApi clone() const {
        DeviceApi d = *this;
        d.place.reset();
        return d;
    }
    // Takes this copy's place in its device's order now (a call's, at its
    // first frame's turn to be prepared).
    void take_place(PlaceRole role = PlaceRole::plain()) { place = transport->order->take(role); }
    // The transport's verdict; device functions refuse at once on an error.
    Status usable() const { return transport->transport->usable(); }
};

}  // namespace corvane::api
