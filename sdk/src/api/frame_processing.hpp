// The per-device frame-processing task: every frame from the ingress queue
// goes to its reply waiter, the impedance detector or the stream dispatch.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "model/eeg_data.hpp"
#include "protocol/frame.hpp"
#include "runtime/bounded_queue.hpp"

namespace corvane::api {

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

}  // namespace corvane::api
