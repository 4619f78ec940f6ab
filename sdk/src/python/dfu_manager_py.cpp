#include "python/dfu_manager_py.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "dfu/manager.hpp"
#include "dfu/ota.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/call_device.hpp"
#include "python/dfu_py.hpp"
#include "python/test_hooks.hpp"
#include "python/types.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace {

// Runs one command on the device looked up (its place taken) at the call; None or RuntimeError.
template <typename Op>
asio::awaitable<PyOutcome> command_body(CallDevice device, Op op) {
    co_await test_hold_point();
    if (!device) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    auto sending = op(*device);  // g++ 12: see suspend()
    Status st = co_await std::move(sending);
    if (!st) co_return PyOutcome::runtime_error(st.error().message);
    co_return PyOutcome::none();
}

// ---- progress delivery ------------------------------------------------------------

// "TypeName: str" of the pending exception (cleared).
std::string exception_text() {
    FetchedError error;
    PyObject* v = error.normalize().value();
    if (!v) return "unknown error";
    return type_name(v) + ": " + str_of(v);
}

void deliver_progress(PyObject* callable, const dfu::DfuProgress& p) {
    DfuProgressValue value;
    value.state = static_cast<PyDfuState>(p.state);
    value.total_bytes = p.total_bytes;
    value.uploaded_bytes = p.uploaded_bytes;
    value.percentage =
        p.total_bytes == 0 ? 0.0 : static_cast<double>(p.uploaded_bytes) / static_cast<double>(p.total_bytes) * 100.0;
    value.message = p.message;
    Ref progress = Ref::steal(wrap_dfu_progress(std::move(value)));
    Ref result = progress ? Ref::steal(PyObject_CallFunctionObjArgs(callable, progress.get(), nullptr)) : Ref();
    if (!result)
        log::warn(log::target::dfu_manager_py, "Error calling progress callback: {}", exception_text());
}

void call_progress(PyObject* callable, const dfu::DfuProgress& p) {
    with_gil(GilUse::ProgressCallback, [&] { deliver_progress(callable, p); });
}

dfu::DfuProgressFn progress_closure(Ref callable) {
    if (!callable || callable.get() == Py_None) return {};
    auto held = std::make_shared<Ref>(std::move(callable));
    return [held](const dfu::DfuProgress& p) { call_progress(held->get(), p); };
}

// ---- configuration, read at the call -----------------------------------------------

// The item as an unsigned 64-bit integer; nullopt for a missing key, a failed
// item access or a failed conversion (the error is discarded).
std::optional<std::uint64_t> config_item(PyObject* config, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    Ref item = k ? Ref::steal(PyObject_GetItem(config, k.get())) : Ref();
    std::uint64_t v = 0;
    if (!item || !convert(item.get(), v)) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

dfu::DfuConfig read_config(PyObject* config, std::uint64_t handle) {
    if (config == Py_None) return dfu::default_dfu_config(handle);
    const dfu::DfuConfig fixed;
    dfu::DfuConfig cfg;
    cfg.segment_size = config_item(config, "segment_size").value_or(fixed.segment_size);
    cfg.segment_delay_ms = config_item(config, "segment_delay_ms").value_or(fixed.segment_delay_ms);
    return cfg;
}

// ---- cancels seen before asyncio reports them -----------------------------------------

// Updates whose future may yet be cancelled, with their stop flags. asyncio
// runs a cancelled future's done callbacks, which tell the update, only at
// the loop's next turn; a start_dfu called at once tells them first, so that
// it finds a cancelled update of its device stopping, not running.
struct TrackedUpdate {
    Ref future;  // a weak reference
    dfu::DfuStop stop;
};

// GIL held for every use; never destroyed, as its references need the GIL.
std::vector<TrackedUpdate>& tracked_updates() {
    static auto* updates = new std::vector<TrackedUpdate>();
    return *updates;
}

// Stops the updates whose future was cancelled and forgets them, and the
// ended ones (their flag is set as they end).
void stop_cancelled_updates() {
    std::erase_if(tracked_updates(), [](const TrackedUpdate& t) {
        if (t.stop->load(std::memory_order_relaxed)) return true;
        Ref future = Ref::steal(PyObject_CallNoArgs(t.future.get()));
        if (!future) {
            PyErr_Clear();
            return true;
        }
        if (future.get() == Py_None) return true;  // gone with its call
        if (!future_cancelled(future.get())) return false;
        t.stop->store(true, std::memory_order_relaxed);
        return true;
    });
}

void track_update(PyObject* future, dfu::DfuStop stop) {
    Ref weak = Ref::steal(PyWeakref_NewRef(future, nullptr));
    if (!weak) {
        PyErr_Clear();  // only its early stop is lost
        return;
    }
    tracked_updates().push_back(TrackedUpdate{std::move(weak), std::move(stop)});
}

// `device`: looked up at the call, without a place: the update takes its
// place once its first frame is ready (see Update::run).
asio::awaitable<PyOutcome> start_dfu_body(std::optional<api::DeviceApi> device, dfu::DfuConfig config,
                                          dfu::DfuProgressFn progress, std::string path, dfu::DfuStop stop) {
    co_await test_hold_point();
    if (!device) {
        stop->store(true, std::memory_order_relaxed);  // ended before it began
        co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    }
    // Said as it is: the update's own steps would only say their command failed.
    Status st = device->usable();
    if (st) {
        dfu::DfuContext ctx{std::move(*device), config, std::move(progress), nullptr, stop};
        st = co_await dfu::run_dfu(std::move(ctx), std::move(path));
    } else {
        stop->store(true, std::memory_order_relaxed);
    }
    if (!st) co_return PyOutcome::runtime_error("DFU failed: " + st.error().message);
    co_return PyOutcome::none();
}

}  // namespace

PyObject* py_start_ota(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"start_ota", {"handle", "file_size", "md5"}, 3}, args, kwargs);
    std::uint64_t handle = 0;
    std::uint32_t size = 0;
    std::string md5;
    if (!b || !b.get(0, handle) || !b.get(1, size) || !b.get(2, md5)) return nullptr;
    auto start = [size, md5 = std::move(md5)](const api::DeviceApi& d) { return dfu::ota_start(d, size, md5); };
    return spawn_awaitable(command_body(CallDevice(api::enter_call(handle)), std::move(start)));
}

PyObject* py_send_ota_segment(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"send_ota_segment", {"handle", "offset", "length", "seq", "data"}, 5}, args, kwargs);
    std::uint64_t handle = 0;
    std::uint32_t offset = 0, length = 0;
    std::uint8_t seq = 0;
    std::vector<std::uint8_t> data;
    if (!b || !b.get(0, handle) || !b.get(1, offset) || !b.get(2, length) || !b.get(3, seq) || !b.get(4, data))
        return nullptr;
    auto segment = [offset, length, seq, data = std::move(data)](const api::DeviceApi& d) {
        return dfu::ota_send_segment(d, offset, length, seq, data);
    };
    return spawn_awaitable(command_body(CallDevice(api::enter_call(handle)), std::move(segment)));
}

PyObject* py_start_dfu(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"start_dfu", {"handle", "firmware_path", "config", "progress_callback"}, 4}, args, kwargs);
    std::uint64_t handle = 0;
    FsPath path;
    if (!b || !b.get(0, handle) || !b.get(1, path)) return nullptr;
    const dfu::DfuConfig config = read_config(b[2], handle);
    if (auto err = dfu::segment_size_error(config.segment_size)) {
        PyErr_SetString(PyExc_ValueError, err->c_str());
        return nullptr;
    }
    stop_cancelled_updates();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    PyObject* future =
        spawn_awaitable(start_dfu_body(api::lookup_device(handle), config, progress_closure(Ref::borrow(b[3])),
                                       std::move(path.text), stop),
                        [stop] { stop->store(true, std::memory_order_relaxed); });
    if (future) track_update(future, std::move(stop));
    return future;
}

PyObject* py_abort_dfu(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"abort_dfu", {"_handle"}, 1}, args, kwargs);
    std::uint64_t handle = 0;
    if (!b || !b.get(0, handle)) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError, "abort_dfu is not yet implemented");
    return nullptr;
}

const char* const kStartOtaDoc = CORVANE_DOC(
    "start_ota(handle, file_size, md5)",
    "Start OTA firmware update\n"
    "\n"
    "Args:\n"
    "  handle: DeviceApi handle from open_corvane_serial\n"
    "  file_size: Firmware file size in bytes\n"
    "  md5: MD5 checksum string (max 32 characters)\n"
    "\n"
    "```python\n"
    "await start_ota(device_handle, len(image), hashlib.md5(image).hexdigest())\n"
    "```");

const char* const kSendOtaSegmentDoc = CORVANE_DOC(
    "send_ota_segment(handle, offset, length, seq, data)",
    "Send OTA firmware segment\n"
    "\n"
    "Args:\n"
    "  handle: DeviceApi handle from open_corvane_serial\n"
    "  offset: Data offset\n"
    "  length: Data length\n"
    "  seq: Sequence number\n"
    "  data: Data bytes\n"
    "\n"
    "```python\n"
    "await send_ota_segment(device_handle, 0, len(chunk), 0, chunk)\n"
    "```");

const char* const kStartDfuDoc = CORVANE_DOC(
    "start_dfu(handle, firmware_path, config, progress_callback)",
    "Start DFU (Device Firmware Update) process\n"
    "\n"
    "Args:\n"
    "  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble\n"
    "  firmware_path: Path to the firmware image file\n"
    "  config: None, or a dict with \"segment_size\" (bytes per segment) and \"segment_delay_ms\"\n"
    "          (pause before each segment)\n"
    "  progress_callback: None, or a callable that receives a PyDfuProgress for every step\n"
    "\n"
    "```python\n"
    "def on_progress(p):\n"
    "    print(p.state, p.percentage, p.message)\n"
    "\n"
    "await start_dfu(device_handle, \"firmware.bin\", None, on_progress)\n"
    "```");

const char* const kAbortDfuDoc = CORVANE_DOC("abort_dfu(_handle)", "");

}  // namespace corvane::python
