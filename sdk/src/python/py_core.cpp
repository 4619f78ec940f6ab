#include "python/py_core.hpp"

#include <chrono>
#include <thread>

namespace corvane::python {

namespace {
std::atomic<int> g_in_flight{0};
std::atomic<bool> g_finalizing{false};
std::atomic<bool> g_guard_installed{false};

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
    g_finalizing.store(true, std::memory_order_seq_cst);
    {
        GilRelease unlocked;
        while (g_in_flight.load(std::memory_order_seq_cst) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_corvane_native_exit", on_interpreter_exit, METH_NOARGS, nullptr};
}  // namespace

void install_finalize_guard() {
    if (g_guard_installed.exchange(true)) return;
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (!atexit) {
        PyErr_Clear();
        return;
    }
    PyObject* hook = PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr);
    if (hook) {
        PyObject* r = PyObject_CallMethod(atexit, "register", "O", hook);
        Py_XDECREF(r);
        Py_DECREF(hook);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(atexit);
}

bool interpreter_finalizing() { return g_finalizing.load(std::memory_order_seq_cst); }

Gil::Gil() {
    g_in_flight.fetch_add(1, std::memory_order_seq_cst);
    if (g_finalizing.load(std::memory_order_seq_cst) || !Py_IsInitialized()) {
        g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }
    state_ = PyGILState_Ensure();
    held_ = true;
}

Gil::~Gil() {
    if (!held_) return;
    PyGILState_Release(state_);
    g_in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

void release_ref(PyObject* o) noexcept {
    if (!o) return;
    Gil gil;
    if (gil) Py_DECREF(o);
    // else: the interpreter is going away; leaking is the safe choice.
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

std::string fetch_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = value ? str_of(value) : std::string("unknown error");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

}  // namespace corvane::python
