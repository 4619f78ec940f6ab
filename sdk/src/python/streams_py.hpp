// The ten subscribe_* and unsubscribe_* functions and the per-stream
// registries of Python callables.
#pragma once

#include <string>

#include "python/py_core.hpp"

namespace corvane::python {

// Creates the ten registries in their order and lists them for close_device.
void register_stream_registries();

// The module function entry of one subscribe_* or unsubscribe_* function.
PyMethodDef stream_method(const char* name);

// Type, repr of the value and the formatted traceback of the pending
// exception, which is cleared (GIL held); for callback error records.
std::string render_exception();

}  // namespace corvane::python
