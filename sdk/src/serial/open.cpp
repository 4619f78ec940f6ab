#include "serial/open.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/data_stream.hpp"
#include "api/frame_processing.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "serial/port.hpp"
#include "serial/reader.hpp"
#include "serial/transport.hpp"

namespace corvane::serial {

namespace {

constexpr auto kUndeliveredWait = std::chrono::seconds(3);
constexpr auto kClaimPoll = std::chrono::milliseconds(10);

// Chooses among the candidates this process does not hold yet and claims the
// port. When every candidate is held and some by an open whose handle has
// not reached a caller (still opening, or given up and closing), waits for
// those to settle.
asio::awaitable<Result<std::shared_ptr<PortClaim>>> claim_candidate(SysRoots roots, std::uint64_t handle,
                                                                     std::shared_ptr<const OpenAttempt> attempt) {
    const auto give_up = std::chrono::steady_clock::now() + kUndeliveredWait;
    for (;;) {
        std::vector<PortEntry> free;
        std::optional<std::pair<std::string, ClaimHolder>> first_held;
        bool undelivered = false;
        for (auto& c : find_corvane_ports(roots)) {
            if (auto holder = port_holder(c.port_name)) {
                undelivered = undelivered || !holder->delivered;
                if (!first_held) first_held.emplace(c.port_name, *holder);
            } else {
                free.push_back(std::move(c));
            }
        }
        if (!free.empty() || !first_held) {
            auto chosen = choose_port(free);
            if (!chosen) co_return chosen.take_error();
            if (auto claim = claim_port(chosen.value(), handle, attempt)) co_return claim;
            continue;  // a concurrent open took it first
        }
        if (!undelivered || std::chrono::steady_clock::now() >= give_up)
            co_return Error(fmt::format("Serial port {} is already open in this process (handle {})", first_held->first,
                                        first_held->second.handle));
        co_await qx_ble_core::runtime::sleep_for(kClaimPoll);
    }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(
    SysRoots roots, std::uint64_t handle, std::shared_ptr<const OpenAttempt> attempt) {
    auto claimed = co_await claim_candidate(roots, handle, std::move(attempt));
    if (!claimed) co_return claimed.take_error();
    std::shared_ptr<PortClaim> claim = std::move(claimed).value();
    const std::string path = claim->path();

    // The job holds the claim too: a cancelled open's job may still have the
    // port open. Its copy comes back with the port (and goes after it): the
    // pool drops a job's captures only after the caller has resumed, which
    // could leave the port claimed after the device's close. A named job:
    // g++ 12, see suspend().
    auto job = [path, claim]() mutable { return std::make_pair(std::move(claim), open_port(path)); };
    auto [job_claim, opened] = co_await qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));
    if (!opened) co_return opened.take_error();
    PortFd read_half = std::move(opened).value();
    auto duplicated = duplicate_port(read_half);
    if (!duplicated) co_return duplicated.take_error();
    PortFd write_half = std::move(duplicated).value();

    auto [ingress_tx, ingress_rx] = api::ingress_queue(api::TransportKind::Serial);
    std::string name = kDeviceName;
    std::optional<SerialIngress> sink(std::in_place, std::move(ingress_tx));
    auto& data = api::data_path_runtime();
    auto reader =
        data.spawn(serial_read_task(std::move(name), std::move(read_half), std::move(sink), std::move(claim)));

    // A write that waits for room waits on the reader's runtime too.
    auto transport = std::make_shared<SerialTransport>(data.get_executor(), std::move(write_half), std::move(reader));
    co_return api::assemble_device(data, std::move(transport), std::move(ingress_rx), api::TransportKind::Serial);
}

asio::awaitable<Result<std::shared_ptr<api::DeviceApi>>> open_serial_device(
    std::uint64_t handle, std::shared_ptr<const OpenAttempt> attempt) {
    SysRoots roots;
    return open_serial_device(roots, handle, std::move(attempt));
}

}  // namespace corvane::serial
