// Where a firmware update takes its time from: its sleeps and reply waits.
// The steady clock serves real updates; tests put a clock of their own in
// its place so the long waits pass at once.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "protocol/frame.hpp"
#include "runtime/oneshot.hpp"

namespace corvane::dfu {

class DfuClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    struct Received {
        std::optional<protocol::Frame> frame;  // empty: the waiter was discarded, or timed out
        bool timed_out = false;
    };

    virtual ~DfuClock() = default;
    virtual time_point now() = 0;
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
    // The waiter's frame, or timed_out once `deadline` has passed.
    virtual asio::awaitable<Received> receive_until(qx_ble_core::runtime::OneshotReceiver<protocol::Frame>& rx,
                                                    time_point deadline) = 0;
};

DfuClock& steady_dfu_clock();

}  // namespace corvane::dfu
