/*
 * Connects Python with the BLE layer in both directions. Calls come in through the rows of
 * ble_methods(): quick ones answer directly, while those that wait convert their arguments first
 * and then return a future from spawn_awaitable. Events go out through callback slots, where an
 * installed bridge calls call_python, which looks up the Python callable in the holder for that
 * event and calls it. Holder and slot are a pair: the setters change both under the holder's
 * mutex, and the two clear functions empty the holder before the slot.
 */
#include "python/ble_py.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/device_info.hpp"
#include "ble/ids.hpp"
#include "ble/transport.hpp"
#include "callbacks/callbacks.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/entry.hpp"
#include "python/types.hpp"

namespace corvane::python {

namespace cb = qx_ble_core::callbacks;

namespace {

// ---- Python callables behind the event slots -------------------------------------
//
// Each setter keeps its callable in a holder and installs a bridge in the
// slot. The bridge takes the GIL, copies the callable under the holder's
// lock and calls it unlocked; a callable's exception is dropped.

struct Holder {
    // Taken with the GIL already held, both in call_python and in the setters. Keep that order: a
    // thread that held this mutex while waiting for the GIL could deadlock with one doing the
    // opposite.
    std::mutex mutex;
    // Empty while no callback is set; call_python then returns before it builds any arguments.
    Ref callable;
};

// The order matters: the value indexes both the array in holder() and kNames in py_set_callback,
// so BatteryLevel, value 5, uses the sixth entry of each. A new event needs a larger array, a name
// at the same position and a case in install().
enum class Which { AdapterState, ScanResult, DeviceDiscovered, ConnectionState, ReceivedData, BatteryLevel, DeviceInfo };

// The array is allocated once and deliberately not freed, so no callable is released during static
// destruction, when the interpreter may already be gone.
Holder& holder(Which w) {
    static auto* holders = new Holder[7];
    return holders[static_cast<int>(w)];
}

// Builds the call's arguments (a new tuple) with the GIL held.
template <typename Build>
void call_python(Which w, Build build) {
    with_gil(GilUse::EventCallback, [&] {
        Ref callable;
        {
            // The copy holds its own reference, so the callable survives being replaced by a
            // setter during the call. The lock ends with this block because a callback may call
            // its own setter, which would lock the same non-recursive mutex again.
            std::lock_guard lock(holder(w).mutex);
            callable = holder(w).callable.clone();
        }
        // Can happen during a clear: py_clear_callback empties the holder first, and an event
        // arriving before the slot is cleared ends here.
        if (!callable) return;
        // A failed build gives an empty `args`, which skips the call and leaves `result` empty
        // too, so the one check below handles both a failed build and a raising callable.
        Ref args = Ref::steal(build());
        Ref result = args ? Ref::steal(PyObject_CallObject(callable.get(), args.get())) : Ref();
        // An error left set would surface in whatever Python code runs next on this thread.
        if (!result) PyErr_Clear();
    });
}

// Returns a new reference, or nullptr with an error set if the dict itself cannot be made. Any
// later failure still yields a dict, so a callback may find a key absent.
PyObject* scan_dict(const cb::ScanResult& r) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    // A failed insertion leaves the key out.
    auto put = [d](const char* key, PyObject* v) {
        // PyDict_SetItemString takes its own reference instead of stealing one, so `v` has to be
        // released on success as well as on failure. Clearing the error lets the next key start
        // with none pending.
        if (!v || PyDict_SetItemString(d, key, v) < 0) PyErr_Clear();
        Py_XDECREF(v);
    };
    put("id", new_str(r.id));
    put("name", new_str(r.name));
    put("rssi", PyLong_FromLong(r.rssi));
    return d;
}

PyObject* info_dict(const ble::BLEDeviceInfo& i) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    // Pointers into `i`, not copies; they are used only inside this function, while the caller's
    // object is alive.
    const std::pair<const char*, const std::string*> items[] = {
        {"manufacturer", &i.manufacturer}, {"model", &i.model}, {"serial", &i.serial},
        {"hardware", &i.hardware}, {"firmware", &i.firmware}};
    for (auto& [key, value] : items) {
        // As in scan_dict, a value that cannot be converted or inserted costs only its own key.
        PyObject* v = new_str(*value);
        if (!v || PyDict_SetItemString(d, key, v) < 0) PyErr_Clear();
        Py_XDECREF(v);
    }
    return d;
}

// Takes over a reference to each item, whether or not it succeeds, so callers can pass freshly
// made objects inline and need not check them. A null item makes the whole result nullptr, with
// the error of the failed conversion left for call_python to clear.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    bool ok = t != nullptr;
    for (PyObject* o : items) {
        if (!o) ok = false;
        // The loop goes on after a null so that later items are not leaked. With {null, bytes},
        // slot 0 stays empty, the bytes object goes into slot 1, and releasing the tuple below
        // frees it.
        if (t && o)
            PyTuple_SetItem(t, i, o);  // steals
        else
            Py_XDECREF(o);
        ++i;
    }
    if (!ok) {
        Py_XDECREF(t);
        return nullptr;
    }
    return t;
}

// One row per setter: its holder, the bridge and the do-nothing callback.
void install(Which w, bool bridge) {
    // The bridges capture nothing and find the callable through `w` at each event, so the slot
    // itself never owns a Python object. Without a bridge the slot gets a callback that does
    // nothing. Both arms are wrapped in the slot's type because two lambdas have no common type
    // for the conditional operator.
    switch (w) {
        case Which::AdapterState:
            cb::set_adapter_state_callback(bridge ? cb::AdapterStateCallback([](cb::BleAdapterState s) {
                call_python(Which::AdapterState, [s] { return tuple_of({new_str(cb::to_string(s))}); });
            })
                                                  : cb::AdapterStateCallback([](cb::BleAdapterState) {}));
            break;
        case Which::ScanResult:
            // `r` is the bridge's own parameter and outlives the call, so the builder can refer to
            // it without a copy.
            cb::set_scan_result_callback(bridge ? cb::ScanResultCallback([](cb::ScanResult r) {
                call_python(Which::ScanResult, [&r] { return tuple_of({scan_dict(r)}); });
            })
                                                : cb::ScanResultCallback([](cb::ScanResult) {}));
            break;
        case Which::DeviceDiscovered:
            // Passes the same id, name and rssi dict as the scan-result event, but through its own
            // slot and holder, so the two can be set and cleared independently.
            cb::set_device_discovered_callback(bridge ? cb::DeviceDiscoveredCallback([](cb::ScanResult r) {
                call_python(Which::DeviceDiscovered, [&r] { return tuple_of({scan_dict(r)}); });
            })
                                                      : cb::DeviceDiscoveredCallback([](cb::ScanResult) {}));
            break;
        case Which::ConnectionState:
            cb::set_connection_state_callback(
                bridge ? cb::ConnectionStateCallback([](const std::string& id, cb::BleConnectionState s) {
                    call_python(Which::ConnectionState,
                                [&] { return tuple_of({new_str(id), new_str(cb::to_string(s))}); });
                })
                       : cb::ConnectionStateCallback([](const std::string&, cb::BleConnectionState) {}));
            break;
        case Which::ReceivedData:
            // The length is passed explicitly, so zero bytes inside the data are kept, and Python
            // receives its own copy of the buffer.
            cb::set_received_data_callback(
                bridge ? cb::ReceivedDataCallback([](const std::string& id, std::vector<std::uint8_t> data) {
                    call_python(Which::ReceivedData, [&] {
                        return tuple_of({new_str(id), PyBytes_FromStringAndSize(
                                                          reinterpret_cast<const char*>(data.data()),
                                                          static_cast<Py_ssize_t>(data.size()))});
                    });
                })
                       : cb::ReceivedDataCallback([](const std::string&, std::vector<std::uint8_t>) {}));
            break;
        case Which::BatteryLevel:
            // The level reaches Python as an int exactly as reported; its type bounds it to 0..255
            // and nothing here narrows that to a percentage.
            cb::set_battery_level_callback(
                bridge ? cb::BatteryLevelCallback([](const std::string& id, std::uint8_t level) {
                    call_python(Which::BatteryLevel,
                                [&] { return tuple_of({new_str(id), PyLong_FromLong(level)}); });
                })
                       : cb::BatteryLevelCallback([](const std::string&, std::uint8_t) {}));
            break;
        case Which::DeviceInfo:
            ble::set_device_info_callback(
                bridge ? ble::DeviceInfoCallback([](const std::string& id, ble::BLEDeviceInfo info) {
                    call_python(Which::DeviceInfo, [&] { return tuple_of({new_str(id), info_dict(info)}); });
                })
                       : ble::DeviceInfoCallback([](const std::string&, ble::BLEDeviceInfo) {}));
            break;
    }
}

// One instance per event, because a method row needs a plain function pointer and has no room for
// saying which event is meant.
template <Which W>
PyObject* py_set_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kNames[] = {"set_adapter_state_callback",  "set_scan_result_callback",
                                             "set_device_discovered_callback", "set_connection_state_callback",
                                             "set_received_data_callback",  "set_battery_level_callback",
                                             "set_device_info_callback"};
    Bound b(Params{kNames[static_cast<int>(W)], {"callback"}, 1}, args, kwargs);
    if (!b) return nullptr;
    PyObject* given = b[0];
    // Declared outside the locked block so that, even if install() throws, the old callable is
    // released after the mutex.
    Ref old;
    {
        // Holder and slot change under one lock, so two setters for the same event cannot
        // interleave and leave a stored callable behind a do-nothing slot.
        std::lock_guard lock(holder(W).mutex);
        // Moving out is also what clears the holder: for None nothing is stored afterwards, and
        // the slot gets the do-nothing callback.
        old = std::move(holder(W).callable);
        if (given != Py_None) holder(W).callable = Ref::borrow(given);
        install(W, given != Py_None);
    }
    // Released unlocked: a finaliser may call this very setter.
    old.reset();
    Py_RETURN_NONE;
}

// Only for ScanResult and DeviceDiscovered. Both the name and the final branch treat anything but
// ScanResult as DeviceDiscovered, so another event would need its own case in each.
template <Which W>
PyObject* py_clear_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{W == Which::ScanResult ? "clear_scan_result_callback" : "clear_device_discovered_callback", {}, 0},
            args, kwargs);
    if (!b) return nullptr;
    Ref old;
    {
        std::lock_guard lock(holder(W).mutex);
        old = std::move(holder(W).callable);
    }
    old.reset();
    if (W == Which::ScanResult)
        cb::clear_scan_result_callback();
    else
        cb::clear_device_discovered_callback();
    Py_RETURN_NONE;
}

// ---- adapter, scanning, connections, writes -------------------------------------------

PyObject* py_ble_init_adapter(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"ble_init_adapter", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    // The lambda is called on the spot and its closure is gone when this statement ends, while the
    // coroutine runs on. That works only because it captures nothing; a body that needs data takes
    // it as by-value parameters, like start_scan_body.
    return spawn_awaitable([]() -> asio::awaitable<PyOutcome> {
        co_await ble::ble_init_adapter();
        co_return PyOutcome::none();
    }());
}

// Called once for each item, with `ctx` pointing at the result vector. For ["abc", a valid UUID]
// it returns true twice and stores one entry; only an item that cannot be read as text returns
// false and fails the whole call.
bool collect_uuid(PyObject* item, void* ctx) {
    std::string text;
    if (!convert(item, text)) return false;
    // Texts that are no UUID are skipped.
    if (auto u = ble::Uuid::parse(text)) static_cast<std::vector<ble::Uuid>*>(ctx)->push_back(*u);
    return true;
}

// An error Status becomes RuntimeError with its message unchanged; otherwise the future resolves
// to None.
asio::awaitable<PyOutcome> start_scan_body(std::vector<ble::Uuid> uuids) {
    Status st = co_await ble::start_scan_with_uuids(std::move(uuids));
    if (!st) co_return PyOutcome::runtime_error(st.error().message);
    co_return PyOutcome::none();
}

PyObject* py_start_scan_with_uuids(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"start_scan_with_uuids", {"service_uuids"}, 1}, args, kwargs);
    if (!b) return nullptr;
    std::vector<ble::Uuid> uuids;
    // The sequence is converted here and not in the body because it reads Python objects, which
    // needs the GIL; the body then works on plain C++ values.
    if (!for_each_in_sequence(b[0], collect_uuid, &uuids)) {
        prefix_type_error(b.name(0));
        return nullptr;
    }
    return spawn_awaitable(start_scan_body(std::move(uuids)));
}

PyObject* py_stop_scan(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"stop_scan", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return spawn_awaitable([]() -> asio::awaitable<PyOutcome> {
        co_await ble::stop_scan();
        co_return PyOutcome::none();
    }());
}

// Resolves to None and stores no transport, unlike connect_ble_device, which returns a handle. The
// ID is taken by value so that it lives in the coroutine's frame after the entry function has
// returned.
asio::awaitable<PyOutcome> connect_body(std::string id) {
    co_await ble::connect_ble(std::move(id));
    co_return PyOutcome::none();
}

asio::awaitable<PyOutcome> disconnect_body(std::string id) {
    co_await ble::disconnect_ble(std::move(id));
    co_return PyOutcome::none();
}

// Shared by connect_ble and disconnect_ble, which differ only in the reported name and the body to
// start.
template <const char* Name, asio::awaitable<PyOutcome> (*Body)(std::string)>
PyObject* py_device_id_function(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{Name, {"device_id"}, 1}, args, kwargs);
    std::string id;
    if (!b || !b.get(0, id)) return nullptr;
    return spawn_awaitable(Body(std::move(id)));
}
// Named arrays, because a string literal cannot be a template argument; the UUID getter names
// below exist for the same reason.
constexpr char kConnectBle[] = "connect_ble";
constexpr char kDisconnectBle[] = "disconnect_ble";

asio::awaitable<PyOutcome> write_body(std::string id, std::vector<std::uint8_t> data, bool without_response) {
    Status st = co_await ble::write_value(std::move(id), std::move(data), without_response);
    if (!st) co_return PyOutcome::runtime_error(st.error().message);
    co_return PyOutcome::none();
}

PyObject* py_ble_write_value(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"ble_write_value", {"device_id", "data", "without_response"}, 3}, args, kwargs);
    std::string id;
    std::vector<std::uint8_t> data;
    bool without_response = false;
    // Conversions run left to right and stop at the first failure, so nothing is written unless
    // all three arguments are good. The data is copied into the vector, and later changes to the
    // Python object do not affect the write.
    if (!b || !b.get(0, id) || !b.get(1, data) || !b.get(2, without_response)) return nullptr;
    return spawn_awaitable(write_body(std::move(id), std::move(data), without_response));
}

// Returns None directly instead of a future, so callers must not await it. Past the conversion to
// an unsigned integer, the value is handed on without a range check here.
PyObject* py_set_mtu(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"set_mtu", {"mtu"}, 1}, args, kwargs);
    std::uint64_t mtu = 0;
    if (!b || !b.get(0, mtu)) return nullptr;
    ble::set_mtu(mtu);
    Py_RETURN_NONE;
}

// Also answers directly. The result is a snapshot and may be out of date as soon as it is
// returned, since scans start and stop in other tasks.
PyObject* py_is_scanning(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"is_scanning", {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return PyBool_FromLong(ble::is_scanning());
}

// `U` is the address of a constant fixed at compile time; the text is formatted anew on each call.
template <const char* Name, const ble::Uuid* U>
PyObject* py_uuid_getter(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{Name, {}, 0}, args, kwargs);
    if (!b) return nullptr;
    return new_str(U->to_string());
}
constexpr char kGetServiceUuid[] = "get_ble_service_uuid";
constexpr char kGetTxUuid[] = "get_ble_tx_char_uuid";
constexpr char kGetRxUuid[] = "get_ble_rx_char_uuid";

// ---- the rows ------------------------------------------------------------------------

#define BLE_DOC(sig, first, level) CORVANE_DOC(sig, first "\n\n" level)

}  // namespace

// Built on the first call and never freed, because CPython function objects keep pointing at their
// PyMethodDef row. The vector has no null end row, so its size marks the end.
const std::vector<PyMethodDef>& ble_methods() {
    static const auto* rows = new std::vector<PyMethodDef>{
        {"ble_init_adapter", entry<py_ble_init_adapter>(), kArgs,
         BLE_DOC("ble_init_adapter()", "Initialize BLE adapter",
                 "**Level: Advanced** - For custom BLE workflows. Most users should use `scan_and_connect()` instead.")},
        {"start_scan_with_uuids", entry<py_start_scan_with_uuids>(), kArgs,
         BLE_DOC("start_scan_with_uuids(service_uuids)", "Start BLE scan with service UUIDs",
                 "**Level: Advanced** - For custom BLE workflows. Most users should use `scan_and_connect()` instead.")},
        {"stop_scan", entry<py_stop_scan>(), kArgs,
         BLE_DOC("stop_scan()", "Stop BLE scan", "**Level: Advanced** - For custom BLE workflows.")},
        {"connect_ble", entry<py_device_id_function<kConnectBle, connect_body>>(), kArgs,
         BLE_DOC("connect_ble(device_id)", "Connect to BLE device",
                 "**Level: Advanced** - For custom BLE workflows. Most users should use `connect_ble_device()` "
                 "instead.")},
        {"disconnect_ble", entry<py_device_id_function<kDisconnectBle, disconnect_body>>(), kArgs,
         BLE_DOC("disconnect_ble(device_id)", "Disconnect from BLE device",
                 "**Level: Advanced** - For custom BLE workflows.")},
        {"ble_write_value", entry<py_ble_write_value>(), kArgs,
         BLE_DOC("ble_write_value(device_id, data, without_response)", "Write value to BLE device",
                 "**Level: Advanced** - Low-level BLE write operation. Most users should use high-level device "
                 "APIs.")},
        {"set_mtu", entry<py_set_mtu>(), kArgs,
         BLE_DOC("set_mtu(mtu)", "Set MTU size", "**Level: Advanced** - Configure BLE MTU size for custom scenarios.")},
        {"is_scanning", entry<py_is_scanning>(), kArgs,
         BLE_DOC("is_scanning()", "Check if scanning", "**Level: Advanced** - Query BLE scanning state.")},
        {"set_adapter_state_callback", entry<py_set_callback<Which::AdapterState>>(), kArgs,
         BLE_DOC("set_adapter_state_callback(callback)", "Set adapter state callback",
                 "**Level: Advanced** - For monitoring BLE adapter state changes.")},
        {"set_scan_result_callback", entry<py_set_callback<Which::ScanResult>>(), kArgs,
         BLE_DOC("set_scan_result_callback(callback)", "Set scan result callback",
                 "**Level: Advanced** - For custom BLE scan result handling.")},
        {"set_device_discovered_callback", entry<py_set_callback<Which::DeviceDiscovered>>(), kArgs,
         BLE_DOC("set_device_discovered_callback(callback)", "Set device discovered callback",
                 "**Level: Advanced** - For custom BLE device discovery handling.")},
        {"set_connection_state_callback", entry<py_set_callback<Which::ConnectionState>>(), kArgs,
         BLE_DOC("set_connection_state_callback(callback)", "Set connection state callback",
                 "**Level: Advanced** - For monitoring BLE connection state changes.")},
        {"set_received_data_callback", entry<py_set_callback<Which::ReceivedData>>(), kArgs,
         BLE_DOC("set_received_data_callback(callback)", "Set received data callback",
                 "**Level: Advanced** - For custom BLE data reception handling.")},
        {"set_battery_level_callback", entry<py_set_callback<Which::BatteryLevel>>(), kArgs,
         BLE_DOC("set_battery_level_callback(callback)", "Set battery level callback",
                 "**Level: Advanced** - For monitoring device battery level.")},
        {"set_device_info_callback", entry<py_set_callback<Which::DeviceInfo>>(), kArgs,
         BLE_DOC("set_device_info_callback(callback)", "Set device info callback",
                 "**Level: Advanced** - For receiving device information updates.")},
        {"clear_device_discovered_callback", entry<py_clear_callback<Which::DeviceDiscovered>>(), kArgs,
         BLE_DOC("clear_device_discovered_callback()", "Clear device discovered callback",
                 "**Level: Advanced** - Clear the device discovered callback.")},
        {"clear_scan_result_callback", entry<py_clear_callback<Which::ScanResult>>(), kArgs,
         BLE_DOC("clear_scan_result_callback()", "Clear scan result callback",
                 "**Level: Advanced** - Clear the scan result callback.")},
        {"get_ble_service_uuid", entry<py_uuid_getter<kGetServiceUuid, &ble::kServiceUuid>>(), kArgs,
         BLE_DOC("get_ble_service_uuid()", "Get Corvane service UUID",
                 "**Level: Utility** - Returns the BLE service UUID for Corvane devices.")},
        {"get_ble_tx_char_uuid", entry<py_uuid_getter<kGetTxUuid, &ble::kTxCharUuid>>(), kArgs,
         BLE_DOC("get_ble_tx_char_uuid()", "Get Corvane TX characteristic UUID",
                 "**Level: Utility** - Returns the BLE TX characteristic UUID for Corvane devices.")},
        {"get_ble_rx_char_uuid", entry<py_uuid_getter<kGetRxUuid, &ble::kRxCharUuid>>(), kArgs,
         BLE_DOC("get_ble_rx_char_uuid()", "Get Corvane RX characteristic UUID",
                 "**Level: Utility** - Returns the BLE RX characteristic UUID for Corvane devices.")},
    };
    return *rows;
}

}  // namespace corvane::python
