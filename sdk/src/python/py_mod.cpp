// Module start-up: the logging bridge, the version record, then every class
// and function in table order, each name appended to `__all__`.
#include <array>
#include <iterator>
#include <vector>

#include "python/async_bridge.hpp"
#include "python/ble_device_py.hpp"
#include "python/ble_py.hpp"
#include "python/entry.hpp"
#include "python/impedance_py.hpp"
#include "python/device_api_py.hpp"
#include "python/device_functions_py.hpp"
#include "python/dfu_manager_py.hpp"
#include "python/dfu_py.hpp"
#include "python/edf_py.hpp"
#include "python/enums_py.hpp"
#include "python/log_bridge.hpp"
#include "python/packets_py.hpp"
#include "python/py_core.hpp"
#include "python/serial_py.hpp"
#include "python/streams_py.hpp"
#include "python/test_hooks.hpp"
#include "python/types.hpp"
#include "python/values_py.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace {

constexpr const char* kVersion = CORVANE_VERSION;  // pyproject.toml's, passed in by the build

// The row holds a function that yields the class, not the class itself, because a Python type
// object exists only at run time. Nothing is created when the table is initialised; add_class
// makes the call once the interpreter is up and a failure can be reported.
struct ClassEntry {
    const char* name;
    PyTypeObject* (*type)();
};

// An enum's row: the class name comes from the enum's traits.
template <typename E>
constexpr ClassEntry enum_class() {
    // Only the pointer is kept, without a length, and add_class hands it to C API calls that read
    // up to a NUL. The characters of `class_name` must therefore be NUL-terminated and live as
    // long as the table.
    return {protocol::EnumTraits<E>::class_name.data(), enum_type<E>};
}

// The row order is also the order of the names in `__all__`. The size has to follow the rows: one
// row too many does not compile, but one too few does, leaving a zeroed entry whose null `type`
// add_class would call.
const std::array<ClassEntry, 35> kClasses = {{
    enum_class<log::Level>(),
    {"DeviceInfo", device_info_type},
    {"LslConfig", lsl_config_type},
    {"LslInletConfig", lsl_inlet_config_type},
    enum_class<protocol::EegSampleRate>(),
    enum_class<protocol::EegSignalType>(),
    enum_class<protocol::EegGain>(),
    enum_class<protocol::LeadoffType>(),
    enum_class<protocol::LeadoffCurrent>(),
    enum_class<protocol::ImuSampleRate>(),
    enum_class<protocol::ImuFullscale>(),
    enum_class<protocol::MagSampleRate>(),
    enum_class<protocol::MagFullscale>(),
    enum_class<protocol::OtaStatus>(),
    enum_class<protocol::ResponseResult>(),
    enum_class<protocol::AdcReportMode>(),
    {"EegDataPacket", eeg_data_packet_type},
    {"EegStatus", eeg_status_type},
    enum_class<model::LeadoffStatus>(),
    {"ImuDataPacket", imu_data_packet_type},
    {"AdcDataPacket", adc_data_packet_type},
    {"MagDataPacket", mag_data_packet_type},
    enum_class<impedance::NoiseType>(),
    {"ImpedanceData", impedance_data_type},
    {"CesStreamPacket", ces_stream_packet_type},
    {"AdcElectrodeStatusPacket", adc_electrode_status_packet_type},
    {"AdcContactTestStatusPacket", adc_contact_test_status_packet_type},
    {"AdcContactTestProgressPacket", adc_contact_test_progress_packet_type},
    {"AdcContactTestMeasurementPacket", adc_contact_test_measurement_packet_type},
    {"AdcBatteryStatusPacket", adc_battery_status_packet_type},
    enum_class<protocol::StimMode>(),
    enum_class<protocol::StimPolarity>(),
    {"StimulationParams", stimulation_params_type},
    enum_class<python::PyDfuState>(),
    {"PyDfuProgress", dfu_progress_type},
}};

// Module functions in registration order. Built on first use (the stream
// entries come from another file); the entries must outlive the function
// objects made from them.
std::vector<PyMethodDef>& function_table() {
    // Allocated once and deliberately not deleted: function objects keep pointers to these rows
    // and may still be around while static destructors run. For the same reason the vector must
    // not grow after the first call has returned, since a reallocation would move the rows.
    static auto* table = new std::vector<PyMethodDef>{
        {"list_serial_ports", entry<py_list_serial_ports>(), kArgs, kListSerialPortsDoc},
        {"list_corvane_ports", entry<py_list_corvane_ports>(), kArgs, kListCorvanePortsDoc},
        {"find_corvane_serial_port", entry<py_find_corvane_serial_port>(), kArgs, kFindCorvaneSerialPortDoc},
        {"get_corvane_usb_vid", entry<py_get_corvane_usb_vid>(), kArgs, kGetCorvaneUsbVidDoc},
        {"get_corvane_usb_pid", entry<py_get_corvane_usb_pid>(), kArgs, kGetCorvaneUsbPidDoc},
        {"get_default_baudrate", entry<py_get_default_baudrate>(), kArgs, kGetDefaultBaudrateDoc},
        {"open_corvane_serial", entry<py_open_corvane_serial>(), kArgs, kOpenCorvaneSerialDoc},
        {"close_device", entry<py_close_device>(), kArgs, kCloseDeviceDoc},
        {"open_corvane_ble", entry<py_open_corvane_ble>(), kArgs, kOpenCorvaneBleDoc},
        {"open_corvane_ble_by_id", entry<py_open_corvane_ble_by_id>(), kArgs, kOpenCorvaneBleByIdDoc},
        device_method("get_firmware_version"),
        device_method("is_stimulation_armed"),
        device_method("get_eeg_params"),
        device_method("set_eeg_sample_rate"),
        device_method("set_eeg_gain"),
        device_method("set_eeg_gains"),
        device_method("set_eeg_signal_type"),
        device_method("set_eeg_signal_types"),
        device_method("set_eeg_transfer"),
        device_method("set_eeg_leadoff_type"),
        device_method("set_eeg_leadoff_current"),
        device_method("set_eeg_leadoff_channel_mask"),
        device_method("set_eeg_leadoff_channels"),
        device_method("enable_all_eeg_leadoff_channels"),
        device_method("disable_all_eeg_leadoff_channels"),
        device_method("get_eeg_loss_stats"),
        device_method("reset_eeg_loss_stats"),
        stream_method("subscribe_eeg_data"),
        stream_method("unsubscribe_eeg_data"),
        stream_method("subscribe_imu_data"),
        stream_method("unsubscribe_imu_data"),
        stream_method("subscribe_mag_data"),
        stream_method("unsubscribe_mag_data"),
        device_method("get_battery_status"),
        stream_method("subscribe_adc_data"),
        stream_method("unsubscribe_adc_data"),
        stream_method("subscribe_ces_stream"),
        stream_method("unsubscribe_ces_stream"),
        stream_method("subscribe_adc_electrode_status"),
        stream_method("unsubscribe_adc_electrode_status"),
        stream_method("subscribe_adc_contact_test_status"),
        stream_method("unsubscribe_adc_contact_test_status"),
        stream_method("subscribe_adc_contact_test_progress"),
        stream_method("unsubscribe_adc_contact_test_progress"),
        stream_method("subscribe_adc_contact_test_measurement"),
        stream_method("unsubscribe_adc_contact_test_measurement"),
        stream_method("subscribe_adc_battery_status"),
        stream_method("unsubscribe_adc_battery_status"),
        device_method("set_stimulation_arm"),
        device_method("arm_stimulation"),
        device_method("disarm_stimulation"),
        device_method("set_stimulation_params"),
        device_method("stimulation_go"),
        device_method("start_stimulation"),
        device_method("pause_stimulation"),
        device_method("stop_stimulation"),
        impedance_method("set_impedance_callback"),
        impedance_method("clear_impedance_callback"),
        impedance_method("set_impedance_noise_type"),
        device_method("enable_impedance_detection_mode"),
        device_method("disable_impedance_detection_mode"),
        device_method("run_impedance_detection"),
        device_method("reboot_device"),
        {"start_ota", entry<py_start_ota>(), kArgs, kStartOtaDoc},
        {"send_ota_segment", entry<py_send_ota_segment>(), kArgs, kSendOtaSegmentDoc},
        device_method("get_imu_params"),
        device_method("set_imu_transfer"),
        device_method("set_imu_sample_rate"),
        device_method("set_imu_fullscale"),
        device_method("get_mag_params"),
        device_method("set_mag_transfer"),
        device_method("set_mag_sample_rate"),
        device_method("set_mag_fullscale"),
        device_method("set_adc_transfer"),
        device_method("set_adc_mode"),
        device_method("configure_contact_test"),
        {"start_edf_recording", entry<py_start_edf_recording>(), kArgs, kStartEdfRecordingDoc},
        {"stop_edf_recording", entry<py_stop_edf_recording>(), kArgs, kStopEdfRecordingDoc},
        {"is_edf_recording", entry<py_is_edf_recording>(), kArgs, kIsEdfRecordingDoc},
        {"add_edf_annotation", entry<py_add_edf_annotation>(), kArgs, kAddEdfAnnotationDoc},
        {"start_dfu", entry<py_start_dfu>(), kArgs, kStartDfuDoc},
        {"abort_dfu", entry<py_abort_dfu>(), kArgs, kAbortDfuDoc},
        {"get_eeg_sample_rate_value", entry<py_get_eeg_sample_rate_value>(), kArgs, kGetEegSampleRateValueDoc},
    };
    // The BLE-layer functions open the table, the transport-handle functions after them.
    static const PyMethodDef transport_rows[] = {
        {"scan_and_connect", entry<py_scan_and_connect>(), kArgs, kScanAndConnectDoc},
        {"connect_ble_device", entry<py_connect_ble_device>(), kArgs, kConnectBleDeviceDoc},
    };
    // A static initialiser serves to run both inserts exactly once, before a pointer to a row has
    // been handed out. Each insert goes to the front, so the later one ends up first: the
    // ble_methods() rows, then scan_and_connect and connect_ble_device, then list_serial_ports and
    // the rest.
    static const bool ble_first = (table->insert(table->begin(), std::begin(transport_rows), std::end(transport_rows)),
                                   table->insert(table->begin(), ble_methods().begin(), ble_methods().end()), true);
    (void)ble_first;
    return *table;
}

// Adds one name to the module's `__all__`, creating the list when the lookup fails. Returns 0, or
// -1 with a Python error set. Names are not checked for duplicates, so registering one twice lists
// it twice.
int append_all(PyObject* module, const char* name) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // The failed lookup left an exception pending, which has to go before further API calls
        // are made.
        PyErr_Clear();
        all = PyList_New(0);
        // Setting the attribute takes a reference of its own, so `all` is owned here just as after
        // a successful lookup, and the single release at the end suits both paths.
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return -1;
        }
    }
    PyObject* s = PyUnicode_FromString(name);
    // The list takes its own reference to the string, so ours is dropped whether or not the append
    // worked. When the string could not be made, its error is already pending and -1 passes it on.
    const int rc = s ? PyList_Append(all, s) : -1;
    Py_XDECREF(s);
    Py_DECREF(all);
    return rc;
}

// Publishes one class under its table name and lists it in `__all__`. A null from the getter
// counts as failure, and the getter must have set the Python error. The type pointer is not
// released here; the module attribute holds its own reference.
int add_class(PyObject* module, const ClassEntry& entry) {
    PyTypeObject* tp = entry.type();
    if (!tp) return -1;
    if (PyObject_SetAttrString(module, entry.name, reinterpret_cast<PyObject*>(tp)) < 0) return -1;
    return append_all(module, entry.name);
}

// Publishes one function. The function object stores `def` itself rather than a copy, so the row
// must outlive it. `module` becomes the self argument of its calls and `module_name` its
// `__module__`.
int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    if (!def->ml_name) {  // a table entry named a function that has no row
        PyErr_SetString(PyExc_SystemError, "module function table holds an unknown function");
        return -1;
    }
    PyObject* fn = PyCFunction_NewEx(def, module, module_name);
    if (!fn) return -1;
    const int rc = PyObject_SetAttrString(module, def->ml_name, fn);
    // Released before `rc` is looked at, so the failure path does not leak it; after success the
    // module's attribute keeps the function alive.
    Py_DECREF(fn);
    if (rc < 0) return -1;
    return append_all(module, def->ml_name);
}

// Fills a freshly created module; the import system runs it through the Py_mod_exec slot. A result
// of -1 with an error set makes the import fail, so each step stops at the first failure.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    // Comes first so that the version record logged below already finds the bridge in place.
    if (!install_log_bridge()) return -1;
    // Returns nothing and clears its own Python errors, so a hook that cannot be registered does
    // not fail the import. atexit runs hooks last in, first out: those a program registers after
    // this import run before ours, while the GIL is still granted to native threads.
    install_finalize_guard();
    register_stream_registries();
    register_impedance_registry();  // after the streams': close_device clears it last
    log::info(log::target::py_mod, "corvane-sdk version: {}", kVersion);

    for (const ClassEntry& entry : kClasses)
        if (add_class(module, entry) < 0) return -1;

    // A new reference, shared by all the function objects made in the loop and released on both
    // ways out.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    // Taken by reference because add_function passes on the row's address; a loop copy would leave
    // each function object with a dangling pointer.
    for (PyMethodDef& def : function_table()) {
        if (add_function(module, module_name, &def) < 0) {
            Py_DECREF(module_name);
            return -1;
        }
    }
    Py_DECREF(module_name);
    // Runs last, and its result becomes that of the whole set-up, so it has to follow the same
    // convention: 0, or -1 with an error set.
    return add_test_hooks(module);
}

// Slot values are untyped pointers, hence the cast; the zero entry ends the array.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The state size of 0 declares no per-module state, and multi-phase initialisation rejects a
// negative one. The method table is null because exec_module adds the functions itself, which lets
// it maintain `__all__` too. The import system keeps pointing at this definition, so it needs
// static storage.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the prepared definition, not a module: the import system then creates the module object
// from it and runs the slots. Nothing of the SDK is set up at this point.
PyObject* module_init() { return PyModuleDef_Init(&g_module); }

}  // namespace corvane::python

// The importer looks this symbol up by name: the part after `PyInit_` must equal the last
// component of the extension's import name, `_native`.
extern "C" PyMODINIT_FUNC PyInit__native(void) { return corvane::python::module_init(); }
