#include "ble/open.hpp"

#include <chrono>
#include <functional>

#include "api/data_stream.hpp"
#include "api/subscriptions.hpp"
#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/ids.hpp"
#include "ble/ingress.hpp"
#include "ble/scan_connect.hpp"
#include "ble/transport.hpp"
#include "runtime/run_to_end.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace rt = qx_ble_core::runtime;
namespace lt = log::target;

namespace {

constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kStabilize = std::chrono::milliseconds(100);

// However the open ends (an error, a cancellation at a wait), a claim it
// still holds is given up; an installed route has ended it already.
struct GiveUpAtEnd {
    std::shared_ptr<OpenAttempt> attempt;
    ~GiveUpAtEnd() { attempt->give_up(); }
};

// What the device of `handle` does once another open has taken its
// peripheral: each subscription is told once, and a recording it feeds ends
// (its stop says why).
std::function<void(const std::string&)> takeover_report(const std::shared_ptr<api::DeviceApi>& device,
                                                        std::uint64_t handle) {
    return [weak = std::weak_ptr<api::DeviceApi>(device), handle](const std::string& why) {
        auto d = weak.lock();
        if (!d) return;  // closed meanwhile
        for (const char* stream : api::subscribed_streams(d->stream_context))
            log::warn(lt::ble_lib, "Subscription {} of handle {} gets no more data: {}", stream, handle, why);
        api::release_edf_feed(*d->stream_context.edf_feed);
    };
}

// The device set-up over a connected (or connecting) peripheral.
Result<std::shared_ptr<api::DeviceApi>> build_device(std::shared_ptr<BleTransport> transport,
                                                     const std::shared_ptr<OpenAttempt>& attempt) {
    const auto& peripheral = transport->peripheral();
    if (!peripheral) return peripheral.error();
    auto [ingress_tx, ingress_rx] = api::ingress_queue(api::TransportKind::Ble);
    auto route = install_route(peripheral.value(), std::move(ingress_tx), attempt, ble_runtime().get_executor());
    if (!route) return Error("The open was cancelled");  // nobody awaits this
    transport->attach_route(peripheral.value(), route);
    auto device = api::assemble_device(rt::current_or_global_runtime(), std::move(transport), std::move(ingress_rx),
                                       api::TransportKind::Ble);
    route->on_taken_over(takeover_report(device, attempt->handle()));
    return device;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_ble_device(BleOpenTarget target,
                                                                         std::shared_ptr<OpenAttempt> attempt) {
    GiveUpAtEnd end{attempt};
    std::shared_ptr<BleTransport> transport;
    if (target.kind == BleOpenTarget::Kind::Name) {
        log::info(lt::ble_lib, "🔍 Scanning and connecting to device: {}", target.text);
        // Runs to its end even when the open is cancelled: a scan stopped
        // half-way would stay running and refuse every later one.
        auto scan = ble_scan_and_connect(target.text, [attempt](const std::string& id) {
            if (auto peripheral = parse_peripheral_id(id)) {
                attempt->claim(peripheral.value());
                attempt->connecting();
            }
        });
        auto t = co_await rt::run_to_end(std::move(scan));
        if (!t) co_return t.take_error();
        transport = std::move(t).value();
    } else {
        log::info(lt::ble_lib, "🔗 Directly connecting to device: {}", target.text);
        auto id = parse_peripheral_id(target.text);
        if (id) attempt->claim(id.value());
        co_await ble_init_adapter();
        // Refused before anything starts: without an adapter or with an id
        // that is no UUID, nothing could ever make the device work.
        if (!get_central_adapter()) co_return Error(kNoCentralAdapter);
        if (!id) co_return id.take_error();
        co_await rt::sleep_for(kSettle);
        attempt->connecting();
        co_await connect_ble(target.text);
        log::info(lt::ble_lib, "⏳ Waiting for connection to stabilize...");
        co_await rt::sleep_for(kStabilize);
        transport = std::make_shared<BleTransport>(target.text);
    }
    co_return build_device(std::move(transport), attempt);
}

}  // namespace corvane::ble
