// Foundations of the Python layer over the limited C API: owned references,
// GIL guards that refuse once the interpreter finalises, type-name helpers.
#pragma once

#ifndef Py_LIMITED_API
#error "the Python layer is built against the limited API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::python {

// ---- interpreter shutdown -------------------------------------------------
// Native threads may still want the GIL while the interpreter exits. An
// atexit hook sets `finalizing` and waits (GIL released) until no
// acquisition is in flight; afterwards acquisitions are refused and
// releases of references leak instead.
void install_finalize_guard();  // GIL held; idempotent
bool interpreter_finalizing();

class Gil {
public:
    Gil();
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    // False when the GIL was refused because the interpreter finalises.
    explicit operator bool() const { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

// Releases the GIL for the guard's scope (the caller must hold it).
class GilRelease {
public:
    GilRelease() : save_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(save_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* save_;
};

// Drops one reference from any thread: takes the GIL when it can, leaks once
// the interpreter finalises.
void release_ref(PyObject* o) noexcept;

// ---- owned references -----------------------------------------------------
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) = delete;  // copying needs the GIL: use borrow(get())
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }  // hands the reference out
    explicit operator bool() const { return p_ != nullptr; }
    void reset() noexcept {
        if (PyObject* o = std::exchange(p_, nullptr)) release_ref(o);
    }
    // Must be called with the GIL held.
    Ref clone() const { return borrow(p_); }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---- small helpers (GIL held) ---------------------------------------------
// `__name__` of an object's type ("int", "EegGain").
std::string type_name(PyObject* o);
std::string type_name_of_type(PyTypeObject* t);
// str(o) as UTF-8; "<unprintable>" when that fails (the error is cleared).
std::string str_of(PyObject* o);
PyObject* new_str(std::string_view s);
// UTF-8 of a str object; nullopt-like false with TypeError set otherwise.
bool utf8_of(PyObject* o, std::string& out);

// Text of the pending exception (cleared); used for log records.
std::string fetch_error_text();

}  // namespace corvane::python
