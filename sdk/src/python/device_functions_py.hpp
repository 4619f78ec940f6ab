// The device functions that share one road: bind the arguments, look the
// handle up, run one core operation on a working clone, map its result.
// One row per function (device_functions_py.cpp).
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

// The module function entry of one device function; a row with a null
// name when `name` has no row.
PyMethodDef device_method(const char* name);

}  // namespace corvane::python
