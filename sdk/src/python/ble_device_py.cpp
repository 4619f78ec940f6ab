/*
 * Gives Python four awaitable calls that reach a BLE device and resolve to an integer handle. Each
 * reads one text argument, takes a number and hands a coroutine to spawn_awaitable, which returns
 * the asyncio future at once. The scan_and_connect and connect_ble_device bodies store a transport
 * under the number before they finish. The two open calls share open_ble, where one OpenAttempt is
 * held by the body, the cancel hook and the outcome's undo and delivered hooks, so they all act on
 * the same attempt.
 */
#include "python/ble_device_py.hpp"

#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "ble/central.hpp"
#include "ble/connection.hpp"
#include "ble/open.hpp"
#include "ble/scan_connect.hpp"
#include "devices/life_cycle.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/types.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace rt = qx_ble_core::runtime;
namespace lt = log::target;

namespace {

// fetch_add returns the value before the increment, so the first scan_and_connect call gets 0 and
// the next 1; a call that fails later does not give its number back.
std::atomic<std::uint64_t> g_scan_and_connect_handle{0};
std::atomic<std::uint64_t> g_next_transport_handle{0};  // NEXT_TRANSPORT_HANDLE

// The Bound is tested before get(0), so a failed binding is not read from. On false the callers
// return nullptr at once, which relies on a Python error being set by then.
bool text_arg(const char* qualname, const char* param, PyObject* args, PyObject* kwargs, std::string& out) {
    Bound b(Params{qualname, {param}, 1}, args, kwargs);
    return b && b.get(0, out);
}

// ---- transport handles -------------------------------------------------------------

asio::awaitable<PyOutcome> scan_and_connect_body(std::uint64_t handle, std::string target) {
    // The procedure holds a blocking-pool thread to its end; a cancelled
    // call leaves it running and its transport is dropped unkept.
    auto worker = [target] { return rt::runtime_block_on(ble::ble_scan_and_connect(target)); };
    // Starts as an error only so that the variable can be declared outside the try block: the
    // await either replaces it or throws, and the catch then returns.
    Result<std::shared_ptr<ble::BleTransport>> outcome = Error("");
    try {
        // `worker` holds its own copy of `target`: the text is needed again below for the error
        // message, and the thread may still be using it after a cancelled coroutine is gone.
        outcome = co_await rt::runtime_spawn_blocking(std::move(worker));
    } catch (const std::exception& e) {
        co_return PyOutcome::runtime_error(fmt::format("Task join error: {}", e.what()));
    }
    // A scan that ran but failed arrives as an error Result and becomes OSError; an exception out
    // of the await became RuntimeError above.
    if (!outcome)
        co_return PyOutcome::io_error(
            fmt::format("Failed to scan and connect to BLE device '{}': {}", target, outcome.error().message));
    // Stored before the coroutine ends, so the number already names a transport when Python
    // receives it.
    co_await ble::keep_transport(handle, std::move(outcome).value());
    co_return PyOutcome::build([handle] { return PyLong_FromUnsignedLongLong(handle); });
}

// A successful call takes at least three seconds because of the fixed waits, 1 s after the adapter
// start and 2 s after connect_ble. Cancelling during either wait ends the task before anything is
// stored under the handle.
asio::awaitable<PyOutcome> connect_ble_device_body(std::uint64_t handle, std::string device_id) {
    co_await ble::ble_init_adapter();
    co_await rt::sleep_for(std::chrono::seconds(1));
    co_await ble::connect_ble(device_id);
    co_await rt::sleep_for(std::chrono::seconds(2));
    co_await ble::keep_transport(handle, std::make_shared<ble::BleTransport>(device_id));
    co_return PyOutcome::build([handle] { return PyLong_FromUnsignedLongLong(handle); });
}

// ---- device opens ---------------------------------------------------------------------

asio::awaitable<PyOutcome> open_ble_body(std::shared_ptr<ble::OpenAttempt> attempt, ble::BleOpenTarget target) {
    // Chosen while `target` is still whole, as it is moved from below. The format is picked at run
    // time and so needs fmt::runtime, since fmt's compile-time check wants a constant.
    const char* failure =
        target.kind == ble::BleOpenTarget::Kind::Name ? "Failed to open BLE device: {}" : "Failed to open BLE device by ID: {}";
    const std::uint64_t handle = attempt->handle();
    auto open = ble::open_ble_device(std::move(target), attempt);
    auto opened = co_await devices::open_registered(api::TransportKind::Ble, handle, std::move(open));
    if (!opened) co_return PyOutcome::io_error(fmt::format(fmt::runtime(failure), opened.error().message));
    std::shared_ptr<api::DeviceApi> device = std::move(opened).value();
    // A device it took over names this handle once the caller has it.
    co_return PyOutcome::build([handle] { return PyLong_FromUnsignedLongLong(handle); })
        .with_undo([handle, device, attempt] {
            // The cancel hook in open_ble covers a cancelled future; this one also covers a closed
            // loop or a completion dropped unrun. After a cancel the same attempt can therefore be
            // told twice.
            attempt->cancelled();
            devices::abandon_open(api::TransportKind::Ble, handle, device);
        })
        .with_delivered([attempt] { attempt->delivered(); });
}

PyObject* open_ble(const char* qualname, const char* param, ble::BleOpenTarget::Kind kind, PyObject* args,
                   PyObject* kwargs) {
    std::string text;
    // Parsed before next_ble_handle() is called, so a bad argument uses up no number.
    if (!text_arg(qualname, param, args, kwargs, text)) return nullptr;
    // The number is spent also by a failed open.
    auto attempt = std::make_shared<ble::OpenAttempt>(api::next_ble_handle());
    // Cancelled: a takeover from here on says so, and one not made yet is not made.
    return spawn_awaitable(open_ble_body(attempt, ble::BleOpenTarget{kind, std::move(text)}),
                           [attempt] { attempt->cancelled(); });
}

}  // namespace

PyObject* py_scan_and_connect(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string target;
    if (!text_arg("scan_and_connect", "target_name", args, kwargs, target)) return nullptr;
    const std::uint64_t handle = g_scan_and_connect_handle.fetch_add(1);
    return spawn_awaitable(scan_and_connect_body(handle, std::move(target)));
}

PyObject* py_connect_ble_device(PyObject*, PyObject* args, PyObject* kwargs) {
    std::string id;
    if (!text_arg("connect_ble_device", "device_id", args, kwargs, id)) return nullptr;
    // Numbered here, before the task starts, so handles follow the order of the calls even when
    // the connections finish in another order.
    const std::uint64_t handle = g_next_transport_handle.fetch_add(1);
    return spawn_awaitable(connect_ble_device_body(handle, std::move(id)));
}

PyObject* py_open_corvane_ble(PyObject*, PyObject* args, PyObject* kwargs) {
    return open_ble("open_corvane_ble", "device_name", ble::BleOpenTarget::Kind::Name, args, kwargs);
}

PyObject* py_open_corvane_ble_by_id(PyObject*, PyObject* args, PyObject* kwargs) {
    return open_ble("open_corvane_ble_by_id", "device_id", ble::BleOpenTarget::Kind::Id, args, kwargs);
}

const char* const kScanAndConnectDoc = CORVANE_DOC(
    "scan_and_connect(target_name)",
    "Scan and connect to Corvane BLE device using unified API (async version)\n"
    "\n"
    "**Level: Recommended** - High-level API for scanning and connecting to BLE devices.\n"
    "\n"
    "It automatically scans for a device matching the target name and connects to it.\n"
    "\n"
    "Args:\n"
    "    target_name: Device name to search for (case-insensitive partial match)\n"
    "\n"
    "Returns: Transport handle for use with other transport functions\n"
    "\n"
    "Usage in Python:\n"
    "```python\n"
    "transport_handle = await scan_and_connect(\"Corvane\")\n"
    "```");

const char* const kConnectBleDeviceDoc = CORVANE_DOC(
    "connect_ble_device(device_id)",
    "Connect to BLE device directly by device ID (without scanning)\n"
    "\n"
    "**Level: Recommended** - High-level API for connecting to a known BLE device.\n"
    "\n"
    "This function connects to a known BLE device by its ID and returns a transport handle\n"
    "for use with other transport functions.\n"
    "\n"
    "Args:\n"
    "    device_id: The peripheral ID (a UUID text, as in scan results)\n"
    "\n"
    "Returns: Transport handle for use with other transport functions\n"
    "\n"
    "Usage in Python:\n"
    "```python\n"
    "transport_handle = await connect_ble_device(\"00000000-0000-0000-0000-aabbccddeeff\")\n"
    "```");

// The number this call resolves to comes from api::next_ble_handle(), not from the transport
// counters above.
const char* const kOpenCorvaneBleDoc = CORVANE_DOC(
    "open_corvane_ble(device_name)",
    "Open Corvane device via BLE by name and return DeviceApi handle (async version)\n"
    "\n"
    "This function scans for a Corvane device whose name contains the given text, connects to it\n"
    "and returns a DeviceApi handle that can be used for all device operations.\n"
    "\n"
    "Args:\n"
    "    device_name: Name to scan for (e.g. \"Corvane\")\n"
    "\n"
    "Returns: DeviceApi handle for use with other device functions\n"
    "\n"
    "Usage in Python:\n"
    "```python\n"
    "device_handle = await open_corvane_ble(\"Corvane\")\n"
    "```");

const char* const kOpenCorvaneBleByIdDoc = CORVANE_DOC(
    "open_corvane_ble_by_id(device_id)",
    "Open Corvane device via BLE by device ID and return DeviceApi handle (async version)\n"
    "\n"
    "This function connects directly to a Corvane device by its ID and returns a DeviceApi handle\n"
    "that can be used for all device operations.\n"
    "\n"
    "Args:\n"
    "    device_id: Device ID or address (e.g. \"AA:BB:CC:DD:EE:FF\")\n"
    "\n"
    "Returns: DeviceApi handle for use with other device functions\n"
    "\n"
    "Usage in Python:\n"
    "```python\n"
    "device_handle = await open_corvane_ble_by_id(\"AA:BB:CC:DD:EE:FF\")\n"
    "```");

}  // namespace corvane::python
