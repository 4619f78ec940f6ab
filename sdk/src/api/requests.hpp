// Command sending with reply correlation: the send path under the transport
// lock, reply waiters and their turns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "api/pending_requests.hpp"
#include "protocol/frame.hpp"
#include "runtime/oneshot.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// Runs under the transport lock right after a successful write, so that
// what it records of the command follows the order of the writes.
using OnWritten = std::function<void()>;

// The first frame of a call waits for the call's place in its device's
// order (device.place) and gives it up once written or failed; later
// frames go as they come. Fails with kDeviceClosed, writing nothing, once
// close_device has taken the device out of its registry. A command is
// never failed on the clock: it waits for the places ahead, each bounded.
asio::awaitable<Status> send_command(const DeviceApi& device, const protocol::Frame& request,
                                     OnWritten on_written = {});

using RequestTurn = PendingRequests::Turn;

// No time-out: the device's request_timeout. `turn`: Never for stimulation
// commands, which never wait behind another request of their type. The
// reply waiter is registered once the call's place is reached, so the turns
// of a type follow the call order. A Turn::Wait request still unwritten
// kTurnTimeOuts time-outs after its call (whatever it waits for: its place,
// its turn, the transport lock) fails then with kRequestNotSent; one its
// device's close kept from the device (closed, or called off) fails so at
// its time-out. Its own time-out counts from its write.
asio::awaitable<Result<protocol::Frame>> send_request(std::optional<std::chrono::milliseconds> timeout,
                                                      const DeviceApi& device, const protocol::Frame& request,
                                                      ReplyKey key, RequestTurn turn = RequestTurn::Wait);

// What came of one frame: written, failed, or not written and why (the
// call order's or the close's reason; a write error carries none).
struct Sent {
    Status status = ok_status();
    std::optional<Unwritten> unwritten;

    static Sent not_written(Unwritten why);
};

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
    // a turn is waited for at most kTurnTimeOuts times that.
    ReplyWaiter(const DeviceApi& device, const ReplyKey& key, Mode mode = Mode::Request,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    ReplyWaiter(ReplyWaiter&&) noexcept = default;
    ReplyWaiter& operator=(ReplyWaiter&&) = delete;
    ~ReplyWaiter();

    qx_ble_core::runtime::OneshotReceiver<protocol::Frame>& receiver() { return rx_; }
    const PendingRequests::Ticket& ticket() const { return ticket_; }
    // Writes a Request waits for its turn; an Urgent or Listening one never does.
    bool waits_for_turn() const { return mode_ == Mode::Request; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    // Its command went out / its reply was taken / its deadline came.
    void mark_sent() { sent_ = true; }
    void mark_answered() { answered_ = true; }
    void mark_timed_out() { timed_out_ = true; }
    // When its caller's wait ends: a cancelled waiter may be kept until then.
    void set_deadline(Clock::time_point at) { deadline_ = at; }

    // Waits until its command may be written, at most until `give_up_at`;
    // called off by `place`'s close. While it waits, `place` (may be null)
    // says so, so that an abort may pass it.
    asio::awaitable<Sent> await_turn(CallPlace* place, std::optional<Clock::time_point> give_up_at);

private:
    std::shared_ptr<PendingRequests> pending_;
    Mode mode_;
    std::chrono::milliseconds timeout_;
    qx_ble_core::runtime::OneshotReceiver<protocol::Frame> rx_;
    qx_ble_core::runtime::OneshotReceiver<bool> turn_bell_;
    PendingRequests::Ticket ticket_;
    std::optional<Clock::time_point> deadline_;
    bool sent_ = false;
    bool answered_ = false;
    bool timed_out_ = false;
};

// Writes `request` as send_command does for `waiter`'s request, once the
// call's place (a first frame) and then its turn have come; the waiter is
// stamped under the transport lock as the first byte goes out (its reply
// may be back before the write returns).
// `fresh`: the command begins a new exchange, so the given-up waiters of its
// type ahead of `waiter` are dropped then. A failed write gives the waiter up
// at once.
asio::awaitable<Status> send_ticketed(const DeviceApi& device, const protocol::Frame& request, ReplyWaiter& waiter,
                                      bool fresh = false);

// A command frame: version 2, one TLV tagged with the command code.
protocol::Frame command_frame(std::uint8_t code, std::vector<std::uint8_t> payload = {});

// How many request time-outs from its call a request waits to be written before it fails unwritten.
inline constexpr int kTurnTimeOuts = 3;

inline constexpr const char* kRequestTimeout = "Request timeout";
inline constexpr const char* kRequestNotSent = "Request timeout: the command was not sent";
inline constexpr const char* kRequestCancelled = "Request cancelled";

}  // namespace corvane::api
