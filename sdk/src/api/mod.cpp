#include "api/mod.hpp"

#include <functional>
#include <tuple>

#include "protocol/enum_traits.hpp"
#include "protocol/enums.hpp"
#include "runtime/run_to_end.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

using protocol::Frame;

DeviceApi DeviceApi::create(std::shared_ptr<Transport> transport) {
    DeviceApi d;
    d.pending_requests = std::make_shared<PendingRequests>();
    d.stream_context = StreamContext::create();
    d.impedance_detector = std::make_shared<Locked<std::unique_ptr<impedance::ImpedanceDetector>>>();
    d.impedance_mode = std::make_shared<std::atomic<bool>>(false);
    d.eeg_gain = std::make_shared<Locked<std::uint8_t>>();
    d.eeg_gain->value = kDefaultEegGainCode;
    d.settings = std::make_shared<Locked<DeviceSettings>>();
    d.request_timeout = kDefaultRequestTimeout;
    d.transport = std::make_shared<TransportCell>();
    d.transport->transport = std::move(transport);
    return d;
}

Frame command_frame(std::uint8_t code, std::vector<std::uint8_t> payload) {
    Frame f;
    f.payload = std::move(payload);
    f.is_v2 = true;
    f.swapped = false;
    f.msg_type = code;
    return f;
}

namespace {

// Writes one frame under the transport lock. `waiter` (may be null) is the
// reply waiter of the request: it is stamped just before the first byte
// goes out (with `fresh`, the given-up waiters ahead of it go then, so that
// its reply, however quick, is never held back for them).
asio::awaitable<Status> write_frame(const DeviceApi& device, const Frame& request, ReplyWaiter* waiter, bool fresh) {
    std::shared_ptr<TransportCell> cell = device.transport;
    auto guard = co_await cell->lock.lock();
    auto bytes = protocol::encode_frame(request);
    if (!bytes) co_return bytes.take_error();
    if (waiter) {
        device.pending_requests->written(waiter->ticket(), Clock::now(), fresh);
        waiter->mark_sent();
    }
    // A write that has begun runs to its end even if the caller is cancelled
    // meanwhile: half a frame on the wire would garble the next one.
    std::shared_ptr<Transport> transport = cell->transport;
    // g++ 12: see suspend()
    auto write = [transport, data = std::move(bytes).value()]() mutable -> asio::awaitable<Status> {
        co_return co_await transport->send(std::move(data));
    };
    Status st = co_await qx_ble_core::runtime::run_to_end(std::move(write));
    co_return st;
}

PendingRequests::Turn turn_of(ReplyWaiter::Mode mode) {
    return mode == ReplyWaiter::Mode::Urgent ? PendingRequests::Turn::Never : PendingRequests::Turn::Wait;
}

}  // namespace

asio::awaitable<Status> send_command(const DeviceApi& device, const Frame& request) {
    co_return co_await write_frame(device, request, nullptr, false);
}

std::pair<qx_ble_core::runtime::OneshotReceiver<Frame>, PendingRequests::Ticket> register_pending_request(
    PendingRequests& pending, std::uint8_t reply_type) {
    return pending.register_waiter(reply_type);
}

bool route_response(PendingRequests& pending, const Frame& frame) { return pending.route(frame); }

ReplyWaiter::ReplyWaiter(const DeviceApi& device, std::uint8_t reply_type, Mode mode,
                         std::optional<std::chrono::milliseconds> timeout)
    : pending_(device.pending_requests), timeout_(timeout.value_or(device.request_timeout)) {
    if (mode == Mode::Listening) {
        std::tie(rx_, ticket_) = register_pending_request(*pending_, reply_type);
        return;
    }
    auto reg = pending_->register_request(reply_type, turn_of(mode));
    rx_ = std::move(reg.reply);
    ticket_ = reg.ticket;
    turn_bell_ = std::move(reg.turn_bell);
}

// Gives the waiter up when the request ends without its reply, however it
// ends (error, time-out, cancellation of the calling task).
ReplyWaiter::~ReplyWaiter() {
    if (!pending_ || answered_) return;
    using Ending = PendingRequests::Ending;
    const Ending how = !sent_ ? Ending::Unsent : timed_out_ ? Ending::TimedOut : Ending::Cancelled;
    pending_->give_up(ticket_, how, Clock::now(), deadline_);
}

asio::awaitable<Status> ReplyWaiter::await_turn() {
    const auto give_up_at = Clock::now() + 2 * timeout_;
    for (;;) {
        const auto now = Clock::now();
        const PendingRequests::TurnState st = pending_->turn(ticket_, now);
        if (st.granted) co_return ok_status();
        if (st.gone) co_return Error(kRequestCancelled);
        if (now >= give_up_at) co_return Error(kRequestTimeout);
        const auto until = std::min(give_up_at, st.recheck_at.value_or(give_up_at));
        // Rung, closed or not: the loop asks again.
        auto rang = turn_bell_.recv();  // g++ 12: see suspend()
        (void)co_await qx_ble_core::runtime::with_timeout(std::move(rang), until - now);
    }
}

asio::awaitable<Status> send_ticketed(const DeviceApi& device, const Frame& request, ReplyWaiter& waiter, bool fresh) {
    if (Status turn = co_await waiter.await_turn(); !turn) co_return turn;
    Status sent = co_await write_frame(device, request, &waiter, fresh);
    if (!sent) {
        device.pending_requests->give_up(waiter.ticket(), PendingRequests::Ending::Unsent);
        co_return sent;
    }
    co_return sent;
}

asio::awaitable<Result<Frame>> send_request(std::optional<std::chrono::milliseconds> timeout, const DeviceApi& device,
                                            const Frame& request, std::uint8_t reply_type, RequestTurn turn) {
    const auto wait_for = timeout.value_or(device.request_timeout);
    const auto mode = turn == RequestTurn::Never ? ReplyWaiter::Mode::Urgent : ReplyWaiter::Mode::Request;
    ReplyWaiter waiter(device, reply_type, mode, wait_for);
    Status sent = co_await send_ticketed(device, request, waiter);
    if (!sent) co_return sent.take_error();
    // Its own time-out counts from the write.
    waiter.set_deadline(Clock::now() + wait_for);
    auto reply = co_await qx_ble_core::runtime::with_timeout(waiter.receiver().recv(), wait_for);
    if (!reply) {
        waiter.mark_timed_out();
        co_return Error(kRequestTimeout);
    }
    if (!*reply) co_return Error(kRequestCancelled);
    waiter.mark_answered();
    co_return std::move(**reply);
}

// ---- frame processing ------------------------------------------------------------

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
    if (route_response(*device.pending_requests, frame)) return std::nullopt;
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

// ---- registries and handles ---------------------------------------------------------

asio::awaitable<std::shared_ptr<DeviceApi>> DeviceMap::find(std::uint64_t handle) {
    auto guard = co_await lock_.lock();
    co_return find_locked(handle);
}

asio::awaitable<void> DeviceMap::insert(std::uint64_t handle, std::shared_ptr<DeviceApi> device) {
    std::shared_ptr<DeviceApi> replaced;
    {
        auto guard = co_await lock_.lock();
        auto& slot = devices_[handle];
        replaced = std::exchange(slot, std::move(device));
    }
}

asio::awaitable<std::shared_ptr<DeviceApi>> DeviceMap::remove(std::uint64_t handle) {
    auto guard = co_await lock_.lock();
    co_return remove_locked(handle);
}

std::shared_ptr<DeviceApi> DeviceMap::remove_locked(std::uint64_t handle) {
    auto it = devices_.find(handle);
    if (it == devices_.end()) return nullptr;
    auto d = std::move(it->second);
    devices_.erase(it);
    return d;
}

std::shared_ptr<DeviceApi> DeviceMap::find_locked(std::uint64_t handle) const {
    auto it = devices_.find(handle);
    return it == devices_.end() ? nullptr : it->second;
}

DeviceMap& serial_devices() {
    static auto* m = new DeviceMap();  // process-wide, never torn down
    return *m;
}

DeviceMap& ble_devices() {
    static auto* m = new DeviceMap();
    return *m;
}

namespace {
std::atomic<std::uint64_t> g_next_serial_handle{0};
std::atomic<std::uint64_t> g_next_ble_handle{kFirstBleHandle};
}  // namespace

Result<std::uint64_t> next_serial_handle() {
    const std::uint64_t h = g_next_serial_handle.fetch_add(1);
    if (h >= kFirstBleHandle) return Error("No serial device handle left (handle space exhausted)");
    return h;
}

std::uint64_t next_ble_handle() { return g_next_ble_handle.fetch_add(1); }

asio::awaitable<std::optional<DeviceApi>> lookup_device(std::uint64_t handle) {
    if (auto d = co_await serial_devices().find(handle)) co_return d->clone();
    if (auto d = co_await ble_devices().find(handle)) co_return d->clone();
    co_return std::nullopt;
}

}  // namespace corvane::api
