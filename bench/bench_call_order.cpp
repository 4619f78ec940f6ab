// The cost of a place in a device's call order with many queued: taking a
// place at the back and giving it up, and the front giving its place up
// to the next while a new call takes one. Both should not grow with the
// number queued.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "api/call_order.hpp"

using corvane::api::CallOrder;
using corvane::api::CallPlace;
using corvane::api::PlaceRole;

namespace {

std::deque<std::shared_ptr<CallPlace>> queued(CallOrder& order, std::int64_t n) {
    std::deque<std::shared_ptr<CallPlace>> places;
    for (std::int64_t i = 0; i < n; ++i) places.push_back(order.take(PlaceRole::plain()));
    return places;
}

void BM_TakeAndGiveUpAtTheBack(benchmark::State& state) {
    auto order = CallOrder::create();
    auto places = queued(*order, state.range(0));
    for (auto _ : state) {
        auto p = order->take(PlaceRole::plain());
        p->release();
    }
}
BENCHMARK(BM_TakeAndGiveUpAtTheBack)->Arg(10)->Arg(10000);

void BM_FrontGoesAndANewCallQueues(benchmark::State& state) {
    auto order = CallOrder::create();
    auto places = queued(*order, state.range(0));
    for (auto _ : state) {
        places.front()->release();
        places.pop_front();
        places.push_back(order->take(PlaceRole::plain()));
    }
}
BENCHMARK(BM_FrontGoesAndANewCallQueues)->Arg(10)->Arg(10000);

}  // namespace
