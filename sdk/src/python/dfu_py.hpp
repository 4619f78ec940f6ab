// Python-facing firmware-update phase and progress record.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/enum_traits.hpp"
#include "python/py_core.hpp"

namespace corvane::python {

// deliver_progress casts the core's state to this enum by number, so reordering or inserting an
// entry changes what Python sees. The name list at the end of this header must follow the same
// order.
enum class PyDfuState : std::uint8_t {
    Idle, LoadingFile, CalculatingChecksums, Starting, Uploading, Processing, Rebooting, Completed, Failed
};

// The defaults stand for whatever the producer leaves unset. percentage runs on a 0 to 100 scale,
// and deliver_progress gives 0 when total_bytes is 0.
struct DfuProgressValue {
    PyDfuState state = PyDfuState::Idle;
    std::uint32_t total_bytes = 0;
    std::uint32_t uploaded_bytes = 0;
    double percentage = 0.0;
    double speed_kbps = 0.0;
    double eta_secs = 0.0;
    std::string message;
};

PyTypeObject* dfu_progress_type();
// New Python `PyDfuProgress` (GIL held); nullptr with an error set.
PyObject* wrap_dfu_progress(DfuProgressValue value);

std::string dfu_progress_repr(const DfuProgressValue& p);
std::string dfu_progress_str(const DfuProgressValue& p);

}  // namespace corvane::python

CORVANE_ENUM_TRAITS(corvane::python::PyDfuState, "PyDfuState", "Idle", "LoadingFile", "CalculatingChecksums",
                    "Starting", "Uploading", "Processing", "Rebooting", "Completed", "Failed");
