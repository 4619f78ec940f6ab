// One-shot, bounded queue and broadcast channel: close, cancel, dropped ends,
// full queues and lagging receivers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "runtime/bounded_queue.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime_test_support.hpp"

namespace {

using rt::SendStatus;

// ---- one-shot ---------------------------------------------------------------

TEST(Oneshot, ValueReachesWaitingReceiver) {
    ManualLoop loop;
    auto [tx, rx] = rt::oneshot<std::string>();
    // Two levels: the outer optional tells whether recv has returned, the inner one is its result,
    // which is empty if the channel closed without a value.
    std::optional<std::optional<std::string>> got;
    auto h = loop.spawn([&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
    // Runs the task up to its wait. Without this the value could be there before recv is called,
    // and waiting would not be tested.
    loop.settle();
    ASSERT_FALSE(got) << "recv must wait for the value";
    EXPECT_TRUE(tx.send(std::string("reply")));
    loop.settle();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::optional<std::string>("reply"));
    EXPECT_FALSE(tx.send(std::string("again"))) << "a one-shot carries one value";
}

TEST(Oneshot, DroppedSenderIsSeenAsClosed) {
    // Both orders matter: a recv that starts on a closed channel must return at once, and one
    // already waiting must be woken.
    for (bool drop_while_waiting : {false, true}) {
        SCOPED_TRACE(drop_while_waiting ? "dropped while waiting" : "dropped before recv");
        ManualLoop loop;
        auto [tx, rx] = rt::oneshot<int>();
        std::optional<std::optional<int>> got;
        // Assigning an empty sender over tx destroys the one it held. A structured binding cannot
        // be ended early in any other way.
        if (!drop_while_waiting) tx = rt::OneshotSender<int>();
        auto h = loop.spawn([&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
        loop.settle();
        if (drop_while_waiting) {
            ASSERT_FALSE(got);
            tx = rt::OneshotSender<int>();
            loop.settle();
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::nullopt);
        EXPECT_TRUE(rx.is_closed());
    }
}

TEST(Oneshot, SendToGoneReceiverFailsAndLeavesTheValue) {
    for (bool close_instead_of_drop : {false, true}) {
        auto [tx, rx] = rt::oneshot<std::string>();
        if (close_instead_of_drop)
            rx.close();
        else
            rx = rt::OneshotReceiver<std::string>();
        // Closing and dropping the receiver look the same from the sender's side.
        EXPECT_TRUE(tx.is_closed());
        std::string v = "frame";
        // std::move is only a cast, so whether v is emptied depends on send. A caller may keep a
        // refused value and use it elsewhere.
        EXPECT_FALSE(tx.send(std::move(v)));
        EXPECT_EQ(v, "frame") << "a refused value is not moved from";
    }
}

TEST(Oneshot, CancelledWaitLeavesChannelUsable) {
    ManualLoop loop;
    auto [tx, rx] = rt::oneshot<int>();
    auto h = loop.spawn([&]() -> asio::awaitable<void> { co_await rx.recv(); });
    loop.settle();
    h.abort();
    // Gives the aborted task its turn to unwind out of recv before its state is checked.
    loop.settle();
    ASSERT_TRUE(h.is_finished());
    EXPECT_FALSE(tx.is_closed()) << "the receiver itself is still there";
    EXPECT_TRUE(tx.send(7));
    // The value sent after the abort is kept for the next receive; the abandoned wait has not
    // swallowed it.
    EXPECT_EQ(rx.try_recv(), 7);
}

// ---- bounded queue ----------------------------------------------------------

TEST(BoundedQueue, TrySendTellsFullFromClosed) {
    // setup starts with two of three places taken and changes the queue; the test then tries one
    // more item and compares the status.
    struct Case {
        const char* name;
        std::function<void(rt::QueueSender<std::string>&, rt::QueueReceiver<std::string>&)> setup;
        SendStatus expected;
    };
    // In "full", c takes the third place. "closed by a sender" closes through a copy, and tx must
    // still see it. "full and closed" settles which answer wins when both hold: Closed, because
    // waiting for room would be pointless.
    const std::vector<Case> cases = {
        {"room left", [](auto&, auto&) {}, SendStatus::Sent},
        {"full", [](auto& tx, auto&) { ASSERT_EQ(tx.try_send(std::string("c")), SendStatus::Sent); }, SendStatus::Full},
        {"receiver dropped", [](auto&, auto& rx) { rx = rt::QueueReceiver<std::string>(); }, SendStatus::Closed},
        {"receiver closed", [](auto&, auto& rx) { rx.close(); }, SendStatus::Closed},
        {"closed by a sender", [](auto& tx, auto&) { auto other = tx; other.close(); }, SendStatus::Closed},
        {"full and closed", [](auto& tx, auto& rx) { (void)tx.try_send(std::string("c")); rx.close(); }, SendStatus::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = rt::bounded_queue<std::string>(3);
        ASSERT_EQ(tx.try_send(std::string("a")), SendStatus::Sent);
        ASSERT_EQ(tx.try_send(std::string("b")), SendStatus::Sent);
        c.setup(tx, rx);
        std::string item = "item";
        EXPECT_EQ(tx.try_send(std::move(item)), c.expected);
        if (c.expected != SendStatus::Sent) {
            EXPECT_EQ(item, "item") << "a refused item is not moved from";
        }
    }
    EXPECT_EQ(rt::to_string(SendStatus::Full), "no available capacity");
    EXPECT_EQ(rt::to_string(SendStatus::Closed), "channel closed");
}

TEST(BoundedQueue, CloseWakesWaitingReceiver) {
    // close receives both senders and the receiver, though each case uses only the ends it needs.
    struct Case {
        const char* name;
        std::function<void(std::optional<rt::QueueSender<int>>&, rt::QueueSender<int>&, rt::QueueReceiver<int>&)> close;
    };
    const std::vector<Case> cases = {
        {"receiver closes", [](auto&, auto&, auto& rx) { rx.close(); }},
        {"a sender closes", [](auto&, auto& second, auto&) { second.close(); }},
        {"every sender dropped",
         [](auto& first, auto& second, auto&) {
             first.reset();
             second = rt::QueueSender<int>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        auto [tx, rx] = rt::bounded_queue<int>(4);
        // tx is moved, not copied, so exactly two senders exist. A third one left in tx would keep
        // the queue open in the case that drops every sender.
        std::optional<rt::QueueSender<int>> first(std::move(tx));
        rt::QueueSender<int> second = *first;
        std::optional<std::optional<int>> got;
        auto h = loop.spawn([&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
        // The reader has to be parked in recv before the close, since it is the wake-up that is
        // tested.
        loop.settle();
        ASSERT_FALSE(got);
        c.close(first, second, rx);
        loop.settle();
        ASSERT_TRUE(got) << "closing must wake the pending recv";
        EXPECT_EQ(*got, std::nullopt);
    }
}

TEST(BoundedQueue, OneSenderDroppedKeepsQueueOpen) {
    auto [tx, rx] = rt::bounded_queue<int>(4);
    {
        // This copy is destroyed at the end of the block, but tx still counts as a sender, so the
        // queue stays open.
        auto copy = tx;
        EXPECT_EQ(copy.try_send(1), SendStatus::Sent);
    }
    EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
    EXPECT_FALSE(rx.is_finished());
    EXPECT_FALSE(rx.is_closed());
    // From here closed and finished differ: closed means that nothing more can be sent, finished
    // that the queue is empty as well.
    tx = rt::QueueSender<int>();
    EXPECT_TRUE(rx.is_closed()) << "the last sender went";
    EXPECT_FALSE(rx.is_finished()) << "two items are still queued";
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_TRUE(rx.is_finished());
}

TEST(BoundedQueue, ClosedQueueIsDrainedInOrderBeforeItEnds) {
    ManualLoop loop;
    auto [tx, rx] = rt::bounded_queue<int>(8);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
    // Closing from the receiving end refuses new items but keeps the three already queued.
    rx.close();
    EXPECT_EQ(tx.try_send(99), SendStatus::Closed);
    std::vector<int> got;
    bool ended = false;
    auto h = loop.spawn([&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        // Reached only if recv returned empty after the last item, so it shows that the loop ended
        // rather than waiting on.
        ended = true;
    });
    loop.settle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedQueue, CancelledReceiveLosesNoItem) {
    ManualLoop loop;
    auto [tx, rx] = rt::bounded_queue<int>(4);
    // A wait cancelled before any item came: the next item waits in the queue.
    auto h1 = loop.spawn([&]() -> asio::awaitable<void> { co_await rx.recv(); });
    loop.settle();
    h1.abort();
    loop.settle();
    ASSERT_TRUE(h1.is_finished());
    EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
    EXPECT_EQ(rx.try_recv(), 1);

    // An item handed to a waiter just before its task is aborted still
    // reaches the body rather than vanishing.
    std::optional<int> got;
    auto h2 = loop.spawn([&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
    loop.settle();
    // Order is the point here. The loop runs only inside settle, so item 2 is given to the waiter,
    // the abort follows, and only then does the body get to run.
    EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
    h2.abort();
    loop.settle();
    EXPECT_TRUE(h2.is_finished());
    EXPECT_EQ(got, 2);
    // Item 2 reached the body, so it must not be in the queue as well.
    EXPECT_EQ(rx.size(), 0u);
}

TEST(BoundedQueue, DroppedReceiverDiscardsQueuedItems) {
    auto [tx, rx] = rt::bounded_queue<std::shared_ptr<int>>(4);
    auto item = std::make_shared<int>(5);
    std::weak_ptr<int> watch = item;
    // The pointer is moved in, which leaves the queue as its only owner. The weak pointer
    // therefore expires exactly when the queue lets the item go.
    ASSERT_EQ(tx.try_send(std::move(item)), SendStatus::Sent);
    rx = rt::QueueReceiver<std::shared_ptr<int>>();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(tx.is_closed());
}

// An awaiting send on a full queue waits; each way the queue can move
// (an item taken out by recv or try_recv, a close, the receiver dropped)
// ends the wait with the right status, and nothing is queued twice or lost.
TEST(BoundedQueue, SendWaitsForRoomUntilRecvOrClose) {
    // release is the one event that should end the pending send of 3; left is what try_recv still
    // yields after it.
    struct Case {
        const char* name;
        std::function<void(ManualLoop&, rt::QueueSender<int>&, rt::QueueReceiver<int>&)> release;
        SendStatus expected;
        std::vector<int> left;  // what the receiver finds afterwards
    };
    // The queue holds 1 and 2. Taking out 1 makes room for the waiting 3, which leaves 2 and 3. A
    // close refuses 3 and leaves 1 and 2. With the receiver dropped, rx is an empty object and
    // yields nothing.
    const std::vector<Case> cases = {
        {"try_recv takes one", [](auto&, auto&, auto& rx) { EXPECT_EQ(rx.try_recv(), 1); }, SendStatus::Sent, {2, 3}},
        {"recv takes one",
         [](ManualLoop& loop, auto&, auto& rx) {
             std::optional<int> got;
             auto h = loop.spawn([&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
             loop.settle();
             EXPECT_EQ(got, 1);
         },
         SendStatus::Sent, {2, 3}},
        {"receiver closes", [](auto&, auto&, auto& rx) { rx.close(); }, SendStatus::Closed, {1, 2}},
        {"a sender closes", [](auto&, auto& tx, auto&) { tx.close(); }, SendStatus::Closed, {1, 2}},
        {"receiver dropped", [](auto&, auto&, auto& rx) { rx = rt::QueueReceiver<int>(); }, SendStatus::Closed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        auto [tx, rx] = rt::bounded_queue<int>(2);
        ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
        ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
        std::optional<SendStatus> sent;
        // The task gets its own copy of the sender, so the waiting send and the tx that release
        // works on are separate ends of the same queue.
        auto h = loop.spawn([&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(3); });
        loop.settle();
        ASSERT_FALSE(sent) << "send must wait while the queue is full";
        // The waiting item is not counted: size stays at the capacity of 2.
        EXPECT_EQ(rx.size(), 2u);
        c.release(loop, tx, rx);
        loop.settle();
        ASSERT_TRUE(sent) << "the wait must end";
        EXPECT_EQ(*sent, c.expected);
        std::vector<int> left;
        while (auto v = rx.try_recv()) left.push_back(*v);
        EXPECT_EQ(left, c.left);
    }
}

TEST(BoundedQueue, SendGoesStraightToAWaitingReceiverAndKeepsOrder) {
    ManualLoop loop;
    // With one place only, the writer has to rely on the reader or on waiting for nearly
    // everything it sends.
    auto [tx, rx] = rt::bounded_queue<int>(1);
    std::vector<int> got;
    auto reader = loop.spawn([&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
    });
    loop.settle();
    // One producer pushing far more than the capacity: every item arrives, in order.
    bool done = false;
    // The only sender moves into the task. When the writer ends it is destroyed, which closes the
    // queue and lets the reader's loop finish.
    auto writer = loop.spawn([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        // int{i} makes a temporary to move from, so the loop counter itself is not handed over.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(co_await tx.send(int{i}), SendStatus::Sent);
        done = true;
    });
    loop.settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(reader.is_finished()) << "the last sender went with the writer";
    std::vector<int> want(50);
    for (int i = 0; i < 50; ++i) want[i] = i;
    EXPECT_EQ(got, want);
}

TEST(BoundedQueue, CancelledSendQueuesNothingAndLeavesTheQueueUsable) {
    ManualLoop loop;
    auto [tx, rx] = rt::bounded_queue<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    bool reached_end = false;
    auto h = loop.spawn([&, tx = tx]() mutable -> asio::awaitable<void> {
        // The cancellation unwinds from this co_await and send does not return a status, so the
        // line after it is not reached.
        co_await tx.send(2);
        reached_end = true;
    });
    loop.settle();
    h.abort();
    loop.settle();
    EXPECT_TRUE(h.is_finished());
    EXPECT_FALSE(reached_end);
    // Taking out 1 makes room. Had the cancelled send left 2 behind, it would move in now and show
    // up in the next try_recv.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "the cancelled item was never queued";
    EXPECT_EQ(tx.try_send(3), SendStatus::Sent);
    EXPECT_EQ(rx.try_recv(), 3);
}

// A receiver waiting in recv_handling gets items at its handler, inside
// try_send, only where nothing else can run: a queue made with
// ReceiverWake::Here, sent to from the one worker of a single-worker
// runtime. Everywhere else the wait ends with the item once the sender's
// handler has returned. Items keep their order either way.
TEST(BoundedQueue, ItemsGoToTheHandlerOnlyOnTheReceiversOwnSingleWorker) {
    // handled_expected tells which way the items should go: all through the handler, or all
    // through the result of the wait.
    struct Case {
        const char* name;
        std::size_t workers;
        rt::ReceiverWake wake;
        bool from_worker;
        bool handled_expected;
    };
    // The first row meets every condition for direct handling. Each of the others changes just
    // one: the wake mode, the sending thread or the number of workers.
    const Case cases[] = {
        {"here, one worker, sent from it", 1, rt::ReceiverWake::Here, true, true},
        {"queued, one worker, sent from it", 1, rt::ReceiverWake::Queued, true, false},
        {"here, one worker, sent from another thread", 1, rt::ReceiverWake::Here, false, false},
        {"here, two workers, sent from one", 2, rt::ReceiverWake::Here, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = c.workers});
        auto [tx, rx] = rt::bounded_queue<int>(8, c.wake);
        // Together these two tell code whether it runs inside try_send: sending must be true and
        // the current thread must be the one that set it. The flag alone would also be true for a
        // reader running on another worker.
        std::atomic<bool> sending{false};
        std::atomic<std::thread::id> sender_thread{};
        std::vector<int> got;
        std::atomic<std::size_t> received{0};
        int handled_inside = 0, received_after = 0;
        // Both ways of getting an item end here. received is raised last because the sender waits
        // for it, so the item is recorded before the next one is sent.
        auto take = [&](int v, bool by_handler) {
            got.push_back(v);
            const bool inside = sending.load() && sender_thread.load() == std::this_thread::get_id();
            // Only the two proper combinations are counted. A handler run outside try_send, or a
            // wait resumed inside it, adds to neither, and the totals then miss 5.
            if (by_handler && inside) ++handled_inside;
            if (!by_handler && !inside) ++received_after;
            ++received;
        };
        std::function<bool(int&)> handler = [&](int& v) {
            take(v, true);
            // True means that the item is dealt with, so the wait goes on and recv_handling does
            // not return it.
            return true;
        };
        auto reader = runtime.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.recv_handling(handler)) take(*v, false);
        });
        auto send = [&](int i) {
            // Set before the flag, so whoever sees sending as true also finds the right thread.
            sender_thread = std::this_thread::get_id();
            sending = true;
            EXPECT_EQ(tx.try_send(int{i}), SendStatus::Sent);
            sending = false;
        };
        // Each item is sent once the reader is back in its wait, so it meets a waiter.
        if (c.from_worker) {
            auto writer = runtime.spawn([&]() -> asio::awaitable<void> {
                // Before item i the writer waits until i items have been received, then 2 ms more,
                // since the count rises slightly before the reader is back in its wait.
                for (int i = 0; i < 5; ++i) {
                    while (received.load() != static_cast<std::size_t>(i)) co_await rt::sleep_for(1ms);
                    co_await rt::sleep_for(2ms);
                    send(i);
                }
            });
            // The writer uses tx by reference, so it has to be done before tx is replaced below.
            auto w = join_within(writer);
            ASSERT_TRUE(w && w->ok());
        } else {
            for (int i = 0; i < 5; ++i) {
                ASSERT_TRUE(eventually([&] { return received.load() == static_cast<std::size_t>(i); }));
                std::this_thread::sleep_for(2ms);
                send(i);
            }
        }
        // Drops the last sender, which closes the queue and ends the reader's loop. Without it the
        // join would run into its limit.
        tx = rt::QueueSender<int>();
        auto r = join_within(reader);
        ASSERT_TRUE(r && r->ok());
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
        // The two counts are complementary: all five items went one way and none the other.
        EXPECT_EQ(handled_inside, c.handled_expected ? 5 : 0);
        EXPECT_EQ(received_after, c.handled_expected ? 0 : 5);
    }
}

// A receiver waiting in recv_handling: items sent from its own single worker
// go to its handler at once, in order, and the wait goes on; items sent from
// another thread end the wait as with recv. An item the handler declines
// ends the wait with it, and what is sent meanwhile queues behind it. A
// handler that throws ends the wait with its exception; an aborted wait
// leaves later items in the queue.
TEST(BoundedQueue, RecvHandlingGivesItemsSentOnItsOwnThreadToTheHandler) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
    auto [tx, rx] = rt::bounded_queue<int>(8, rt::ReceiverWake::Here);
    std::vector<int> handled, received;
    // A plain bool is enough, because only code on the single worker touches it. It is true just
    // while a try_send is running there.
    bool sending = false;
    std::function<bool(int&)> handler = [&](int& v) {
        EXPECT_TRUE(sending) << "handled inside try_send";
        // The number picks the outcome: below 0 throws, 100 and above is declined, and anything
        // else is handled.
        if (v < 0) throw std::runtime_error("handler failed");
        if (v >= 100) return false;
        handled.push_back(v);
        return true;
    };
    std::atomic<bool> waiting{false};
    std::atomic<std::size_t> received_count{0};
    auto reader = runtime.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
            // Set just before the wait. The reader keeps the only worker until it suspends, so a
            // task on that worker that sees true finds the reader already waiting.
            waiting = true;
            auto v = co_await rx.recv_handling(handler);
            waiting = false;
            if (!v) co_return;
            // Stored before the count is raised, so a thread that has seen the new count may read
            // the vector.
            received.push_back(*v);
            ++received_count;
        }
    });
    // Runs body on the single worker once the reader waits, then joins. After the join the test
    // thread can read the plain vectors.
    auto on_worker = [&](auto body) {
        auto h = runtime.spawn([&]() -> asio::awaitable<void> {
            while (!waiting.load()) co_await rt::sleep_for(1ms);
            body();
            co_return;
        });
        auto r = join_within(h);
        ASSERT_TRUE(r && r->ok());
    };
    on_worker([&] {
        for (int i = 0; i < 5; ++i) {
            sending = true;
            EXPECT_EQ(tx.try_send(int{i}), SendStatus::Sent);
            sending = false;
        }
    });
    EXPECT_EQ(handled, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(received.empty()) << "the wait went on";

    // From another thread: the wait ends with the item.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // sending is still false here, so if the handler were run for this item its own expectation
    // would fail.
    EXPECT_EQ(tx.try_send(7), SendStatus::Sent);
    ASSERT_TRUE(eventually([&] { return received_count.load() == 1; }));
    EXPECT_EQ(received, std::vector<int>{7});
    EXPECT_EQ(handled.size(), 5u);

    // Declined: the wait ends with that item; the items sent after it in the
    // same turn are queued behind it, not handled ahead of it.
    on_worker([&] {
        // 5 and 6 are below 100, so the handler would accept them if asked. That they turn up in
        // received, after 100, shows they were queued and did not overtake the declined item.
        sending = true;
        EXPECT_EQ(tx.try_send(100), SendStatus::Sent);
        EXPECT_EQ(tx.try_send(5), SendStatus::Sent);
        EXPECT_EQ(tx.try_send(6), SendStatus::Sent);
        sending = false;
    });
    // One item from the other thread plus these three makes 4.
    ASSERT_TRUE(eventually([&] { return received_count.load() == 4; }));
    EXPECT_EQ(received, (std::vector<int>{7, 100, 5, 6}));
    EXPECT_EQ(handled.size(), 5u);

    // A throwing handler ends the receiver with its exception.
    on_worker([&] {
        sending = true;
        // The sender still gets Sent: the handler's exception goes to the waiting receiver and
        // does not come out of try_send.
        EXPECT_EQ(tx.try_send(-1), SendStatus::Sent);
        sending = false;
    });
    auto r = join_within(reader);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), "handler failed");
    // The receiver went with its task: nothing is handed to the handler any more.
    EXPECT_EQ(tx.try_send(8), SendStatus::Closed);

    // An aborted wait: later items wait in the queue for the next receive.
    auto [tx2, rx2] = rt::bounded_queue<int>(8, rt::ReceiverWake::Here);
    std::vector<int> late;
    std::function<bool(int&)> keep = [&](int& v) {
        late.push_back(v);
        return true;
    };
    // The reset is needed: the exception left the reader before it could clear the flag, so it is
    // still true from its last wait.
    waiting = false;
    // rx2 is captured by reference and stays with the test, so the channel survives the aborted
    // task and can be read afterwards.
    auto parked = runtime.spawn([&]() -> asio::awaitable<void> {
        waiting = true;
        (void)co_await rx2.recv_handling(keep);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    parked.abort();
    // Only the end of the task is checked, not its result, since it was aborted. Joining also
    // makes sure the wait is gone before 9 is sent.
    ASSERT_TRUE(join_within(parked));
    // Sent from the worker because that is where a wait still registered would have passed the
    // item to keep.
    auto after = runtime.spawn([&]() -> asio::awaitable<void> {
        EXPECT_EQ(tx2.try_send(9), SendStatus::Sent);
        co_return;
    });
    ASSERT_TRUE(join_within(after));
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(rx2.try_recv(), 9);
}

// A queue without places could never hold an item, so it is refused when it is made, not at the
// first send.
TEST(BoundedQueue, ZeroCapacityIsRefused) { EXPECT_THROW(rt::bounded_queue<int>(0), std::invalid_argument); }

// ---- broadcast --------------------------------------------------------------

std::vector<int> drain(rt::BroadcastReceiver<int>& rx, std::vector<std::uint64_t>* lags = nullptr) {
    std::vector<int> out;
    // try_recv gives an empty optional when nothing is waiting, which ends the loop. A lag report
    // does not end it: the items still held follow, and without a lags vector the report is
    // skipped.
    while (auto r = rx.try_recv()) {
        if (r->has_value())
            out.push_back(r->value());
        else if (r->is_lagged() && lags)
            lags->push_back(r->skipped());
        else if (r->is_closed())
            break;
    }
    return out;
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrder) {
    rt::BroadcastSender<int> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    // send returns how many receivers the item was meant for, here both.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain(b), (std::vector<int>{1, 2, 3}));
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<std::uint64_t> lags;
        std::vector<int> items;
    };
    // A receiver can be behind by at most the capacity. With capacity 4 and 10 items sent, 10 - 4
    // = 6 are lost, reported once as a single lag of 6, and reading resumes at item 6.
    const std::vector<Case> cases = {
        {4, 4, {}, {0, 1, 2, 3}},
        {4, 5, {1}, {1, 2, 3, 4}},
        {4, 10, {6}, {6, 7, 8, 9}},
        {1, 3, {2}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
        rt::BroadcastSender<int> tx(c.capacity);
        auto slow = tx.subscribe();
        auto fast = tx.subscribe();
        std::vector<int> fast_got;
        // fast reads after each send and so is never more than one item behind, which fits even a
        // capacity of 1. slow reads nothing until the end.
        for (int i = 0; i < c.sent; ++i) {
            tx.send(i);
            auto r = fast.try_recv();
            ASSERT_TRUE(r && r->has_value());
            fast_got.push_back(r->value());
        }
        std::vector<std::uint64_t> lags;
        EXPECT_EQ(drain(slow, &lags), c.items);
        EXPECT_EQ(lags, c.lags);
        EXPECT_EQ(static_cast<int>(fast_got.size()), c.sent) << "a reader that keeps up never lags";
        // After the lag the receiver is up to date again.
        tx.send(100);
        EXPECT_EQ(drain(slow), (std::vector<int>{100}));
    }
}

TEST(Broadcast, NewReceiverSeesOnlyLaterItemsAndCountsAreKept) {
    rt::BroadcastSender<std::shared_ptr<int>> tx(4);
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto dropped = std::make_shared<int>(1);
    std::weak_ptr<int> watch = dropped;
    // Sending without receivers is no error; it reports 0 and the item is released at once.
    EXPECT_EQ(tx.send(std::move(dropped)), 0u) << "no receiver: nobody was reached";
    EXPECT_TRUE(watch.expired()) << "an item nobody listens to is not kept";
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    {
        auto second = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
    // A receiver starts at the point where it subscribed and does not see the item sent before.
    EXPECT_FALSE(rx.try_recv()) << "nothing sent since it subscribed";
    tx.send(std::make_shared<int>(2));
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(*r->value(), 2);
}

TEST(Broadcast, ItemIsReleasedOnceEveryReceiverHasIt) {
    rt::BroadcastSender<std::shared_ptr<int>> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto c = tx.subscribe();
    auto item = std::make_shared<int>(1);
    // The channel becomes the only owner after the move below. The results of a and b are confined
    // to small blocks, since a copy of the pointer still held there would keep the item alive.
    std::weak_ptr<int> watch = item;
    tx.send(std::move(item));
    { auto r = a.try_recv(); }
    EXPECT_FALSE(watch.expired()) << "b and c have not read it";
    { auto r = b.try_recv(); }
    // A dropped receiver gives up its claim on unread items. If it did not, one that never reads
    // would hold the item for good.
    c = rt::BroadcastReceiver<std::shared_ptr<int>>();
    EXPECT_TRUE(watch.expired()) << "read by a and b, and c is gone";
}

TEST(Broadcast, DroppedSenderClosesAfterDrain) {
    ManualLoop loop;
    // Held in an optional so that reset can destroy this one sender at a chosen moment while its
    // copy lives on.
    std::optional<rt::BroadcastSender<int>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    auto copy = *tx;
    tx->send(1);
    tx->send(2);
    tx.reset();
    EXPECT_EQ(copy.send(3), 1u) << "a copy of the sender keeps the channel open";
    // The new value is a sender of a separate channel. Assigning it destroys the last sender of
    // the first one, which closes that channel.
    copy = rt::BroadcastSender<int>(1);  // the last original sender goes
    std::vector<int> got;
    bool closed = false;
    auto h = loop.spawn([&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.recv();
            // Closed is reported only after 1, 2 and 3 have been read, so leaving the loop here
            // loses nothing.
            if (r.is_closed()) break;
            if (r.has_value()) got.push_back(r.value());
        }
        closed = true;
    });
    loop.settle();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Broadcast, SenderDropWakesWaitingReceiver) {
    ManualLoop loop;
    std::optional<rt::BroadcastSender<int>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    std::optional<bool> closed;
    auto h = loop.spawn([&]() -> asio::awaitable<void> { closed = (co_await rx.recv()).is_closed(); });
    loop.settle();
    ASSERT_FALSE(closed);
    tx.reset();
    loop.settle();
    // An empty optional does not equal true, so this also fails if recv never returned.
    EXPECT_EQ(closed, true);
}

TEST(Broadcast, CancelledWaitLosesNoItem) {
    ManualLoop loop;
    rt::BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    auto h = loop.spawn([&]() -> asio::awaitable<void> { co_await rx.recv(); });
    loop.settle();
    h.abort();
    loop.settle();
    ASSERT_TRUE(h.is_finished());
    // The count is still 1: the abort ended one wait, but rx remains subscribed and gets the item
    // on its next read.
    EXPECT_EQ(tx.send(5), 1u);
    EXPECT_EQ(drain(rx), (std::vector<int>{5}));
}

}  // namespace
