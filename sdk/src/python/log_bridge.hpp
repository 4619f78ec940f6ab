// Forwards the core's log records to Python's `logging`.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

// Installs the bridge as the process's log sink (GIL held). Returns false
// with a Python error set when `logging` cannot be imported. A second call
// keeps the installed bridge and succeeds.
bool install_log_bridge();

}  // namespace corvane::python
