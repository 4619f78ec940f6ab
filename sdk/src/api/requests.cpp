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

Sent Sent::not_written(Unwritten why) {
    switch (why) {
        case Unwritten::PassedByAbort: return {Error(kPassedByAbort), why};
        case Unwritten::Closed: return {Error(kDeviceClosed), why};
        case Unwritten::CalledOff:
        case Unwritten::OutOfTime: break;
    }
    return {Error(kRequestNotSent), why};
}

namespace {

// The transport lock, waited for until `give_up_at` when there is one.
asio::awaitable<std::optional<qx_ble_core::runtime::AsyncMutexGuard>> lock_transport(
    TransportCell& cell, std::optional<Clock::time_point> give_up_at) {
    if (auto free = cell.lock.try_lock()) co_return std::move(free);
    if (!give_up_at) co_return co_await cell.lock.lock();
    const auto left = std::max(*give_up_at - Clock::now(), Clock::duration::zero());
    auto locking = cell.lock.lock();  // g++ 12: see suspend()
    co_return co_await qx_ble_core::runtime::with_timeout(std::move(locking), left);
}

// Writes one frame under the transport lock. `waiter` (may be null) is the
// reply waiter of the request: it is stamped just before the first byte
// goes out (with `fresh`, the given-up waiters ahead of it go then, so that
// its reply, however quick, is never held back for them).
asio::awaitable<Sent> write_frame(const DeviceApi& device, const Frame& request, ReplyWaiter* waiter, bool fresh,
                                  OnWritten on_written, std::optional<Clock::time_point> give_up_at) {
    std::shared_ptr<TransportCell> cell = device.transport;
    auto locking = lock_transport(*cell, give_up_at);  // g++ 12: see suspend()
    auto guard = co_await std::move(locking);
    if (!guard) co_return Sent::not_written(Unwritten::OutOfTime);
    if (cell->closing.load()) co_return Sent::not_written(Unwritten::Closed);
    auto bytes = protocol::encode_frame(request);
    if (!bytes) co_return Sent{bytes.take_error(), std::nullopt};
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
    if (st && on_written) on_written();
    co_return Sent{std::move(st), std::nullopt};
}

PendingRequests::Turn turn_of(ReplyWaiter::Mode mode) {
    return mode == ReplyWaiter::Mode::Urgent ? PendingRequests::Turn::Never : PendingRequests::Turn::Wait;
}

// The call's place if this is its first frame (null for later ones), once
// reached; else why it may not write.
struct Reached {
    std::shared_ptr<CallPlace> place;
    std::optional<Unwritten> unwritten;
};

asio::awaitable<Reached> reach_place(const DeviceApi& device, std::optional<Clock::time_point> give_up_at) {
    std::shared_ptr<CallPlace> place = device.place && device.place->claim() ? device.place : nullptr;
    if (!place) co_return Reached{};
    auto reaching = place->reached(give_up_at);  // g++ 12: see suspend()
    std::optional<Unwritten> why = co_await std::move(reaching);
    if (why) place->release();
    co_return Reached{std::move(place), why};
}

// When a request still unwritten fails: kTurnTimeOuts of its time-outs from
// its call (the place taken), or from now for a later frame of a call.
Clock::time_point request_bound(const DeviceApi& device, std::chrono::milliseconds timeout) {
    const bool first = device.place && !device.place->claimed();
    return (first ? device.place->called_at() : Clock::now()) + kTurnTimeOuts * timeout;
}

// With the call's place reached (a first frame): the waiter's turn, then
// the write. The place is given up as soon as the call can no longer
// write, written or not; `give_up_at` bounds every wait before the write
// (a request's; none for commands and go commands).
asio::awaitable<Sent> write_in_place(const DeviceApi& device, const Frame& request, ReplyWaiter* waiter, bool fresh,
                                     OnWritten on_written, CallPlace* place,
                                     std::optional<Clock::time_point> give_up_at) {
    Sent sent;
    if (place && device.transport->closing.load()) {
        sent = Sent::not_written(Unwritten::Closed);
    } else if (waiter) {
        auto turn = waiter->await_turn(place, give_up_at);  // g++ 12: see suspend()
        sent = co_await std::move(turn);
    }
    if (sent.status) {
        auto write = write_frame(device, request, waiter, fresh, std::move(on_written), give_up_at);
        sent = co_await std::move(write);
    }
    if (place) place->release();
    if (!sent.status && waiter) device.pending_requests->give_up(waiter->ticket(), PendingRequests::Ending::Unsent);
    co_return sent;
}

// The place, then the rest.
asio::awaitable<Sent> send_frame(const DeviceApi& device, const Frame& request, ReplyWaiter* waiter, bool fresh,
                                 OnWritten on_written, std::optional<Clock::time_point> give_up_at) {
    auto reaching = reach_place(device, give_up_at);  // g++ 12: see suspend()
    Reached r = co_await std::move(reaching);
    if (r.unwritten) co_return Sent::not_written(*r.unwritten);
    auto sending = write_in_place(device, request, waiter, fresh, std::move(on_written), r.place.get(), give_up_at);
    co_return co_await std::move(sending);
}

// A request its device's close kept from being written (closed, or called
// off by the close): it ends as one still waiting at the close does, at
// its time-out.
asio::awaitable<Result<Frame>> not_sent_at(Clock::time_point time_out) {
    if (const auto left = time_out - Clock::now(); left > Clock::duration::zero())
        co_await qx_ble_core::runtime::sleep_for(left);
    co_return Error(kRequestNotSent);
}

}  // namespace

asio::awaitable<Status> send_command(const DeviceApi& device, const Frame& request, OnWritten on_written) {
    auto sending = send_frame(device, request, nullptr, false, std::move(on_written), std::nullopt);
    Sent sent = co_await std::move(sending);
    co_return std::move(sent.status);
}

ReplyWaiter::ReplyWaiter(const DeviceApi& device, const ReplyKey& key, Mode mode,
                         std::optional<std::chrono::milliseconds> timeout)
    : pending_(device.pending_requests), mode_(mode), timeout_(timeout.value_or(device.request_timeout)) {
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

asio::awaitable<Sent> ReplyWaiter::await_turn(CallPlace* place, std::optional<Clock::time_point> give_up_at) {
    bool marked = false;
    for (;;) {
        const auto now = Clock::now();
        const PendingRequests::TurnState st = pending_->turn(ticket_, now);
        if (st.granted) {
            if (marked) place->turn_came();
            co_return Sent{};
        }
        if (place && place->called_off()) co_return Sent::not_written(Unwritten::CalledOff);
        if (st.gone) co_return Sent{Error(kRequestCancelled), std::nullopt};
        if (give_up_at && now >= *give_up_at) co_return Sent::not_written(Unwritten::OutOfTime);
        if (place && !marked) {
            marked = true;
            // A close behind it calls it off: its waiter goes, which rings the bell.
            auto call_off = [pending = pending_, ticket = ticket_] {
                pending->give_up(ticket, PendingRequests::Ending::Unsent);
            };
            if (!place->waiting_for_turn(std::move(call_off))) co_return Sent::not_written(Unwritten::CalledOff);
            continue;  // its turn may have come meanwhile
        }
        auto rang = turn_bell_.recv();  // g++ 12: see suspend()
        // Rung, closed or not: the loop asks again.
        std::optional<Clock::time_point> until = give_up_at;
        if (st.recheck_at && (!until || *st.recheck_at < *until)) until = st.recheck_at;
        if (until) {
            (void)co_await qx_ble_core::runtime::with_timeout(std::move(rang), *until - now);
        } else {
            (void)co_await std::move(rang);
        }
    }
}

asio::awaitable<Status> send_ticketed(const DeviceApi& device, const Frame& request, ReplyWaiter& waiter, bool fresh) {
    std::optional<Clock::time_point> bound;
    if (waiter.waits_for_turn()) bound = request_bound(device, waiter.timeout());
    auto sending = send_frame(device, request, &waiter, fresh, {}, bound);
    Sent sent = co_await std::move(sending);
    co_return std::move(sent.status);
}

asio::awaitable<Result<Frame>> send_request(std::optional<std::chrono::milliseconds> timeout, const DeviceApi& device,
                                            const Frame& request, ReplyKey key, RequestTurn turn) {
    const auto wait_for = timeout.value_or(device.request_timeout);
    const bool first = device.place && !device.place->claimed();
    const auto called = first ? device.place->called_at() : Clock::now();
    // Go commands never wait for a turn and are never failed unwritten on the clock.
    std::optional<Clock::time_point> bound;
    if (turn == RequestTurn::Wait) bound = called + kTurnTimeOuts * wait_for;
    auto reaching = reach_place(device, bound);  // g++ 12: see suspend()
    Reached r = co_await std::move(reaching);
    if (r.unwritten) co_return Sent::not_written(*r.unwritten).status.take_error();
    // Registered once its place is reached: the turns of its type follow the call order.
    const auto mode = turn == RequestTurn::Never ? ReplyWaiter::Mode::Urgent : ReplyWaiter::Mode::Request;
    ReplyWaiter waiter(device, key, mode, wait_for);
    auto sending = write_in_place(device, request, &waiter, false, {}, r.place.get(), bound);
    Sent sent = co_await std::move(sending);
    if (sent.unwritten == Unwritten::Closed || sent.unwritten == Unwritten::CalledOff) {
        // Kept from the device by its close: it ends as one still waiting at the close does.
        auto ending = not_sent_at(called + wait_for);  // g++ 12: see suspend()
        co_return co_await std::move(ending);
    }
    if (!sent.status) co_return sent.status.take_error();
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
