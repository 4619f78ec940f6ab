// Python classes of the stream packets, and the wrapping of native packets.
#pragma once

#include <vector>

#include "model/adc_data.hpp"
#include "model/eeg_data.hpp"
#include "model/imu_data.hpp"
#include "model/mag_data.hpp"
#include "python/py_core.hpp"
#include "python/types.hpp"

namespace corvane::python {

PyTypeObject* eeg_data_packet_type();
PyTypeObject* eeg_status_type();
PyTypeObject* imu_data_packet_type();
PyTypeObject* mag_data_packet_type();
PyTypeObject* adc_data_packet_type();
PyTypeObject* ces_stream_packet_type();
PyTypeObject* adc_electrode_status_packet_type();
PyTypeObject* adc_contact_test_status_packet_type();
PyTypeObject* adc_contact_test_progress_packet_type();
PyTypeObject* adc_contact_test_measurement_packet_type();
PyTypeObject* adc_battery_status_packet_type();

// New Python objects (GIL held); nullptr with an error set.
PyObject* wrap(const model::EegDataPacket& p);
PyObject* wrap(const model::ImuDataPacket& p);
PyObject* wrap(const model::MagDataPacket& p);
PyObject* wrap(const model::AdcDataPacket& p);
PyObject* wrap(const model::CesStreamPacket& p);
PyObject* wrap(const model::AdcElectrodeStatusPacket& p);
PyObject* wrap(const model::AdcContactTestStatusPacket& p);
PyObject* wrap(const model::AdcContactTestProgressPacket& p);
PyObject* wrap(const model::AdcContactTestMeasurementPacket& p);
PyObject* wrap(const model::AdcBatteryStatusPacket& p);

// A Python list holding one new object per packet, in order.
template <typename T>
PyObject* wrap_list(const std::vector<T>& packets) {
    return list_of(packets, [](const T& p) { return wrap(p); });
}

}  // namespace corvane::python
