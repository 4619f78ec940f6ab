// Turns core coroutines into asyncio futures: the call returns a future of
// the caller's running loop at once, the body runs as a task on the
// bridge's own runtime, and the outcome is posted back thread-safely.
// Cancelling the future cancels the task at its next wait.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "python/py_core.hpp"
#include "runtime/unique_function.hpp"

namespace corvane::python {

// What a body ends with; turned into a Python object at completion, with
// the GIL held.
class PyOutcome {
public:
    using Builder = qx_ble_core::runtime::UniqueFunction<PyObject*()>;
    using Undo = qx_ble_core::runtime::UniqueFunction<void()>;

    PyOutcome() = default;
    PyOutcome(PyOutcome&&) noexcept = default;
    PyOutcome& operator=(PyOutcome&& other) noexcept;
    ~PyOutcome();

    static PyOutcome none();
    // exc_type: a process-wide exception class (PyExc_ValueError, ...).
    static PyOutcome error(PyObject* exc_type, std::string message);
    static PyOutcome runtime_error(std::string message) { return error(PyExc_RuntimeError, std::move(message)); }
    static PyOutcome value_error(std::string message) { return error(PyExc_ValueError, std::move(message)); }
    static PyOutcome io_error(std::string message) { return error(PyExc_OSError, std::move(message)); }
    // `build` runs with the GIL held; returns a new reference or nullptr with an error set.
    static PyOutcome build(Builder build);

    // `undo` runs unless the outcome reaches its future: the future was
    // cancelled, the loop closed, or the completion was dropped unrun. It
    // runs where the outcome is given up (with the GIL held where there is
    // one), so it must not wait; it never runs in a forked child.
    PyOutcome&& with_undo(Undo undo) &&;
    Undo take_undo() { return std::move(undo_); }
    // `delivered` runs on the loop's thread, GIL held, right after the
    // outcome was set on its future (where the undo is disarmed); it must
    // not wait.
    PyOutcome&& with_delivered(Undo delivered) &&;
    Undo take_delivered() { return std::move(delivered_); }

    // New reference, or nullptr with a Python error set. GIL held.
    PyObject* to_python();

private:
    PyObject* exc_type_ = nullptr;
    std::string message_;
    Builder build_;
    Undo undo_;
    Undo delivered_;
};

// Entry-function tail: needs the GIL. Returns the asyncio future, or nullptr
// with an error set (no running loop raises the interpreter's RuntimeError
// and starts nothing; so does a call after the interpreter began to exit, or
// in a child forked after the runtime started).
// `on_cancelled` runs on the loop's thread, GIL held, when the future is
// cancelled, before the body hears of it; it must not wait.
PyObject* spawn_awaitable(asio::awaitable<PyOutcome> body, PyOutcome::Undo on_cancelled = {});

// Whether an asyncio future was cancelled (an error in asking counts as
// not, and is cleared). GIL held.
bool future_cancelled(PyObject* future);

// Exception classes for faults (created on first use, never module attributes).
PyObject* task_fault_type();   // derived from Exception
PyObject* entry_fault_type();  // derived from BaseException
inline constexpr const char* kTaskFaultPrefix = "asynchronous task faulted: ";
inline constexpr const char* kInterpreterExiting =
    "corvane_sdk: the interpreter is exiting; no device call can start any more";
inline constexpr const char* kForkedChild =
    "corvane_sdk cannot be used in a process forked after it started its threads; "
    "use the 'spawn' or 'forkserver' start method";

// Raises the entry-fault exception for a C++ exception escaping an entry function.
PyObject* raise_entry_fault(const char* what);

}  // namespace corvane::python
