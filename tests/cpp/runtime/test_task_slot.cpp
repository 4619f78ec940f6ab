// The task slot a transport keeps its tasks in: a replaced handle leaves its
// task running, a stop aborts and waits, a slot that goes aborts what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/task_slot.hpp"
#include "runtime/timeout.hpp"
#include "runtime_test_support.hpp"

namespace {

// Sleeps an hour; says when it has begun and when its frame goes.
asio::awaitable<void> endless(std::shared_ptr<std::atomic<bool>> begun, std::shared_ptr<std::atomic<bool>> gone) {
    struct Flag {
        std::shared_ptr<std::atomic<bool>> gone;
        ~Flag() { gone->store(true); }
    } flag{std::move(gone)};
    begun->store(true);
    co_await rt::sleep_for(1h);
}

bool eventually(const std::atomic<bool>& flag) {
    for (int i = 0; i < 200 && !flag.load(); ++i) rt::runtime_block_on(rt::sleep_for(10ms));
    return flag.load();
}

struct Endless {
    std::shared_ptr<std::atomic<bool>> begun = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    rt::TaskHandle<void> start(rt::Runtime& runtime) {
        auto h = runtime.spawn(endless(begun, gone));
        EXPECT_TRUE(eventually(*begun));
        return h;
    }
};

TEST(TaskSlot, AReplacedTaskRunsOnAndAStopEndsTheOneHeld) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    Endless first, second;
    rt::TaskSlot slot(first.start(runtime));
    auto first_abort = slot.take()->abort_handle();
    slot.set(second.start(runtime));
    // A handle put back replaces nothing but the handle.
    rt::runtime_block_on(rt::sleep_for(20ms));
    EXPECT_FALSE(first.gone->load());
    rt::runtime_block_on(slot.stop());
    EXPECT_TRUE(second.gone->load());  // stop waited for its end
    EXPECT_FALSE(slot.take());
    rt::runtime_block_on(slot.stop());  // empty: nothing to do
    first_abort.abort();
}

TEST(TaskSlot, ASlotThatGoesAbortsTheTaskItHolds) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    Endless task;
    { rt::TaskSlot slot(task.start(runtime)); }
    EXPECT_TRUE(eventually(*task.gone));
}

}  // namespace
