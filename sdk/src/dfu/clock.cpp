/*
 * Runs an update's sleeps and reply waits in real time, turning each absolute deadline into a
 * remaining duration for the runtime's timeout.
 */
#include "dfu/clock.hpp"

#include <algorithm>

#include "runtime/timeout.hpp"

namespace corvane::dfu {

namespace {

class SteadyClock final : public DfuClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) override { co_await qx_ble_core::runtime::sleep_for(d); }

    asio::awaitable<Received> receive_until(qx_ble_core::runtime::OneshotReceiver<protocol::Frame>& rx,
                                            time_point deadline) override {
        // A frame already delivered is returned even if the deadline has passed.
        if (auto ready = rx.try_recv()) co_return Received{std::move(ready), false};
        // A deadline 5 ms past gives 0, not -5 ms.
        const auto left = std::max(deadline - now(), std::chrono::steady_clock::duration::zero());
        auto r = co_await qx_ble_core::runtime::with_timeout(rx.recv(), left);
        if (!r) co_return Received{std::nullopt, true};
        // An empty optional here means a discarded waiter, not a timeout.
        co_return Received{std::move(*r), false};
    }
};

}  // namespace

DfuClock& steady_dfu_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace corvane::dfu
