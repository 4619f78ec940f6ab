// Module functions that act on devices by handle.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

PyObject* py_open_corvane_serial(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_close_device(PyObject*, PyObject* args, PyObject* kwargs);

extern const char* const kOpenCorvaneSerialDoc;
extern const char* const kCloseDeviceDoc;

}  // namespace corvane::python
