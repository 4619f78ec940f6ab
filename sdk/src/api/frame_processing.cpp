#include "api/frame_processing.hpp"

#include <chrono>
#include <functional>
#include <mutex>

#include "protocol/enum_traits.hpp"
#include "protocol/enums.hpp"
#include "runtime/run_to_end.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

using protocol::Frame;

namespace {

using model::kEegFrameType;

// Every packet to the detector with the frame's one gain code; the slot is locked.
void feed_locked(const DeviceApi& device, impedance::ImpedanceDetector& detector,
                 const std::vector<model::EegDataPacket>& packets) {
    namespace lt = log::target;
    log::debug(lt::api, "✅ Impedance detector found, processing {} packets", packets.size());
    std::uint8_t gain = 0;
    {
        std::lock_guard gain_lock(device.eeg_gain->mutex);
        gain = device.eeg_gain->value;
    }
    log::debug(lt::api, "🔍 Using gain: {}", protocol::enum_name(static_cast<protocol::EegGain>(gain)));
    for (const auto& p : packets)
        if (detector.add_sample(p, gain)) log::debug(lt::api, "✅ Impedance calculation triggered!");
}

// True when the frame went to the impedance detector, or is to go there
// through `deferred` (its feed would call the callback).
bool impedance_check(const DeviceApi& device, const Frame& frame, std::optional<DetectorFeed>& deferred) {
    namespace lt = log::target;
    log::debug(lt::api, "🔍 Received EEG data frame with impedance detector active, payload len: {}",
               frame.payload.size());
    auto parsed = model::parse_eeg_packets(frame.payload);
    if (!parsed) {
        log::warn(lt::api, "❌ Failed to parse EEG data: {}", parsed.error().message);
        return false;
    }
    auto& packets = parsed.value();
    log::debug(lt::api, "✅ Parsed {} EEG packets", packets.size());
    if (packets.empty()) return false;
    const auto& first = packets.front();
    log::debug(lt::api, "🔍 First packet is_impedance_mode: {}", first.is_impedance_mode());
    log::debug(lt::api, "🔍 First packet leadoff_status: {}", protocol::enum_name(first.status.leadoff_status));
    if (!first.is_impedance_mode()) return false;

    std::lock_guard detector_lock(device.impedance_detector->mutex);
    auto& detector = device.impedance_detector->value;
    if (!detector) return false;
    if (detector->calls_back_within(packets.size())) {
        deferred.emplace(DetectorFeed{std::move(packets)});
        return true;
    }
    feed_locked(device, *detector, packets);
    return true;
}

// The feed runs on the blocking pool of the task's runtime. Shielded from an
// abort: a close waits for a running callback, as for one run in place.
asio::awaitable<bool> feed_elsewhere(std::shared_ptr<DeviceApi> device, DetectorFeed feed) {
    auto job = [device, feed = std::move(feed)] { return feed_detector(*device, feed.packets); };
    auto run = [job = std::move(job)]() mutable -> asio::awaitable<bool> {
        auto fed = qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
        co_return co_await std::move(fed);
    };
    co_return co_await qx_ble_core::runtime::run_to_end(std::move(run));
}

}  // namespace

bool feed_detector(const DeviceApi& device, const std::vector<model::EegDataPacket>& packets) {
    std::lock_guard detector_lock(device.impedance_detector->mutex);
    auto& detector = device.impedance_detector->value;
    if (!detector) return false;
    feed_locked(device, *detector, packets);
    return true;
}

std::optional<DetectorFeed> process_frame(DeviceApi& device, const Frame& frame) {
    if (device.pending_requests->route(frame)) return std::nullopt;
    if (frame.msg_type == kEegFrameType) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        count_eeg_frame(*device.stream_context.eeg_loss_stats, frame.payload,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    if (frame.msg_type == kEegFrameType && device.impedance_mode->load()) {
        std::optional<DetectorFeed> deferred;
        if (impedance_check(device, frame, deferred)) return deferred;
    }
    dispatch_stream_packet(device.stream_context, frame);
    return std::nullopt;
}

asio::awaitable<void> frame_processing_task(IngressReceiver ingress, std::shared_ptr<DeviceApi> device,
                                            TransportKind kind) {
    // Frames the reader hands over on this task's own thread are processed
    // there and then, while the task goes on waiting (see recv_handling); one
    // whose feed would call the impedance callback is declined and fed below.
    std::optional<DetectorFeed> deferred;
    std::function<bool(Frame&)> handle = [&device, &deferred](Frame& frame) {
        deferred = process_frame(*device, frame);
        return !deferred;
    };
    for (;;) {
        std::optional<Frame> frame = co_await ingress.recv_handling(handle);
        if (!frame) break;
        if (!deferred) deferred = process_frame(*device, *frame);
        if (!deferred) continue;
        DetectorFeed feed = std::move(*deferred);
        deferred.reset();
        // Meanwhile this device's reader goes on: its frames wait in the
        // ingress queue, and other devices' frames are handled as ever.
        const bool fed = co_await feed_elsewhere(device, std::move(feed));
        if (!fed) dispatch_stream_packet(device->stream_context, *frame);
    }
    if (device->transport->closing.load()) co_return;
    if (kind == TransportKind::Serial)
        log::info(log::target::serial, "Frame processing task ended");
    else
        log::info(log::target::ble_lib, "BLE frame processing task ended");
}

std::pair<IngressSender, IngressReceiver> ingress_queue(TransportKind kind) {
    namespace rt = qx_ble_core::runtime;
    // A serial reader and its frame task share the data path's one thread:
    // the queue gives each frame to the frame task's handler there and then.
    if (kind == TransportKind::Serial) return rt::bounded_queue<Frame>(kIngressCapacity, rt::ReceiverWake::Here);
    return rt::bounded_queue<Frame>(kIngressCapacity);
}

}  // namespace corvane::api
