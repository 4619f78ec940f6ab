#include "api/requests.hpp"

#include <algorithm>
#include <tuple>

#include "runtime/run_to_end.hpp"
#include "runtime/timeout.hpp"

namespace corvane::api {

using protocol::Frame;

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
    if (cell->closing.load()) co_return Error(kDeviceClosed);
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

ReplyWaiter::ReplyWaiter(const DeviceApi& device, const ReplyKey& key, Mode mode,
                         std::optional<std::chrono::milliseconds> timeout)
    : pending_(device.pending_requests), timeout_(timeout.value_or(device.request_timeout)) {
    if (mode == Mode::Listening) {
        std::tie(rx_, ticket_) = pending_->register_waiter(key);
        return;
    }
    auto reg = pending_->register_request(key, turn_of(mode));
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
    const auto give_up_at = Clock::now() + kTurnTimeOuts * timeout_;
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
                                            const Frame& request, ReplyKey key, RequestTurn turn) {
    const auto wait_for = timeout.value_or(device.request_timeout);
    const auto called = Clock::now();
    const auto mode = turn == RequestTurn::Never ? ReplyWaiter::Mode::Urgent : ReplyWaiter::Mode::Request;
    ReplyWaiter waiter(device, key, mode, wait_for);
    Status sent = co_await send_ticketed(device, request, waiter);
    if (!sent && device.transport->closing.load()) {
        // Closed before it went out: it ends as one still waiting at the
        // close does, at its time-out.
        if (const auto left = called + wait_for - Clock::now(); left > Clock::duration::zero())
            co_await qx_ble_core::runtime::sleep_for(left);
        co_return Error(kRequestTimeout);
    }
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

}  // namespace corvane::api
