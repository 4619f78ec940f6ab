// Command sending and request/response correlation over a fake transport.
#include <gtest/gtest.h>

#include <latch>
#include <numeric>

#include "api/device.hpp"
#include "api/requests.hpp"
#include "api/stimulation.hpp"
#include "api_test_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace api_test;
using corvane::Result;
using corvane::Status;
using corvane::api::DeviceApi;
using corvane::api::command_frame;
using corvane::api::send_command;
using corvane::api::send_request;
using corvane::protocol::Frame;

constexpr std::uint8_t kReply = 0x12;

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

asio::awaitable<Status> command_body(const DeviceApi& d, Frame f) { co_return co_await send_command(d, f); }

asio::awaitable<Result<Frame>> request_body(const DeviceApi& d, Frame f,
                                            std::optional<std::chrono::milliseconds> timeout,
                                            corvane::api::RequestTurn turn, corvane::api::ReplyKey reply) {
    co_return co_await send_request(timeout, d, f, reply, turn);
}

// The frame goes in as a moved local, never as a temporary.
asio::awaitable<Status> command(const DeviceApi& d, const Frame& f) {
    Frame copy = f;
    return command_body(d, std::move(copy));
}
asio::awaitable<Result<Frame>> request(const DeviceApi& d, const Frame& f,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       corvane::api::RequestTurn turn = corvane::api::RequestTurn::Wait,
                                       corvane::api::ReplyKey reply = kReply) {
    Frame copy = f;
    return request_body(d, std::move(copy), timeout, turn, reply);
}

// ---- send_command ------------------------------------------------------------------

TEST(SendCommand, WritesTheEncodedFrameAndWaitsForNoReply) {
    FakeDevice dev;
    Status st = rt::runtime_block_on(command(dev.api, command_frame(0xA1)));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(dev.transport->wire(), (Bytes{0xAA, 0x56, 0x03, 0x00, 0xA1, 0x00, 0x00, 0xE3}));
    EXPECT_EQ(dev.api.pending_requests->waiting(0xA1), 0u);
}

TEST(SendCommand, EncodingErrorWritesNothingAndFreesTheTransport) {
    FakeDevice dev;
    Status st =
        rt::runtime_block_on(command(dev.api, command_frame(0x10, Bytes(corvane::protocol::kMaxV2Payload + 1, 0))));
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().message.empty());
    EXPECT_EQ(dev.transport->started(), 0u);
    EXPECT_TRUE(rt::runtime_block_on(command(dev.api, command_frame(0xA1))).ok());
    EXPECT_EQ(dev.transport->written_count(), 1u);
}

TEST(SendCommand, TransportErrorIsReturnedUnchanged) {
    FakeDevice dev;
    dev.transport->fail_with("Failed to write to serial port: Broken pipe");
    Status st = rt::runtime_block_on(command(dev.api, command_frame(0xA1)));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Failed to write to serial port: Broken pipe");
    EXPECT_EQ(st.error().cause, nullptr);
}

TEST(SendCommand, ConcurrentCommandsGoOutWholeOneAfterTheOther) {
    // The transport yields after every byte, so unserialised writers would mix.
    {
        Loop loop;
        FakeDevice dev;
        dev.transport->yield_between_bytes = true;
        auto a = loop.spawn(command(dev.api, command_frame(0x01, {1, 1, 1})));
        auto b = loop.spawn(command(dev.api, command_frame(0x02, {2, 2, 2})));
        EXPECT_TRUE(loop.join(a).ok());
        EXPECT_TRUE(loop.join(b).ok());
        EXPECT_EQ(dev.transport->wire(),
                  concat({encoded(command_frame(0x01, {1, 1, 1})), encoded(command_frame(0x02, {2, 2, 2}))}));
    }
    // Many tasks on worker threads.
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
    FakeDevice dev;
    dev.transport->yield_between_bytes = true;
    std::vector<rt::TaskHandle<void>> tasks;
    for (std::uint8_t t = 0; t < 8; ++t) {
        tasks.push_back(runtime.spawn([&, t]() -> asio::awaitable<void> {
            for (std::uint8_t i = 0; i < 4; ++i) {
                Frame f = command_frame(0x30, Bytes(5 + i, static_cast<std::uint8_t>(t * 16 + i)));
                Status st = co_await send_command(dev.api, f);
                EXPECT_TRUE(st.ok());
            }
        }));
    }
    for (auto& t : tasks) ASSERT_TRUE(rt::runtime_block_on(t.join()).ok());
    const auto frames = dev.transport->frames();
    ASSERT_EQ(frames.size(), 32u);
    const Bytes wire = dev.transport->wire();
    EXPECT_EQ(wire, concat(frames));
    corvane::protocol::FrameDecoder decoder;
    EXPECT_EQ(decoder.decode(wire).size(), 32u);
}

TEST(SendCommand, CallCancelledMidWriteStillFinishesItsFrame) {
    Loop loop;
    FakeDevice dev;
    const Frame first = command_frame(0x21, {1, 2, 3, 4});
    const Frame second = command_frame(0x22, {5});
    dev.transport->hold_after(4);
    auto a = loop.spawn(command(dev.api, first));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->held(); }));
    a.abort();
    loop.settle();
    dev.transport->release();
    auto b = loop.spawn(command(dev.api, second));
    auto rb = loop.join(b);
    ASSERT_TRUE(rb.ok());
    EXPECT_TRUE(rb.value().ok());
    loop.join(a);
    EXPECT_EQ(dev.transport->wire(), concat({encoded(first), encoded(second)}));
}

TEST(SendCommand, CallCancelledWhileWaitingForTheTransportWritesNothing) {
    Loop loop;
    FakeDevice dev;
    const Frame first = command_frame(0x21, {1, 2, 3});
    const Frame dropped = command_frame(0x22, {9, 9});
    const Frame third = command_frame(0x23, {});
    dev.transport->hold_after(2);
    auto a = loop.spawn(command(dev.api, first));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->held(); }));
    auto b = loop.spawn(command(dev.api, dropped));
    loop.settle();
    b.abort();
    EXPECT_TRUE(loop.join(b).is_aborted());
    dev.transport->release();
    auto c = loop.spawn(command(dev.api, third));
    EXPECT_TRUE(loop.join(a).ok());
    EXPECT_TRUE(loop.join(c).ok());
    EXPECT_EQ(dev.transport->wire(), concat({encoded(first), encoded(third)}));
}

// ---- send_request ------------------------------------------------------------------

TEST(SendRequest, ReplyReachesTheCaller) {
    FakeDevice dev;
    // Answered from inside the write: the waiter exists before the command goes out.
    dev.transport->on_written = [&](const Bytes&) {
        EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {4, 2})));
    };
    auto r = rt::runtime_block_on(request(dev.api, command_frame(0x11), 1000ms));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->payload, (Bytes{4, 2}));
    EXPECT_EQ(r->msg_type, kReply);
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);
    EXPECT_EQ(dev.transport->frames(), std::vector<Bytes>{encoded(command_frame(0x11))});
}

TEST(SendRequest, TimesOutAfterTheGivenOrTheDeviceTimeout) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> given;
        std::chrono::milliseconds device;
        std::chrono::milliseconds expected;
    };
    for (const Case& c : {Case{"given", 30ms, 5000ms, 30ms}, Case{"device", std::nullopt, 40ms, 40ms}}) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        dev.api.request_timeout = c.device;
        const auto start = std::chrono::steady_clock::now();
        auto r = rt::runtime_block_on(request(dev.api, command_frame(0x11), c.given));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Request timeout");
        EXPECT_GE(took, c.expected);
        EXPECT_LT(took, c.expected + 500ms);
        EXPECT_EQ(dev.transport->written_count(), 1u);
    }
}

TEST(SendRequest, TimeoutCountsOnlyTheWaitAfterTheWrite) {
    Loop loop;
    FakeDevice dev;
    dev.transport->hold_after(0);
    auto h = loop.spawn(request(dev.api, command_frame(0x11), 30ms));
    loop.run_for(80ms);
    EXPECT_FALSE(h.is_finished());
    dev.transport->release();
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 1; }));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {1})));
    auto r = loop.join(h);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().ok()) << r.value().error().message;
    EXPECT_EQ(r.value()->payload, Bytes{1});
}

TEST(SendRequest, DiscardedWaiterIsCancelled) {
    Loop loop;
    FakeDevice dev;
    auto h = loop.spawn(request(dev.api, command_frame(0x11), 5000ms));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 1; }));
    loop.settle();
    dev.api.pending_requests->cancel_waiters(kReply);
    auto r = loop.join(h, 1000ms);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r.value().ok());
    EXPECT_EQ(r.value().error().message, "Request cancelled");
}

TEST(SendRequest, FailedSendFailsAtOnceAndLeavesNoWaiter) {
    FakeDevice dev;
    dev.transport->fail_with("BLE write failed: not connected");
    const auto start = std::chrono::steady_clock::now();
    auto r = rt::runtime_block_on(request(dev.api, command_frame(0x11), 5000ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "BLE write failed: not connected");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);
}

// Requests of one type go out one at a time, in call order: the next is
// written once the reply of the one before it came.
TEST(SendRequest, RequestsOfOneTypeAreWrittenOneAtATimeInCallOrder) {
    Loop loop;
    FakeDevice dev;
    auto a = loop.spawn(request(dev.api, command_frame(0x11, {1}), 1000ms));
    auto b = loop.spawn(request(dev.api, command_frame(0x11, {2}), 1000ms));
    auto other = loop.spawn(request(dev.api, command_frame(0x21, {3}), 20ms, corvane::api::RequestTurn::Wait, 0x22));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 2; }));
    loop.run_for(20ms);
    EXPECT_EQ(dev.transport->written_count(), 2u);  // b waits for a's reply; another type does not
    EXPECT_EQ(dev.transport->frames()[0], encoded(command_frame(0x11, {1})));
    EXPECT_EQ(dev.transport->frames()[1], encoded(command_frame(0x21, {3})));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {0xA})));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 3; }));
    EXPECT_EQ(dev.transport->frames()[2], encoded(command_frame(0x11, {2})));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {0xB})));
    loop.join(other);
    auto ra = loop.join(a);
    auto rb = loop.join(b);
    ASSERT_TRUE(ra.ok() && ra.value().ok());
    ASSERT_TRUE(rb.ok() && rb.value().ok());
    EXPECT_EQ(ra.value()->payload, Bytes{0xA});
    EXPECT_EQ(rb.value()->payload, Bytes{0xB});
}

// The next request of the type (command `nth` on the wire) gets its own reply.
void expect_next_request_gets_its_own_reply(Loop& loop, FakeDevice& dev, std::size_t nth = 2) {
    auto b = loop.spawn(request(dev.api, command_frame(0x11), 1000ms));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == nth; }));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {0xB})));
    auto rb = loop.join(b);
    ASSERT_TRUE(rb.ok() && rb.value().ok());
    EXPECT_EQ(rb.value()->payload, Bytes{0xB});
}

// A reply that arrives while the retried request's waiter is ahead could be
// that request's late reply: the retry takes the one after it.
TEST(SendRequest, RetryTakesTheReplyAfterTheLateOne) {
    Loop loop;
    FakeDevice dev;
    auto a = loop.spawn(request(dev.api, command_frame(0x11), 20ms));
    auto ra = loop.join(a);
    ASSERT_TRUE(ra.ok());
    ASSERT_FALSE(ra.value().ok());
    EXPECT_EQ(ra.value().error().message, "Request timeout");
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 1u);  // its late reply may come

    auto b = loop.spawn(request(dev.api, command_frame(0x11), 1000ms));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 2; }));
    EXPECT_FALSE(dev.api.pending_requests->route(frame_of(kReply, {0xA})));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {0xB})));
    auto rb = loop.join(b);
    ASSERT_TRUE(rb.ok() && rb.value().ok());
    EXPECT_EQ(rb.value()->payload, Bytes{0xB});
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);
}

// A lost reply: the retry cannot tell its own reply from the late one it
// waits past, so it times out too; the request after it starts clean.
TEST(SendRequest, LostReplyCostsTheRetryItsTimeOutThenTheNextStartsClean) {
    Loop loop;
    FakeDevice dev;
    auto a = loop.spawn(request(dev.api, command_frame(0x11), 20ms));
    ASSERT_TRUE(loop.join(a).ok());
    auto b = loop.spawn(request(dev.api, command_frame(0x11), 30ms));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 2; }));
    EXPECT_FALSE(dev.api.pending_requests->route(frame_of(kReply, {0xA})));
    auto rb = loop.join(b);
    ASSERT_TRUE(rb.ok());
    ASSERT_FALSE(rb.value().ok());
    EXPECT_EQ(rb.value().error().message, "Request timeout");
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);

    expect_next_request_gets_its_own_reply(loop, dev, 3);
}

TEST(SendRequest, LateReplyBeforeAnyRetryIsAbsorbed) {
    Loop loop;
    FakeDevice dev;
    auto a = loop.spawn(request(dev.api, command_frame(0x11), 20ms));
    ASSERT_TRUE(loop.join(a).ok());
    EXPECT_FALSE(dev.api.pending_requests->route(frame_of(kReply, {0xA})));
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);

    expect_next_request_gets_its_own_reply(loop, dev);
}

// A command holding the transport part-way through its write, and a
// request (reply type kReply) waiting behind it for the transport lock.
struct HeldTransport {
    rt::TaskHandle<Status> command;
    rt::TaskHandle<Result<Frame>> request;
};
HeldTransport request_behind_a_held_command(Loop& loop, FakeDevice& dev) {
    dev.transport->hold_after(1);
    auto a = loop.spawn(command(dev.api, command_frame(0x01)));
    EXPECT_TRUE(loop.run_until([&] { return dev.transport->held(); }));
    auto r = loop.spawn(request(dev.api, command_frame(0x11), 1000ms));
    loop.settle();
    return {std::move(a), std::move(r)};
}

TEST(SendRequest, AbortedWhileWaitingForTheTransportLeavesNoWaiter) {
    Loop loop;
    FakeDevice dev;
    auto [a, r] = request_behind_a_held_command(loop, dev);
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 1u);
    r.abort();
    EXPECT_TRUE(loop.join(r).is_aborted());
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);
    dev.transport->release();
    EXPECT_TRUE(loop.join(a).ok());
    EXPECT_EQ(dev.transport->written_count(), 1u);
}

TEST(SendRequest, AbortedMidWriteAbsorbsItsLateReply) {
    Loop loop;
    FakeDevice dev;
    dev.transport->hold_after(3);
    auto a = loop.spawn(request(dev.api, command_frame(0x11, {1}), 1000ms));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->held(); }));
    a.abort();
    loop.settle();
    dev.transport->release();
    loop.join(a);
    EXPECT_EQ(dev.transport->wire(), encoded(command_frame(0x11, {1})));
    // The command went out, so its reply may still come: it is not someone else's.
    auto b_waiter = dev.api.pending_requests->register_waiter(kReply);
    EXPECT_FALSE(dev.api.pending_requests->route(frame_of(kReply, {0xA})));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {0xB})));
    auto got = b_waiter.first.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, Bytes{0xB});
}

TEST(SendRequest, RequestAndReplyThroughDifferentCopies) {
    Loop loop;
    FakeDevice dev;
    DeviceApi other = dev.api.clone();
    auto h = loop.spawn(request(other, command_frame(0x11), 1000ms));
    ASSERT_TRUE(loop.run_until([&] { return dev.transport->written_count() == 1; }));
    EXPECT_TRUE(dev.api.pending_requests->route(frame_of(kReply, {3})));
    auto r = loop.join(h);
    ASSERT_TRUE(r.ok() && r.value().ok());
    EXPECT_EQ(r.value()->payload, Bytes{3});
}

// ---- while a reply is owed ------------------------------------------------------

using corvane::api::RequestTurn;

// A request that timed out alone: its late reply is owed from now on.
void owe_a_reply(Loop& loop, FakeDevice& dev) {
    auto a = loop.spawn(request(dev.api, command_frame(0x11), 10ms));
    auto ra = loop.join(a);
    ASSERT_TRUE(ra.ok());
    ASSERT_FALSE(ra.value().ok());
    ASSERT_EQ(dev.api.pending_requests->waiting(kReply), 1u);
}

// Routes a reply carrying `tag`: whether a caller took it.
bool reply_with(FakeDevice& dev, std::uint8_t tag) {
    return dev.api.pending_requests->route(frame_of(kReply, {tag}));
}

// Waits until `n` frames have been written.
bool written(Loop& loop, FakeDevice& dev, std::size_t n) {
    return loop.run_until([&] { return dev.transport->written_count() == n; });
}

void expect_reply(qx_ble_core::runtime::JoinResult<Result<Frame>> r, std::uint8_t tag) {
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().ok()) << r.value().error().message;
    EXPECT_EQ(r.value()->payload, Bytes{tag});
}

void expect_timeout(qx_ble_core::runtime::JoinResult<Result<Frame>> r,
                    const char* text = corvane::api::kRequestTimeout) {
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r.value().ok());
    EXPECT_EQ(r.value().error().message, text);
}

// A device owed the late reply of a request that timed out alone.
class SendRequestWhileOwed : public ::testing::Test {
protected:
    void SetUp() override { owe_a_reply(loop, dev); }
    // Starts a request and waits until it is the `nth` frame written.
    rt::TaskHandle<Result<Frame>> written_request(const Frame& f, std::chrono::milliseconds timeout, std::size_t nth,
                                                  RequestTurn turn = RequestTurn::Wait) {
        auto h = loop.spawn(request(dev.api, f, timeout, turn));
        EXPECT_TRUE(written(loop, dev, nth));
        return h;
    }
    Loop loop;
    FakeDevice dev;
};

TEST_F(SendRequestWhileOwed, RequestsAreWrittenOneAtATime) {
    auto b = written_request(command_frame(0x11, {2}), 5000ms, 2);
    auto c = loop.spawn(request(dev.api, command_frame(0x11, {3}), 5000ms));
    loop.run_for(50ms);
    EXPECT_EQ(dev.transport->written_count(), 2u);  // c waits for b
    EXPECT_FALSE(reply_with(dev, 0xA));  // may be a's
    EXPECT_TRUE(reply_with(dev, 0xB));
    expect_reply(loop.join(b), 0xB);
    // Nothing owed any more: c's turn has come.
    ASSERT_TRUE(written(loop, dev, 3));
    EXPECT_EQ(dev.transport->frames().back(), encoded(command_frame(0x11, {3})));
    EXPECT_TRUE(reply_with(dev, 0xC));
    expect_reply(loop.join(c), 0xC);
}

TEST_F(SendRequestWhileOwed, ATurnThatDoesNotComeInThreeTimeOutsFailsWithNothingWritten) {
    auto b = written_request(command_frame(0x11, {2}), 5000ms, 2);
    const auto start = std::chrono::steady_clock::now();
    auto c = loop.spawn(request(dev.api, command_frame(0x11, {3}), 20ms));
    expect_timeout(loop.join(c), corvane::api::kRequestNotSent);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(dev.transport->written_count(), 2u);
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 2u);  // a and b
    EXPECT_FALSE(reply_with(dev, 0xA));
    EXPECT_TRUE(reply_with(dev, 0xB));
    expect_reply(loop.join(b), 0xB);
}

// Cancelled while a reply that may be its own was held back for the lost
// one ahead: it waits on to its deadline, and the next request's turn with it.
TEST_F(SendRequestWhileOwed, ACancelledRequestWhoseReplyWasHeldBackIsKeptToItsDeadline) {
    auto b = written_request(command_frame(0x11, {2}), 150ms, 2);
    const auto b_written = std::chrono::steady_clock::now();
    EXPECT_FALSE(reply_with(dev, 0xA));
    b.abort();
    EXPECT_TRUE(loop.join(b).is_aborted());
    auto c = written_request(command_frame(0x11, {3}), 5000ms, 3);
    EXPECT_GE(std::chrono::steady_clock::now() - b_written, 150ms);
    // b left with a at its deadline: c starts clean.
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 1u);
    EXPECT_TRUE(reply_with(dev, 0xC));
    expect_reply(loop.join(c), 0xC);
}

TEST_F(SendRequestWhileOwed, StimulationCommandsNeverWaitForATurn) {
    auto b = written_request(command_frame(0x11, {2}), 200ms, 2);
    auto stop = written_request(command_frame(0x45, {1, 0}), 200ms, 3, RequestTurn::Never);
    EXPECT_FALSE(b.is_finished());
    expect_timeout(loop.join(b));
    expect_timeout(loop.join(stop));
}

// A go command of a plain reply type written while another of its type waits:
// the two replies cannot be told apart if one is lost, so neither caller
// takes one; both wait to their deadlines.
TEST(SendRequest, AnUrgentRequestBesideAnotherOfItsPlainTypeTakesNoReply) {
    Loop loop;
    FakeDevice dev;
    auto start = loop.spawn(request(dev.api, command_frame(0x45, {1, 1}), 100ms, RequestTurn::Never));
    ASSERT_TRUE(written(loop, dev, 1));
    auto stop = loop.spawn(request(dev.api, command_frame(0x45, {1, 0}), 100ms, RequestTurn::Never));
    ASSERT_TRUE(written(loop, dev, 2));
    EXPECT_FALSE(reply_with(dev, 0xA));
    EXPECT_FALSE(reply_with(dev, 0xB));
    loop.run_for(20ms);
    EXPECT_FALSE(start.is_finished());  // not "Request cancelled": it waits on
    EXPECT_FALSE(stop.is_finished());
    expect_timeout(loop.join(start));
    expect_timeout(loop.join(stop));
    // Both replies came: nothing is owed, the next one takes its own.
    auto next = loop.spawn(request(dev.api, command_frame(0x45, {1, 2}), 1000ms, RequestTurn::Never));
    ASSERT_TRUE(written(loop, dev, 3));
    EXPECT_TRUE(reply_with(dev, 0xC));
    expect_reply(loop.join(next), 0xC);
}

// Go commands keyed by their two bytes, as stimulation_go sends them.
rt::TaskHandle<Result<Frame>> spawn_go(Loop& loop, FakeDevice& dev, std::uint8_t mask, std::uint8_t action,
                                       std::chrono::milliseconds timeout) {
    return loop.spawn(request(dev.api, command_frame(corvane::api::kCmdStimGo, {mask, action}), timeout,
                              RequestTurn::Never, corvane::api::stim_go_reply_key(mask, action)));
}

// Two go commands written one after the other, both open.
std::pair<rt::TaskHandle<Result<Frame>>, rt::TaskHandle<Result<Frame>>> two_open_gos(
    Loop& loop, FakeDevice& dev, std::array<std::uint8_t, 2> first, std::chrono::milliseconds first_timeout,
    std::array<std::uint8_t, 2> second) {
    auto a = spawn_go(loop, dev, first[0], first[1], first_timeout);
    EXPECT_TRUE(written(loop, dev, 1));
    auto b = spawn_go(loop, dev, second[0], second[1], 5000ms);
    EXPECT_TRUE(written(loop, dev, 2));
    return {std::move(a), std::move(b)};
}

bool go_reply(FakeDevice& dev, Bytes payload) {
    return dev.api.pending_requests->route(frame_of(corvane::api::kReplyStimGo, std::move(payload)));
}

void expect_payload(qx_ble_core::runtime::JoinResult<Result<Frame>> r, const Bytes& payload) {
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().ok()) << r.value().error().message;
    EXPECT_EQ(r.value()->payload, payload);
}

// A lone go command takes whatever its device answers: an echo with other
// high bits, another state, or fewer than two bytes.
TEST(SendRequest, ALoneGoCommandTakesAnyReply) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 2> sent;
        Bytes reply;
    };
    const Case cases[] = {
        {"a stop answered FD 00", {1, 0}, {0xFD, 0}},
        {"a start on both answered 00 07", {3, 1}, {0, 7}},
        {"a pause answered with nothing", {1, 2}, {}},
        {"a start answered with one byte", {1, 1}, {1}},
        {"a query answered with the state", {1, 0xFF}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        FakeDevice dev;
        auto call = spawn_go(loop, dev, c.sent[0], c.sent[1], 5000ms);
        ASSERT_TRUE(written(loop, dev, 1));
        EXPECT_TRUE(go_reply(dev, c.reply));
        expect_payload(loop.join(call), c.reply);
    }
}

// A start and a stop open at once each take their own acknowledgement,
// whichever comes first; replies of other bytes go in write order.
TEST(SendRequest, AStartAndAStopOpenAtOnceEachTakeAReply) {
    struct Case {
        const char* name;
        Bytes first, second;  // the replies, in the order they come
        Bytes start_gets, stop_gets;
    };
    const Case cases[] = {
        {"the stop's reply first", {1, 0}, {1, 1}, {1, 1}, {1, 0}},
        {"the start's reply first", {1, 1}, {1, 0}, {1, 1}, {1, 0}},
        {"both answered FD 07", {0xFD, 7}, {0xFD, 7}, {0xFD, 7}, {0xFD, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        FakeDevice dev;
        auto [start, stop] = two_open_gos(loop, dev, {1, 1}, 5000ms, {1, 0});
        EXPECT_TRUE(go_reply(dev, c.first));
        EXPECT_TRUE(go_reply(dev, c.second));
        expect_payload(loop.join(start), c.start_gets);
        expect_payload(loop.join(stop), c.stop_gets);
    }
}

// The start's reply is lost: the stop beside it is answered and the start
// fails at its time-out. Its late reply answers no other go command; a
// start after it is answered clean.
TEST(SendRequest, AStartWhoseReplyIsLostFailsAloneAtItsTimeOut) {
    Loop loop;
    FakeDevice dev;
    auto [start, stop] = two_open_gos(loop, dev, {1, 1}, 100ms, {1, 0});
    EXPECT_TRUE(go_reply(dev, {1, 0}));
    expect_payload(loop.join(stop), {1, 0});
    expect_timeout(loop.join(start));
    EXPECT_EQ(dev.api.pending_requests->waiting(corvane::api::stim_go_reply_key(1, 1)), 1u);  // owed, late
    auto query = spawn_go(loop, dev, 1, 0xFF, 5000ms);
    ASSERT_TRUE(written(loop, dev, 3));
    EXPECT_FALSE(go_reply(dev, {1, 1}));  // the start's, late
    EXPECT_TRUE(go_reply(dev, {1, 1}));
    expect_payload(loop.join(query), {1, 1});
    auto again = spawn_go(loop, dev, 1, 1, 5000ms);
    ASSERT_TRUE(written(loop, dev, 4));
    EXPECT_TRUE(go_reply(dev, {1, 1}));
    expect_payload(loop.join(again), {1, 1});
}

// A stop that failed "Request timeout" is settled by a second stop; with a
// start between the two, the second takes the reply after the first one's.
TEST(SendRequest, ASecondStopAfterALostOneTakesItsReply) {
    for (bool start_between : {false, true}) {
        SCOPED_TRACE(start_between ? "a start between" : "nothing between");
        Loop loop;
        FakeDevice dev;
        auto first = spawn_go(loop, dev, 1, 0, 100ms);
        ASSERT_TRUE(written(loop, dev, 1));
        std::size_t frames = 1;
        if (start_between) {
            auto start = spawn_go(loop, dev, 1, 1, 5000ms);
            ASSERT_TRUE(written(loop, dev, ++frames));
            EXPECT_TRUE(go_reply(dev, {1, 1}));
            expect_payload(loop.join(start), {1, 1});
        }
        expect_timeout(loop.join(first));
        auto second = spawn_go(loop, dev, 1, 0, 5000ms);
        ASSERT_TRUE(written(loop, dev, ++frames));
        if (start_between) {
            EXPECT_FALSE(go_reply(dev, {1, 0}));  // may be the first one's, late
            EXPECT_FALSE(second.is_finished());
        }
        EXPECT_TRUE(go_reply(dev, {1, 0}));
        expect_payload(loop.join(second), {1, 0});
    }
}

// A reply of bytes no open command has, and none owes, goes to the oldest
// open go command.
TEST(SendRequest, AReplyOfOtherBytesGoesToTheOldestOpenGo) {
    Loop loop;
    FakeDevice dev;
    auto [stop, query] = two_open_gos(loop, dev, {1, 0}, 5000ms, {1, 0xFF});
    EXPECT_TRUE(go_reply(dev, {1, 2}));
    expect_payload(loop.join(stop), {1, 2});
    EXPECT_FALSE(query.is_finished());
    EXPECT_TRUE(go_reply(dev, {1, 2}));
    expect_payload(loop.join(query), {1, 2});
}

// The request is stamped under the transport lock just before its bytes go:
// a reply that came in while it still waited for the lock is not its own.
TEST(SendRequest, AReplyReceivedBeforeTheWriteIsNotTheRequests) {
    Loop loop;
    FakeDevice dev;
    auto [cmd, r] = request_behind_a_held_command(loop, dev);
    Frame stale = frame_of(kReply, {0xA});
    stale.received = std::chrono::steady_clock::now();
    dev.transport->release();
    ASSERT_TRUE(written(loop, dev, 2));
    EXPECT_FALSE(dev.api.pending_requests->route(stale));
    EXPECT_TRUE(reply_with(dev, 0xB));
    expect_reply(loop.join(r), 0xB);
    EXPECT_TRUE(loop.join(cmd).ok());
}

// ---- a device being closed ----------------------------------------------------------

// From the close on, nothing more is written: a plain command fails at once,
// a request at its time-out, also one that waited for the transport lock.
TEST(SendCommand, NothingIsWrittenOnceTheDeviceIsClosing) {
    Loop loop;
    FakeDevice dev;
    auto [held, waiting] = request_behind_a_held_command(loop, dev);
    auto setter = loop.spawn(command(dev.api, command_frame(0x02)));
    loop.settle();
    dev.api.transport->closing.store(true);
    const auto start = std::chrono::steady_clock::now();
    dev.transport->release();
    EXPECT_TRUE(loop.join(held).ok());  // its write had begun
    auto st = loop.join(setter);
    ASSERT_TRUE(st.ok());
    ASSERT_FALSE(st.value().ok());
    EXPECT_EQ(st.value().error().message, corvane::api::kDeviceClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    expect_timeout(loop.join(waiting), corvane::api::kRequestNotSent);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // its 1 s time-out, counted from the call
    auto late = loop.spawn(request(dev.api, command_frame(0x11), 50ms));
    expect_timeout(loop.join(late), corvane::api::kRequestNotSent);
    EXPECT_EQ(dev.transport->written_count(), 1u);
    EXPECT_EQ(dev.api.pending_requests->waiting(kReply), 0u);
}

}  // namespace
