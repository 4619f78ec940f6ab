// Opening headsets over BLE (device handles from 1000000) and the
// transport-handle functions scan_and_connect and connect_ble_device.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

PyObject* py_scan_and_connect(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_connect_ble_device(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_open_corvane_ble(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_open_corvane_ble_by_id(PyObject*, PyObject* args, PyObject* kwargs);

extern const char* const kScanAndConnectDoc;
extern const char* const kConnectBleDeviceDoc;
extern const char* const kOpenCorvaneBleDoc;
extern const char* const kOpenCorvaneBleByIdDoc;

}  // namespace corvane::python
