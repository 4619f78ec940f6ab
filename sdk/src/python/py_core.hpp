// Foundations of the Python layer over the limited C API: owned references,
// GIL guards that refuse once the interpreter finalises, type-name helpers.
#pragma once

#ifndef Py_LIMITED_API
#error "the Python layer is built against the limited API"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::python {

// ---- interpreter shutdown and fork ---------------------------------------
// Native threads may still want the GIL while the interpreter exits. An
// atexit hook sets `finalizing` and waits (GIL released, in slices that let
// Ctrl-C end it) until no acquisition is in flight, for a few seconds at
// most, warning on stderr what it waits for. Afterwards acquisitions are
// refused and releases of references leak instead. A thread the exiting
// interpreter then ends (a forced unwind out of Python) is parked for good
// by with_gil, never unwound through our frames.
void install_finalize_guard();  // GIL held; idempotent
bool interpreter_finalizing();
// True in a child forked after the SDK's runtime threads had started: none
// of them exist there, so nothing may wait for them.
bool in_forked_child();

// What an acquisition of the GIL is for, named by the exit hook's warning.
enum class GilUse { StreamCallback, ImpedanceCallback, EventCallback, ProgressCallback, Completion, LogRecord, Release, kCount };

class Gil {
public:
    explicit Gil(GilUse use);
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    // False when the GIL was refused because the interpreter finalises.
    explicit operator bool() const { return held_; }

private:
    PyGILState_STATE state_{};
    GilUse use_;
    bool held_ = false;
};

[[noreturn]] void park_thread_forever() noexcept;

// Runs `f` with the GIL held; false (and `f` not run) when the interpreter
// refuses it. Every native entry into Python goes through here.
template <typename F>
bool with_gil(GilUse use, F&& f) {
    try {
        Gil gil(use);
        if (!gil) return false;
        std::forward<F>(f)();
        return true;
    } catch (abi::__forced_unwind&) {
        // The exiting interpreter ends this thread: rethrowing would meet
        // frames that cannot take it (the GIL release, catch-alls, noexcept).
        park_thread_forever();
    }
}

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

// The pending Python error, taken out of the interpreter on construction
// (all parts empty when none was pending). `restore` makes it pending again;
// otherwise its references go with it. GIL held throughout.
class FetchedError {
public:
    FetchedError();
    FetchedError(const FetchedError&) = delete;
    FetchedError& operator=(const FetchedError&) = delete;

    explicit operator bool() const { return static_cast<bool>(type_); }
    PyObject* type() const { return type_.get(); }
    PyObject* value() const { return value_.get(); }     // may be null
    PyObject* traceback() const { return tb_.get(); }    // may be null

    // Makes the value an instance of the type, as the interpreter would.
    FetchedError& normalize();
    // Hands the error back to the interpreter as the pending one.
    void restore();
    // The exception instance (normalized), carrying its traceback.
    Ref take_exception();

private:
    Ref type_, value_, tb_;
};

// Text of the pending exception (cleared); used for log records.
std::string fetch_error_text();

}  // namespace corvane::python
