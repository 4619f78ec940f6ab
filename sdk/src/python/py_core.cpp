#include "python/py_core.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "runtime/runtime.hpp"

namespace corvane::python {

namespace {

constexpr auto kExitWait = std::chrono::seconds(3);
constexpr auto kExitWarnAfter = std::chrono::milliseconds(200);
constexpr auto kExitSlice = std::chrono::milliseconds(50);

constexpr std::size_t kUses = static_cast<std::size_t>(GilUse::kCount);
constexpr const char* kUseNames[kUses] = {"stream callback", "impedance callback", "BLE event callback",
                                          "firmware progress callback", "future completion", "log record",
                                          "reference release"};

std::atomic<int> g_in_flight{0};
std::atomic<int> g_in_flight_by_use[kUses];
std::atomic<bool> g_finalizing{false};
std::atomic<bool> g_gave_up{false};  // the exit hook stopped waiting with acquisitions in flight
std::atomic<bool> g_forked_child{false};
std::atomic<bool> g_guard_installed{false};

std::string in_flight_text() {
    std::string out;
    for (std::size_t i = 0; i < kUses; ++i) {
        const int n = g_in_flight_by_use[i].load(std::memory_order_seq_cst);
        if (n <= 0) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(n) + " " + kUseNames[i];
    }
    return out.empty() ? std::string("native threads") : out;
}

// Writes a line of the exit hook to sys.stderr; true when a Ctrl-C came
// meanwhile. The stream's flush runs the signal handlers, and
// PySys_WriteStderr would clear the KeyboardInterrupt they raise.
bool write_exit_line(const std::string& line) {
    if (PyObject* err = PySys_GetObject("stderr"); err && err != Py_None) {  // borrowed
        // Not a Ref: once the interpreter finalises, its release leaks.
        PyObject* r = PyObject_CallMethod(err, "write", "s", line.c_str());
        Py_XDECREF(r);
        if (r) return false;
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
        if (interrupted) return true;  // the line is out or in the stream's buffer
    }
    std::fputs(line.c_str(), stderr);
    return false;
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
    g_finalizing.store(true, std::memory_order_seq_cst);
    if (g_forked_child.load(std::memory_order_seq_cst)) Py_RETURN_NONE;
    const auto start = std::chrono::steady_clock::now();
    bool warned = false;
    while (g_in_flight.load(std::memory_order_seq_cst) != 0) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kExitWait) {
            g_gave_up.store(true, std::memory_order_seq_cst);
            (void)write_exit_line(
                fmt::format("corvane_sdk: exiting without them: {} still running\n", in_flight_text()));
            break;
        }
        bool interrupted = false;
        if (!warned && waited >= kExitWarnAfter) {
            warned = true;
            interrupted = write_exit_line(fmt::format(
                "corvane_sdk: waiting up to {} s at exit for {} (Ctrl-C stops waiting)\n", kExitWait.count(),
                in_flight_text()));
        }
        if (!interrupted) {
            {
                GilRelease unlocked;
                const auto slice_end = std::chrono::steady_clock::now() + kExitSlice;
                while (g_in_flight.load(std::memory_order_seq_cst) != 0 &&
                       std::chrono::steady_clock::now() < slice_end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            interrupted = PyErr_CheckSignals() < 0;
            if (interrupted) PyErr_Clear();
        }
        if (interrupted) {
            g_gave_up.store(true, std::memory_order_seq_cst);
            (void)write_exit_line(
                fmt::format("corvane_sdk: stopped waiting at exit: {} still running\n", in_flight_text()));
            break;
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_corvane_native_exit", on_interpreter_exit, METH_NOARGS, nullptr};

// Only atomics: nothing copied from the parent is touched in the child.
void after_fork_in_child() {
    g_in_flight.store(0, std::memory_order_seq_cst);
    for (auto& n : g_in_flight_by_use) n.store(0, std::memory_order_seq_cst);
    if (qx_ble_core::runtime::runtime_threads_started()) g_forked_child.store(true, std::memory_order_seq_cst);
}

}  // namespace

void install_finalize_guard() {
    if (g_guard_installed.exchange(true)) return;
    ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (atexit) {
        Ref hook = Ref::steal(PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr));
        if (hook) Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    }
    if (PyErr_Occurred()) PyErr_Clear();
}

bool interpreter_finalizing() { return g_finalizing.load(std::memory_order_seq_cst); }
bool in_forked_child() { return g_forked_child.load(std::memory_order_seq_cst); }

void park_thread_forever() noexcept {
    for (;;) ::pause();
}

namespace {

// A runtime thread (worker or blocking pool) keeps the thread state its first
// acquisition made. Made and unmade per acquisition, it cost an allocation
// and a fresh 16 KiB frame stack (mmap, a page fault, munmap) per callback
// batch and per completed call. Deleted as the thread ends; while the
// interpreter finalises it is left to the interpreter, which frees them all.
struct KeptThreadState {
    bool kept = false;
    ~KeptThreadState() {
        if (!kept) return;
        Gil gil(GilUse::Release);
        if (!gil) return;
        // Back to the guard's own hold: its release then deletes the state.
        PyGILState_Release(PyGILState_LOCKED);
    }
};
thread_local KeptThreadState tl_kept_state;

}  // namespace

Gil::Gil(GilUse use) : use_(use) {
    g_in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (g_finalizing.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
        g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    g_in_flight_by_use[static_cast<std::size_t>(use_)].fetch_add(1, std::memory_order_seq_cst);
    state_ = PyGILState_Ensure();
    held_ = true;
    if (!tl_kept_state.kept && qx_ble_core::runtime::Runtime::current()) {
        // One hold more on this thread's state: releasing the guard's hold
        // then only gives the GIL back.
        (void)PyGILState_Ensure();
        tl_kept_state.kept = true;
    }
}

Gil::~Gil() {
    if (!held_) return;
    // Once the exit hook gave up, the interpreter may be gone: releasing
    // would be a fatal error (this is also the forced unwind's way out).
    if (g_gave_up.load(std::memory_order_seq_cst)) return;
    PyGILState_Release(state_);
    g_in_flight_by_use[static_cast<std::size_t>(use_)].fetch_sub(1, std::memory_order_seq_cst);
    g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

void release_ref(PyObject* o) noexcept {
    if (!o) return;
    // else (refused): the interpreter is going away; leaking is the safe choice.
    with_gil(GilUse::Release, [o] { Py_DECREF(o); });
}

std::string type_name_of_type(PyTypeObject* t) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__name__");
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    std::string out;
    if (!utf8_of(name, out)) {
        PyErr_Clear();
        out = "?";
    }
    Py_DECREF(name);
    return out;
}

std::string type_name(PyObject* o) { return type_name_of_type(Py_TYPE(o)); }

bool utf8_of(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "expected str");
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(len));
    return true;
}

std::string str_of(PyObject* o) {
    PyObject* s = PyObject_Str(o);
    std::string out;
    if (!s || !utf8_of(s, out)) {
        PyErr_Clear();
        out = "<unprintable>";
    }
    Py_XDECREF(s);
    return out;
}

PyObject* new_str(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

FetchedError::FetchedError() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    tb_ = Ref::steal(tb);
}

FetchedError& FetchedError::normalize() {
    if (!type_) return *this;
    PyObject *type = type_.release(), *value = value_.release(), *tb = tb_.release();
    PyErr_NormalizeException(&type, &value, &tb);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    tb_ = Ref::steal(tb);
    return *this;
}

void FetchedError::restore() { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }

Ref FetchedError::take_exception() {
    normalize();
    if (value_ && tb_) PyException_SetTraceback(value_.get(), tb_.get());
    return std::move(value_);
}

std::string fetch_error_text() {
    FetchedError error;
    error.normalize();
    return error.value() ? str_of(error.value()) : std::string("unknown error");
}

}  // namespace corvane::python
