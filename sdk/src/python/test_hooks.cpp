/*
 * Lets a test stop device-call tasks at their first step and release them together.
 * _test_hold_calls sets a count, test_hold_point uses it up by parking tasks on oneshot channels,
 * and _test_release_calls sends to the parked ones. The shared Holds state is guarded by its
 * mutex, and the Python functions are added only when the environment enables them.
 */
#include "python/test_hooks.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "python/args.hpp"
#include "runtime/oneshot.hpp"

namespace corvane::python {

namespace {

namespace rt = qx_ble_core::runtime;

struct Holds {
    std::mutex mutex;
    long to_hold = 0;                    // tasks still to be held as they start
    std::vector<rt::OneshotSender<bool>> held;
};

Holds& holds() {
    static auto* h = new Holds();  // process-wide, never torn down
    return *h;
}

// A variable that is set but empty counts as off.
bool enabled() {
    const char* v = std::getenv("CORVANE_TEST_HOOKS");
    return v != nullptr && *v != '\0';
}

// _test_hold_calls(n): the next n device-call tasks wait at their first step.
PyObject* hold_calls(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"_test_hold_calls", {"n"}, 1}, args, kwargs);
    std::uint64_t n = 0;
    if (!b || !b.get(0, n)) return nullptr;
    std::lock_guard lock(holds().mutex);
    // Replaces the count and does not add to it; tasks already held stay held.
    holds().to_hold = static_cast<long>(n);
    Py_RETURN_NONE;
}

// _test_held_calls(): how many tasks wait at their first step now.
PyObject* held_calls(PyObject*, PyObject*, PyObject*) {
    std::lock_guard lock(holds().mutex);
    return PyLong_FromSize_t(holds().held.size());
}

// _test_release_calls(): lets every held task go on, and holds no more.
PyObject* release_calls(PyObject*, PyObject*, PyObject*) {
    std::vector<rt::OneshotSender<bool>> go;
    {
        std::lock_guard lock(holds().mutex);
        holds().to_hold = 0;
        // Taken out under the lock but sent after it is released, so a task resumed by send can
        // take the mutex without deadlock.
        go.swap(holds().held);
    }
    for (auto& g : go) g.send(true);
    Py_RETURN_NONE;
}

// Must stay static, as the function objects keep pointers to these entries. No null terminator is
// needed because add_test_hooks walks the array by its size.
PyMethodDef g_hooks[] = {
    {"_test_hold_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hold_calls)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_test_held_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(held_calls)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_test_release_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(release_calls)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
};

}  // namespace

asio::awaitable<void> test_hold_point() {
    rt::OneshotReceiver<bool> wait;
    {
        // Counting down and queueing the sender share one lock, so a release cannot slip in
        // between. The scope ends before the wait, or release_calls would block on the mutex. With
        // a count of 2, two tasks park and the third passes.
        std::lock_guard lock(holds().mutex);
        if (holds().to_hold <= 0) co_return;
        --holds().to_hold;
        auto [tx, rx] = rt::oneshot<bool>();
        holds().held.push_back(std::move(tx));
        wait = std::move(rx);
    }
    (void)co_await wait.recv();
}

int add_test_hooks(PyObject* module) {
    if (!enabled()) return 0;
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    for (PyMethodDef& def : g_hooks) {
        PyObject* fn = PyCFunction_NewEx(&def, module, module_name);
        // The module takes its own reference, so ours is dropped on success and failure alike.
        const int rc = fn ? PyObject_SetAttrString(module, def.ml_name, fn) : -1;
        Py_XDECREF(fn);
        if (rc < 0) {
            Py_DECREF(module_name);
            return -1;
        }
    }
    Py_DECREF(module_name);
    return 0;
}

}  // namespace corvane::python
