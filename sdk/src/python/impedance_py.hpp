// The six impedance functions, PY_IMPEDANCE_CALLBACKS and the bridge from
// the detector's results to the Python callable of a handle.
#pragma once

#include <cstdint>

#include "impedance/detector.hpp"
#include "python/py_core.hpp"

namespace corvane::python {

// Lists the impedance registry for close_device; call after the streams'
// registries so that it is cleared last.
void register_impedance_registry();

// The detector's callback for `handle`: takes the GIL per result and calls
// whatever callable is registered for the handle then. Holds the registry
// and the handle only, so releasing it never needs the GIL.
impedance::ImpedanceCallback python_impedance_callback(std::uint64_t handle);

// The module function entry of one impedance function.
PyMethodDef impedance_method(const char* name);

}  // namespace corvane::python
