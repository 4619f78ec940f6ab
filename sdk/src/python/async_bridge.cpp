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

namespace corvane::python {

// ---- outcomes ------------------------------------------------------------------

PyOutcome PyOutcome::none() { return PyOutcome{}; }

PyOutcome PyOutcome::error(PyObject* exc_type, std::string message) {
    PyOutcome o;
    o.exc_type_ = exc_type;
    o.message_ = std::move(message);
    return o;
}

PyOutcome PyOutcome::build(Builder b) {
    PyOutcome o;
    o.build_ = std::move(b);
    return o;
}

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

PyObject* task_fault_type() {
    if (!g_task_fault)
        g_task_fault = PyErr_NewException("corvane_sdk.AsyncTaskFault", PyExc_Exception, nullptr);
    return g_task_fault;
}

PyObject* entry_fault_type() {
    if (!g_entry_fault)
        g_entry_fault = PyErr_NewException("corvane_sdk.NativePanic", PyExc_BaseException, nullptr);
    return g_entry_fault;
}

PyObject* raise_entry_fault(const char* what) {
    PyObject* type = entry_fault_type();
    if (type) PyErr_SetString(type, (what && *what) ? what : "unknown error");
    return nullptr;
}

// ---- the call ------------------------------------------------------------------------

namespace {

struct CallState {
    Ref loop;
    Ref future;
    Ref context;
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
    std::atomic<bool> cancel_requested{false};

    explicit CallState(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

struct Cached {
    PyObject* get_running_loop = nullptr;
    PyObject* copy_context = nullptr;
    PyObject* complete = nullptr;  // posted to the loop: completes the future
};
Cached g_cached;

// complete(future, is_exception, value): runs on the loop's thread.
PyObject* complete_future(PyObject*, PyObject* args) {
    PyObject *future = nullptr, *value = nullptr;
    int is_exc = 0;
    if (!PyArg_ParseTuple(args, "OpO", &future, &is_exc, &value)) return nullptr;
    PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!cancelled) return nullptr;
    const int c = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (c) Py_RETURN_NONE;
    PyObject* r = PyObject_CallMethod(future, is_exc ? "set_exception" : "set_result", "O", value);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}
PyMethodDef g_complete_def = {"_complete_future", complete_future, METH_VARARGS, nullptr};

// Done-callback of the future: a cancelled future fires the task's cancel signal.
void destroy_state_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<CallState>*>(PyCapsule_GetPointer(capsule, "corvane.call_state"));
}

PyObject* on_future_done(PyObject* self, PyObject* future) {
    auto* holder = static_cast<std::shared_ptr<CallState>*>(PyCapsule_GetPointer(self, "corvane.call_state"));
    if (!holder) return nullptr;
    PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!cancelled) return nullptr;
    const int c = PyObject_IsTrue(cancelled);
    Py_DECREF(cancelled);
    if (c == 1 && !(*holder)->cancel_requested.exchange(true)) {
        std::shared_ptr<CallState> state = *holder;
        asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    }
    Py_RETURN_NONE;
}
PyMethodDef g_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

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

bool future_cancelled(PyObject* future) {
    PyObject* r = PyObject_CallMethod(future, "cancelled", nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    const bool c = PyObject_IsTrue(r) == 1;
    Py_DECREF(r);
    return c;
}

// Posts the outcome to the loop (GIL held). A closed loop gets the error
// printed and the outcome dropped.
void post_outcome(CallState& state, PyObject* value, bool is_exc) {
    PyObject* args = Py_BuildValue("(OOOO)", g_cached.complete, state.future.get(), is_exc ? Py_True : Py_False, value);
    PyObject* kwargs = Py_BuildValue("{s:O}", "context", state.context.get());
    PyObject* call_soon = PyObject_GetAttrString(state.loop.get(), "call_soon_threadsafe");
    PyObject* r = (args && kwargs && call_soon) ? PyObject_Call(call_soon, args, kwargs) : nullptr;
    if (!r) PyErr_Print();
    Py_XDECREF(r);
    Py_XDECREF(call_soon);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
}

void finish(const std::shared_ptr<CallState>& state, std::exception_ptr ep, PyOutcome outcome) {
    Gil gil;
    if (!gil) return;  // the interpreter is going away
    if (!future_cancelled(state->future.get())) {
        PyObject* value = nullptr;
        bool is_exc = false;
        if (ep) {
            std::string text = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                if (*e.what()) text = e.what();
            } catch (...) {
            }
            PyObject* type = task_fault_type();
            value = type ? PyObject_CallFunction(type, "s", (kTaskFaultPrefix + text).c_str()) : nullptr;
            is_exc = true;
        } else {
            value = outcome.to_python();
            if (!value) {
                PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
                PyErr_Fetch(&t, &v, &tb);
                PyErr_NormalizeException(&t, &v, &tb);
                if (v && tb) PyException_SetTraceback(v, tb);
                Py_XDECREF(t);
                Py_XDECREF(tb);
                value = v;
                is_exc = true;
            }
        }
        if (value) {
            post_outcome(*state, value, is_exc);
            Py_DECREF(value);
        } else {
            PyErr_Print();
        }
    }
    // Break the future -> callback -> state -> future cycle.
    state->future.reset();
    state->loop.reset();
    state->context.reset();
}

}  // namespace

PyObject* spawn_awaitable(asio::awaitable<PyOutcome> body) {
    if (!ensure_cached()) return nullptr;
    PyObject* loop = PyObject_CallNoArgs(g_cached.get_running_loop);
    if (!loop) return nullptr;  // "no running event loop"
    auto state = std::make_shared<CallState>(bridge_executor());
    state->loop = Ref::steal(loop);
    state->context = Ref::steal(PyObject_CallNoArgs(g_cached.copy_context));
    if (!state->context) return nullptr;
    state->future = Ref::steal(PyObject_CallMethod(loop, "create_future", nullptr));
    if (!state->future) return nullptr;

    auto* holder = new std::shared_ptr<CallState>(state);
    PyObject* capsule = PyCapsule_New(holder, "corvane.call_state", destroy_state_capsule);
    if (!capsule) {
        delete holder;
        return nullptr;
    }
    PyObject* done_cb = PyCFunction_NewEx(&g_done_def, capsule, nullptr);
    Py_DECREF(capsule);
    if (!done_cb) return nullptr;
    PyObject* r = PyObject_CallMethod(state->future.get(), "add_done_callback", "O", done_cb);
    Py_DECREF(done_cb);
    if (!r) return nullptr;
    Py_DECREF(r);

    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->cancel.slot(),
                                                [state](std::exception_ptr ep, PyOutcome outcome) {
                                                    finish(state, ep, std::move(outcome));
                                                }));
    return state->future.clone().release();
}

}  // namespace corvane::python
