/*
 * Connects device data streams to Python callables. Subscribing stores the callable in the
 * stream's registry under the device handle, then a coroutine checks the request and attaches a
 * native batch callback that carries just that handle. When a batch arrives, the callback takes
 * the GIL, looks the callable up by handle, wraps the packets in a list and calls it.
 * Unsubscribing removes the callable first and detaches the native side later, so a batch in
 * between is dropped. The Stream traits supply what differs between streams, and stream_method
 * hands out the finished method entries by name.
 */
#include "python/streams_py.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "api/subscriptions.hpp"
#include "python/args.hpp"
#include "python/entry.hpp"
#include "python/async_bridge.hpp"
#include "python/callback_registry.hpp"
#include "python/packets_py.hpp"
#include "python/types.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace {

// The values index the registry array, and their order is the order in which the registries are
// listed for closing. Count must stay last, as it gives the array its size.
enum class StreamId : std::size_t { Eeg, Imu, Mag, Adc, Ces, ElectrodeStatus, CtStatus, CtProgress, CtMeasurement, Battery, Count };

// Built on the first call. The array is on the heap like its slots, so no static destructor runs
// at exit and a late batch still finds its registry.
std::array<HandleCallbacks*, static_cast<std::size_t>(StreamId::Count)>& registries() {
    static auto* r = [] {
        auto* a = new std::array<HandleCallbacks*, static_cast<std::size_t>(StreamId::Count)>();
        for (auto& slot : *a) slot = new HandleCallbacks();  // process-wide, never destroyed
        return a;
    }();
    return *r;
}

// id must name a real stream: Count would index one past the end, and operator[] does not check.
HandleCallbacks& registry(StreamId id) { return *registries()[static_cast<std::size_t>(id)]; }

// ---- per-stream traits --------------------------------------------------------------

template <StreamId Id>
struct Stream;

// Writes one Stream specialisation. SLOTS is the name of a StreamContext member, and slots returns
// a reference into that context, so it must not outlive the device's context. ERRMSG needs exactly
// one {} for the exception text. The primary template is only declared, so using a stream without
// a specialisation fails to compile.
#define CORVANE_STREAM(ID, PACKET, SLOTS, SUB, UNSUB, ERRMSG)                                    \
    template <>                                                                                  \
    struct Stream<StreamId::ID> {                                                                \
        using Packet = model::PACKET;                                                            \
        static constexpr const char* subscribe_name = SUB;                                       \
        static constexpr const char* unsubscribe_name = UNSUB;                                   \
        static constexpr const char* error_text = ERRMSG;                                        \
        static api::StreamSlots<Packet>& slots(api::StreamContext& c) { return c.SLOTS; }        \
    }

// SUB and UNSUB are the names given to the argument parser; keep them equal to the names in the
// methods() table, which repeats them.
CORVANE_STREAM(Imu, ImuDataPacket, imu_data, "subscribe_imu_data", "unsubscribe_imu_data",
               "Error calling Python IMU callback: {}");
CORVANE_STREAM(Mag, MagDataPacket, mag_data, "subscribe_mag_data", "unsubscribe_mag_data",
               "Error calling Python MAG callback: {}");
CORVANE_STREAM(Adc, AdcDataPacket, adc_data, "subscribe_adc_data", "unsubscribe_adc_data",
               "Error calling Python ADC callback: {}");
CORVANE_STREAM(Ces, CesStreamPacket, ces_stream, "subscribe_ces_stream", "unsubscribe_ces_stream",
               "Error calling Python CES stream callback: {}");
CORVANE_STREAM(ElectrodeStatus, AdcElectrodeStatusPacket, adc_electrode_status, "subscribe_adc_electrode_status",
               "unsubscribe_adc_electrode_status", "Error calling Python ADC electrode status callback: {}");
CORVANE_STREAM(CtStatus, AdcContactTestStatusPacket, adc_contact_test_status, "subscribe_adc_contact_test_status",
               "unsubscribe_adc_contact_test_status", "Error calling Python ADC contact test status callback: {}");
CORVANE_STREAM(CtProgress, AdcContactTestProgressPacket, adc_contact_test_progress,
               "subscribe_adc_contact_test_progress", "unsubscribe_adc_contact_test_progress",
               "Error calling Python ADC contact test progress callback: {}");
CORVANE_STREAM(CtMeasurement, AdcContactTestMeasurementPacket, adc_contact_test_measurement,
               "subscribe_adc_contact_test_measurement", "unsubscribe_adc_contact_test_measurement",
               "Error calling Python ADC contact test measurement callback: {}");
CORVANE_STREAM(Battery, AdcBatteryStatusPacket, adc_battery_status, "subscribe_adc_battery_status",
               "unsubscribe_adc_battery_status", "Error calling Python ADC battery status callback: {}");
#undef CORVANE_STREAM

// Written out by hand because EEG has no slots member here: it is subscribed through its own api
// calls. Code that uses slots must therefore sit in an if constexpr branch that EEG does not take.
template <>
struct Stream<StreamId::Eeg> {
    using Packet = model::EegDataPacket;
    static constexpr const char* subscribe_name = "subscribe_eeg_data";
    static constexpr const char* unsubscribe_name = "unsubscribe_eeg_data";
    static constexpr const char* error_text = "Error calling Python EEG callback: {}";
};

}  // namespace

// ---- delivery to Python -------------------------------------------------------------

std::string render_exception() {
    // The pending exception is taken out first, because the calls below run Python code, which
    // must not start with an error set. A ValueError('x') ends up as "type: <class 'ValueError'>,
    // value: ValueError('x'), traceback: ...".
    FetchedError error;
    error.normalize();
    // A user's __repr__ can raise in its turn. That second error is cleared and replaced by a
    // placeholder, so that rendering leaves no exception behind.
    auto repr_of = [](PyObject* o) -> std::string {
        if (!o) return "None";
        Ref r = Ref::steal(PyObject_Repr(o));
        std::string s;
        if (!r || !utf8_of(r.get(), s)) {
            PyErr_Clear();
            s = "<unprintable>";
        }
        return s;
    };
    // Stays "None" both when there is no traceback and when formatting it fails.
    std::string trace = "None";
    if (error.traceback()) {
        Ref mod = Ref::steal(PyImport_ImportModule("traceback"));
        // A failed step gives an empty Ref, which makes the later steps skip themselves, so one
        // test of joined at the end covers the whole chain.
        Ref lines = mod ? Ref::steal(PyObject_CallMethod(mod.get(), "format_tb", "O", error.traceback())) : Ref();
        Ref empty = Ref::steal(PyUnicode_FromString(""));
        Ref joined = (lines && empty) ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
        if (joined) trace = str_of(joined.get());
        else PyErr_Clear();
    }
    return fmt::format("type: {}, value: {}, traceback: {}", repr_of(error.type()), repr_of(error.value()), trace);
}

namespace {

template <StreamId Id>
void deliver_batch(std::uint64_t handle, std::vector<typename Stream<Id>::Packet>& batch) {
    // Looked up anew for each batch, so a callable replaced by a new subscription stops receiving
    // from the next batch on. The Ref keeps this one alive even if it unsubscribes itself during
    // the call.
    Ref callable = registry(Id).get(handle);
    if (!callable) return;  // unsubscribed or closed: dropped silently
    // Sized once; a packet whose object cannot be made is left out.
    const auto size = static_cast<Py_ssize_t>(batch.size());
    // PyList_New leaves the slots null, so the list must not reach Python code before they are
    // filled or cut off.
    PyObject* list = PyList_New(size);
    if (!list) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t filled = 0;
    // filled moves on only when wrap succeeds, so good packets stay contiguous and in order.
    for (auto& packet : batch) {
        if (PyObject* obj = wrap(packet))
            PyList_SetItem(list, filled++, obj);  // steals obj
        else
            PyErr_Clear();
    }
    // Cuts off the unused tail: with 5 packets of which one fails, slots 0 to 3 are filled and
    // slice 4 to 5 is removed. If none could be wrapped, the callable is still called, with an
    // empty list.
    if (filled < size && PyList_SetSlice(list, filled, size, nullptr) < 0) PyErr_Clear();
    PyObject* result = PyObject_CallFunctionObjArgs(callable.get(), list, nullptr);
    // No Python caller waits above this frame, so an exception from the callable is logged and
    // cleared. The subscription stays, and the next batch is delivered as usual.
    if (!result) {
        const std::string text = render_exception();
        // error_text is passed through a template parameter, so fmt needs runtime() to take it.
        // The finished text goes to the logger as an argument, because braces in an exception
        // message would otherwise be read as format fields.
        log::error(log::target::device_api_py, "{}", fmt::format(fmt::runtime(Stream<Id>::error_text), text));
    }
    Py_XDECREF(result);
    Py_DECREF(list);
}

template <StreamId Id>
void python_batch_callback(std::uint64_t handle, std::vector<typename Stream<Id>::Packet> batch) {
    // The lambda borrows batch and handle by reference, so it has to finish before this function
    // returns.
    with_gil(GilUse::StreamCallback, [&] { deliver_batch<Id>(handle, batch); });
}

template <StreamId Id>
api::BatchCallback<typename Stream<Id>::Packet> batch_callback(std::uint64_t handle) {
    using Packet = typename Stream<Id>::Packet;
    // Captures the handle and not the callable. The native side thus owns no Python reference and
    // can copy or destroy the callback without the GIL.
    return std::make_shared<const std::function<void(std::vector<Packet>)>>(
        [handle](std::vector<Packet> batch) { python_batch_callback<Id>(handle, std::move(batch)); });
}

// ---- subscribe ------------------------------------------------------------------------

template <StreamId Id>
asio::awaitable<PyOutcome> subscribe_body(std::shared_ptr<PendingRegistration> pending, std::uint64_t handle,
                                          std::uint64_t batch_size) {
    // The checks come before the device is touched. An early co_return leaves pending unsettled,
    // and dropping it then puts the previous callable back. For EEG, 500 passes as 2 * 250 and 300
    // fails with remainder 50; zero needs its own test because 0 % 250 is 0.
    if constexpr (Id == StreamId::Eeg) {
        if (batch_size == 0 || batch_size % 250 != 0)
            co_return PyOutcome::value_error("batch_size must be a multiple of 250 and greater than 0");
    } else {
        if (batch_size == 0) co_return PyOutcome::value_error("batch_size must be greater than 0");
    }
    // The lookup happens when the coroutine runs, not when Python made the call, so a device
    // closed in between is reported through the awaitable as a ValueError.
    auto device = api::lookup_device(handle);
    if (!device) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    // A device whose data go elsewhere now would never deliver.
    if (Status u = device->usable(); !u) co_return PyOutcome::runtime_error(u.error().message);
    api::use_data_path_for_streams();
    auto callback = batch_callback<Id>(handle);
    if constexpr (Id == StreamId::Eeg) {
        // The upper limit applies to EEG here and gives a RuntimeError, unlike the ValueError for
        // a bad multiple. It is tested before the cast below, so the narrowing to size_t cannot
        // lose bits.
        if (batch_size > api::kMaxBatchSize)
            co_return PyOutcome::runtime_error(fmt::format("Batch size must not exceed {}", api::kMaxBatchSize));
        // The size is set before the callback is attached, and a failure returns with nothing
        // subscribed.
        Status st = api::set_eeg_batch_size(device->stream_context, static_cast<std::size_t>(batch_size));
        if (!st) co_return PyOutcome::runtime_error(st.error().message);
        api::subscribe_eeg_data_batch(device->stream_context, std::move(callback));
    } else {
        // The other streams take size and callback in one call, so there is no separate size to
        // set first.
        Status st = api::subscribe_stream_batch(Stream<Id>::slots(device->stream_context), batch_size,
                                                std::optional(std::move(callback)));
        if (!st) co_return PyOutcome::runtime_error(st.error().message);
    }
    // Kept only once the outcome reaches a future that is not cancelled.
    pending->settle();
    // The undo holds a reference to pending, which keeps the earlier registration available until
    // the outcome is delivered or undone. It touches the registry alone: the native callback stays
    // attached, and deliver_batch drops its batches if no callable is left.
    co_return PyOutcome::none().with_undo([pending] { pending->restore(); });
}

template <StreamId Id>
PyObject* py_subscribe(PyObject*, PyObject* args, PyObject* kwargs) {
    // All three arguments are required. A missing or unconvertible one raises at the call itself,
    // while a bad batch_size or handle value shows up only when the result is awaited.
    Bound b(Params{Stream<Id>::subscribe_name, {"handle", "batch_size", "callback"}, 3}, args, kwargs);
    std::uint64_t handle = 0, batch_size = 0;
    Ref callable;
    if (!b || !b.get(0, handle) || !b.get(1, batch_size) || !b.get(2, callable)) return nullptr;
    // From here the next batch of this stream and handle goes to the new callable.
    auto pending = PendingRegistration::install(registry(Id), handle, std::move(callable));
    // The body gets its own copy of pending, since it can outlive this function.
    PyObject* future = spawn_awaitable(subscribe_body<Id>(pending, handle, batch_size));
    // When no awaitable could be made, the body's copy is gone already and
    // dropping ours restores the registry.
    return future;
}

// ---- unsubscribe -------------------------------------------------------------------

template <StreamId Id>
asio::awaitable<PyOutcome> unsubscribe_body(std::uint64_t handle) {
    // An unknown handle still ends in a ValueError here, although py_unsubscribe has already
    // removed its callable.
    auto device = api::lookup_device(handle);
    if (!device) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    if constexpr (Id == StreamId::Eeg)
        api::unsubscribe_eeg_data_batch(device->stream_context);
    else
        api::unsubscribe_stream_batch(Stream<Id>::slots(device->stream_context));
    co_return PyOutcome::none();
}

template <StreamId Id>
PyObject* py_unsubscribe(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{Stream<Id>::unsubscribe_name, {"handle"}, 1}, args, kwargs);
    std::uint64_t handle = 0;
    if (!b || !b.get(0, handle)) return nullptr;
    // Removed before the coroutine is even started, so from this point deliver_batch finds no
    // callable and drops what still arrives.
    Ref gone = registry(Id).take(handle);
    // Releases the registry's reference now, while the GIL is held, because destroying a Python
    // object without it is not allowed.
    gone.reset();
    return spawn_awaitable(unsubscribe_body<Id>(handle));
}

// ---- the function table ------------------------------------------------------------------


#define SUB_ARGS(item)                                                                              \
    "\n\nArgs:\n"                                                                                   \
    "  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble\n"                    \
    "  batch_size: Number of packets to buffer before each callback\n"                             \
    "  callback: Callable that accepts a list of " item

// A macro and not a constant, since only string literals join with the doc text written next to
// them.
#define UNSUB_ARGS "\n\nArgs:\n  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble"

// Built on first use: the entries hold addresses of templates, which are
// not constant-initialised, and the module table reads them from another file.
const std::vector<PyMethodDef>& methods() {
    // Never freed, so the reference returned stays valid until the process ends. Each name must
    // match the one in the stream's traits, and the template argument decides which registry and
    // packet type an entry uses.
    static const auto* table = new std::vector<PyMethodDef>{
    {"subscribe_eeg_data", entry<py_subscribe<StreamId::Eeg>>(), kArgs,
     CORVANE_DOC("subscribe_eeg_data(handle, batch_size, callback)",
                 "Subscribe to EEG data stream with batch callback\n"
                 "\n"
                 "Batching reduces the number of callback invocations into Python: the callback\n"
                 "fires each time the buffer reaches the batch size.\n"
                 "\n"
                 "Args:\n"
                 "  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble\n"
                 "  batch_size: Number of packets to buffer before each callback (must be a multiple of 250)\n"
                 "  callback: Callable that accepts a list of EegDataPacket\n"
                 "\n"
                 "Usage in Python:\n"
                 "```python\n"
                 "def on_eeg(packets):\n"
                 "    print(len(packets))\n"
                 "    for p in packets:\n"
                 "        print(p.seq_num, p.adc_values[0])\n"
                 "\n"
                 "await subscribe_eeg_data(device_handle, 500, on_eeg)\n"
                 "```\n"
                 "\n"
                 "This is the Python name of the device-level subscribe_eeg_data_batch.")},
    {"unsubscribe_eeg_data", entry<py_unsubscribe<StreamId::Eeg>>(), kArgs,
     CORVANE_DOC("unsubscribe_eeg_data(handle)", "Unsubscribe from EEG data stream" UNSUB_ARGS)},
    {"subscribe_imu_data", entry<py_subscribe<StreamId::Imu>>(), kArgs,
     CORVANE_DOC("subscribe_imu_data(handle, batch_size, callback)",
                 "Subscribe to IMU data stream with batch callback" SUB_ARGS("ImuDataPacket"))},
    {"unsubscribe_imu_data", entry<py_unsubscribe<StreamId::Imu>>(), kArgs,
     CORVANE_DOC("unsubscribe_imu_data(handle)", "Unsubscribe from IMU data stream" UNSUB_ARGS)},
    {"subscribe_mag_data", entry<py_subscribe<StreamId::Mag>>(), kArgs,
     CORVANE_DOC("subscribe_mag_data(handle, batch_size, callback)",
                 "Subscribe to magnetometer data stream with batch callback" SUB_ARGS("MagDataPacket"))},
    {"unsubscribe_mag_data", entry<py_unsubscribe<StreamId::Mag>>(), kArgs,
     CORVANE_DOC("unsubscribe_mag_data(handle)", "Unsubscribe from magnetometer data stream" UNSUB_ARGS)},
    {"subscribe_adc_data", entry<py_subscribe<StreamId::Adc>>(), kArgs,
     CORVANE_DOC("subscribe_adc_data(handle, batch_size, callback)",
                 "Subscribe to ADC data stream with batch callback" SUB_ARGS("AdcDataPacket"))},
    {"unsubscribe_adc_data", entry<py_unsubscribe<StreamId::Adc>>(), kArgs,
     CORVANE_DOC("unsubscribe_adc_data(handle)", "Unsubscribe from ADC data stream" UNSUB_ARGS)},
    {"subscribe_ces_stream", entry<py_subscribe<StreamId::Ces>>(), kArgs,
     CORVANE_DOC("subscribe_ces_stream(handle, batch_size, callback)", "Subscribe to CES stream with batch callback")},
    {"unsubscribe_ces_stream", entry<py_unsubscribe<StreamId::Ces>>(), kArgs,
     CORVANE_DOC("unsubscribe_ces_stream(handle)", "Unsubscribe from CES stream")},
    {"subscribe_adc_electrode_status", entry<py_subscribe<StreamId::ElectrodeStatus>>(), kArgs,
     CORVANE_DOC("subscribe_adc_electrode_status(handle, batch_size, callback)",
                 "Subscribe to ADC electrode status stream with batch callback")},
    {"unsubscribe_adc_electrode_status", entry<py_unsubscribe<StreamId::ElectrodeStatus>>(),
     kArgs,
     CORVANE_DOC("unsubscribe_adc_electrode_status(handle)", "Unsubscribe from ADC electrode status stream")},
    {"subscribe_adc_contact_test_status", entry<py_subscribe<StreamId::CtStatus>>(), kArgs,
     CORVANE_DOC("subscribe_adc_contact_test_status(handle, batch_size, callback)",
                 "Subscribe to ADC contact test status stream with batch callback")},
    {"unsubscribe_adc_contact_test_status", entry<py_unsubscribe<StreamId::CtStatus>>(), kArgs,
     CORVANE_DOC("unsubscribe_adc_contact_test_status(handle)", "Unsubscribe from ADC contact test status stream")},
    {"subscribe_adc_contact_test_progress", entry<py_subscribe<StreamId::CtProgress>>(), kArgs,
     CORVANE_DOC("subscribe_adc_contact_test_progress(handle, batch_size, callback)",
                 "Subscribe to ADC contact test progress stream with batch callback")},
    {"unsubscribe_adc_contact_test_progress", entry<py_unsubscribe<StreamId::CtProgress>>(),
     kArgs,
     CORVANE_DOC("unsubscribe_adc_contact_test_progress(handle)", "Unsubscribe from ADC contact test progress stream")},
    {"subscribe_adc_contact_test_measurement", entry<py_subscribe<StreamId::CtMeasurement>>(),
     kArgs,
     CORVANE_DOC("subscribe_adc_contact_test_measurement(handle, batch_size, callback)",
                 "Subscribe to ADC contact test measurement stream with batch callback")},
    {"unsubscribe_adc_contact_test_measurement", entry<py_unsubscribe<StreamId::CtMeasurement>>(),
     kArgs,
     CORVANE_DOC("unsubscribe_adc_contact_test_measurement(handle)",
                 "Unsubscribe from ADC contact test measurement stream")},
    {"subscribe_adc_battery_status", entry<py_subscribe<StreamId::Battery>>(), kArgs,
     CORVANE_DOC("subscribe_adc_battery_status(handle, batch_size, callback)",
                 "Subscribe to ADC battery status stream with batch callback")},
    {"unsubscribe_adc_battery_status", entry<py_unsubscribe<StreamId::Battery>>(), kArgs,
     CORVANE_DOC("unsubscribe_adc_battery_status(handle)", "Unsubscribe from ADC battery status stream")},
    };
    return *table;
}

#undef SUB_ARGS
#undef UNSUB_ARGS

}  // namespace

void register_stream_registries() {
    // Without the flag, a second call would list the same registries for closing twice.
    static bool done = false;  // GIL held
    if (done) return;
    done = true;
    // Stores plain pointers, which is sound because the registries live as long as the process.
    for (HandleCallbacks* r : registries()) register_closing_registry(r);
}

PyMethodDef stream_method(const char* name) {
    // Returns a copy. CPython keeps a pointer to the PyMethodDef a function is made from, so the
    // caller must store the copy for as long as the function exists. An unknown name gives an
    // all-null entry, which CPython reads as the end of a method table, so a misspelt name would
    // hide the entries after it.
    for (const auto& m : methods())
        if (std::strcmp(m.ml_name, name) == 0) return m;
    return PyMethodDef{nullptr, nullptr, 0, nullptr};
}

}  // namespace corvane::python
