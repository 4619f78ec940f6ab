// The ten subscribe_* and unsubscribe_* functions and the per-stream
// registries of Python callables.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

// Creates the ten registries in their order and lists them for close_device.
void register_stream_registries();

// The module function entry of one subscribe_* or unsubscribe_* function.
PyMethodDef stream_method(const char* name);

}  // namespace corvane::python
