// Heap types from PyType_Spec tables, and boxes holding a C++ value.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "python/args.hpp"
#include "python/py_core.hpp"

namespace corvane::python {

// A Python object that holds one C++ value.
template <typename T>
struct Box {
    PyObject_HEAD
    T value;
};

template <typename T>
T& unbox(PyObject* self) {
    return reinterpret_cast<Box<T>*>(self)->value;
}

// Box types are final and not garbage-collected: their instances take plain
// object memory (PyObject_Malloc, PyObject_Free) without going through the
// type's slots. A type made otherwise goes the slots' way.
inline bool plain_box_type(PyTypeObject* tp) {
    return (PyType_GetFlags(tp) & (Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE)) == 0;
}

template <typename T>
void box_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    std::destroy_at(&unbox<T>(self));
    if (plain_box_type(tp)) {
        PyObject_Free(self);
    } else {
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(self);
    }
    Py_DECREF(tp);
}

// New instance of a box type holding `value`; nullptr with an error set.
template <typename T>
PyObject* box_new(PyTypeObject* tp, T value) {
    if (!tp) return nullptr;
    PyObject* self = nullptr;
    if (plain_box_type(tp)) {
        // PyObject_Init sets the type (taking a reference to it) and the count.
        void* mem = PyObject_Malloc(sizeof(Box<T>));
        if (!mem) return PyErr_NoMemory();
        self = PyObject_Init(static_cast<PyObject*>(mem), tp);
    } else {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
        self = alloc(tp, 0);
    }
    if (!self) return nullptr;
    new (&unbox<T>(self)) T(std::move(value));
    return self;
}

// Creates a heap type. `qualified_name` is "builtins.<Class>", which gives
// the class the `__module__` builtins.
PyTypeObject* make_type(const char* qualified_name, int basicsize, unsigned int flags, PyType_Slot* slots);

// tp_new of classes that only the system builds.
PyObject* no_constructor(PyTypeObject* tp, PyObject* args, PyObject* kwargs);

// A lazily created, process-wide type (never released).
struct LazyType {
    PyTypeObject* (*create)();
    PyTypeObject* type = nullptr;
    PyTypeObject* get() {
        if (!type) type = create();
        return type;
    }
};

// Getter of a box field, from a pointer-to-member converter.
template <typename T, auto Member>
PyObject* int_field(PyObject* self, void*) {
    return PyLong_FromLongLong(static_cast<long long>(unbox<T>(self).*Member));
}
template <typename T, auto Member>
PyObject* uint_field(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(unbox<T>(self).*Member));
}
template <typename T, auto Member>
PyObject* float_field(PyObject* self, void*) {
    return PyFloat_FromDouble(static_cast<double>(unbox<T>(self).*Member));
}
template <typename T, auto Member>
PyObject* str_field(PyObject* self, void*) {
    return new_str(unbox<T>(self).*Member);
}

// "sig\n--\n\nrest": the docstring form that Python reads a text signature from.
#define CORVANE_DOC(sig, rest) sig "\n--\n\n" rest

}  // namespace corvane::python
