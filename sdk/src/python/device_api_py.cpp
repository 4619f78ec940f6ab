#include "python/device_api_py.hpp"

#include <fmt/format.h>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "ble/open.hpp"
#include "edf/mod.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/callback_registry.hpp"
#include "python/types.hpp"
#include "runtime/run_to_end.hpp"
#include "runtime/spawn.hpp"
#include "serial/mod.hpp"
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

asio::awaitable<void> shut_down(std::shared_ptr<api::DeviceApi> device) {
    auto guard = co_await device->transport->lock.lock();
    device->transport->closing.store(true);
    co_await device->transport->transport->shutdown();
    // Another call may still hold the device: a recording it feeds stops now.
    edf::close_edf_feed(device->stream_context);
}

asio::awaitable<void> close_abandoned(std::uint64_t handle, std::shared_ptr<api::DeviceApi> device) {
    log::debug(lt::device_api_py, "Closing the device of an open nobody received, handle: {}", handle);
    // Shut down first: that frees the port and needs no registry lock.
    co_await shut_down(device);
    device.reset();
    // Whatever is registered under the handle is this device: nobody else had the number.
    (void)co_await api::serial_devices().remove(handle);
}

// An open whose caller never got the handle: nobody could close the device,
// so it is closed here; the handle's number stays spent.
void abandon_open(std::uint64_t handle, std::shared_ptr<api::DeviceApi> device) {
    qx_ble_core::runtime::runtime_spawn(close_abandoned(handle, std::move(device)));
}

asio::awaitable<PyOutcome> open_serial_body(Result<std::uint64_t> handle, std::shared_ptr<serial::OpenAttempt> attempt) {
    if (!handle) co_return PyOutcome::io_error(fmt::format("Failed to open Corvane device: {}", handle.error().message));
    const std::uint64_t h = handle.value();
    auto opened = co_await serial::open_serial_device(h, attempt);
    if (!opened) co_return PyOutcome::io_error(fmt::format("Failed to open Corvane device: {}", opened.error().message));
    std::shared_ptr<api::DeviceApi> device = std::move(opened).value();
    std::exception_ptr interrupted;
    try {
        co_await api::serial_devices().insert(h, device);
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted) {
        abandon_open(h, std::move(device));
        std::rethrow_exception(interrupted);
    }
    // Once the handle is delivered, an open that finds the port held refuses at once.
    co_return PyOutcome::build([h] { return PyLong_FromUnsignedLongLong(h); })
        .with_undo([h, device] { abandon_open(h, device); })
        .with_delivered([attempt] { attempt->delivered.store(true, std::memory_order_release); });
}

enum class Closed { None, Serial, Ble };

// The device leaves its map first and is shut down without the map's lock:
// the shutdown waits for the device's own impedance callback, while the
// look-ups, opens and closes of every other device need that lock. Once
// removed, the handle is invalid for every call, a second close included.
asio::awaitable<Closed> close_registered(std::uint64_t handle) {
    if (auto device = co_await api::serial_devices().remove(handle)) {
        co_await shut_down(device);
        log::info(lt::device_api_py, "Successfully closed and removed serial device for handle: {}", handle);
        device.reset();  // last reference: the transport logs its release
        co_return Closed::Serial;
    }
    if (auto device = co_await api::ble_devices().remove(handle)) {
        co_await ble::shutdown_ble_device(*device);
        edf::close_edf_feed(device->stream_context);
        log::info(lt::device_api_py, "Successfully closed and removed BLE device for handle: {}", handle);
        device.reset();
        co_return Closed::Ble;
    }
    co_return Closed::None;
}

asio::awaitable<PyOutcome> close_body(std::uint64_t handle) {
    // A close that has begun runs to its end even when the call is
    // cancelled: stopping half-way would leave tasks, port and callbacks
    // alive behind a handle that is already gone.
    const Closed closed = co_await qx_ble_core::runtime::run_to_end(close_registered(handle));
    if (closed == Closed::None)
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

namespace {
// A device function whose one parameter is `handle`.
template <const char* Name, asio::awaitable<PyOutcome> (*Body)(std::uint64_t)>
PyObject* handle_function(PyObject* args, PyObject* kwargs) {
    std::uint64_t handle = 0;
    if (!handle_arg(Name, args, kwargs, handle)) return nullptr;
    return spawn_awaitable(Body(handle));
}
constexpr char kCloseDevice[] = "close_device";
}  // namespace

PyObject* py_close_device(PyObject*, PyObject* args, PyObject* kwargs) {
    return handle_function<kCloseDevice, close_body>(args, kwargs);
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
