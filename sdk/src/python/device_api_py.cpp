#include "python/device_api_py.hpp"

#include <fmt/format.h>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "devices/life_cycle.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/test_hooks.hpp"
#include "python/callback_registry.hpp"
#include "python/types.hpp"
#include "runtime/run_to_end.hpp"
#include "serial/open.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace lt = log::target;

namespace {

bool handle_arg(const char* qualname, PyObject* args, PyObject* kwargs, std::uint64_t& handle) {
    Bound b(Params{qualname, {"handle"}, 1}, args, kwargs);
    return b && b.get(0, handle);
}

bool no_args(const char* qualname, PyObject* args, PyObject* kwargs) {
    Bound b(Params{qualname, {}, 0}, args, kwargs);
    return static_cast<bool>(b);
}

// ---- open / close --------------------------------------------------------------

asio::awaitable<PyOutcome> open_serial_body(Result<std::uint64_t> handle, std::shared_ptr<serial::OpenAttempt> attempt) {
    if (!handle) co_return PyOutcome::io_error(fmt::format("Failed to open Corvane device: {}", handle.error().message));
    const std::uint64_t h = handle.value();
    auto open = serial::open_serial_device(h, attempt);
    auto opened = co_await devices::open_registered(api::TransportKind::Serial, h, std::move(open));
    if (!opened) co_return PyOutcome::io_error(fmt::format("Failed to open Corvane device: {}", opened.error().message));
    std::shared_ptr<api::DeviceApi> device = std::move(opened).value();
    // Once the handle is delivered, an open that finds the port held refuses at once.
    co_return PyOutcome::build([h] { return PyLong_FromUnsignedLongLong(h); })
        .with_undo([h, device] { devices::abandon_open(api::TransportKind::Serial, h, device); })
        .with_delivered([attempt] { attempt->delivered.store(true, std::memory_order_release); });
}

// `place`: the close's place in its device's call order, taken at the call
// (null: no such device, or its close was called already).
asio::awaitable<PyOutcome> close_body(std::uint64_t handle, std::shared_ptr<api::CallPlace> place) {
    co_await test_hold_point();
    // A close that has begun runs to its end even when the call is
    // cancelled: stopping half-way would leave tasks, port and callbacks
    // alive behind a handle that is already gone. It begins once the calls
    // made before it have been written.
    std::optional<devices::TransportKind> closed;
    if (place) closed = co_await qx_ble_core::runtime::run_to_end(devices::close_registered(handle, std::move(place)));
    if (!closed)
        co_return PyOutcome::value_error(fmt::format("Invalid or already closed device handle: {}", handle));
    log::debug(lt::device_api_py, "Removing all Python callbacks for handle: {}", handle);
    clear_handle_callbacks(handle);
    co_return PyOutcome::none();
}

}  // namespace

PyObject* py_open_corvane_serial(PyObject*, PyObject* args, PyObject* kwargs) {
    if (!no_args("open_corvane_serial", args, kwargs)) return nullptr;
    // The number is spent by every call, also one that fails later. Until
    // its handle reaches the caller, an immediate retry (after a cancel)
    // waits for the port instead of finding it held.
    auto attempt = std::make_shared<serial::OpenAttempt>();
    return spawn_awaitable(open_serial_body(api::next_serial_handle(), std::move(attempt)));
}

PyObject* py_close_device(PyObject*, PyObject* args, PyObject* kwargs) {
    std::uint64_t handle = 0;
    if (!handle_arg("close_device", args, kwargs, handle)) return nullptr;
    auto close = api::enter_close(handle);
    PyObject* future = spawn_awaitable(close_body(handle, close.place));
    if (!future) close.not_started();
    return future;
}
const char* const kOpenCorvaneSerialDoc = CORVANE_DOC(
    "open_corvane_serial()",
    "Open Corvane device and return DeviceApi handle (async version)\n"
    "\n"
    "This function opens an Corvane device and returns a DeviceApi handle that can be used\n"
    "for all device operations including configuration, data streaming, and OTA updates.\n"
    "\n"
    "Returns: DeviceApi handle for use with other device functions\n"
    "\n"
    "Usage in Python:\n"
    "```python\n"
    "device_handle = await open_corvane_serial()\n"
    "```");

const char* const kCloseDeviceDoc = CORVANE_DOC(
    "close_device(handle)",
    "Close a device connection and release all associated resources\n"
    "\n"
    "This function closes either a serial or BLE device connection associated with\n"
    "the provided handle. It removes the device from the global active maps and\n"
    "cleans up all registered Python callbacks to prevent resource leaks.\n"
    "\n"
    "Args:\n"
    "  handle: The DeviceApi handle returned by open_corvane_serial or open_corvane_ble.\n"
    "\n"
    "Usage in Python:\n"
    "```python\n"
    "await close_device(device_handle)\n"
    "```");

}  // namespace corvane::python
