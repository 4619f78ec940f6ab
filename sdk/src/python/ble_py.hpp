// The BLE-layer module functions: adapter, scanning, connections, writes,
// MTU, the event-callback setters and clearers, and the GATT UUID getters.
#pragma once

#include <vector>

#include "python/py_core.hpp"

namespace corvane::python {

// Their rows, in registration order (they open the module's function table).
const std::vector<PyMethodDef>& ble_methods();

}  // namespace corvane::python
