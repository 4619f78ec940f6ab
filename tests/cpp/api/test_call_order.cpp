#include "api/call_order.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../manual_loop.hpp"

namespace {

using corvane::api::CallOrder;
using corvane::api::CallPlace;
using corvane::api::PlaceRole;
using Loop = corvane::testing::ManualLoop;

const std::string kPassed = corvane::api::kPassedByAbort;

// One call: its place and what its wait for it came to ("" while waiting,
// "ok" or the error text).
struct Call {
    std::shared_ptr<CallPlace> place;
    std::shared_ptr<std::string> outcome = std::make_shared<std::string>();
};

Call take(Loop& loop, CallOrder& order, PlaceRole role,
          std::optional<CallPlace::Clock::time_point> give_up_at = std::nullopt) {
    Call c{order.take(role)};
    loop.spawn([place = c.place, out = c.outcome, give_up_at]() -> asio::awaitable<void> {
        auto reaching = place->reached(give_up_at);  // g++ 12: see suspend()
        const auto why = co_await std::move(reaching);
        *out = !why                                              ? "ok"
               : *why == corvane::api::Unwritten::PassedByAbort ? kPassed
               : *why == corvane::api::Unwritten::OutOfTime     ? "out of time"
                                                                 : "unwritten";
    });
    loop.settle();
    return c;
}

std::vector<std::string> outcomes(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(*c.outcome);
    return out;
}


TEST(CallOrder, PlacesAreReachedInTheOrderTheyWereTaken) {
    Loop loop;
    auto order = CallOrder::create();
    std::vector<Call> calls;
    for (int i = 0; i < 4; ++i) {
        // The third call's task never runs: only its place exists.
        calls.push_back(i == 2 ? Call{order->take(PlaceRole::plain())} : take(loop, *order, PlaceRole::plain()));
    }
    EXPECT_EQ(outcomes(calls), (std::vector<std::string>{"ok", "", "", ""}));
    calls[0].place->release();
    loop.settle();
    EXPECT_EQ(outcomes(calls), (std::vector<std::string>{"ok", "ok", "", ""}));
    // A place dropped before it was reached (a call that never ran) holds nothing up.
    calls[2].place.reset();
    calls[1].place->release();
    loop.settle();
    EXPECT_EQ(outcomes(calls), (std::vector<std::string>{"ok", "ok", "", "ok"}));
    calls[3].place->release();
    EXPECT_EQ(order->size(), 0u);
}

TEST(CallOrder, AnAbortWaitsInItsPlaceUnlessAPlaceAheadWaitsForATurn) {
    Loop loop;
    auto order = CallOrder::create();
    Call front = take(loop, *order, PlaceRole::plain());
    Call stop = take(loop, *order, PlaceRole::go(0x01, 0x00));
    EXPECT_EQ(*stop.outcome, "");  // the front is about to write: no reply to wait for
    // The front now waits for its reply type's turn: the stop goes past it.
    ASSERT_TRUE(front.place->waiting_for_turn([] {}));
    loop.settle();
    EXPECT_EQ(*stop.outcome, "ok");
}

// What an abort passing a place that waits for its turn refuses: the calls
// between that would undo it, and nothing else.
struct PassCase {
    const char* name;
    PlaceRole abort;
    std::vector<PlaceRole> between;
    std::vector<std::string> want;  // their outcomes once the abort went
};

class AbortPasses : public ::testing::TestWithParam<PassCase> {};

TEST_P(AbortPasses, RefusesOnlyWhatWouldUndoIt) {
    const PassCase& c = GetParam();
    Loop loop;
    auto order = CallOrder::create();
    Call front = take(loop, *order, PlaceRole::plain());
    ASSERT_TRUE(front.place->waiting_for_turn([] {}));
    std::vector<Call> between;
    for (const auto& r : c.between) between.push_back(take(loop, *order, r));
    Call abort = take(loop, *order, c.abort);
    EXPECT_EQ(*abort.outcome, "ok");
    EXPECT_EQ(outcomes(between), c.want);
    // The rest keep their order behind the front.
    front.place->turn_came();
    front.place->release();
    loop.settle();
    for (std::size_t i = 0; i < between.size(); ++i) {
        if (c.want[i] == kPassed) continue;
        EXPECT_EQ(*between[i].outcome, "ok") << i;
        between[i].place->release();
        loop.settle();
    }
}

const PassCase kPassCases[] = {
    {"StopRefusesStartsOnItsChannels",
     PlaceRole::go(0x01, 0x00),
     {PlaceRole::go(0x01, 0x01), PlaceRole::plain(), PlaceRole::go(0x03, 0x01), PlaceRole::go(0x02, 0x01)},
     {kPassed, "", kPassed, ""}},
    {"PauseRefusesStartsToo", PlaceRole::go(0x02, 0x02), {PlaceRole::go(0x02, 0x01)}, {kPassed}},
    {"StopSparesQueriesArmsAndOtherStops",
     PlaceRole::go(0x03, 0x00),
     {PlaceRole::go(0x03, 0xFF), PlaceRole::arm(true), PlaceRole::go(0x01, 0x02)},
     {"", "", "ok"}},
    {"DisarmRefusesArmsOnly",
     PlaceRole::arm(false),
     {PlaceRole::arm(true), PlaceRole::go(0x01, 0x01), PlaceRole::arm(false)},
     {kPassed, "", "ok"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AbortPasses, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallOrder, ACloseCallsOffWhatWaitsForATurnAheadOfItAndWaitsForTheRest) {
    Loop loop;
    auto order = CallOrder::create();
    int called_off = 0;
    Call request = take(loop, *order, PlaceRole::plain());
    ASSERT_TRUE(request.place->waiting_for_turn([&] { ++called_off; }));
    Call setter = take(loop, *order, PlaceRole::plain());
    Call later_request = take(loop, *order, PlaceRole::plain());
    Call close = take(loop, *order, PlaceRole::close());
    loop.settle();
    // The waiting request is called off; the setter behind it may write now.
    EXPECT_EQ(called_off, 1);
    EXPECT_TRUE(request.place->called_off());
    EXPECT_EQ(*setter.outcome, "ok");
    EXPECT_EQ(*close.outcome, "");
    setter.place->release();
    loop.settle();
    // The next request would wait for a turn too: called off at once.
    EXPECT_EQ(*later_request.outcome, "ok");
    EXPECT_FALSE(later_request.place->waiting_for_turn([&] { ++called_off; }));
    loop.settle();
    EXPECT_EQ(*close.outcome, "ok");
    // A request given up late changes nothing.
    request.place->release();
    later_request.place->release();
    EXPECT_EQ(order->size(), 1u);
}

TEST(CallOrder, APlaceNotReachedByItsBoundLeavesTheOrderThen) {
    Loop loop;
    auto order = CallOrder::create();
    Call front = take(loop, *order, PlaceRole::plain());
    ASSERT_TRUE(front.place->waiting_for_turn([] {}));
    Call bounded = take(loop, *order, PlaceRole::plain(), CallPlace::Clock::now() + std::chrono::milliseconds(30));
    Call behind = take(loop, *order, PlaceRole::plain());
    ASSERT_TRUE(loop.run_until([&] { return !bounded.outcome->empty(); }));
    EXPECT_EQ(*bounded.outcome, "out of time");
    EXPECT_EQ(order->size(), 2u);
    EXPECT_EQ(*behind.outcome, "");
    front.place->release();
    loop.settle();
    EXPECT_EQ(*behind.outcome, "ok");
    // Reached at its take: a bound already past is not looked at.
    behind.place->release();
    Call reached = take(loop, *order, PlaceRole::plain(), CallPlace::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(*reached.outcome, "ok");
}

}  // namespace
