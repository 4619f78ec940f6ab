/*
 * Exposes an asio coroutine to Python as an asyncio future. spawn_awaitable creates the future and
 * a shared CallState on the loop's thread and starts the body on a strand. When the body ends,
 * finish takes the GIL, complete turns the PyOutcome into a value or an exception, and
 * post_outcome hands it to the loop, where complete_future settles the future. Cancellation runs
 * the other way: the future's done callback emits the cancel signal on the strand. An outcome's
 * undo travels with it and runs when the result does not reach the future.
 */
#include "python/async_bridge.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "python/bridge_runtime.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

// ---- outcomes ------------------------------------------------------------------

namespace {

// Runs an undo once; in a forked child it is leaked instead, since what it
// holds belongs to runtime threads that do not exist there.
void run_undo(PyOutcome::Undo& undo) noexcept {
    if (!undo) return;
    // Moved into a local, so the callable and what it captured are destroyed on return and not
    // when the outcome goes.
    PyOutcome::Undo f = std::move(undo);
    if (in_forked_child()) {
        (void)new PyOutcome::Undo(std::move(f));
        return;
    }
    // The function is noexcept, so an undo may throw only types derived from std::exception;
    // anything else would terminate the process.
    try {
        f();
    } catch (const std::exception& e) {
        log::error(log::target::device_api_py, "Undoing an undelivered call failed: {}", e.what());
    }
}

}  // namespace

PyOutcome& PyOutcome::operator=(PyOutcome&& other) noexcept {
    if (this != &other) {
        // An outcome that still has its undo was not delivered, so overwriting it counts as giving
        // it up. The self-assignment test keeps an outcome from undoing itself.
        run_undo(undo_);
        exc_type_ = other.exc_type_;
        message_ = std::move(other.message_);
        build_ = std::move(other.build_);
        undo_ = std::move(other.undo_);
        delivered_ = std::move(other.delivered_);
    }
    return *this;
}

PyOutcome::~PyOutcome() { run_undo(undo_); }

PyOutcome&& PyOutcome::with_undo(Undo undo) && {
    run_undo(undo_);
    undo_ = std::move(undo);
    return std::move(*this);
}

PyOutcome&& PyOutcome::with_delivered(Undo delivered) && {
    delivered_ = std::move(delivered);
    return std::move(*this);
}

PyOutcome PyOutcome::none() { return PyOutcome{}; }

PyOutcome PyOutcome::error(PyObject* exc_type, std::string message) {
    PyOutcome o;
    // The type is stored without taking a reference, so it must stay alive until to_python has
    // run.
    o.exc_type_ = exc_type;
    o.message_ = std::move(message);
    return o;
}

PyOutcome PyOutcome::build(Builder b) {
    PyOutcome o;
    o.build_ = std::move(b);
    return o;
}

// An error wins over a builder, and an outcome with neither becomes None. A builder that returns
// null must leave a Python exception set, because complete() fetches it.
PyObject* PyOutcome::to_python() {
    if (exc_type_) {
        PyErr_SetString(exc_type_, message_.c_str());
        return nullptr;
    }
    if (build_) return build_();
    Py_RETURN_NONE;
}

// ---- fault exception classes ------------------------------------------------------

namespace {
PyObject* g_task_fault = nullptr;
PyObject* g_entry_fault = nullptr;
}  // namespace

// Created on first use and kept from then on. A failed creation returns null with the exception
// pending, and the next call tries again; the GIL guards the unsynchronised global.
PyObject* task_fault_type() {
    if (!g_task_fault)
        g_task_fault = PyErr_NewException("corvane_sdk.AsyncTaskFault", PyExc_Exception, nullptr);
    return g_task_fault;
}

// Derives from BaseException, so a Python `except Exception` does not catch it, unlike the task
// fault above.
PyObject* entry_fault_type() {
    if (!g_entry_fault)
        g_entry_fault = PyErr_NewException("corvane_sdk.NativePanic", PyExc_BaseException, nullptr);
    return g_entry_fault;
}

// Returns null in every case so that an entry point can return the call's result directly. If the
// class could not be created, that error stays pending instead.
PyObject* raise_entry_fault(const char* what) {
    PyObject* type = entry_fault_type();
    if (type) PyErr_SetString(type, (what && *what) ? what : "unknown error");
    return nullptr;
}

// ---- the call ------------------------------------------------------------------------

namespace {

// Shared by the done callback, the completion handler and a posted cancel, whichever lives
// longest. The three Ref members are Python objects and are used with the GIL held; cancel is
// emitted on the strand, where the body runs, because asio signals are not thread-safe.
struct CallState {
    Ref loop;
    Ref future;
    Ref context;
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
    std::atomic<bool> cancel_requested{false};
    PyOutcome::Undo on_cancelled;

    explicit CallState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

struct Cached {
    PyObject* get_running_loop = nullptr;
    PyObject* copy_context = nullptr;
    PyObject* complete = nullptr;  // posted to the loop: completes the future
};
Cached g_cached;

// An outcome's undo travels to the loop in a capsule: run when the capsule
// goes unless the completion disarmed it, so a completion that never runs
// (loop closed, call dropped) undoes too. Its delivery hook travels with it.
constexpr const char* kUndoCapsule = "corvane.undo";

struct Settle {
    PyOutcome::Undo undo;
    PyOutcome::Undo delivered;
};

void destroy_undo_capsule(PyObject* capsule) {
    auto* settle = static_cast<Settle*>(PyCapsule_GetPointer(capsule, kUndoCapsule));
    if (!settle) {
        PyErr_Clear();
        return;
    }
    run_undo(settle->undo);
    // run_undo has already dealt with the undo, but the delivery hook may also hold objects of the
    // runtime's threads, so a forked child leaks the whole struct.
    if (!in_forked_child()) delete settle;
}

Ref undo_capsule(PyOutcome::Undo undo, PyOutcome::Undo delivered) {
    // None means there is nothing to undo or to call, which lets complete_future skip the capsule.
    if (!undo && !delivered) return Ref::borrow(Py_None);
    auto* heap = new Settle{std::move(undo), std::move(delivered)};
    Ref capsule = Ref::steal(PyCapsule_New(heap, kUndoCapsule, destroy_undo_capsule));
    // With no capsule there is no destructor to run the undo later, so it runs now.
    if (!capsule) {
        run_undo(heap->undo);
        delete heap;
    }
    return capsule;
}

// complete(future, is_exception, value, undo): runs on the loop's thread.
// Delivered only once set_result has run; then the undo is disarmed and the
// delivery hook runs.
PyObject* complete_future(PyObject*, PyObject* args) {
    PyObject *future = nullptr, *value = nullptr, *undo = nullptr;
    int is_exc = 0;
    if (!PyArg_ParseTuple(args, "OpOO", &future, &is_exc, &value, &undo)) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    // The future can be cancelled between the posting and this callback, and set_result would then
    // raise. Returning early leaves the undo armed, so it runs when the capsule is freed.
    if (PyObject_IsTrue(cancelled.get())) Py_RETURN_NONE;
    Ref r = Ref::steal(PyObject_CallMethod(future, is_exc ? "set_exception" : "set_result", "O", value));
    if (!r) return nullptr;
    if (undo != Py_None) {
        if (auto* settle = static_cast<Settle*>(PyCapsule_GetPointer(undo, kUndoCapsule))) {
            // Disarmed before the hook runs: the result is in the future by now, so even a hook
            // that throws must not cause an undo.
            settle->undo = {};
            if (PyOutcome::Undo hook = std::move(settle->delivered)) hook();
        } else {
            PyErr_Clear();
        }
    }
    Py_RETURN_NONE;
}
PyMethodDef g_complete_def = {"_complete_future", complete_future, METH_VARARGS, nullptr};

// Done-callback of the future: a cancelled future fires the task's cancel signal.
void destroy_state_capsule(PyObject* capsule) {
    // In a forked child the state's strand belongs to threads that are not there: leak it.
    if (in_forked_child()) return;
    delete static_cast<std::shared_ptr<CallState>*>(PyCapsule_GetPointer(capsule, "corvane.call_state"));
}

// self is the capsule that holds the state. Python calls this for every finished future, so a
// normal result passes through without effect.
PyObject* on_future_done(PyObject* self, PyObject* future) {
    auto* holder = static_cast<std::shared_ptr<CallState>*>(PyCapsule_GetPointer(self, "corvane.call_state"));
    if (!holder) return nullptr;
    PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!cancelled) return nullptr;
    const int c = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    // The exchange lets the hook and the cancel signal go out once at most.
    if (c == 1 && !(*holder)->cancel_requested.exchange(true)) {
        // The copy keeps the state alive for the posted handler, which may run after the capsule
        // has been freed.
        std::shared_ptr<CallState> state = *holder;
        // Runs at once on the loop's thread with the GIL held, before the body can see the
        // cancellation.
        if (auto hook = std::move(state->on_cancelled)) hook();
        asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    }
    Py_RETURN_NONE;
}
PyMethodDef g_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

// Each entry is filled on its own, so after a failure partway the next call resumes with what is
// still missing. The references are kept for later calls.
bool ensure_cached() {
    if (!g_cached.get_running_loop) {
        PyObject* asyncio = PyImport_ImportModule("asyncio");
        if (!asyncio) return false;
        g_cached.get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
        Py_DECREF(asyncio);
        if (!g_cached.get_running_loop) return false;
    }
    if (!g_cached.copy_context) {
        PyObject* cv = PyImport_ImportModule("contextvars");
        if (!cv) return false;
        g_cached.copy_context = PyObject_GetAttrString(cv, "copy_context");
        Py_DECREF(cv);
        if (!g_cached.copy_context) return false;
    }
    if (!g_cached.complete) {
        g_cached.complete = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
        if (!g_cached.complete) return false;
    }
    return true;
}


// Posts the outcome to the loop (GIL held). A closed loop gets the error
// printed and the outcome dropped, its undo run.
void post_outcome(CallState& state, PyObject* value, bool is_exc, PyOutcome::Undo undo, PyOutcome::Undo delivered) {
    Ref capsule = undo_capsule(std::move(undo), std::move(delivered));
    if (!capsule) {
        PyErr_Print();
        return;
    }
    // The first item is the callback for call_soon_threadsafe; the other four are the arguments
    // complete_future parses.
    Ref args = Ref::steal(Py_BuildValue("(OOOOO)", g_cached.complete, state.future.get(), is_exc ? Py_True : Py_False,
                                        value, capsule.get()));
    capsule.reset();  // the arguments hold it now
    // Makes the completion run in the contextvars context copied when the call was spawned.
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", state.context.get()));
    Ref call_soon = Ref::steal(PyObject_GetAttrString(state.loop.get(), "call_soon_threadsafe"));
    Ref r = (args && kwargs && call_soon) ? Ref::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get())) : Ref();
    // Not PyErr_Print: sys.last_traceback would keep the arguments, and so
    // the undo, alive.
    if (!r) PyErr_PrintEx(0);
}

// The pending Python error as an exception object with its traceback.
Ref fetch_exception() { return FetchedError().take_exception(); }

// Rethrows the exception to read its text; an empty message or a type outside std::exception gives
// "unknown error". The result is an exception object that is not raised, as set_exception needs.
Ref task_fault(std::exception_ptr ep) {
    std::string text = "unknown error";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        if (*e.what()) text = e.what();
    } catch (...) {
    }
    PyObject* type = task_fault_type();
    return Ref::steal(type ? PyObject_CallFunction(type, "s", (kTaskFaultPrefix + text).c_str()) : nullptr);
}

void complete(const std::shared_ptr<CallState>& state, std::exception_ptr ep, PyOutcome& outcome) {
    if (!future_cancelled(state->future.get())) {
        Ref value;
        bool is_exc = true;
        PyOutcome::Undo undo, delivered;
        if (ep) {
            value = task_fault(ep);
        } else {
            value = Ref::steal(outcome.to_python());
            if (value) {
                is_exc = false;
                // Taken only once the value exists. If to_python failed, the undo is still in the
                // outcome and runs when given_up is destroyed below.
                undo = outcome.take_undo();
                delivered = outcome.take_delivered();
            } else {
                value = fetch_exception();
            }
        }
        if (value)
            post_outcome(*state, value.get(), is_exc, std::move(undo), std::move(delivered));
        else
            PyErr_Print();
    }
    // A cancelled future: nothing delivered, the undo runs here, with the GIL.
    { PyOutcome given_up = std::move(outcome); }
    // Break the future -> callback -> state -> future cycle.
    state->future.reset();
    // Released here because the GIL is held; the last owner of the state may be a runtime thread
    // without it, where dropping a Python reference is not allowed.
    state->loop.reset();
    state->context.reset();
}

void finish(const std::shared_ptr<CallState>& state, std::exception_ptr ep, PyOutcome outcome) {
    // Refused: the interpreter is going away; the outcome's undo runs as it goes.
    with_gil(GilUse::Completion, [&] { complete(state, ep, outcome); });
}

}  // namespace

bool future_cancelled(PyObject* future) {
    PyObject* r = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!r) {
        PyErr_Clear();
        // A failed query counts as not cancelled, so delivery is still attempted.
        return false;
    }
    const bool c = PyObject_IsTrue(r) == 1;
    Py_DECREF(r);
    return c;
}

PyObject* spawn_awaitable(asio::awaitable<PyOutcome> body, PyOutcome::Undo on_cancelled) {
    if (in_forked_child()) {
        PyErr_SetString(PyExc_RuntimeError, kForkedChild);
        return nullptr;
    }
    if (interpreter_finalizing()) {
        PyErr_SetString(PyExc_RuntimeError, kInterpreterExiting);
        return nullptr;
    }
    if (!ensure_cached()) return nullptr;
    PyObject* loop = PyObject_CallNoArgs(g_cached.get_running_loop);
    if (!loop) return nullptr;  // "no running event loop"
    // If a later step fails before co_spawn, the body is destroyed without having started and
    // on_cancelled is not called.
    auto state = std::make_shared<CallState>(bridge_executor());
    state->on_cancelled = std::move(on_cancelled);
    state->loop = Ref::steal(loop);
    state->context = Ref::steal(PyObject_CallNoArgs(g_cached.copy_context));
    if (!state->context) return nullptr;
    state->future = Ref::steal(PyObject_CallMethod(loop, "create_future", nullptr));
    if (!state->future) return nullptr;

    // A capsule carries a plain pointer, so the shared_ptr itself goes on the heap and
    // destroy_state_capsule deletes it.
    auto* holder = new std::shared_ptr<CallState>(state);
    PyObject* capsule = PyCapsule_New(holder, "corvane.call_state", destroy_state_capsule);
    if (!capsule) {
        // The destructor belongs to a capsule that was never made, so the holder is deleted by
        // hand.
        delete holder;
        return nullptr;
    }
    PyObject* done_cb = PyCFunction_NewEx(&g_done_def, capsule, nullptr);
    // The callback object holds its own reference to the capsule, so the capsule lives as long as
    // the callback.
    Py_DECREF(capsule);
    if (!done_cb) return nullptr;
    PyObject* r = PyObject_CallMethod(state->future.get(), "add_done_callback", "O", done_cb);
    Py_DECREF(done_cb);
    if (!r) return nullptr;
    Py_DECREF(r);

    // Comes after the Python steps that can fail, so a body that starts has a future to settle and
    // a callback that can cancel it. The handler's copy of the state keeps the signal alive until
    // the body has ended.
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->cancel.slot(),
                                                [state](std::exception_ptr ep, PyOutcome outcome) {
                                                    finish(state, ep, std::move(outcome));
                                                }));
    // The caller gets its own reference, since complete() drops the one in the state.
    return state->future.clone().release();
}

}  // namespace corvane::python
