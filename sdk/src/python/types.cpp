#include "python/types.hpp"

namespace corvane::python {

PyTypeObject* make_type(const char* qualified_name, int basicsize, unsigned int flags, PyType_Slot* slots) {
    PyType_Spec spec{qualified_name, basicsize, 0, flags, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyObject* no_constructor(PyTypeObject* tp, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type_name_of_type(tp).c_str());
    return nullptr;
}

}  // namespace corvane::python
