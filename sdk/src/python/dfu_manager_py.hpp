// Firmware functions: the raw OTA commands and the whole update.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

PyObject* py_start_ota(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_send_ota_segment(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_start_dfu(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_abort_dfu(PyObject*, PyObject* args, PyObject* kwargs);

extern const char* const kStartOtaDoc;
extern const char* const kSendOtaSegmentDoc;
extern const char* const kStartDfuDoc;
extern const char* const kAbortDfuDoc;

}  // namespace corvane::python
