// Module functions that act on devices by handle.
#pragma once

#include "python/py_core.hpp"

namespace corvane::python {

PyObject* py_open_corvane_serial(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_close_device(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_firmware_version(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_get_eeg_loss_stats(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_reset_eeg_loss_stats(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* py_reboot_device(PyObject*, PyObject* args, PyObject* kwargs);

extern const char* const kOpenCorvaneSerialDoc;
extern const char* const kCloseDeviceDoc;
extern const char* const kGetFirmwareVersionDoc;
extern const char* const kGetEegLossStatsDoc;
extern const char* const kResetEegLossStatsDoc;
extern const char* const kRebootDeviceDoc;

}  // namespace corvane::python
