/*
 * Builds Python heap types from a TypeShape and supplies small helpers for their constructors,
 * property setters and names.
 */
#include "python/types.hpp"

#include <cstring>

namespace corvane::python {

PyTypeObject* make_type(const TypeShape& shape, int basicsize, destructor dealloc) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void*>(shape.tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    };
    // Leaves out null slots, so the type inherits that behaviour from its base.
    auto add = [&](int slot, void* p) {
        if (p) slots.push_back({slot, p});
    };
    add(Py_tp_doc, const_cast<char*>(shape.doc));
    add(Py_tp_getset, shape.getset);
    add(Py_tp_methods, shape.methods);
    add(Py_tp_repr, reinterpret_cast<void*>(shape.repr));
    add(Py_tp_str, reinterpret_cast<void*>(shape.str));
    slots.insert(slots.end(), shape.more.begin(), shape.more.end());
    // The zero slot ends the list, so it has to come after shape.more.
    slots.push_back({0, nullptr});
    PyType_Spec type_spec{shape.qualified_name, basicsize, 0, shape.flags, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

PyObject* no_constructor(PyTypeObject* tp, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type_name_of_type(tp).c_str());
    return nullptr;
}

// Python calls a setter with a null value for "del obj.attr"; true means the error is set and the
// setter must fail.
bool refuse_delete(PyObject* value) {
    if (value) return false;
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return true;
}

// Points into the argument, so "a.b.C" gives its tail "C" without a copy.
const char* short_name(const char* qualified_name) {
    const char* dot = std::strrchr(qualified_name, '.');
    return dot ? dot + 1 : qualified_name;
}

}  // namespace corvane::python
