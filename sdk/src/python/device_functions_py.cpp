/*
 * Turns a table of device operations into Python functions that return awaitables. A row in kRows
 * pairs an operation with its Python name, parameters, text and call-order role, and the argument
 * types are deduced from the operation's C++ signature. A call runs through row_entry, device_call
 * and device_body: the first two convert the arguments and look the device up at the call itself,
 * the last runs the operation in a spawned coroutine. Bad arguments therefore raise at the call,
 * while a bad handle or a failed operation is reported through the awaitable. Results pass through
 * outcome() and a to_python overload.
 */
#include "python/device_functions_py.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/adc.hpp"
#include "api/eeg.hpp"
#include "api/firmware.hpp"
#include "api/impedance.hpp"
#include "api/device.hpp"
#include "api/device_map.hpp"
#include "api/sensors.hpp"
#include "api/stimulation.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/call_device.hpp"
#include "python/entry.hpp"
#include "python/enums_py.hpp"
#include "python/packets_py.hpp"
#include "python/test_hooks.hpp"

namespace corvane::python {

namespace {

using api::DeviceApi;

// ---- operations whose Python arguments differ from the core's -------------------

asio::awaitable<Status> arm_stimulation(const DeviceApi& d) { co_return co_await api::set_stimulation_arm(d, true); }
// A row has no room for fixed arguments, so the flag is bound here and the Python function takes
// the handle alone.
asio::awaitable<Status> disarm_stimulation(const DeviceApi& d) {
    co_return co_await api::set_stimulation_arm(d, false);
}

// The action is a template argument, so each instantiation is a function of its own that takes
// just the device, as a row with the single parameter `handle` needs.
template <std::uint8_t Action>
asio::awaitable<Status> stimulation_ch0(const DeviceApi& d) {
    co_return co_await api::stimulation_go(d, api::kStimCh0, Action);
}

// The fields are separate parameters because OpTraits makes one Python argument of each. They are
// matched to the names in the row by position alone, so the order here and in the row must change
// together: swapping ramp_up_ms and hold_ms in one place would still compile, as both are
// std::uint32_t.
asio::awaitable<Status> set_stimulation_params(const DeviceApi& d, std::uint8_t chan, std::uint8_t mode,
                                               std::uint16_t freq_hz_10x, std::uint16_t current_ua,
                                               std::uint32_t ramp_up_ms, std::uint32_t hold_ms,
                                               std::uint32_t ramp_down_ms, std::uint8_t label_id) {
    const model::StimulationParams p{chan, mode, freq_hz_10x, current_ua, ramp_up_ms, hold_ms, ramp_down_ms, label_id};
    co_return co_await api::set_stimulation_params(d, p);
}

// The last four parameters are optional in Python: the row's n_required of 4 counts handle,
// action, mode and chan_bits. The zeros for the rest come from device_call, not from defaults
// here.
asio::awaitable<Status> configure_contact_test(const DeviceApi& d, std::uint8_t action, std::uint8_t mode,
                                               std::uint8_t chan_bits, std::uint16_t freq_hz_10x,
                                               std::uint16_t current_ua, std::uint16_t duration_ms,
                                               std::uint8_t report_stream) {
    const api::ContactTestConfig c{action, mode, chan_bits, freq_hz_10x, current_ua, duration_ms, report_stream};
    co_return co_await api::configure_contact_test(d, c);
}

// In memory only: nothing goes to the device.
asio::awaitable<Result<api::EegLossReport>> get_eeg_loss_stats(const DeviceApi& d) {
    co_return api::read_eeg_loss_stats(*d.stream_context.eeg_loss_stats);
}
// A coroutine although it awaits nothing, so that it fits a row and device_body like the
// operations that do I/O. Its row uses no_place, so it does not stand in the device's call order.
asio::awaitable<Status> reset_eeg_loss_stats(const DeviceApi& d) {
    api::reset_eeg_loss_stats(*d.stream_context.eeg_loss_stats);
    co_return ok_status();
}

// ---- results --------------------------------------------------------------------------

// Inserts (key, value) pairs in order; steals each value.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref d = Ref::steal(PyDict_New());
    bool ok = static_cast<bool>(d);
    for (const auto& [key, value] : items) {
        // Every value is adopted even after a failure, which is why the loop does not stop early:
        // leaving it would leak the values not yet reached. If the second of three is null, the
        // first is already in the dict, the third is just released, and the dict itself goes with
        // `d`. PyDict_SetItemString takes its own reference, so dropping `v` is right on success
        // too.
        Ref v = Ref::steal(value);
        if (ok && (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0)) ok = false;
    }
    return ok ? d.release() : nullptr;
}

PyObject* bytes_of(const std::vector<std::uint8_t>& b) {
    // The length is passed explicitly, so zero bytes within the data are kept and an empty vector
    // gives an empty bytes object.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// Inserts the present fields only, in the order given.
class OptionalDict {
public:
    // A failed PyDict_New is not reported here. put() notices the empty d_ and clears ok_; if no
    // field is present, release() hands out the null itself.
    OptionalDict() : d_(Ref::steal(PyDict_New())) {}
    // An absent field leaves its key out instead of storing None, so Python callers have to expect
    // a missing key.
    void add(const char* key, const std::optional<std::uint8_t>& v) {
        if (v) put(key, PyLong_FromLong(*v));
    }
    void add(const char* key, const std::optional<std::vector<std::uint8_t>>& v) {
        if (v) put(key, bytes_of(*v));
    }
    PyObject* release() { return ok_ ? d_.release() : nullptr; }

private:
    // Steals `value` whether or not it is inserted. ok_ never returns to true, so after one
    // failure nothing more is inserted, the first Python error stays set and release() returns
    // null.
    void put(const char* key, PyObject* value) {
        Ref v = Ref::steal(value);
        if (ok_ && (!d_ || !v || PyDict_SetItemString(d_.get(), key, v.get()) < 0)) ok_ = false;
    }
    Ref d_;
    bool ok_ = true;
};

// outcome() picks among these overloads by the operation's result type, so they must be declared
// before it: a bool has no namespace through which a later one could be found. An integer result
// without an overload of its own would convert to bool here and reach Python as True or False.
PyObject* to_python(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// Keys in this order, not the reply's tag order; the lead-off fields stay out.
PyObject* to_python(const api::EegConfig& c) {
    OptionalDict d;
    d.add("sample_rate", c.sample_rate);
    d.add("gains", c.gains);
    d.add("signal_types", c.signal_types);
    return d.release();
}

PyObject* to_python(const api::SensorConfig& c) {
    OptionalDict d;
    d.add("sample_rate", c.sample_rate);
    d.add("fullscale", c.fullscale);
    d.add("conversion_factor", c.conversion_factor);
    return d.release();
}

PyObject* to_python(const model::AdcBatteryStatusPacket& p) { return wrap(p); }

PyObject* to_python(const api::FirmwareVersion& fw) {
    return dict_of({{"device_type", new_str(fw.device_type)},
                    {"sw_version", new_str(api::version_text(fw.sw_version))},
                    {"hw_version", new_str(api::version_text(fw.hw_version))}});
}

PyObject* to_python(const api::EegLossReport& r) {
    return dict_of({{"total_received", PyLong_FromUnsignedLongLong(r.total_received)},
                    {"total_lost", PyLong_FromUnsignedLongLong(r.total_lost)},
                    {"loss_rate", PyFloat_FromDouble(r.loss_rate)}});
}

// A failed operation is RuntimeError with its outermost message.
template <typename T>
PyOutcome outcome(Result<T> r) {
    if (!r) return PyOutcome::runtime_error(r.error().message);
    // Operations with nothing to return carry Unit and give None. The branch has to be `if
    // constexpr`, since otherwise the to_python call below would be compiled for Unit as well.
    if constexpr (std::is_same_v<T, Unit>) {
        return PyOutcome::none();
    } else {
        // The lambda owns the C++ value, because `r` is gone once this function returns. The
        // Python object is made when the lambda is called.
        return PyOutcome::build([v = std::move(r).value()]() { return to_python(v); });
    }
}

// ---- arguments ---------------------------------------------------------------------

template <typename F>
struct OpTraits;
// Matches only functions that take the device first and return an awaitable; any other signature
// fails to compile, as the primary template has no definition. Args leaves the device out:
// set_stimulation_params has an arity of 8, and its row lists 9 names because `handle` is added.
template <typename R, typename... A>
struct OpTraits<asio::awaitable<R> (*)(const DeviceApi&, A...)> {
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// What an argument is converted into at the call; a fixed per-channel array
// is read as a sequence and its count checked after every conversion.
template <typename A>
struct Stage {
    using type = A;
    // A plain argument is converted straight into its own type, so no count is left to check.
    static bool check(const char*, const type&) { return true; }
    static A finish(type& s) { return s; }
};
// The length of a Python list is known only after conversion, so the elements go into a vector
// first, and check() compares its size with N before finish() fills the array.
template <typename E, std::size_t N>
struct Stage<std::array<E, N>> {
    using type = std::vector<E>;
    static bool check(const char* name, const type& s) {
        // With N = 8 and E = bool, a list of 7 raises ValueError saying that the named parameter
        // must be a list of exactly 8 booleans. Longer lists are refused too, not cut short.
        if (s.size() == N) return true;
        std::string text;
        if constexpr (std::is_same_v<E, bool>)
            text = fmt::format("{} must be a list of exactly {} booleans", name, N);
        else
            text = fmt::format("{} must be a list of exactly {} {} values", name, N, protocol::EnumTraits<E>::class_name);
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return false;
    }
    static std::array<E, N> finish(type& s) {
        std::array<E, N> out{};
        // Relies on check() having passed, since s[i] is not bounds-checked. Copying by index also
        // works for std::vector<bool>, which has no contiguous bool storage to copy from.
        for (std::size_t i = 0; i < N; ++i) out[i] = s[i];
        return out;
    }
};

// ---- rows ------------------------------------------------------------------------------

// Where a call stands in its device's call order: a place of a role, or
// none for a function that writes nothing to the device.
template <typename Args>
using RoleOf = std::optional<api::PlaceRole> (*)(const Args&);

// The default of a row: an ordinary place in the device's order, whatever the arguments.
template <typename Args>
std::optional<api::PlaceRole> plain_role(const Args&) {
    return api::PlaceRole::plain();
}
// An empty role makes device_call use lookup_device instead of enter_call, so the call gets its
// device without a place among the writes.
template <typename Args>
std::optional<api::PlaceRole> no_place(const Args&) {
    return std::nullopt;
}
// The tuple is (channel_mask, action) as the caller gave them. The exact parameter type also means
// that with_role accepts this only on a row whose operation takes two std::uint8_t arguments.
std::optional<api::PlaceRole> go_role(const std::tuple<std::uint8_t, std::uint8_t>& a) {
    return api::PlaceRole::go(std::get<0>(a), std::get<1>(a));
}
// The tuple is empty because the channel and action are fixed in the operation. Action is stated
// twice in a row, here and in stimulation_ch0, and nothing ties the two together: a mismatch would
// compile and order the call as a different action from the one it sends.
template <std::uint8_t Action>
std::optional<api::PlaceRole> ch0_role(const std::tuple<>&) {
    return api::PlaceRole::go(api::kStimCh0, Action);
}
// Armed must likewise agree with the flag that the row's operation passes to set_stimulation_arm.
template <bool Armed>
std::optional<api::PlaceRole> arm_role(const std::tuple<>&) {
    return api::PlaceRole::arm(Armed);
}
// Here the flag is the caller's own argument, so the role is known only once the arguments are
// converted.
std::optional<api::PlaceRole> set_arm_role(const std::tuple<bool>& a) { return api::PlaceRole::arm(std::get<0>(a)); }

// One device function: its name, parameters (`handle` first; those from
// n_required on default to 0), the text after its signature line, the core
// operation it runs and its role in the call order.
template <auto Op, std::size_t N>
struct Row {
    using Args = typename OpTraits<decltype(Op)>::Args;
    const char* name;
    std::array<const char*, N> params;
    const char* doc;
    // Counts `handle` too, so N makes every parameter required and 1 would leave only the handle
    // required.
    std::size_t n_required;
    RoleOf<Args> role = &plain_role<Args>;

    // Returns a changed copy, which lets a row be completed inside the constexpr initialiser of
    // kRows.
    constexpr Row with_role(RoleOf<Args> r) const {
        Row out = *this;
        out.role = r;
        return out;
    }
};

// The array's size follows from the operation: one name for the handle and one for each argument.
// A surplus name does not compile, but a missing one is quietly filled with a null pointer, so
// list them all. Without n_required every parameter is required.
template <auto Op>
constexpr auto row(const char* name, std::array<const char*, OpTraits<decltype(Op)>::arity + 1> params,
                   const char* doc, std::size_t n_required = OpTraits<decltype(Op)>::arity + 1) {
    return Row<Op, OpTraits<decltype(Op)>::arity + 1>{name, params, doc, n_required};
}

// `call`: the device, looked up (and its place taken) at the call.
template <auto Op, typename Args>
asio::awaitable<PyOutcome> device_body(CallDevice call, Args args) {
    co_await test_hold_point();
    // The lookup was made at the call, but its failure is reported here, so Python sees the
    // ValueError when it awaits.
    if (!call) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    // Asked when the body runs, not at the call, so a change of the device's state between the two
    // counts.
    if (Status u = call->usable(); !u) co_return PyOutcome::runtime_error(u.error().message);
    // Named apart from the co_await: g++ 12: see suspend().
    auto op = std::apply([&call](auto&... a) { return Op(*call, a...); }, args);
    // The operation refers to the device by reference. That holds because `call` and `args` are
    // parameters of this coroutine and live in its frame until the await is over.
    auto result = co_await std::move(op);
    co_return outcome(std::move(result));
}

// Binds, converts in parameter order, checks the counts, looks the device up
// and takes the call's place in its order, then starts the body.
template <auto Op, std::size_t N>
PyObject* device_call(const Row<Op, N>& r, PyObject* args, PyObject* kwargs) {
    using ArgTuple = typename OpTraits<decltype(Op)>::Args;
    constexpr std::size_t kArity = N - 1;
    // Params takes its names as a braced list, so the row's array is expanded into one by index.
    auto bind = [&]<std::size_t... K>(std::index_sequence<K...>) {
        return Bound(Params{r.name, {r.params[K]...}, r.n_required}, args, kwargs);
    };
    const Bound b = bind(std::make_index_sequence<N>{});
    if (!b) return nullptr;
    std::uint64_t handle = 0;
    // Converted ahead of the rest, so a bad handle argument is the error raised even when later
    // ones are wrong as well.
    if (!b.get(0, handle)) return nullptr;

    return [&]<std::size_t... K>(std::index_sequence<K...>) -> PyObject* {
        // Value-initialised, which is where the default of 0 comes from: configure_contact_test(h,
        // 1, 0, 3) converts three arguments after the handle and leaves freq_hz_10x, current_ua,
        // duration_ms and report_stream at 0.
        std::tuple<typename Stage<std::tuple_element_t<K, ArgTuple>>::type...> staged{};
        // K counts from 0 after the handle, so its Python parameter is K + 1. The fold runs left
        // to right and stops at the first failure, leaving that argument's exception set; an
        // omitted optional argument is skipped and keeps its zero.
        const bool converted = (... && (!b.has(K + 1) || b.get(K + 1, std::get<K>(staged))));
        if (!converted) return nullptr;
        // A pass of its own, so a wrong type in a later argument is reported before a wrong count
        // in an earlier one.
        const bool counted =
            (... && Stage<std::tuple_element_t<K, ArgTuple>>::check(r.params[K + 1], std::get<K>(staged)));
        if (!counted) return nullptr;
        ArgTuple final_args{Stage<std::tuple_element_t<K, ArgTuple>>::finish(std::get<K>(staged))...};
        // Read before final_args is moved into the body, as some roles depend on the argument
        // values.
        const std::optional<api::PlaceRole> role = r.role(final_args);
        // Comes after the last check that can refuse the arguments, so a refused call takes no
        // place. Taking it here, not in the body, orders calls as Python made them, whichever body
        // gets to run first.
        auto call = role ? api::enter_call(handle, *role) : api::lookup_device(handle);
        // Wrapped in CallDevice so that the place is given up together with the body's frame.
        return spawn_awaitable(device_body<Op>(CallDevice(std::move(call)), std::move(final_args)));
    }(std::make_index_sequence<kArity>{});
}

#define HANDLE_LINE "  handle: DeviceApi handle from open_corvane_serial"
#define HANDLE_LINE_BLE "  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble"
// The ARGS_ macros end without a newline, so text appended for a further parameter has to start
// with its own line break and indent, as ENABLE_LINE does.
#define ARGS_SERIAL "\n\nArgs:\n" HANDLE_LINE
#define ARGS_BLE "\n\nArgs:\n" HANDLE_LINE_BLE
#define ENABLE_LINE "\n  enable: True to start streaming, False to stop"

// A tuple because every row is a type of its own. Adding a function takes one row, with its names
// in the order of the operation's C++ parameters, plus with_role where the plain place does not
// fit. Names must be unique, since device_method() returns the first match.
constexpr auto kRows = std::tuple{
    // Firmware and loss statistics.
    row<&api::get_firmware_version>("get_firmware_version", {"handle"},
                                    "Get firmware version" ARGS_SERIAL
                                    "\n\nReturns: Dictionary with \"device_type\", \"sw_version\" and \"hw_version\" "
                                    "strings\n\n```python\ninfo = await get_firmware_version(device_handle)\n"
                                    "print(info[\"sw_version\"])\n```"),
    row<&api::reboot_device>("reboot_device", {"handle"},
                             "Reboot device" ARGS_SERIAL "\n\n```python\nawait reboot_device(device_handle)\n```"),
    row<&get_eeg_loss_stats>("get_eeg_loss_stats", {"handle"},
                             "Get EEG loss statistics" ARGS_SERIAL
                             "\n\nReturns: Dictionary with loss statistics: {\"total_received\": int, \"total_lost\": "
                             "int, \"loss_rate\": float}")
        .with_role(&no_place),
    row<&reset_eeg_loss_stats>("reset_eeg_loss_stats", {"handle"}, "Reset EEG loss statistics" ARGS_SERIAL)
        .with_role(&no_place),

    // EEG.
    row<&api::set_eeg_transfer>("set_eeg_transfer", {"handle", "enable"},
                                "Set EEG transfer (start/stop data streaming)" ARGS_BLE ENABLE_LINE),
    row<&api::get_eeg_params>("get_eeg_params", {"handle"},
                              "Get EEG parameters" ARGS_BLE "\n\nReturns: Dictionary with EEG parameters"),
    row<&api::set_eeg_sample_rate>("set_eeg_sample_rate", {"handle", "sample_rate"},
                                   "Set EEG sample rate" ARGS_BLE "\n  sample_rate: EegSampleRate enum value"),
    row<&api::set_eeg_signal_type>("set_eeg_signal_type", {"handle", "signal_type"},
                                   "Set EEG signal type" ARGS_BLE "\n  signal_type: EegSignalType enum value"),
    row<&api::set_eeg_signal_types>("set_eeg_signal_types", {"handle", "signal_types"},
                                    "Set EEG signal types for each channel" ARGS_SERIAL
                                    "\n  signal_types: List of 8 EegSignalType enum values"),
    row<&api::set_eeg_gain>("set_eeg_gain", {"handle", "gain"}, "Set EEG gain" ARGS_BLE "\n  gain: EegGain enum value"),
    row<&api::set_eeg_gains>("set_eeg_gains", {"handle", "gains"},
                             "Set EEG gains for each channel" ARGS_SERIAL "\n  gains: List of 8 EegGain enum values"),
    row<&api::set_eeg_leadoff_type>("set_eeg_leadoff_type", {"handle", "leadoff_type"},
                                    "Set EEG leadoff type" ARGS_SERIAL "\n  leadoff_type: LeadoffType enum value"),
    row<&api::set_eeg_leadoff_current>("set_eeg_leadoff_current", {"handle", "current"},
                                       "Set EEG leadoff current" ARGS_SERIAL "\n  current: LeadoffCurrent enum value"),
    row<&api::set_eeg_leadoff_channel_mask>("set_eeg_leadoff_channel_mask", {"handle", "mask"},
                                            "Set EEG leadoff channel mask" ARGS_SERIAL
                                            "\n  mask: 8-bit mask (bit 0 = channel 1, bit 7 = channel 8)"),
    row<&api::set_eeg_leadoff_channels>("set_eeg_leadoff_channels", {"handle", "channels"},
                                        "Set EEG leadoff channels (using boolean array)" ARGS_SERIAL
                                        "\n  channels: List of 8 booleans (channels[0] = channel 1, channels[7] = "
                                        "channel 8)"),
    row<&api::enable_all_eeg_leadoff_channels>("enable_all_eeg_leadoff_channels", {"handle"},
                                               "Enable all EEG leadoff channels" ARGS_SERIAL),
    row<&api::disable_all_eeg_leadoff_channels>("disable_all_eeg_leadoff_channels", {"handle"},
                                                "Disable all EEG leadoff channels" ARGS_SERIAL),

    // IMU and magnetometer.
    row<&api::get_imu_params>("get_imu_params", {"handle"},
                              "Get IMU parameters" ARGS_SERIAL "\n\nReturns: Dictionary with IMU parameters"),
    row<&api::set_imu_transfer>("set_imu_transfer", {"handle", "enable"},
                                "Set IMU transfer (start/stop data streaming)" ARGS_SERIAL ENABLE_LINE),
    row<&api::set_imu_sample_rate>("set_imu_sample_rate", {"handle", "sample_rate"},
                                   "Set IMU sample rate" ARGS_SERIAL "\n  sample_rate: ImuSampleRate enum value"),
    row<&api::set_imu_fullscale>("set_imu_fullscale", {"handle", "fullscale"},
                                 "Set IMU fullscale" ARGS_SERIAL "\n  fullscale: ImuFullscale enum value"),
    row<&api::get_mag_params>("get_mag_params", {"handle"},
                              "Get magnetometer parameters" ARGS_SERIAL
                              "\n\nReturns: Dictionary with magnetometer parameters"),
    row<&api::set_mag_transfer>("set_mag_transfer", {"handle", "enable"},
                                "Set magnetometer transfer (start/stop data streaming)" ARGS_SERIAL ENABLE_LINE),
    row<&api::set_mag_sample_rate>("set_mag_sample_rate", {"handle", "sample_rate"},
                                   "Set magnetometer sample rate" ARGS_SERIAL
                                   "\n  sample_rate: MagSampleRate enum value"),
    row<&api::set_mag_fullscale>("set_mag_fullscale", {"handle", "fullscale"},
                                 "Set magnetometer fullscale" ARGS_SERIAL "\n  fullscale: MagFullscale enum value"),

    // ADC, contact test and battery.
    row<&api::set_adc_transfer>("set_adc_transfer", {"handle", "enable"},
                                "Set ADC transfer (start/stop data streaming)" ARGS_SERIAL ENABLE_LINE),
    row<&api::set_adc_mode>("set_adc_mode", {"handle", "mode"},
                            "Set ADC report mode (0=off, 1=常规低速, 2=刺激高速, 3=跟随刺激自动)"),
    row<&configure_contact_test>("configure_contact_test",
                                 {"handle", "action", "mode", "chan_bits", "freq_hz_10x", "current_ua", "duration_ms",
                                  "report_stream"},
                                 "Configure independent electrode contact test session", 4),
    row<&api::get_battery_status>("get_battery_status", {"handle"}, "Get current battery status."),

    // Stimulation.
    row<&api::is_stimulation_armed>("is_stimulation_armed", {"handle"},
                                    "Get stimulation arm status" ARGS_SERIAL
                                    "\n\nReturns: Boolean indicating if stimulation is armed (True) or disarmed "
                                    "(False)"),
    row<&api::set_stimulation_arm>("set_stimulation_arm", {"handle", "armed"},
                                   "Set stimulation arm status" ARGS_SERIAL
                                   "\n  armed: True to arm (enable high voltage), False to disarm")
        .with_role(&set_arm_role),
    row<&arm_stimulation>("arm_stimulation", {"handle"}, "Arm stimulation (enable high voltage circuit)" ARGS_SERIAL)
        .with_role(&arm_role<true>),
    row<&disarm_stimulation>("disarm_stimulation", {"handle"},
                             "Disarm stimulation (disable high voltage circuit)" ARGS_SERIAL)
        .with_role(&arm_role<false>),
    row<&set_stimulation_params>("set_stimulation_params",
                                 {"handle", "chan", "mode", "freq_hz_10x", "current_ua", "ramp_up_ms", "hold_ms",
                                  "ramp_down_ms", "label_id"},
                                 "Set stimulation parameters" ARGS_SERIAL
                                 "\n  chan: Channel number (0 or 1)"
                                 "\n  mode: 0=OFF, 1=SINE, 2=SQUARE, 3=DC_POS, 4=DC_NEG, 0xFF=QUERY"
                                 "\n  freq_hz_10x: Frequency in 0.1 Hz units"
                                 "\n  current_ua: Current in microamperes"
                                 "\n  ramp_up_ms: Ramp-up duration in milliseconds"
                                 "\n  hold_ms: Hold duration in milliseconds"
                                 "\n  ramp_down_ms: Ramp-down duration in milliseconds"
                                 "\n  label_id: Label ID for EEG marking"),
    row<&api::stimulation_go>("stimulation_go", {"handle", "channel_mask", "action"},
                              "Control stimulation (go command)" ARGS_SERIAL
                              "\n  channel_mask: Channel bitmask (bit0=CH0, bit1=CH1, 0x03 both)"
                              "\n  action: 0=STOP, 1=PLAY, 2=PAUSE, 0xFF=QUERY")
        .with_role(&go_role),
    row<&stimulation_ch0<api::kStimPlay>>("start_stimulation", {"handle"}, "Start stimulation" ARGS_SERIAL)
        .with_role(&ch0_role<api::kStimPlay>),
    row<&stimulation_ch0<api::kStimPause>>("pause_stimulation", {"handle"}, "Pause stimulation" ARGS_SERIAL)
        .with_role(&ch0_role<api::kStimPause>),
    row<&stimulation_ch0<api::kStimStop>>("stop_stimulation", {"handle"}, "Stop stimulation" ARGS_SERIAL)
        .with_role(&ch0_role<api::kStimStop>),

    // Impedance sequences (the detector's functions are in impedance_py.cpp).
    row<&api::enable_impedance_detection_mode>("enable_impedance_detection_mode", {"handle"},
                                               "Enable impedance detection mode (one-click configuration)\n\n"
                                               "This configures EEG parameters for impedance measurement:\n"
                                               "- Sample rate: 250Hz\n- Gain: 24x\n- Signal type: Normal\n"
                                               "- Leadoff type: 31.2Hz AC\n- Leadoff current: 24nA\n"
                                               "- Leadoff channels: all enabled" ARGS_BLE),
    row<&api::disable_impedance_detection_mode>(
        "disable_impedance_detection_mode", {"handle"},
        "Disable impedance detection mode and restore normal EEG configuration" ARGS_BLE),
    row<&api::run_impedance_detection>("run_impedance_detection", {"handle", "duration_secs"},
                                       "Run impedance detection for specified seconds (convenience helper)\n\n"
                                       "This is equivalent to:\n- set_eeg_transfer(True)\n- sleep(duration_secs)\n"
                                       "- set_eeg_transfer(False)" ARGS_BLE
                                       "\n  duration_secs: Detection duration in seconds"),
};

#undef HANDLE_LINE
#undef HANDLE_LINE_BLE
#undef ARGS_SERIAL
#undef ARGS_BLE
#undef ENABLE_LINE

// A method table entry is a bare function pointer with no room for the row, so the row's index is
// a template argument and each row gets its own function.
template <std::size_t I>
PyObject* row_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return device_call(std::get<I>(kRows), args, kwargs);
}

// "name(handle, a, b=0)", a line "--", an empty line, then the row's text.
template <typename R>
std::string docstring(const R& r) {
    std::string sig = fmt::format("{}(", r.name);
    // For configure_contact_test, with n_required 4, index 4 is the first to get a default:
    // "(handle, action, mode, chan_bits, freq_hz_10x=0, current_ua=0, ...".
    for (std::size_t i = 0; i < r.params.size(); ++i)
        sig += fmt::format("{}{}{}", i ? ", " : "", r.params[i], i >= r.n_required ? "=0" : "");
    // CPython recognises the signature by this exact ")", "--" and empty line; it then serves that
    // part as __text_signature__ and only the rest as __doc__.
    return fmt::format("{})\n--\n\n{}", sig, r.doc);
}

// Built on first use; the docstrings live as long as the process.
const std::vector<PyMethodDef>& methods() {
    // Never deleted, so the text pointers in entries copied out by device_method() stay valid up
    // to process exit. The static's initialiser runs once, even if threads race to the first use.
    static const auto* table = [] {
        auto* t = new std::vector<PyMethodDef>();
        [t]<std::size_t... I>(std::index_sequence<I...>) {
            (t->push_back(PyMethodDef{std::get<I>(kRows).name, entry<row_entry<I>>(), kArgs,
                                      (new std::string(docstring(std::get<I>(kRows))))->c_str()}),
             ...);
        }(std::make_index_sequence<std::tuple_size_v<decltype(kRows)>>{});
        return t;
    }();
    return *table;
}

}  // namespace

PyMethodDef device_method(const char* name) {
    for (const auto& m : methods())
        if (std::strcmp(m.ml_name, name) == 0) return m;
    // An unknown name gives an all-null entry, which is also the form that ends a CPython method
    // table, so a misspelt name copied into a table would cut it off at that point.
    return PyMethodDef{nullptr, nullptr, 0, nullptr};
}

}  // namespace corvane::python
