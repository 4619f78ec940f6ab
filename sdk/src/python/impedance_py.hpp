// The impedance functions that act on the detector slot and the callback
// registry (set_impedance_callback, clear_impedance_callback,
// set_impedance_noise_type), PY_IMPEDANCE_CALLBACKS and the bridge from the
// detector's results to the Python callable of a handle. The three
// sequences are rows of the device function table.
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

// The module function entry of one of the three functions above.
PyMethodDef impedance_method(const char* name);

}  // namespace corvane::python
