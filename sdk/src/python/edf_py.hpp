// The EDF+ recording functions.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

// Start and stop return an awaitable; the other two return their result directly.
PyObject* py_start_edf_recording(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_stop_edf_recording(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_is_edf_recording(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_add_edf_annotation(PyObject*, PyObject* args, PyObject* kwargs);

// These extern declarations give the const pointers external linkage; without them each definition
// would be private to its source file.
extern const char* const kStartEdfRecordingDoc;
extern const char* const kStopEdfRecordingDoc;
extern const char* const kIsEdfRecordingDoc;
extern const char* const kAddEdfAnnotationDoc;

}  // namespace corvane::python
