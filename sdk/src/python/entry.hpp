// Module-function entries: a C++ exception escaping an entry function
// raises the entry-fault exception instead of unwinding into Python.
#pragma once

#include <exception>

#include "python/async_bridge.hpp"
#include "python/py_core.hpp"

namespace corvane::python {

using EntryFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);

template <EntryFn F>
PyObject* guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        return F(self, args, kwargs);
    } catch (const std::exception& e) {
        return raise_entry_fault(e.what());
    } catch (...) {
        return raise_entry_fault(nullptr);
    }
}

template <EntryFn F>
PyCFunction entry() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<F>));
}

inline constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

}  // namespace corvane::python
