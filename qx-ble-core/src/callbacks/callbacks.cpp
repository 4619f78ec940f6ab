/*
 * Stores one replaceable callback per kind of BLE event and calls it when the event is reported. A
 * setter wraps the callable in a shared, immutable holder and swaps it into the slot chosen by the
 * callable's type; the matching runner takes a share of that holder, then calls it with no lock
 * held. Peripheral ids are turned into text on the way to the callback, and exceptions from a
 * callback stop here.
 */
#include "callbacks/callbacks.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "utils/logging.hpp"

namespace qx_ble_core::callbacks {

namespace log = corvane::log;
namespace lt = corvane::log::target;

namespace {

// Readers share ownership of the callable, so one that is replaced or cleared in the middle of a
// call lives until that call lets go of it.
template <typename F>
class Slot {
public:
    void set(F f) {
        // Allocating and moving the callable happen before the lock is taken, which leaves only a
        // pointer swap under it.
        auto next = std::make_shared<const F>(std::move(f));
        std::shared_ptr<const F> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(cb_, std::move(next));
        }
        // `old` goes here, unlocked: releasing a callable may run user code.
    }
    void clear() {
        // Declared outside the locked block so that the callable is released after unlocking, as
        // in set().
        std::shared_ptr<const F> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(cb_);
            cb_.reset();
        }
    }
    std::shared_ptr<const F> get() const {
        std::lock_guard lock(mutex_);
        return cb_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const F> cb_;
};

// Never destroyed: runners may run from threads that outlive static destruction.
template <typename F>
Slot<F>& slot() {
    // There is one slot for each type F, and the language makes its first initialisation
    // thread-safe. Two events whose callbacks have the same std::function type would get the same
    // slot, so a new event that repeats a signature needs its own tag.
    static auto* s = new Slot<F>();
    return *s;
}

// The scan-result and device-discovered slots share a signature; tag them apart.
struct ScanTag {};
struct DiscoveredTag {};
template <typename Tag>
struct Tagged {
    std::function<void(ScanResult)> f;
};

// Runners never fail: whatever a callback throws ends with that call.
template <typename F, typename... A>
void call_quietly(const F& f, A&&... args) {
    try {
        f(std::forward<A>(args)...);
    } catch (...) {
    }
}

Slot<Tagged<ScanTag>>& scan_slot() { return slot<Tagged<ScanTag>>(); }
Slot<Tagged<DiscoveredTag>>& discovered_slot() { return slot<Tagged<DiscoveredTag>>(); }

}  // namespace

std::string_view to_string(BleAdapterState s) {
    switch (s) {
        case BleAdapterState::Unknown: return "Unknown";
        case BleAdapterState::PoweredOn: return "PoweredOn";
        case BleAdapterState::PoweredOff: return "PoweredOff";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default case, compilers can warn when a new enumerator is not handled.
    return "Unknown";
}

std::string_view to_string(BleConnectionState s) {
    switch (s) {
        case BleConnectionState::Connecting: return "Connecting";
        case BleConnectionState::Connected: return "Connected";
        case BleConnectionState::Disconnecting: return "Disconnecting";
        case BleConnectionState::Disconnected: return "Disconnected";
    }
    return "Disconnected";
}

void set_scan_result_callback(ScanResultCallback cb) { scan_slot().set({std::move(cb)}); }
void set_adapter_state_callback(AdapterStateCallback cb) { slot<AdapterStateCallback>().set(std::move(cb)); }
void set_battery_level_callback(BatteryLevelCallback cb) { slot<BatteryLevelCallback>().set(std::move(cb)); }
void set_received_data_callback(ReceivedDataCallback cb) { slot<ReceivedDataCallback>().set(std::move(cb)); }
void set_connection_state_callback(ConnectionStateCallback cb) { slot<ConnectionStateCallback>().set(std::move(cb)); }
void set_device_discovered_callback(DeviceDiscoveredCallback cb) { discovered_slot().set({std::move(cb)}); }
void clear_scan_result_callback() { scan_slot().clear(); }
void clear_device_discovered_callback() { discovered_slot().clear(); }

void run_scan_result_callback(ScanResult result) {
    // Two tests are needed: the holder is null when nothing was set or the slot was cleared, while
    // `f` is empty when the setter was given an empty std::function. Calling an empty one would
    // throw std::bad_function_call.
    if (auto cb = scan_slot().get(); cb && cb->f) call_quietly(cb->f, std::move(result));
}

void run_adapter_state_callback(BleAdapterState state) {
    log::info(lt::qx_callbacks, "run_adapter_state_callback: {}", to_string(state));
    auto cb = slot<AdapterStateCallback>().get();
    // Only a slot that was never set is logged as an error; an empty std::function passes this
    // test and is skipped silently below.
    if (!cb) {
        log::error(lt::qx_callbacks, "Adapter state callback is not set");
        return;
    }
    if (*cb) call_quietly(*cb, state);
}

void run_battery_level_callback(const Uuid& peripheral, std::uint8_t level) {
    if (auto cb = slot<BatteryLevelCallback>().get(); cb && *cb) call_quietly(*cb, peripheral.to_string(), level);
}

void run_received_data_callback(const Uuid& peripheral, std::vector<std::uint8_t> data) {
    // The bytes are moved, not copied, into the callback's argument. With no callback set they are
    // simply dropped.
    if (auto cb = slot<ReceivedDataCallback>().get(); cb && *cb) call_quietly(*cb, peripheral.to_string(), std::move(data));
}

void run_connection_state_callback(const Uuid& peripheral, BleConnectionState state) {
    log::debug(lt::qx_callbacks, "run_connection_state_callback: {}, {}", peripheral.to_string(), to_string(state));
    if (auto cb = slot<ConnectionStateCallback>().get(); cb && *cb) call_quietly(*cb, peripheral.to_string(), state);
}

void run_device_discovered_callback(ScanResult result) {
    if (auto cb = discovered_slot().get(); cb && cb->f) call_quietly(cb->f, std::move(result));
}

}  // namespace qx_ble_core::callbacks
