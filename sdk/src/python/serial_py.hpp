// The six synchronous serial utility functions.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

// These return a new reference, or nullptr with a Python error set. The third parameter means
// their table entries need METH_KEYWORDS.
PyObject* py_list_serial_ports(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_list_corvane_ports(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_find_corvane_serial_port(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_corvane_usb_vid(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_corvane_usb_pid(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_default_baudrate(PyObject*, PyObject* args, PyObject* kwargs);

// The extern matters: a const at namespace scope is otherwise local to its own file, and these
// definitions could not be linked from elsewhere.
extern const char* const kListSerialPortsDoc;
extern const char* const kListCorvanePortsDoc;
extern const char* const kFindCorvaneSerialPortDoc;
extern const char* const kGetCorvaneUsbVidDoc;
extern const char* const kGetCorvaneUsbPidDoc;
extern const char* const kGetDefaultBaudrateDoc;

}  // namespace corvane::python
