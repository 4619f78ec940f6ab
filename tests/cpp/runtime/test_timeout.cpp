// sleep_for and with_timeout.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "runtime/bounded_queue.hpp"
#include "runtime_test_support.hpp"

namespace {

TEST(WithTimeout, ResultInTimeIsReturned) {
    auto r = rt::runtime_block_on(rt::with_timeout(
        []() -> asio::awaitable<int> {
            co_await rt::sleep_for(1ms);
            co_return 5;
        }(),
        2s));
    EXPECT_EQ(r, 5);
}

TEST(WithTimeout, TimedOutOperationHasEndedAndLeftItsQueueIntact) {
    auto [tx, rx] = rt::bounded_queue<int>(1);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ended_before_return = false;
    // The unnamed parameter lives in the coroutine's frame and holds the only strong reference, so
    // watch expires exactly when that frame is destroyed.
    auto op = [](std::shared_ptr<int>, rt::QueueReceiver<int>& q) -> asio::awaitable<int> {
        co_return (co_await q.recv()).value_or(-1);
    };
    auto r = rt::runtime_block_on([&]() -> asio::awaitable<std::optional<int>> {
        auto res = co_await rt::with_timeout(op(std::move(token), rx), 20ms);
        // Checked inside the coroutine, straight after with_timeout returns, so that cleanup done
        // later by the runtime cannot hide a frame that was still alive.
        ended_before_return = watch.expired();
        co_return res;
    }());
    EXPECT_EQ(r, std::nullopt);
    EXPECT_TRUE(ended_before_return) << "the cancelled operation's frame must be gone";
    EXPECT_EQ(tx.try_send(1), rt::SendStatus::Sent);
    // The queue holds one item. Reading back the 1 shows that the cancelled recv() did not stay
    // behind and take it.
    EXPECT_EQ(rx.try_recv(), 1);
}

TEST(WithTimeout, VoidOperationReportsWhetherItFinished) {
    EXPECT_TRUE(rt::runtime_block_on(rt::with_timeout(rt::sleep_for(0ms), 2s)));
    // For a void operation the result is a bool: false here, as the 10 ms limit passes long before
    // the hour does.
    EXPECT_FALSE(rt::runtime_block_on(rt::with_timeout(rt::sleep_for(1h), 10ms)));
}

TEST(WithTimeout, OperationExceptionPropagates) {
    for (bool after_wait : {false, true}) {
        SCOPED_TRACE(after_wait ? "after a wait" : "at once");
        // Throws either on its first run or after a real suspension; with_timeout has to hand on
        // both alike.
        auto failing = [](bool wait) -> asio::awaitable<int> {
            if (wait) co_await rt::sleep_for(1ms);
            throw std::runtime_error("write failed");
        };
        EXPECT_THROW(rt::runtime_block_on(rt::with_timeout(failing(after_wait), 2s)), std::runtime_error);
    }
}

}  // namespace
