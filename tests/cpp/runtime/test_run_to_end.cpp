// run_to_end: a cancelled caller neither stops the operation nor loses its outcome.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/oneshot.hpp"
#include "runtime/run_to_end.hpp"
#include "runtime_test_support.hpp"

namespace {

// Waits for its go, then ends with 7 or throws "write failed".
asio::awaitable<int> operation(rt::OneshotReceiver<bool> go, bool& ended) {
    // An empty receive counts as false, so the operation fails only when true was sent.
    const bool fail = (co_await go.recv()).value_or(false);
    // Set before the throw, so it shows that the operation got past its wait in the failing cases
    // too.
    ended = true;
    if (fail) throw std::runtime_error("write failed");
    co_return 7;
}

TEST(RunToEnd, AbortedCallerWaitsForTheOperationAndGetsItsOutcome) {
    struct Case {
        const char* name;
        bool fail;
        bool as_callable;  // the lambda overload: captures kept until the end
    };
    for (const Case& c : {Case{"value", false, false}, Case{"exception", true, false},
                          Case{"value, callable", false, true}, Case{"exception, callable", true, true}}) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        auto [go_tx, go_rx] = rt::oneshot<bool>();
        // Nothing is ever sent through `never_tx`, so the caller's last wait can end only by the
        // abort.
        auto [never_tx, never_rx] = rt::oneshot<int>();
        bool ended = false;
        std::optional<int> got;
        std::string thrown;
        bool waited_again = false;
        auto h = loop.spawn([&, c]() -> asio::awaitable<void> {
            try {
                if (c.as_callable) {
                    // The receiver moves from the capture into the coroutine's parameter, which is
                    // why the lambda is mutable and can be called only once to any effect.
                    auto op = [rx = std::move(go_rx), &ended]() mutable { return operation(std::move(rx), ended); };
                    got = co_await rt::run_to_end(std::move(op));
                } else {
                    auto op = operation(std::move(go_rx), ended);  // g++ 12: see suspend()
                    got = co_await rt::run_to_end(std::move(op));
                }
            } catch (const std::runtime_error& e) {
                // std::system_error is a runtime_error as well, so an abort thrown out of
                // run_to_end would land here and fail the comparison of the text.
                thrown = e.what();
            }
            // The abort shows here, at the caller's next wait.
            waited_again = true;
            co_await never_rx.recv();
        });
        loop.settle();
        // The operation is still suspended on `go_rx` at this point. The settle() after the abort
        // gives a wrongly forwarded cancellation its chance to show.
        h.abort();
        loop.settle();
        EXPECT_FALSE(ended);
        EXPECT_FALSE(h.is_finished()) << "the caller waits for the operation";

        // Sending false makes the operation return 7, sending true makes it throw.
        ASSERT_TRUE(go_tx.send(c.fail));
        loop.settle();
        EXPECT_TRUE(ended);
        if (c.fail) {
            EXPECT_EQ(thrown, "write failed");
            EXPECT_FALSE(got);
        } else {
            EXPECT_EQ(got, 7);
            EXPECT_EQ(thrown, "");
        }
        EXPECT_TRUE(waited_again);
        auto r = loop.join(h);
        EXPECT_TRUE(r.is_aborted()) << "the abort still ends the caller at its next wait";
    }
}

}  // namespace
