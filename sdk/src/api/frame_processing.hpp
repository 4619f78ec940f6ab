// The per-device frame-processing task: every frame from the ingress queue
// goes to its reply waiter, the impedance detector or the stream dispatch.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "model/eeg_data.hpp"
#include "protocol/frame.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace corvane::api {

inline constexpr std::size_t kIngressCapacity = 1024;
using IngressReceiver = qx_ble_core::runtime::QueueReceiver<protocol::Frame>;
using IngressSender = qx_ble_core::runtime::QueueSender<protocol::Frame>;

// The packets of an EEG frame whose feed to the impedance detector would
// call the impedance callback, which may block: the frame task has them fed
// on the blocking pool and waits for that, so that no thread it shares with
// other devices waits for the callback.
struct DetectorFeed {
    std::vector<model::EegDataPacket> packets;
};

// Routes one frame: waiter, impedance detector or stream dispatch. Never
// waits: a feed that would call the impedance callback is handed back instead.
// An EEG frame's payload is parsed once, into `packets` (the caller keeps it
// from frame to frame), for the loss count, the detector and the dispatch.
[[nodiscard]] std::optional<DetectorFeed> process_frame(DeviceApi& device, const protocol::Frame& frame,
                                                        std::vector<model::EegDataPacket>& packets);
// The same with a vector of its own.
[[nodiscard]] std::optional<DetectorFeed> process_frame(DeviceApi& device, const protocol::Frame& frame);

// Feeds the packets to the device's detector under its slot's lock, with the
// frame's one gain code, the callback included; false when the slot is empty
// (the packets then go to the stream dispatch). May block.
bool feed_detector(const DeviceApi& device, std::span<const model::EegDataPacket> packets);

asio::awaitable<void> frame_processing_task(IngressReceiver ingress, std::shared_ptr<DeviceApi> device,
                                            TransportKind kind);

// A device's ingress queue: the transport's reader (or route) holds the sender.
std::pair<IngressSender, IngressReceiver> ingress_queue(TransportKind kind);

// The device over `transport`: its DeviceApi and its frame-processing task
// on `runtime`, whose handle the transport keeps (set_frame_task).
template <typename T>
    requires std::derived_from<T, Transport> &&
             requires(T& t, qx_ble_core::runtime::TaskHandle<void> h) { t.set_frame_task(std::move(h)); }
std::shared_ptr<DeviceApi> assemble_device(qx_ble_core::runtime::Runtime& runtime, std::shared_ptr<T> transport,
                                           IngressReceiver ingress, TransportKind kind) {
    auto device = std::make_shared<DeviceApi>(DeviceApi::create(transport));
    auto frames = runtime.spawn(frame_processing_task(std::move(ingress), device, kind));
    {
        // Never contended (nobody else knows the device yet); no wait, so a
        // cancellation cannot strand the tasks here.
        auto guard = device->transport->lock.try_lock();
        transport->set_frame_task(std::move(frames));
    }
    return device;
}

}  // namespace corvane::api
