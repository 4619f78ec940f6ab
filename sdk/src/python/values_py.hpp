// Value classes that are not stream packets: DeviceInfo, StimulationParams,
// ImpedanceData and the two LSL configuration records.
#pragma once

#include "impedance/impedance_data.hpp"
#include "model/stimulation_params.hpp"
#include "python/py_core.hpp"

namespace corvane::python {

PyTypeObject* device_info_type();
PyTypeObject* stimulation_params_type();
PyTypeObject* impedance_data_type();
PyTypeObject* lsl_config_type();
PyTypeObject* lsl_inlet_config_type();

// New Python objects (GIL held); nullptr with an error set.
PyObject* wrap(const impedance::ImpedanceData& d);
PyObject* wrap(const model::StimulationParams& p);

}  // namespace corvane::python
