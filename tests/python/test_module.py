"""Module start-up: registration order, names, text signatures, logging bridge."""

import inspect
import json
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import corvane_sdk
from corvane_sdk import _native

CLASSES = [
    "LogLevel", "DeviceInfo", "LslConfig", "LslInletConfig", "EegSampleRate", "EegSignalType", "EegGain",
    "LeadoffType", "LeadoffCurrent", "ImuSampleRate", "ImuFullscale", "MagSampleRate", "MagFullscale",
    "OtaStatus", "ResponseResult", "AdcReportMode", "EegDataPacket", "EegStatus", "LeadoffStatus",
    "ImuDataPacket", "AdcDataPacket", "MagDataPacket", "NoiseType", "ImpedanceData", "CesStreamPacket",
    "AdcElectrodeStatusPacket", "AdcContactTestStatusPacket", "AdcContactTestProgressPacket",
    "AdcContactTestMeasurementPacket", "AdcBatteryStatusPacket", "StimMode", "StimPolarity",
    "StimulationParams", "PyDfuState", "PyDfuProgress",
]

ENUM_CLASSES = [
    "EegSampleRate", "EegSignalType", "EegGain", "LeadoffType", "LeadoffCurrent", "LeadoffStatus",
    "ImuSampleRate", "ImuFullscale", "MagSampleRate", "MagFullscale", "AdcReportMode", "NoiseType",
    "StimMode", "StimPolarity", "OtaStatus", "ResponseResult", "PyDfuState",
]


# module functions in registration order
FUNCTIONS = """
ble_init_adapter start_scan_with_uuids stop_scan connect_ble disconnect_ble ble_write_value set_mtu is_scanning
set_adapter_state_callback set_scan_result_callback set_device_discovered_callback set_connection_state_callback
set_received_data_callback set_battery_level_callback set_device_info_callback clear_device_discovered_callback
clear_scan_result_callback get_ble_service_uuid get_ble_tx_char_uuid get_ble_rx_char_uuid scan_and_connect
connect_ble_device list_serial_ports list_corvane_ports find_corvane_serial_port get_corvane_usb_vid
get_corvane_usb_pid get_default_baudrate open_corvane_serial close_device open_corvane_ble open_corvane_ble_by_id
get_firmware_version is_stimulation_armed get_eeg_params set_eeg_sample_rate set_eeg_gain set_eeg_gains
set_eeg_signal_type set_eeg_signal_types set_eeg_transfer set_eeg_leadoff_type set_eeg_leadoff_current
set_eeg_leadoff_channel_mask set_eeg_leadoff_channels enable_all_eeg_leadoff_channels
disable_all_eeg_leadoff_channels get_eeg_loss_stats reset_eeg_loss_stats subscribe_eeg_data unsubscribe_eeg_data
subscribe_imu_data unsubscribe_imu_data subscribe_mag_data unsubscribe_mag_data get_battery_status
subscribe_adc_data unsubscribe_adc_data subscribe_ces_stream unsubscribe_ces_stream subscribe_adc_electrode_status
unsubscribe_adc_electrode_status subscribe_adc_contact_test_status unsubscribe_adc_contact_test_status
subscribe_adc_contact_test_progress unsubscribe_adc_contact_test_progress subscribe_adc_contact_test_measurement
unsubscribe_adc_contact_test_measurement subscribe_adc_battery_status unsubscribe_adc_battery_status
set_stimulation_arm arm_stimulation disarm_stimulation set_stimulation_params stimulation_go start_stimulation
pause_stimulation stop_stimulation set_impedance_callback clear_impedance_callback set_impedance_noise_type
enable_impedance_detection_mode disable_impedance_detection_mode run_impedance_detection reboot_device start_ota
send_ota_segment get_imu_params set_imu_transfer set_imu_sample_rate set_imu_fullscale get_mag_params
set_mag_transfer set_mag_sample_rate set_mag_fullscale set_adc_transfer set_adc_mode configure_contact_test
start_edf_recording stop_edf_recording is_edf_recording add_edf_annotation start_dfu abort_dfu
get_eeg_sample_rate_value
""".split()


class TestRegistration:
    def test_all_lists_classes_in_table_order_then_functions(self):
        assert len(CLASSES) == 35 and len(set(FUNCTIONS)) == 105
        names = _native.__all__
        assert names[:35] == CLASSES
        assert names[-1] == "get_eeg_sample_rate_value"
        functions = names[35:]
        # every function in table order, each once, and nothing else
        assert functions == FUNCTIONS
        for f in functions:
            assert type(getattr(_native, f)).__name__ == "builtin_function_or_method", f

    def test_every_name_in_all_is_a_module_attribute(self):
        for name in _native.__all__:
            assert hasattr(_native, name), name
        assert isinstance(_native.__all__, list)

    def test_package_reexports_all(self):
        assert corvane_sdk.__all__ == _native.__all__
        for name in _native.__all__:
            assert getattr(corvane_sdk, name) is getattr(_native, name)

    def test_module_identity(self):
        assert _native.__name__ == "corvane_sdk._native"
        assert _native.__doc__ == ""

    @pytest.mark.parametrize("name", CLASSES)
    def test_classes_are_types_in_builtins(self, name):
        cls = getattr(_native, name)
        assert isinstance(cls, type)
        assert cls.__name__ == name
        assert cls.__module__ == "builtins"
        assert cls.__bases__ == (object,)

    def test_function_is_bound_to_the_module(self):
        fn = _native.get_eeg_sample_rate_value
        assert fn.__module__ == "corvane_sdk._native"
        assert fn.__self__ is _native
        assert fn.__name__ == "get_eeg_sample_rate_value"

    def test_default_repr_names_builtins(self):
        cfg = _native.LslConfig()
        assert repr(cfg).startswith("<builtins.LslConfig object at 0x")

    def test_classes_are_created_once_per_process(self):
        proc = run_python("""
    import sys
    import corvane_sdk._native as first
    del sys.modules["corvane_sdk._native"]
    import corvane_sdk._native as second
    print(second is not first, second.EegGain is first.EegGain, second.EegGain.Gain24 is first.EegGain.Gain24,
          second.__all__ == first.__all__)
""")
        assert proc.stdout.split() == ["True"] * 4


CLASS_SIGNATURES = {
    "DeviceInfo": "(name, model, serial_number, firmware_version, build_time, commit_hash)",
    "LslConfig": "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)",
    "LslInletConfig": "(stream_name=None, stream_type=..., resolve_timeout=5.0)",
    "CesStreamPacket": "(seq, sample_count, samples)",
    "AdcElectrodeStatusPacket": "(status, detect_mode, ces1_vpp, ces2_vpp, ces1_dc_offset, ces2_dc_offset)",
    "AdcContactTestStatusPacket": (
        "(state, chan_bits, status, detect_mode, ces1_vpp, ces2_vpp, ces1_dc_offset, ces2_dc_offset)"
    ),
    "AdcContactTestProgressPacket": "(state, chan_bits, status, progress_percent)",
    "AdcContactTestMeasurementPacket": (
        "(chan_bits, status, low_current_ua, high_current_ua, ces1_low_adc_counts, ces1_high_adc_counts, "
        "ces2_low_adc_counts, ces2_high_adc_counts, ces1_resistance_ohm, ces2_resistance_ohm)"
    ),
    "AdcBatteryStatusPacket": "(bat_percent, bat_voltage_mv, ntc_temp_c, ntc_voltage_mv, charge_state)",
    **{name: "(value)" for name in ENUM_CLASSES},
}
UNSIGNED_CLASSES = [
    "LogLevel", "EegDataPacket", "EegStatus", "ImuDataPacket", "MagDataPacket", "AdcDataPacket",
    "ImpedanceData", "StimulationParams", "PyDfuProgress",
]

METHOD_SIGNATURES = [
    ("EegDataPacket", "to_microvolts", "($self, gain)"),
    ("EegDataPacket", "to_volts", "($self, gain)"),
    ("EegDataPacket", "delta_time_us", "($self)"),
    ("EegDataPacket", "delta_time_ms", "($self)"),
    ("EegDataPacket", "is_impedance_mode", "($self)"),
    ("ImuDataPacket", "to_accel_g", "($self, fullscale)"),
    ("ImuDataPacket", "to_gyro_dps", "($self, fullscale)"),
    ("MagDataPacket", "to_gauss", "($self, fullscale)"),
    ("AdcDataPacket", "voltage_reference_volts", "($self)"),
    ("AdcDataPacket", "ces_channel_1_volts", "($self)"),
    ("AdcDataPacket", "ces_channel_2_volts", "($self)"),
    ("AdcDataPacket", "battery_voltage_volts", "($self)"),
    ("AdcDataPacket", "battery_temperature_volts", "($self)"),
]


class TestTextSignatures:
    @pytest.mark.parametrize("name,sig", sorted(CLASS_SIGNATURES.items()))
    def test_class_signature(self, name, sig):
        cls = getattr(_native, name)
        assert cls.__text_signature__ == sig
        # the signature line and its "--" marker are not part of __doc__
        assert cls.__doc__
        assert not cls.__doc__.startswith(name + "(")
        assert "\n--\n" not in cls.__doc__

    @pytest.mark.parametrize("name", UNSIGNED_CLASSES)
    def test_classes_without_constructor_have_no_signature(self, name):
        assert getattr(_native, name).__text_signature__ is None

    def test_loglevel_has_no_docstring(self):
        assert _native.LogLevel.__doc__ is None

    def test_dfu_docstrings(self):
        assert _native.PyDfuProgress.__doc__ == "Python-facing DFU progress information (simplified from DfuProgress)"
        assert _native.PyDfuState.__doc__ == "Python-facing DFU state enum"

    @pytest.mark.parametrize("cls,method,sig", METHOD_SIGNATURES)
    def test_method_signature(self, cls, method, sig):
        m = getattr(getattr(_native, cls), method)
        assert m.__text_signature__ == sig
        assert m.__doc__ and "\n--\n" not in m.__doc__

    def test_function_signature_and_doc(self):
        fn = _native.get_eeg_sample_rate_value
        assert fn.__text_signature__ == "(sample_rate)"
        assert str(inspect.signature(fn)) == "(sample_rate)"
        assert "EegSampleRate.Hz4000" in fn.__doc__
        assert "4000" in fn.__doc__

    def test_inspect_reads_method_signature_without_self(self):
        sig = inspect.signature(_native.EegDataPacket.to_microvolts)
        assert list(sig.parameters) == ["self", "gain"]
        sig = inspect.signature(_native.DeviceInfo)
        assert list(sig.parameters) == [
            "name", "model", "serial_number", "firmware_version", "build_time", "commit_hash",
        ]

    def test_device_info_and_dfu_attribute_docs(self):
        for attr in ("name", "model", "serial_number", "firmware_version", "build_time", "commit_hash"):
            assert getattr(_native.DeviceInfo, attr).__doc__ == ""
        docs = {
            "state": "Current DFU state",
            "total_bytes": "Total bytes to upload",
            "uploaded_bytes": "Bytes uploaded so far",
            "percentage": "Current progress percentage (0-100)",
            "speed_kbps": "Upload speed in KB/s",
            "eta_secs": "Estimated time remaining in seconds (0 if unknown)",
            "message": "Current message",
        }
        for attr, doc in docs.items():
            assert getattr(_native.PyDfuProgress, attr).__doc__ == doc


# ---- logging bridge: every case in a fresh interpreter -------------------------

def run_python(code):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    return proc


CAPTURE_PRELUDE = """
    import json, logging
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(record)

    logger = logging.getLogger("corvane_sdk")
    logger.setLevel(logging.INFO)
    logger.addHandler(Keep(level=logging.INFO))
"""


class TestVersion:
    def test_pyproject_version_is_the_package_and_the_logged_one(self):
        text = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text(encoding="utf-8")
        version = re.search(r'^version = "([^"]+)"$', text, re.MULTILINE).group(1)
        assert corvane_sdk.__version__ == version
        proc = run_python(CAPTURE_PRELUDE + """
    import corvane_sdk
    print(json.dumps([r.getMessage() for r in seen if r.name == "corvane_sdk.python.py_mod"]))
""")
        assert f"corvane-sdk version: {version}" in json.loads(proc.stdout)


class TestLoggingBridge:
    def test_info_handler_receives_version_record(self):
        proc = run_python(CAPTURE_PRELUDE + """
    import corvane_sdk
    out = [dict(name=r.name, levelno=r.levelno, levelname=r.levelname, msg=r.getMessage(),
                pathname=r.pathname, lineno=r.lineno, args=repr(r.args), exc_info=repr(r.exc_info))
           for r in seen]
    print(json.dumps(out))
""")
        records = json.loads(proc.stdout)
        version = [r for r in records if r["msg"] == "corvane-sdk version: 0.2.1"]
        assert len(version) == 1, records
        rec = version[0]
        assert rec["name"] == "corvane_sdk.python.py_mod"
        assert rec["levelno"] == 20
        assert rec["levelname"] == "INFO"
        assert rec["args"] == "()"
        assert rec["exc_info"] == "None"
        if rec["pathname"] is None:
            assert rec["lineno"] == 0
        else:
            assert rec["pathname"].endswith("py_mod.cpp")
            assert rec["lineno"] > 0

    def test_default_configuration_shows_nothing(self):
        proc = run_python("""
    import corvane_sdk
    print(corvane_sdk.__all__[0])
""")
        assert proc.stdout.strip() == "LogLevel"
        assert proc.stderr == ""

    def test_warning_level_logger_gets_no_info_record(self):
        proc = run_python(CAPTURE_PRELUDE + """
    logger.setLevel(logging.WARNING)
    import corvane_sdk
    print(json.dumps([r.getMessage() for r in seen]))
""")
        assert json.loads(proc.stdout) == []

    def test_record_reaches_root_handlers_by_propagation(self):
        proc = run_python("""
    import io, logging
    buf = io.StringIO()
    logging.basicConfig(level=logging.INFO, stream=buf, format="%(name)s|%(levelname)s|%(message)s")
    import corvane_sdk
    print(buf.getvalue(), end="")
""")
        assert "corvane_sdk.python.py_mod|INFO|corvane-sdk version: 0.2.1" in proc.stdout.splitlines()

    def test_failing_handler_does_not_break_import(self):
        proc = run_python("""
    import logging

    class Boom(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failed")

    logger = logging.getLogger("corvane_sdk")
    logger.setLevel(logging.INFO)
    logger.addHandler(Boom())
    import corvane_sdk
    print(corvane_sdk.EegGain.Gain24)
""")
        assert proc.stdout.strip() == "EegGain.Gain24"
