/*
 * Carries the EDF recording calls from Python to the recording core. Start and stop convert their
 * arguments at the call, then give a coroutine to spawn_awaitable; they look the handle up inside
 * it, so an unknown handle is reported through the awaitable and not by the call itself. The state
 * query and the annotation call finish before they return. There is one recording for the whole
 * process, so the query and the annotation do not depend on a device.
 */
#include "python/edf_py.hpp"

#include <optional>
#include <string>

#include "api/device.hpp"
#include "api/device_map.hpp"
#include "api/recording_state.hpp"
#include "edf/recording.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/types.hpp"

namespace corvane::python {

namespace {

// The parameters are taken by value because the coroutine outlives the entry function that started
// it; references to that function's locals would dangle.
asio::awaitable<PyOutcome> start_body(std::uint64_t handle, std::optional<std::string> output_dir,
                                      edf::PatientInfo patient) {
    auto device = api::lookup_device(handle);
    if (!device) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    // A device that was found may still refuse work. Asking first reports its own message, before
    // any recording is started.
    if (Status u = device->usable(); !u) co_return PyOutcome::runtime_error(u.error().message);
    auto path = co_await edf::start_edf_recording(std::move(*device), std::move(output_dir), std::move(patient));
    if (!path) co_return PyOutcome::runtime_error(path.error().message);
    // Making a str needs the GIL, so the coroutine returns the C++ path inside a builder and not a
    // finished Python object.
    co_return PyOutcome::build([p = std::move(path).value()] { return new_str(p); });
}

asio::awaitable<PyOutcome> stop_body(std::uint64_t handle) {
    // Any valid handle stops the one recording, whichever device feeds it;
    // a taken-over one refuses like its other calls.
    auto device = api::lookup_device(handle);
    if (!device) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    if (Status u = device->usable(); !u) co_return PyOutcome::runtime_error(u.error().message);
    // The handle only decides whether the call is admitted; it is not passed on, as the core knows
    // its one recording.
    Status st = co_await edf::stop_edf_recording();
    if (!st) co_return PyOutcome::runtime_error(st.error().message);
    co_return PyOutcome::none();
}

}  // namespace

PyObject* py_start_edf_recording(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"start_edf_recording", {"handle", "output_dir", "code", "sex", "birthdate", "name"}, 6}, args,
            kwargs);
    std::uint64_t handle = 0;
    std::optional<FsPath> output_dir;
    edf::PatientInfo patient;
    // Conversion stops at the first argument that fails, with its Python error set, so nothing has
    // been started when nullptr is returned.
    if (!b || !b.get(0, handle) || !b.get(1, output_dir) || !b.get(2, patient.code) || !b.get(3, patient.sex) ||
        !b.get(4, patient.birthdate) || !b.get(5, patient.name))
        return nullptr;
    // Unwraps the path text while keeping "no directory" apart from an empty one: without a value,
    // dir stays nullopt and the core chooses the folder.
    std::optional<std::string> dir;
    if (output_dir) dir = std::move(output_dir->text);
    return spawn_awaitable(start_body(handle, std::move(dir), std::move(patient)));
}

PyObject* py_stop_edf_recording(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"stop_edf_recording", {"handle"}, 1}, args, kwargs);
    std::uint64_t handle = 0;
    if (!b || !b.get(0, handle)) return nullptr;
    return spawn_awaitable(stop_body(handle));
}

// The handle must convert to an unsigned 64-bit integer, or the call raises, but it is not looked
// up: the answer is the same for every handle.
PyObject* py_is_edf_recording(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"is_edf_recording", {"handle"}, 1}, args, kwargs);
    std::uint64_t handle = 0;
    if (!b || !b.get(0, handle)) return nullptr;
    return PyBool_FromLong(api::recording_active() ? 1 : 0);
}

PyObject* py_add_edf_annotation(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"add_edf_annotation", {"onset_seconds", "duration_seconds", "description"}, 3}, args, kwargs);
    double onset = 0;
    std::optional<double> duration;
    std::string description;
    // The arguments are converted in their Python order, so when several are wrong the error names
    // the earliest.
    if (!b || !b.get(0, onset)) return nullptr;
    // None becomes nullopt, meaning no duration, which stays distinct from a duration of 0.0. With
    // (5.5, None, "stimulus_onset") the core gets no duration; with (10.2, 2.5, "task_block") it
    // gets 2.5.
    if (b[1] != Py_None) {
        double d = 0;
        if (!b.get(1, d)) return nullptr;
        duration = d;
    }
    if (!b.get(2, description)) return nullptr;
    // Declared outside the block so that the result survives it: the error can be raised only
    // after `released` has gone out of scope and the GIL is held again.
    Status st = ok_status();
    {
        // The record writer logs while it holds the writer: never wait for
        // it with the GIL.
        GilRelease released;
        // Runs without the GIL, so it may be given only C++ values; all three arguments were
        // converted above for that reason.
        st = edf::add_edf_annotation(onset, duration, description);
    }
    if (!st) {
        PyErr_SetString(PyExc_RuntimeError, st.error().message.c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char* const kStartEdfRecordingDoc = CORVANE_DOC(
    "start_edf_recording(handle, output_dir, code, sex, birthdate, name)",
    "Start EDF recording\n"
    "\n"
    "Automatically subscribes to EEG data stream and saves to EDF+ file.\n"
    "\n"
    "Args:\n"
    "  handle: DeviceApi handle from open_corvane_serial\n"
    "  output_dir: Output directory path (optional, defaults to \"edf_recording\")\n"
    "  code: Participant code\n"
    "  sex: Gender (\"M\" or \"F\")\n"
    "  birthdate: Birth date (format: \"DD-MMM-YYYY\", e.g. \"01-JAN-1990\")\n"
    "  name: Participant name\n"
    "Returns:\n"
    "  str: Absolute path of the created EDF file (async coroutine)\n"
    "Example:\n"
    "```python\n"
    "path = await start_edf_recording(device_handle, None, \"P001\", \"M\", \"01-JAN-1990\", \"John\")\n"
    "print(path)\n"
    "```");

const char* const kStopEdfRecordingDoc = CORVANE_DOC(
    "stop_edf_recording(handle)",
    "Stop EDF recording\n"
    "\n"
    "Stops data subscription and closes EDF file.\n"
    "\n"
    "Args:\n"
    "  handle: DeviceApi handle from open_corvane_serial\n"
    "Example:\n"
    "```python\n"
    "await stop_edf_recording(device_handle)\n"
    "```");

const char* const kIsEdfRecordingDoc = CORVANE_DOC(
    "is_edf_recording(handle)",
    "Check if EDF recording is active\n"
    "\n"
    "Args:\n"
    "  handle: DeviceApi handle from open_corvane_serial\n"
    "\n"
    "Returns: True if recording is active, False otherwise\n"
    "\n"
    "Example:\n"
    "```python\n"
    "if is_edf_recording(device_handle):\n"
    "    print(\"Recording in progress\")\n"
    "```");

const char* const kAddEdfAnnotationDoc = CORVANE_DOC(
    "add_edf_annotation(onset_seconds, duration_seconds, description)",
    "Add annotation to EDF recording\n"
    "\n"
    "Adds a time-stamped annotation (marker/event) to the currently active EDF recording.\n"
    "Annotations are saved as EDF+ TAL (Time-stamped Annotations Lists) format.\n"
    "\n"
    "Args:\n"
    "  onset_seconds: Time of annotation in seconds (relative to recording start)\n"
    "  duration_seconds: Duration of annotation in seconds (optional, for event intervals)\n"
    "  description: Annotation text/marker description\n"
    "\n"
    "Returns: None\n"
    "\n"
    "Example:\n"
    "```python\n"
    "add_edf_annotation(5.5, None, \"stimulus_onset\")\n"
    "add_edf_annotation(10.2, 2.5, \"task_block\")\n"
    "```");

}  // namespace corvane::python
