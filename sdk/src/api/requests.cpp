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
asio::awaitable<Status> write_frame(const DeviceApi& device, const Frame& request, ReplyWaiter* waiter, bool fresh,
                                    OnWritten on_written) {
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
    if (st && on_written) on_written();
    co_return st;
}

PendingRequests::Turn turn_of(ReplyWaiter::Mode mode) {
    return mode == ReplyWaiter::Mode::Urgent ? PendingRequests::Turn::Never : PendingRequests::Turn::Wait;
}

// The call's place if this is its first frame (null for later ones), once reached.
asio::awaitable<Result<std::shared_ptr<CallPlace>>> reach_place(const DeviceApi& device) {
    std::shared_ptr<CallPlace> place = device.place && device.place->claim() ? device.place : nullptr;
    if (place) {
        auto reaching = place->reached();  // g++ 12: see suspend()
        if (Status st = co_await std::move(reaching); !st) co_return st.take_error();
    }
    co_return place;
}

// With its place reached: the waiter's turn, then the write; the place is
// given up however that ends.
asio::awaitable<Status> turn_and_write(const DeviceApi& device, const Frame& request, ReplyWaiter* waiter,
                                       bool fresh, OnWritten on_written, CallPlace* place) {
    Status st = ok_status();
    if (waiter) {
        auto turn = waiter->await_turn(place);  // g++ 12: see suspend()
        st = co_await std::move(turn);
    }
    if (st) {
        auto write = write_frame(device, request, waiter, fresh, std::move(on_written));
        st = co_await std::move(write);
    }
    if (place) place->release();
    if (!st && waiter) device.pending_requests->give_up(waiter->ticket(), PendingRequests::Ending::Unsent);
    co_return st;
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
    auto reaching = reach_place(device);  // g++ 12: see suspend()
    auto place = co_await std::move(reaching);
    if (!place) co_return place.take_error();
    auto sending = turn_and_write(device, request, nullptr, false, std::move(on_written), place->get());
    co_return co_await std::move(sending);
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

asio::awaitable<Status> ReplyWaiter::await_turn(CallPlace* place) {
    const auto give_up_at = Clock::now() + kTurnTimeOuts * timeout_;
    bool marked = false;
    for (;;) {
        const auto now = Clock::now();
        const PendingRequests::TurnState st = pending_->turn(ticket_, now);
        if (st.granted) {
            if (marked) place->turn_came();
            co_return ok_status();
        }
        if (place && place->called_off()) co_return Error(kRequestNotSent);
        if (st.gone) co_return Error(kRequestCancelled);
        if (now >= give_up_at) co_return Error(kRequestNotSent);
        if (place && !marked) {
            marked = true;
            // A close behind it calls it off: its waiter goes, which rings the bell.
            auto call_off = [pending = pending_, ticket = ticket_] {
                pending->give_up(ticket, PendingRequests::Ending::Unsent);
            };
            if (!place->waiting_for_turn(std::move(call_off))) co_return Error(kRequestNotSent);
            continue;  // its turn may have come meanwhile
        }
        const auto until = std::min(give_up_at, st.recheck_at.value_or(give_up_at));
        // Rung, closed or not: the loop asks again.
        auto rang = turn_bell_.recv();  // g++ 12: see suspend()
        (void)co_await qx_ble_core::runtime::with_timeout(std::move(rang), until - now);
    }
}

asio::awaitable<Status> send_ticketed(const DeviceApi& device, const Frame& request, ReplyWaiter& waiter, bool fresh) {
    auto reaching = reach_place(device);  // g++ 12: see suspend()
    auto place = co_await std::move(reaching);
    if (!place) co_return place.take_error();
    auto sending = turn_and_write(device, request, &waiter, fresh, {}, place->get());
    co_return co_await std::move(sending);
}

asio::awaitable<Result<Frame>> send_request(std::optional<std::chrono::milliseconds> timeout, const DeviceApi& device,
                                            const Frame& request, ReplyKey key, RequestTurn turn) {
    const auto wait_for = timeout.value_or(device.request_timeout);
    const auto called = Clock::now();
    auto reaching = reach_place(device);  // g++ 12: see suspend()
    auto place = co_await std::move(reaching);
    if (!place) co_return place.take_error();
    if (device.transport->closing.load()) {
        (*place).reset();
        auto ending = not_sent_at(called + wait_for);  // g++ 12: see suspend()
        co_return co_await std::move(ending);
    }
    // Registered once its place is reached: the turns of its type follow the call order.
    const auto mode = turn == RequestTurn::Never ? ReplyWaiter::Mode::Urgent : ReplyWaiter::Mode::Request;
    ReplyWaiter waiter(device, key, mode, wait_for);
    auto sending = turn_and_write(device, request, &waiter, false, {}, place->get());
    Status sent = co_await std::move(sending);
    if (!sent && (device.transport->closing.load() || (*place && (*place)->called_off()))) {
        auto ending = not_sent_at(called + wait_for);  // g++ 12: see suspend()
        co_return co_await std::move(ending);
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
