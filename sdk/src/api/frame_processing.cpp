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
                 std::span<const model::EegDataPacket> packets) {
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

// True when the frame's packets went to the impedance detector, or are to
// go there through `deferred` (their feed would call the callback).
bool impedance_check(const DeviceApi& device, std::span<const model::EegDataPacket> packets,
                     std::optional<DetectorFeed>& deferred) {
    namespace lt = log::target;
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
        deferred.emplace(DetectorFeed{{packets.begin(), packets.end()}});
        return true;
    }
    feed_locked(device, *detector, packets);
    return true;
}

// An EEG frame's payload is parsed here once, into `packets`; the loss
// count, the impedance check and the stream dispatch take the packets.
std::optional<DetectorFeed> process_eeg_frame(DeviceApi& device, const Frame& frame,
                                              std::vector<model::EegDataPacket>& packets) {
    namespace lt = log::target;
    const bool impedance = device.impedance_mode->load();
    if (impedance)
        log::debug(lt::api, "🔍 Received EEG data frame with impedance detector active, payload len: {}",
                   frame.payload.size());
    const Status parsed = model::parse_eeg_packets(frame.payload, packets);  // the parser's warning
    if (!parsed) {
        if (impedance) {
            log::warn(lt::api, "❌ Failed to parse EEG data: {}", parsed.error().message);
            // Then the parser's warning once more, as the stream dispatch
            // has always given it for a frame that came this way.
            (void)model::check_eeg_payload(frame.payload);
        }
        return std::nullopt;  // neither counted nor delivered
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    count_eeg_packets(*device.stream_context.eeg_loss_stats, packets,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    if (impedance) {
        std::optional<DetectorFeed> deferred;
        if (impedance_check(device, packets, deferred)) return deferred;
    }
    dispatch_eeg_packets(device.stream_context, packets);
    return std::nullopt;
}

// The feed runs on the blocking pool of the task's runtime. Shielded from an
// abort: a close waits for a running callback, as for one run in place.
asio::awaitable<bool> feed_elsewhere(std::shared_ptr<DeviceApi> device, std::shared_ptr<const DetectorFeed> feed) {
    auto job = [device, feed = std::move(feed)] { return feed_detector(*device, feed->packets); };
    auto run = [job = std::move(job)]() mutable -> asio::awaitable<bool> {
        auto fed = qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
        co_return co_await std::move(fed);
    };
    co_return co_await qx_ble_core::runtime::run_to_end(std::move(run));
}

}  // namespace

bool feed_detector(const DeviceApi& device, std::span<const model::EegDataPacket> packets) {
    std::lock_guard detector_lock(device.impedance_detector->mutex);
    auto& detector = device.impedance_detector->value;
    if (!detector) return false;
    feed_locked(device, *detector, packets);
    return true;
}

std::optional<DetectorFeed> process_frame(DeviceApi& device, const Frame& frame,
                                          std::vector<model::EegDataPacket>& packets) {
    if (device.pending_requests->route(frame)) return std::nullopt;
    if (frame.msg_type == kEegFrameType) return process_eeg_frame(device, frame, packets);
    dispatch_stream_packet(device.stream_context, frame);
    return std::nullopt;
}

std::optional<DetectorFeed> process_frame(DeviceApi& device, const Frame& frame) {
    std::vector<model::EegDataPacket> packets;
    return process_frame(device, frame, packets);
}

asio::awaitable<void> frame_processing_task(IngressReceiver ingress, std::shared_ptr<DeviceApi> device,
                                            TransportKind kind) {
    // Frames the reader hands over on this task's own thread are processed
    // there and then, while the task goes on waiting (see recv_handling); one
    // whose feed would call the impedance callback is declined and fed below.
    // An EEG frame's packets are parsed into `packets`, whose room is kept
    // from frame to frame.
    std::vector<model::EegDataPacket> packets;
    std::optional<DetectorFeed> deferred;
    std::function<bool(Frame&)> handle = [&device, &packets, &deferred](Frame& frame) {
        deferred = process_frame(*device, frame, packets);
        return !deferred;
    };
    for (;;) {
        std::optional<Frame> frame = co_await ingress.recv_handling(handle);
        if (!frame) break;
        if (!deferred) deferred = process_frame(*device, *frame, packets);
        if (!deferred) continue;
        auto feed = std::make_shared<const DetectorFeed>(std::move(*deferred));
        deferred.reset();
        // Meanwhile this device's reader goes on: its frames wait in the
        // ingress queue, and other devices' frames are handled as ever.
        const bool fed = co_await feed_elsewhere(device, feed);
        if (!fed) dispatch_eeg_packets(device->stream_context, feed->packets);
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
