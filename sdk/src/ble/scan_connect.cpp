/*
 * Finds a peripheral by a case-insensitive part of its name, connects it and wraps it in a
 * transport. A discovery callback appends matches to a shared, locked list, while the scanning
 * coroutine polls that list until something appears or the window closes. The scan is stopped and
 * the callback cleared before the first match is connected. A separate process-wide map keeps
 * transports by handle number.
 */
#include "ble/scan_connect.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "callbacks/callbacks.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace cb = qx_ble_core::callbacks;
namespace rt = qx_ble_core::runtime;
namespace lt = log::target;

namespace {

constexpr auto kSettle = std::chrono::seconds(1);
// Serves both as the polling interval and as the pause after connecting.
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kScanWindow = std::chrono::seconds(5);

struct Found {
    std::string id;
    std::string name;
    std::int16_t rssi = 0;
};

// Shared by the callback and the scanning coroutine; the shared pointer keeps it alive for a
// callback that outlasts the coroutine.
struct FoundDevices {
    std::mutex mutex;
    std::vector<Found> entries;
};

// Expects the wanted text already upper-cased, so that work is done once per scan and not per
// discovery.
cb::DeviceDiscoveredCallback scan_name_matcher(std::string wanted_upper, std::shared_ptr<FoundDevices> found) {
    return [wanted_upper = std::move(wanted_upper), found = std::move(found)](cb::ScanResult r) {
        std::lock_guard lock(found->mutex);
        const bool match = name_matches(wanted_upper, r.name);
        log::info(lt::ble_lib, "🔍 Discovered device: {} ({}) - Name match: {}", r.name, r.id, match);
        if (!match) return;
        log::info(lt::ble_lib, "🎯 Found target device:");
        log::info(lt::ble_lib, "   Name: {}", r.name);
        log::info(lt::ble_lib, "   Address: {}", r.id);
        log::info(lt::ble_lib, "   RSSI: {} dBm", r.rssi);
        // A peripheral can be reported repeatedly during one scan. The earliest entry is kept, so
        // the front of the list stays the first match.
        for (auto& e : found->entries)
            if (e.id == r.id) return;
        found->entries.push_back({std::move(r.id), std::move(r.name), r.rssi});
    };
}

struct CaseMap {
    UCaseMap* map = nullptr;
    CaseMap() {
        UErrorCode err = U_ZERO_ERROR;
        map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);  // root locale: no language rules
        if (U_FAILURE(err)) map = nullptr;
    }
    ~CaseMap() {
        if (map) ucasemap_close(map);
    }
};

}  // namespace

// Falls back to the unchanged text if the case map cannot be opened or the conversion fails, so
// matching then becomes case-sensitive for that text.
std::string upper_case(std::string_view utf8) {
    if (utf8.empty()) return {};
    CaseMap cm;
    if (!cm.map) return std::string(utf8);
    // Upper-casing can lengthen a text, so the first buffer is generous: 7 bytes of input get 7 *
    // 3 + 8 = 29.
    std::string out(utf8.size() * 3 + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset for each try, because ICU functions do nothing when handed an error code that
        // already signals failure.
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToUpper(cm.map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                               static_cast<int32_t>(utf8.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow n is the length needed, so the second try fits; the extra byte leaves
            // room for the terminator.
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(err)) break;
        // Cuts the zero padding, which would otherwise become part of the text.
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(utf8);
}

// For example, "CORVANE" is found at index 3 of "MY-CORVANE-01". An empty wanted text matches any
// name, even an empty one.
bool name_matches(std::string_view wanted_upper, std::string_view name) {
    return upper_case(name).find(wanted_upper) != std::string::npos;
}

asio::awaitable<Result<std::shared_ptr<BleTransport>>> ble_scan_and_connect(
    std::string wanted, std::function<void(const std::string&)> on_match) {
    log::info(lt::ble_lib, "🔍 Starting BLE scan for device: {}", wanted);
    co_await ble_init_adapter();
    co_await rt::sleep_for(kSettle);
    auto found = std::make_shared<FoundDevices>();
    // Installed before the scan starts, so the earliest discoveries are not missed.
    cb::set_device_discovered_callback(scan_name_matcher(upper_case(wanted), found));
    if (Status st = co_await start_scan_with_uuids({}); !st) co_return st.error();
    log::info(lt::ble_lib, "⏳ Scanning for up to 5 seconds...");
    const auto start = std::chrono::steady_clock::now();
    bool any = false;
    for (;;) {
        co_await rt::sleep_for(kPoll);
        {
            std::lock_guard lock(found->mutex);
            any = !found->entries.empty();
        }
        if (any) {
            log::info(lt::ble_lib, "✅ Device found, stopping scan early");
            break;
        }
        // Checked after the list, so a match seen by the last poll still counts. The steady clock
        // keeps the window unaffected by changes to the system time.
        if (std::chrono::steady_clock::now() - start >= kScanWindow) break;
    }
    co_await stop_scan();
    cb::clear_device_discovered_callback();
    log::info(lt::ble_lib, "✅ Scan stopped");
    if (!any) co_return Error(fmt::format("No Corvane devices found matching '{}'", wanted));
    Found first;
    {
        // Copied under the lock because a late callback could still append and move the entries.
        // The list is not empty here: entries are added but not removed.
        std::lock_guard lock(found->mutex);
        first = found->entries.front();
    }
    log::info(lt::ble_lib, "🔗 Connecting to: {}", first.name);
    log::info(lt::ble_lib, "   Address: {}", first.id);
    // Told before the connect begins, so the caller can claim the peripheral first, as
    // open_ble_device does.
    if (on_match) on_match(first.id);
    co_await connect_ble(first.id);
    log::info(lt::ble_lib, "⏳ Waiting for connection to stabilize...");
    co_await rt::sleep_for(kPoll);
    co_return std::make_shared<BleTransport>(first.id);
}

namespace {
struct TransportHandles {
    // An asynchronous mutex, so a coroutine waiting for it suspends instead of blocking its
    // thread.
    rt::AsyncMutex lock;
    std::map<std::uint64_t, std::shared_ptr<api::TransportCell>> records;
};
TransportHandles& transport_handles() {
    static auto* t = new TransportHandles();
    return *t;
}
}  // namespace

asio::awaitable<void> keep_transport(std::uint64_t handle, std::shared_ptr<BleTransport> transport) {
    auto cell = std::make_shared<api::TransportCell>();
    cell->transport = std::move(transport);
    std::shared_ptr<api::TransportCell> old;
    auto& th = transport_handles();
    {
        auto guard = co_await th.lock.lock();
        // For a new handle the map creates an empty slot first, so the old record is then simply
        // null.
        old = std::exchange(th.records[handle], std::move(cell));
    }
    // `old` goes unlocked: its release logs.
}

}  // namespace corvane::ble
