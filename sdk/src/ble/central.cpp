/*
 * Holds one Bluetooth adapter for the whole process, turns its event stream into callbacks and
 * lets one scan run at a time. ble_init_adapter has to come first: it fills the adapter slot and
 * spawns the listener, and until then a scan start fails with kNoCentralAdapter. Starts and stops
 * write the scanning flag, and the listener reads it to decide whether advertisements are
 * reported. A counter beside it numbers the scans, so a caller can stop its own scan without
 * ending a later one.
 */
#include "ble/central.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ble/ids.hpp"
#include "callbacks/callbacks.hpp"
#include "model/wire_bytes.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace rt = qx_ble_core::runtime;
namespace cb = qx_ble_core::callbacks;
namespace lt = log::target;

namespace {

// Never destroyed: tasks on other threads may use them at exit.
std::shared_mutex& adapter_mutex() {
    static auto* m = new std::shared_mutex();
    return *m;
}
std::shared_ptr<Adapter>& adapter_slot() {
    static auto* a = new std::shared_ptr<Adapter>();
    return *a;
}
// An async mutex because initialisation awaits the adapter lookups while holding it; a std::mutex
// would block the worker thread and might be released on another one.
rt::AsyncMutex& init_lock() {
    static auto* m = new rt::AsyncMutex();
    return *m;
}

std::atomic<bool> g_is_scanning{false};
std::atomic<std::uint64_t> g_scan_generation{0};

// 0000xxxx-0000-1000-8000-00805f9b34fb -> 0x..; xxxxxxxx-... -> 0x....; else the full text.
std::string short_form(const Uuid& u) {
    const auto& b = u.bytes();
    const Uuid base = Uuid::from_u16(0);
    bool on_base = true;
    // Bytes 4 to 15 are the fixed tail of the Bluetooth base UUID; only the first four may differ
    // for a short form.
    for (std::size_t i = 4; i < 16; ++i) on_base = on_base && b[i] == base.bytes()[i];
    if (!on_base) return u.to_string();
    const std::uint32_t v = model::wire::u32_be(b.data());
    // The width counts the 0x, so 0x180F prints as 0x180f and 0x000A as 0x0a.
    if (v <= 0xFFFF) return fmt::format("{:#04x}", v);
    return fmt::format("{:#06x}", v);
}

// Properties of a peripheral as a scan result; nullopt when it has none
// readable (or the lookup fails).
asio::awaitable<std::optional<cb::ScanResult>> scan_result_of(Adapter& adapter, const Uuid& id) {
    auto p = co_await adapter.peripheral(id);
    if (!p) co_return std::nullopt;
    auto props = co_await p.value()->properties();
    if (!props || !props.value()) co_return std::optional<cb::ScanResult>{};
    const auto& pp = *props.value();
    co_return cb::ScanResult{id.to_string(), pp.local_name.value_or("N/A"), pp.rssi.value_or(0)};
}

// Takes the adapter by value so the coroutine keeps it alive for as long as it runs. Events are
// handled one at a time: the awaits inside a case hold back the next event.
asio::awaitable<void> central_event_listener(std::shared_ptr<Adapter> adapter) {
    log::debug(lt::ble_lib, "Starting central event listener...");
    log::debug(lt::ble_lib, "Initializing central event listener...");
    auto stream = co_await adapter->events();
    if (!stream) {
        log::warn(lt::ble_lib, "Failed to initialize event listener: {}", stream.error().message);
        co_return;
    }
    log::debug(lt::ble_lib, "Central events listener started");
    auto events = std::move(stream).value();
    using Kind = CentralEvent::Kind;
    for (;;) {
        auto next = co_await events.recv();
        // An empty result means the stream has ended; the breaks inside the switch only move on to
        // the next event.
        if (!next) break;
        const CentralEvent& e = *next;
        switch (e.kind) {
            case Kind::Discovered:
            case Kind::Updated: {
                log::trace(lt::ble_lib, "📡 CentralEvent Discovered/Updated: {}", debug_string(e.id));
                // Checked before the lookup, so events outside a scan cost no property query.
                if (!g_is_scanning.load(std::memory_order_acquire)) break;
                auto p = co_await adapter->peripheral(e.id);
                if (!p) break;
                auto props = co_await p.value()->properties();
                if (!props || !props.value()) {
                    log::debug(lt::ble_lib, "Device event without readable properties: {}", debug_string(e.id));
                    break;
                }
                const auto& pp = *props.value();
                cb::ScanResult r{e.id.to_string(), pp.local_name.value_or("N/A"), pp.rssi.value_or(0)};
                log::debug(lt::ble_lib, "  ↳ Discovered Properties: address={}, name={}, rssi={} dBm", r.id,
                           pp.local_name ? fmt::format("Some(\"{}\")", *pp.local_name) : std::string("None"), r.rssi);
                cb::run_device_discovered_callback(r);
                cb::run_scan_result_callback(std::move(r));
                break;
            }
            // Only logged: connect_ble reports Connected itself, once services are discovered and
            // the notify characteristic is subscribed.
            case Kind::Connected:
                log::debug(lt::ble_lib, "DeviceConnected: {}", debug_string(e.id));
                break;
            case Kind::Disconnected:
                cb::run_connection_state_callback(e.id, cb::BleConnectionState::Disconnected);
                break;
            case Kind::ServicesChanged:
                log::trace(lt::ble_lib, "DeviceServicesModified: {}", debug_string(e.id));
                break;
            case Kind::ManufacturerData: {
                log::trace(lt::ble_lib, "📡 CentralEvent ManufacturerDataAdv: {}", debug_string(e.id));
                if (!g_is_scanning.load(std::memory_order_acquire)) break;
                auto r = co_await scan_result_of(*adapter, e.id);
                // Feeds only the scan result callback, not the device discovered one.
                if (r) cb::run_scan_result_callback(std::move(*r));
                break;
            }
            case Kind::ServiceData:
                log::trace(lt::ble_lib, "ServiceDataAdvertisement: {}, {{..}}", debug_string(e.id));
                break;
            case Kind::Services: {
                std::vector<std::string> shorts;
                for (auto& u : e.services) shorts.push_back(short_form(u));
                log::trace(lt::ble_lib, "ServicesAdvertisement: {}, [{}]", debug_string(e.id), fmt::join(shorts, ", "));
                break;
            }
            case Kind::Rssi:
                log::trace(lt::ble_lib, "RssiUpdate");
                break;
            case Kind::StateUpdate:
                log::debug(lt::ble_lib, "Central StateUpdate: {}", cb::to_string(e.state));
                cb::run_adapter_state_callback(e.state);
                break;
        }
    }
    log::warn(lt::ble_lib, "Central events stopped");
}

}  // namespace

std::shared_ptr<Adapter> get_central_adapter() {
    std::shared_lock lock(adapter_mutex());
    return adapter_slot();
}

asio::awaitable<void> ble_init_adapter() {
    log::debug(lt::ble_lib, "ble_init_adapter");
    if (get_central_adapter()) co_return;
    // Overlapping first calls run one after the other: one adapter, one listener.
    auto guard = co_await init_lock().lock();
    // Asked again under the lock, since another call may have filled the slot while this one
    // waited.
    if (!get_central_adapter()) {
        log::trace(lt::ble_lib, "Initializing central adapter...");
        auto manager = create_manager();
        log::trace(lt::ble_lib, "Bluetooth manager: {}", manager->debug_name());
        auto adapters = co_await manager->adapters();
        // A failed or empty list leaves the slot unset, so a later call tries again.
        bool ok = adapters && !adapters.value().empty();
        if (ok) {
            auto& list = adapters.value();
            if (log::enabled(lt::ble_lib, log::Level::Trace)) {
                std::vector<std::string> names;
                for (auto& a : list) names.push_back(a->debug_name());
                log::trace(lt::ble_lib, "Bluetooth adapters: [{}]", fmt::join(names, ", "));
            }
            if (log::enabled(lt::ble_lib, log::Level::Debug)) {
                auto d = co_await list.front()->description();
                if (d) log::debug(lt::ble_lib, "Using adapter: {}", d.value());
                ok = ok && d.ok();
            }
            if (ok && log::enabled(lt::ble_lib, log::Level::Trace)) {
                for (std::size_t i = 1; i < list.size() && ok; ++i) {
                    auto d = co_await list[i]->description();
                    if (d) log::trace(lt::ble_lib, "Other adapter: {}", d.value());
                    ok = d.ok();
                }
            }
        }
        if (ok) {
            // Nothing is awaited while this lock is held, so the thread that took it also releases
            // it, as std::shared_mutex requires.
            std::unique_lock lock(adapter_mutex());
            adapter_slot() = adapters.value().front();
            log::info(lt::ble_lib, "BLE adapter initialized");
            rt::runtime_spawn(central_event_listener(adapters.value().front()));
        }
    }
    guard.unlock();
    log::debug(lt::ble_lib, "ble_init_adapter done.");
}

bool is_scanning() { return g_is_scanning.load(std::memory_order_acquire); }

std::uint64_t scan_generation() { return g_scan_generation.load(std::memory_order_acquire); }

asio::awaitable<Result<std::uint64_t>> start_scan_as(std::vector<Uuid> services) {
    std::vector<std::string> texts;
    for (auto& u : services) texts.push_back(u.to_string());
    log::info(lt::ble_lib, "start_scan_with_uuids: [{}]", fmt::join(texts, ", "));
    // Testing and setting in one step lets just one of two overlapping starts through. The flag is
    // up before the adapter starts scanning, so its first results already pass the listener's
    // check.
    if (g_is_scanning.exchange(true, std::memory_order_acq_rel)) co_return Error(kScanAlreadyRunning);
    auto adapter = get_central_adapter();
    if (!adapter) {
        g_is_scanning.store(false, std::memory_order_release);
        co_return Error(kNoCentralAdapter);
    }
    Status st = co_await adapter->start_scan(std::move(services));
    if (!st) {
        // A scan that did not start leaves no flag behind.
        g_is_scanning.store(false, std::memory_order_release);
        co_return st.error();
    }
    // fetch_add returns the old value, so the added 1 gives the new one: from 4 the counter goes
    // to 5 and the caller gets 5.
    co_return g_scan_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

asio::awaitable<Status> start_scan_with_uuids(std::vector<Uuid> services) {
    auto r = co_await start_scan_as(std::move(services));
    if (!r) co_return r.error();
    co_return ok_status();
}

namespace {
asio::awaitable<void> stop_running_scan() {
    if (!g_is_scanning.load(std::memory_order_acquire)) co_return;
    // The flag stays up during this await, so a start made meanwhile is refused. The adapter's
    // answer is dropped: the flag is cleared whatever it says.
    if (auto adapter = get_central_adapter()) co_await adapter->stop_scan();
    // Advanced before the flag drops. The other way round, a new start could take 6 and this step
    // would then raise the counter to 7, leaving that caller with a stale number.
    g_scan_generation.fetch_add(1, std::memory_order_acq_rel);
    g_is_scanning.store(false, std::memory_order_release);
}
}  // namespace

asio::awaitable<void> stop_scan() {
    log::info(lt::ble_lib, "stop_scan");
    // Cleared whether or not a scan runs; stop_scan_started_as skips this step.
    cb::clear_scan_result_callback();
    cb::clear_device_discovered_callback();
    co_await stop_running_scan();
}

asio::awaitable<bool> stop_scan_started_as(std::uint64_t generation) {
    // If scan 5 was stopped (counter 6) and another one started (7), the holder of 5 gets false
    // and scan 7 goes on.
    if (!g_is_scanning.load(std::memory_order_acquire) || scan_generation() != generation) co_return false;
    co_await stop_running_scan();
    co_return true;
}

rt::Runtime& ble_runtime() {
    // Built once, on the first call, even when threads race for it, and never deleted, so handlers
    // still running at exit keep a valid runtime.
    static rt::Runtime* runtime = [] {
        rt::RuntimeOptions o;
        o.worker_name = "qx-ble-worker";
        o.blocking_name = "qx-ble-blocking";
        return new rt::Runtime(o);
    }();
    return *runtime;
}

}  // namespace corvane::ble
