/*
 * Retries a connection in the background until the peripheral is connected or there is no adapter
 * to try with. Starting puts a token and a task handle into a map guarded by one mutex. The task
 * then loops over a wait, a connected check, a scan if none runs and a connect, and takes its
 * entry out when it ends. Stopping removes the entry first and aborts the task, so a task may find
 * its entry gone or replaced. Progress reaches listeners through the connection state callback.
 */
#include "ble/reconnect.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/ids.hpp"
#include "callbacks/callbacks.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::ble {

namespace cb = qx_ble_core::callbacks;
namespace rt = qx_ble_core::runtime;
namespace lt = log::target;
using namespace std::chrono_literals;

namespace {

struct Entry {
    std::uint64_t token;
    rt::TaskHandle<void> task;
};

// Guards the map and the token counter together.
std::mutex g_mutex;
std::uint64_t g_next_token = 1;
// Allocated once and not destroyed, so a task still ending during process exit finds a live map.
std::map<std::string, Entry>& tasks() {
    static auto* m = new std::map<std::string, Entry>();
    return *m;
}

// A scan this task started, stopped at every end of the task while it is
// still the running one; an aborted task cannot wait, so that stop is spawned.
struct OwnedScan {
    // Set only when this task started the scan; a scan that was already running leaves it empty
    // and is not stopped here.
    std::optional<std::uint64_t> generation;
    OwnedScan() = default;
    OwnedScan(const OwnedScan&) = delete;
    ~OwnedScan() {
        if (generation) rt::runtime_spawn(stop_scan_started_as(*generation));
    }
    asio::awaitable<void> stop() {
        // Emptied before the wait, so the destructor does not spawn a second stop for the same
        // scan.
        if (auto g = std::exchange(generation, std::nullopt)) co_await stop_scan_started_as(*g);
    }
};

// Removes the task's own entry (not one a later start put there).
void finish(const std::string& key, std::uint64_t token, const std::string& device_id, bool success) {
    // Declared outside the locked block, so the task handle is released after the mutex.
    std::optional<Entry> mine;
    {
        std::lock_guard lock(g_mutex);
        auto it = tasks().find(key);
        // If task 1 is stopped and a new start stores token 2 under the same key, a late finish of
        // task 1 sees 2 and leaves that entry alone.
        if (it != tasks().end() && it->second.token == token) {
            mine.emplace(std::move(it->second));
            tasks().erase(it);
        }
        if (success)
            log::info(lt::ble_lib, "Auto reconnect task completed successfully for device: {}", device_id);
        else
            log::warn(lt::ble_lib, "Auto reconnect task stopped for device: {}", device_id);
    }
}

// An absent adapter, a failed lookup and a failed state query all count as not connected, so the
// loop goes on to try.
asio::awaitable<bool> found_connected(const Uuid& id) {
    auto adapter = get_central_adapter();
    if (!adapter) co_return false;
    auto p = co_await find_peripheral(*adapter, id);
    if (!p) co_return false;
    auto c = co_await p.value()->is_connected();
    // Connected counts only with a handler of ours delivering its notifications.
    co_return c && c.value() && has_notification_handler(id);
}

asio::awaitable<void> auto_reconnect_task(std::string device_id, std::string key, std::uint64_t token) {
    log::info(lt::ble_lib, "Starting auto reconnect task for device: {}", device_id);
    bool success = false;
    OwnedScan scan;
    auto id = parse_peripheral_id(device_id);
    if (!id) {
        log::error(lt::ble_lib, "Auto reconnect aborted - invalid device ID '{}': {}", device_id, id.error().message);
        finish(key, token, device_id, false);
        co_return;
    }
    std::uint32_t attempt = 0;
    for (;;) {
        // Both retry paths come back here, so a failure costs at least a second before the next
        // try. With the 500 ms below, the first connect comes no sooner than 3.5 s after the
        // start.
        co_await rt::sleep_for(attempt == 0 ? 3s : 1s);
        ++attempt;
        if (co_await found_connected(id.value())) {
            log::info(lt::ble_lib, "Device {} is already connected, stopping auto reconnect", device_id);
            success = true;
            break;
        }
        log::info(lt::ble_lib, "Auto reconnect attempt #{} for device: {}", attempt, device_id);
        auto adapter = get_central_adapter();
        // Ends the task as unsuccessful, whereas a scan that fails to start is tried again.
        if (!adapter) {
            log::warn(lt::ble_lib, "No central adapter available for auto reconnect");
            break;
        }
        // A scan started in an earlier round may still run; it is then reused and its generation
        // stays recorded for the stop at the end.
        if (!is_scanning()) {
            auto started = co_await start_scan_as({});
            if (!started) {
                log::warn(lt::ble_lib, "Failed to start scan for auto reconnect: {}", started.error().message);
                continue;
            }
            scan.generation = started.value();
        }
        co_await rt::sleep_for(500ms);
        // Followed by Connected or Disconnected once the connect returns; a task aborted during
        // that wait reports neither.
        cb::run_connection_state_callback(id.value(), cb::BleConnectionState::Connecting);
        Status st = co_await perform_connect(adapter, id.value());
        if (!st) {
            log::warn(lt::ble_lib, "Auto reconnect attempt #{} failed for device {}: {}", attempt, device_id,
                      st.error().message);
            cb::run_connection_state_callback(id.value(), cb::BleConnectionState::Disconnected);
            continue;
        }
        log::info(lt::ble_lib, "Auto reconnect successful for device: {}", device_id);
        cb::run_connection_state_callback(id.value(), cb::BleConnectionState::Connected);
        success = true;
        break;
    }
    // Stopped before the entry goes, so the task still counts as running while its scan winds
    // down.
    co_await scan.stop();
    finish(key, token, device_id, success);
}

}  // namespace

void start_auto_reconnect(const std::string& device_id) {
    const std::string key = peripheral_key(device_id);
    std::lock_guard lock(g_mutex);
    if (tasks().count(key)) {
        log::debug(lt::ble_lib, "Auto reconnect task already running for device: {}", device_id);
        return;
    }
    const std::uint64_t token = g_next_token++;
    // Spawned with the mutex held: a task that ends at once, as with an invalid id, waits in
    // finish until its entry is stored and can then remove it.
    auto task = rt::runtime_spawn(auto_reconnect_task(device_id, key, token));
    tasks().emplace(key, Entry{token, std::move(task)});
    log::info(lt::ble_lib, "Auto reconnect task started for device: {}", device_id);
}

void stop_auto_reconnect(const std::string& device_id) {
    std::optional<Entry> removed;
    {
        std::lock_guard lock(g_mutex);
        auto it = tasks().find(peripheral_key(device_id));
        if (it == tasks().end()) return;
        removed.emplace(std::move(it->second));
        tasks().erase(it);
        // The entry is already out of the map, so a finish racing with this abort finds nothing of
        // its own to remove.
        removed->task.abort();
        log::info(lt::ble_lib, "Auto reconnect task stopped for device: {}", device_id);
    }
}

bool auto_reconnect_running(const std::string& device_id) {
    std::lock_guard lock(g_mutex);
    return tasks().count(peripheral_key(device_id)) > 0;
}

}  // namespace corvane::ble
