#include "python/packets_py.hpp"

#include <array>

#include "python/args.hpp"
#include "python/enums_py.hpp"
#include "python/types.hpp"

namespace corvane::python {

using namespace corvane::model;

namespace {

constexpr PyGetSetDef kEndGetset = {nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr PyMethodDef kEndMethods = {nullptr, nullptr, 0, nullptr};

template <typename T>
PyTypeObject* packet_type(const char* qualified_name, const char* doc, PyGetSetDef* getset, PyMethodDef* methods,
                          newfunc tp_new) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    return make_type(qualified_name, sizeof(Box<T>), Py_TPFLAGS_DEFAULT, slots);
}

PyObject* float_list(const float* v, std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), f);
    }
    return list;
}

PyObject* float_tuple3(const std::array<float, 3>& v) {
    return Py_BuildValue("(ddd)", static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
}

// ---- EegStatus ----------------------------------------------------------------

PyObject* status_leadoff(PyObject* self, void*) { return enum_member(unbox<EegStatus>(self).leadoff_status); }

PyGetSetDef g_status_getset[] = {
    {"trig_in_status", uint_field<EegStatus, &EegStatus::trig_in_status>, nullptr, "触发输入状态: 0x01=有信号, 0x00=无信号", nullptr},
    {"leadoff_status", status_leadoff, nullptr, "导联脱落状态", nullptr},
    {"stim_label_idx", uint_field<EegStatus, &EegStatus::stim_label_idx>, nullptr, "刺激标签索引 (无刺激时为 0xFF)", nullptr},
    kEndGetset,
};
PyMethodDef g_status_methods[] = {kEndMethods};

LazyType g_eeg_status{[] {
    return packet_type<EegStatus>("builtins.EegStatus", "EEG 状态", g_status_getset, g_status_methods, no_constructor);
}};

// ---- EegDataPacket --------------------------------------------------------------

PyObject* eeg_status_get(PyObject* self, void*) { return box_new(g_eeg_status.get(), unbox<EegDataPacket>(self).status); }

PyObject* eeg_adc_values(PyObject* self, void*) {
    const auto& v = unbox<EegDataPacket>(self).adc_values;
    PyObject* list = PyList_New(8);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        PyObject* n = PyLong_FromLong(v[static_cast<std::size_t>(i)]);
        if (!n) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, n);
    }
    return list;
}

template <std::array<float, 8> (*Convert)(const EegDataPacket&, protocol::EegGain)>
PyObject* eeg_convert(PyObject* self, PyObject* args, PyObject* kwargs, const char* qualname) {
    Bound b(Params{qualname, {"gain"}, 1}, args, kwargs);
    if (!b) return nullptr;
    protocol::EegGain gain{};
    if (!b.get(0, gain)) return nullptr;
    const auto v = Convert(unbox<EegDataPacket>(self), gain);
    return float_list(v.data(), v.size());
}

PyObject* eeg_to_microvolts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return eeg_convert<model::to_microvolts>(self, args, kwargs, "EegDataPacket.to_microvolts");
}
PyObject* eeg_to_volts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return eeg_convert<model::to_volts>(self, args, kwargs, "EegDataPacket.to_volts");
}
PyObject* eeg_delta_time_us(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLongLong(unbox<EegDataPacket>(self).delta_time_us());
}
PyObject* eeg_delta_time_ms(PyObject* self, PyObject*) {
    return PyFloat_FromDouble(unbox<EegDataPacket>(self).delta_time_ms());
}
PyObject* eeg_is_impedance_mode(PyObject* self, PyObject*) {
    return PyBool_FromLong(unbox<EegDataPacket>(self).is_impedance_mode());
}

PyGetSetDef g_eeg_getset[] = {
    {"seq_num", uint_field<EegDataPacket, &EegDataPacket::seq_num>, nullptr, "包序号 (24 位)", nullptr},
    {"delta_time", uint_field<EegDataPacket, &EegDataPacket::delta_time>, nullptr, "采样时间差 (单位 10 微秒)", nullptr},
    {"status", eeg_status_get, nullptr, "状态信息 (触发输入、导联脱落、刺激标签)", nullptr},
    {"adc_values", eeg_adc_values, nullptr, "8 个通道的原始 ADC 值 (24 位有符号)", nullptr},
    kEndGetset,
};

PyMethodDef g_eeg_methods[] = {
    {"to_microvolts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(eeg_to_microvolts)),
     METH_VARARGS | METH_KEYWORDS,
     CORVANE_DOC("to_microvolts($self, gain)",
                 "将 ADC 值转换为微伏 (µV)\n\n"
                 "参数:\n    gain: EegGain 增益\n\n"
                 "返回:\n    list[float]: 8 个通道的微伏值\n\n"
                 "示例:\n```python\nuv = packet.to_microvolts(EegGain.Gain24)\n```")},
    {"to_volts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(eeg_to_volts)),
     METH_VARARGS | METH_KEYWORDS,
     CORVANE_DOC("to_volts($self, gain)", "将 ADC 值转换为伏特 (V)\n\n参数:\n    gain: EegGain 增益")},
    {"delta_time_us", eeg_delta_time_us, METH_NOARGS,
     CORVANE_DOC("delta_time_us($self)", "获取时间差 (微秒)")},
    {"delta_time_ms", eeg_delta_time_ms, METH_NOARGS,
     CORVANE_DOC("delta_time_ms($self)", "获取时间差 (毫秒)")},
    {"is_impedance_mode", eeg_is_impedance_mode, METH_NOARGS,
     CORVANE_DOC("is_impedance_mode($self)", "是否为阻抗检测模式 (导联脱落检测已启用), 否则为普通 EEG 模式")},
    kEndMethods,
};

LazyType g_eeg_packet{[] {
    return packet_type<EegDataPacket>("builtins.EegDataPacket", "EEG 数据包", g_eeg_getset, g_eeg_methods,
                                      no_constructor);
}};

// ---- IMU and magnetometer ---------------------------------------------------------

template <std::array<float, 3> (*Convert)(const ImuDataPacket&, protocol::ImuFullscale)>
PyObject* imu_convert(PyObject* self, PyObject* args, PyObject* kwargs, const char* qualname) {
    Bound b(Params{qualname, {"fullscale"}, 1}, args, kwargs);
    if (!b) return nullptr;
    protocol::ImuFullscale fs{};
    if (!b.get(0, fs)) return nullptr;
    return float_tuple3(Convert(unbox<ImuDataPacket>(self), fs));
}
PyObject* imu_to_accel_g(PyObject* self, PyObject* args, PyObject* kwargs) {
    return imu_convert<model::to_accel_g>(self, args, kwargs, "ImuDataPacket.to_accel_g");
}
PyObject* imu_to_gyro_dps(PyObject* self, PyObject* args, PyObject* kwargs) {
    return imu_convert<model::to_gyro_dps>(self, args, kwargs, "ImuDataPacket.to_gyro_dps");
}

PyGetSetDef g_imu_getset[] = {
    {"accel_x", int_field<ImuDataPacket, &ImuDataPacket::accel_x>, nullptr, "加速度计 X 轴原始 ADC 值", nullptr},
    {"accel_y", int_field<ImuDataPacket, &ImuDataPacket::accel_y>, nullptr, "加速度计 Y 轴原始 ADC 值", nullptr},
    {"accel_z", int_field<ImuDataPacket, &ImuDataPacket::accel_z>, nullptr, "加速度计 Z 轴原始 ADC 值", nullptr},
    {"gyro_x", int_field<ImuDataPacket, &ImuDataPacket::gyro_x>, nullptr, "陀螺仪 X 轴原始 ADC 值", nullptr},
    {"gyro_y", int_field<ImuDataPacket, &ImuDataPacket::gyro_y>, nullptr, "陀螺仪 Y 轴原始 ADC 值", nullptr},
    {"gyro_z", int_field<ImuDataPacket, &ImuDataPacket::gyro_z>, nullptr, "陀螺仪 Z 轴原始 ADC 值", nullptr},
    kEndGetset,
};
PyMethodDef g_imu_methods[] = {
    {"to_accel_g", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(imu_to_accel_g)),
     METH_VARARGS | METH_KEYWORDS,
     CORVANE_DOC("to_accel_g($self, fullscale)",
                 "将加速度计原始值转换为 g\n\n参数:\n    fullscale: ImuFullscale 量程\n\n"
                 "返回:\n    tuple[float, float, float]: (x, y, z), 单位 g\n\n"
                 "示例:\n```python\nx, y, z = packet.to_accel_g(ImuFullscale.Accel2G)\n```")},
    {"to_gyro_dps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(imu_to_gyro_dps)),
     METH_VARARGS | METH_KEYWORDS,
     CORVANE_DOC("to_gyro_dps($self, fullscale)",
                 "将陀螺仪原始值转换为度/秒\n\n参数:\n    fullscale: ImuFullscale 量程 (与加速度计共用)\n\n"
                 "返回:\n    tuple[float, float, float]: (x, y, z), 单位 °/s\n\n"
                 "示例:\n```python\nx, y, z = packet.to_gyro_dps(ImuFullscale.Accel2G)\n```")},
    kEndMethods,
};
LazyType g_imu_packet{[] {
    return packet_type<ImuDataPacket>(
        "builtins.ImuDataPacket",
        "IMU 数据包: 6 通道 16 位原始 ADC 值 (小端), 依次为加速度计 X、Y、Z 与陀螺仪 X、Y、Z", g_imu_getset,
        g_imu_methods, no_constructor);
}};

PyObject* mag_to_gauss(PyObject* self, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"MagDataPacket.to_gauss", {"fullscale"}, 1}, args, kwargs);
    if (!b) return nullptr;
    protocol::MagFullscale fs{};
    if (!b.get(0, fs)) return nullptr;
    return float_tuple3(model::to_gauss(unbox<MagDataPacket>(self), fs));
}
PyGetSetDef g_mag_getset[] = {
    {"mag_x", int_field<MagDataPacket, &MagDataPacket::mag_x>, nullptr, "磁场 X 轴原始 ADC 值", nullptr},
    {"mag_y", int_field<MagDataPacket, &MagDataPacket::mag_y>, nullptr, "磁场 Y 轴原始 ADC 值", nullptr},
    {"mag_z", int_field<MagDataPacket, &MagDataPacket::mag_z>, nullptr, "磁场 Z 轴原始 ADC 值", nullptr},
    kEndGetset,
};
PyMethodDef g_mag_methods[] = {
    {"to_gauss", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mag_to_gauss)),
     METH_VARARGS | METH_KEYWORDS,
     CORVANE_DOC("to_gauss($self, fullscale)",
                 "将磁力计原始值转换为高斯\n\n参数:\n    fullscale: MagFullscale 量程\n\n"
                 "返回:\n    tuple[float, float, float]: (x, y, z), 单位 gauss\n\n"
                 "示例:\n```python\nx, y, z = packet.to_gauss(MagFullscale.Range0)\n```")},
    kEndMethods,
};
LazyType g_mag_packet{[] {
    return packet_type<MagDataPacket>("builtins.MagDataPacket",
                                      "磁力计数据包: 3 通道 16 位原始 ADC 值 (小端), 依次为磁场 X、Y、Z",
                                      g_mag_getset, g_mag_methods, no_constructor);
}};

// ---- ADC ----------------------------------------------------------------------------

template <auto Member>
PyObject* adc_volts(PyObject* self, PyObject*) {
    return PyFloat_FromDouble(model::adc_count_volts(unbox<AdcDataPacket>(self).*Member));
}

PyGetSetDef g_adc_getset[] = {
    {"voltage_reference", uint_field<AdcDataPacket, &AdcDataPacket::voltage_reference>, nullptr, "参考电压原始 ADC 值", nullptr},
    {"ces_channel_1", uint_field<AdcDataPacket, &AdcDataPacket::ces_channel_1>, nullptr, "CES 通道 1 原始 ADC 值", nullptr},
    {"ces_channel_2", uint_field<AdcDataPacket, &AdcDataPacket::ces_channel_2>, nullptr, "CES 通道 2 原始 ADC 值", nullptr},
    {"battery_voltage", uint_field<AdcDataPacket, &AdcDataPacket::battery_voltage>, nullptr, "电池电压检测原始 ADC 值", nullptr},
    {"battery_temperature", uint_field<AdcDataPacket, &AdcDataPacket::battery_temperature>, nullptr, "电池温度检测原始 ADC 值", nullptr},
    kEndGetset,
};
PyMethodDef g_adc_methods[] = {
    {"voltage_reference_volts", adc_volts<&AdcDataPacket::voltage_reference>, METH_NOARGS,
     CORVANE_DOC("voltage_reference_volts($self)",
                 "获取参考电压 (V)\n\n示例:\n```python\nprint(f\"{packet.voltage_reference_volts():.2f} V\")\n```")},
    {"ces_channel_1_volts", adc_volts<&AdcDataPacket::ces_channel_1>, METH_NOARGS,
     CORVANE_DOC("ces_channel_1_volts($self)", "获取 CES 通道 1 电压 (V)")},
    {"ces_channel_2_volts", adc_volts<&AdcDataPacket::ces_channel_2>, METH_NOARGS,
     CORVANE_DOC("ces_channel_2_volts($self)", "获取 CES 通道 2 电压 (V)")},
    {"battery_voltage_volts", adc_volts<&AdcDataPacket::battery_voltage>, METH_NOARGS,
     CORVANE_DOC("battery_voltage_volts($self)",
                 "获取电池电压检测值 (V)\n\n示例:\n```python\nprint(f\"{packet.battery_voltage_volts():.2f} V\")\n```")},
    {"battery_temperature_volts", adc_volts<&AdcDataPacket::battery_temperature>, METH_NOARGS,
     CORVANE_DOC("battery_temperature_volts($self)", "获取电池温度检测电压 (V)")},
    kEndMethods,
};
LazyType g_adc_packet{[] {
    return packet_type<AdcDataPacket>(
        "builtins.AdcDataPacket",
        "ADC 数据包: 5 通道 16 位 ADC 值 (小端)\n"
        "    voltage_reference: 参考电压\n    ces_channel_1: CES 通道 1\n    ces_channel_2: CES 通道 2\n"
        "    battery_voltage: 电池电压\n    battery_temperature: 电池温度",
        g_adc_getset, g_adc_methods, no_constructor);
}};

// ---- constructible ADC-family packets -----------------------------------------------

PyMethodDef g_no_methods[] = {kEndMethods};

PyObject* ces_samples(PyObject* self, void*) {
    const auto& s = unbox<CesStreamPacket>(self).samples;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(s.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < s.size(); ++i) {
        PyObject* n = PyLong_FromLong(s[i]);
        if (!n) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), n);
    }
    return list;
}

PyObject* ces_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"CesStreamPacket.__new__", {"seq", "sample_count", "samples"}, 3}, args, kwargs);
    CesStreamPacket p;
    if (!b || !b.get(0, p.seq) || !b.get(1, p.sample_count) || !b.get(2, p.samples)) return nullptr;
    return box_new(tp, std::move(p));
}
PyGetSetDef g_ces_getset[] = {
    {"seq", uint_field<CesStreamPacket, &CesStreamPacket::seq>, nullptr, "递增序列号", nullptr},
    {"sample_count", uint_field<CesStreamPacket, &CesStreamPacket::sample_count>, nullptr, "采样对数量 N", nullptr},
    {"samples", ces_samples, nullptr, "2N 个 16 位采样值, 交错排列: CES1_0, CES2_0, CES1_1, CES2_1, ...", nullptr},
    kEndGetset,
};
LazyType g_ces_packet{[] {
    return packet_type<CesStreamPacket>(
        "builtins.CesStreamPacket",
        CORVANE_DOC("CesStreamPacket(seq, sample_count, samples)", "ADC CES 高速采样流数据包 (0x53)"), g_ces_getset,
        g_no_methods, ces_new);
}};

PyObject* electrode_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"AdcElectrodeStatusPacket.__new__",
                   {"status", "detect_mode", "ces1_vpp", "ces2_vpp", "ces1_dc_offset", "ces2_dc_offset"},
                   6},
            args, kwargs);
    AdcElectrodeStatusPacket p;
    if (!b || !b.get(0, p.status) || !b.get(1, p.detect_mode) || !b.get(2, p.ces1_vpp) || !b.get(3, p.ces2_vpp) ||
        !b.get(4, p.ces1_dc_offset) || !b.get(5, p.ces2_dc_offset))
        return nullptr;
    return box_new(tp, p);
}
using Es = AdcElectrodeStatusPacket;
PyGetSetDef g_electrode_getset[] = {
    {"status", uint_field<Es, &Es::status>, nullptr, "bit0: CES1 电极开路; bit1: CES2 电极开路", nullptr},
    {"detect_mode", uint_field<Es, &Es::detect_mode>, nullptr, "刺激检测模式: 0 tDCS, 1 tACS, 2 tIS, 3 接触测试, 0xFF 未知", nullptr},
    {"ces1_vpp", uint_field<Es, &Es::ces1_vpp>, nullptr, "CES1 峰峰值", nullptr},
    {"ces2_vpp", uint_field<Es, &Es::ces2_vpp>, nullptr, "CES2 峰峰值", nullptr},
    {"ces1_dc_offset", uint_field<Es, &Es::ces1_dc_offset>, nullptr, "CES1 直流均值", nullptr},
    {"ces2_dc_offset", uint_field<Es, &Es::ces2_dc_offset>, nullptr, "CES2 直流均值", nullptr},
    kEndGetset,
};
LazyType g_electrode_packet{[] {
    return packet_type<Es>("builtins.AdcElectrodeStatusPacket",
                           CORVANE_DOC("AdcElectrodeStatusPacket(status, detect_mode, ces1_vpp, ces2_vpp, "
                                       "ces1_dc_offset, ces2_dc_offset)",
                                       "ADC 电极佩戴状态数据包 (0x54)"),
                           g_electrode_getset, g_no_methods, electrode_new);
}};

using Cts = AdcContactTestStatusPacket;
PyObject* ct_status_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"AdcContactTestStatusPacket.__new__",
                   {"state", "chan_bits", "status", "detect_mode", "ces1_vpp", "ces2_vpp", "ces1_dc_offset",
                    "ces2_dc_offset"},
                   8},
            args, kwargs);
    Cts p;
    if (!b || !b.get(0, p.state) || !b.get(1, p.chan_bits) || !b.get(2, p.status) || !b.get(3, p.detect_mode) ||
        !b.get(4, p.ces1_vpp) || !b.get(5, p.ces2_vpp) || !b.get(6, p.ces1_dc_offset) || !b.get(7, p.ces2_dc_offset))
        return nullptr;
    return box_new(tp, p);
}
PyGetSetDef g_ct_status_getset[] = {
    {"state", uint_field<Cts, &Cts::state>, nullptr, "测试状态: 0 空闲, 1 运行中, 2 完成, 3 失败, 4 中止", nullptr},
    {"chan_bits", uint_field<Cts, &Cts::chan_bits>, nullptr, "测试通道: bit0 CH0, bit1 CH1", nullptr},
    {"status", uint_field<Cts, &Cts::status>, nullptr, "电极开路状态: bit0 CES1 开路, bit1 CES2 开路", nullptr},
    {"detect_mode", uint_field<Cts, &Cts::detect_mode>, nullptr, "检测模式", nullptr},
    {"ces1_vpp", uint_field<Cts, &Cts::ces1_vpp>, nullptr, "最近窗口 CES1 峰峰值", nullptr},
    {"ces2_vpp", uint_field<Cts, &Cts::ces2_vpp>, nullptr, "最近窗口 CES2 峰峰值", nullptr},
    {"ces1_dc_offset", uint_field<Cts, &Cts::ces1_dc_offset>, nullptr, "CES1 直流偏移均值", nullptr},
    {"ces2_dc_offset", uint_field<Cts, &Cts::ces2_dc_offset>, nullptr, "CES2 直流偏移均值", nullptr},
    kEndGetset,
};
LazyType g_ct_status_packet{[] {
    return packet_type<Cts>("builtins.AdcContactTestStatusPacket",
                            CORVANE_DOC("AdcContactTestStatusPacket(state, chan_bits, status, detect_mode, ces1_vpp, "
                                        "ces2_vpp, ces1_dc_offset, ces2_dc_offset)",
                                        "ADC 电极测试会话状态数据包 (0x57)"),
                            g_ct_status_getset, g_no_methods, ct_status_new);
}};

using Ctp = AdcContactTestProgressPacket;
PyObject* ct_progress_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"AdcContactTestProgressPacket.__new__", {"state", "chan_bits", "status", "progress_percent"}, 4},
            args, kwargs);
    Ctp p;
    if (!b || !b.get(0, p.state) || !b.get(1, p.chan_bits) || !b.get(2, p.status) || !b.get(3, p.progress_percent))
        return nullptr;
    return box_new(tp, p);
}
PyGetSetDef g_ct_progress_getset[] = {
    {"state", uint_field<Ctp, &Ctp::state>, nullptr, "测试状态", nullptr},
    {"chan_bits", uint_field<Ctp, &Ctp::chan_bits>, nullptr, "测试通道", nullptr},
    {"status", uint_field<Ctp, &Ctp::status>, nullptr, "电极开路状态", nullptr},
    {"progress_percent", uint_field<Ctp, &Ctp::progress_percent>, nullptr, "进度 0-100", nullptr},
    kEndGetset,
};
LazyType g_ct_progress_packet{[] {
    return packet_type<Ctp>(
        "builtins.AdcContactTestProgressPacket",
        CORVANE_DOC("AdcContactTestProgressPacket(state, chan_bits, status, progress_percent)",
                    "ADC 电极测试进度数据包 (0x58)"),
        g_ct_progress_getset, g_no_methods, ct_progress_new);
}};

using Ctm = AdcContactTestMeasurementPacket;
PyObject* ct_measurement_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"AdcContactTestMeasurementPacket.__new__",
                   {"chan_bits", "status", "low_current_ua", "high_current_ua", "ces1_low_adc_counts",
                    "ces1_high_adc_counts", "ces2_low_adc_counts", "ces2_high_adc_counts", "ces1_resistance_ohm",
                    "ces2_resistance_ohm"},
                   10},
            args, kwargs);
    Ctm p;
    if (!b || !b.get(0, p.chan_bits) || !b.get(1, p.status) || !b.get(2, p.low_current_ua) ||
        !b.get(3, p.high_current_ua) || !b.get(4, p.ces1_low_adc_counts) || !b.get(5, p.ces1_high_adc_counts) ||
        !b.get(6, p.ces2_low_adc_counts) || !b.get(7, p.ces2_high_adc_counts) || !b.get(8, p.ces1_resistance_ohm) ||
        !b.get(9, p.ces2_resistance_ohm))
        return nullptr;
    return box_new(tp, p);
}
PyGetSetDef g_ct_measurement_getset[] = {
    {"chan_bits", uint_field<Ctm, &Ctm::chan_bits>, nullptr, "本次测试的通道掩码", nullptr},
    {"status", uint_field<Ctm, &Ctm::status>, nullptr, "电极开路状态: bit0 CES1 开路, bit1 CES2 开路", nullptr},
    {"low_current_ua", uint_field<Ctm, &Ctm::low_current_ua>, nullptr, "所选低测试电流 (µA)", nullptr},
    {"high_current_ua", uint_field<Ctm, &Ctm::high_current_ua>, nullptr, "所选高测试电流 (µA)", nullptr},
    {"ces1_low_adc_counts", uint_field<Ctm, &Ctm::ces1_low_adc_counts>, nullptr, "CES1 低电流下估算 ADC 计数", nullptr},
    {"ces1_high_adc_counts", uint_field<Ctm, &Ctm::ces1_high_adc_counts>, nullptr, "CES1 高电流下估算 ADC 计数", nullptr},
    {"ces2_low_adc_counts", uint_field<Ctm, &Ctm::ces2_low_adc_counts>, nullptr, "CES2 低电流下估算 ADC 计数", nullptr},
    {"ces2_high_adc_counts", uint_field<Ctm, &Ctm::ces2_high_adc_counts>, nullptr, "CES2 高电流下估算 ADC 计数", nullptr},
    {"ces1_resistance_ohm", uint_field<Ctm, &Ctm::ces1_resistance_ohm>, nullptr, "CES1 差分阻抗 (Ω)", nullptr},
    {"ces2_resistance_ohm", uint_field<Ctm, &Ctm::ces2_resistance_ohm>, nullptr, "CES2 差分阻抗 (Ω)", nullptr},
    kEndGetset,
};
LazyType g_ct_measurement_packet{[] {
    return packet_type<Ctm>(
        "builtins.AdcContactTestMeasurementPacket",
        CORVANE_DOC("AdcContactTestMeasurementPacket(chan_bits, status, low_current_ua, high_current_ua, "
                    "ces1_low_adc_counts, ces1_high_adc_counts, ces2_low_adc_counts, ces2_high_adc_counts, "
                    "ces1_resistance_ohm, ces2_resistance_ohm)",
                    "ADC 电极测试测量结果数据包 (0x5A)"),
        g_ct_measurement_getset, g_no_methods, ct_measurement_new);
}};

using Bat = AdcBatteryStatusPacket;
PyObject* battery_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"AdcBatteryStatusPacket.__new__",
                   {"bat_percent", "bat_voltage_mv", "ntc_temp_c", "ntc_voltage_mv", "charge_state"},
                   5},
            args, kwargs);
    Bat p;
    if (!b || !b.get(0, p.bat_percent) || !b.get(1, p.bat_voltage_mv) || !b.get(2, p.ntc_temp_c) ||
        !b.get(3, p.ntc_voltage_mv) || !b.get(4, p.charge_state))
        return nullptr;
    return box_new(tp, p);
}
PyGetSetDef g_battery_getset[] = {
    {"bat_percent", uint_field<Bat, &Bat::bat_percent>, nullptr, "电量百分比 0-100%", nullptr},
    {"bat_voltage_mv", uint_field<Bat, &Bat::bat_voltage_mv>, nullptr, "电池电压 (mV)", nullptr},
    {"ntc_temp_c", int_field<Bat, &Bat::ntc_temp_c>, nullptr, "NTC 温度 (°C)", nullptr},
    {"ntc_voltage_mv", uint_field<Bat, &Bat::ntc_voltage_mv>, nullptr, "NTC 电压 (mV)", nullptr},
    {"charge_state", uint_field<Bat, &Bat::charge_state>, nullptr, "充电状态码", nullptr},
    kEndGetset,
};
LazyType g_battery_packet{[] {
    return packet_type<Bat>(
        "builtins.AdcBatteryStatusPacket",
        CORVANE_DOC("AdcBatteryStatusPacket(bat_percent, bat_voltage_mv, ntc_temp_c, ntc_voltage_mv, charge_state)",
                    "ADC 电池状态数据包 (0x5B)"),
        g_battery_getset, g_no_methods, battery_new);
}};

}  // namespace

PyTypeObject* eeg_data_packet_type() { return g_eeg_packet.get(); }
PyTypeObject* eeg_status_type() { return g_eeg_status.get(); }
PyTypeObject* imu_data_packet_type() { return g_imu_packet.get(); }
PyTypeObject* mag_data_packet_type() { return g_mag_packet.get(); }
PyTypeObject* adc_data_packet_type() { return g_adc_packet.get(); }
PyTypeObject* ces_stream_packet_type() { return g_ces_packet.get(); }
PyTypeObject* adc_electrode_status_packet_type() { return g_electrode_packet.get(); }
PyTypeObject* adc_contact_test_status_packet_type() { return g_ct_status_packet.get(); }
PyTypeObject* adc_contact_test_progress_packet_type() { return g_ct_progress_packet.get(); }
PyTypeObject* adc_contact_test_measurement_packet_type() { return g_ct_measurement_packet.get(); }
PyTypeObject* adc_battery_status_packet_type() { return g_battery_packet.get(); }

PyObject* wrap(const EegDataPacket& p) { return box_new(g_eeg_packet.get(), p); }
PyObject* wrap(const ImuDataPacket& p) { return box_new(g_imu_packet.get(), p); }
PyObject* wrap(const MagDataPacket& p) { return box_new(g_mag_packet.get(), p); }
PyObject* wrap(const AdcDataPacket& p) { return box_new(g_adc_packet.get(), p); }
PyObject* wrap(const CesStreamPacket& p) { return box_new(g_ces_packet.get(), p); }
PyObject* wrap(const AdcElectrodeStatusPacket& p) { return box_new(g_electrode_packet.get(), p); }
PyObject* wrap(const AdcContactTestStatusPacket& p) { return box_new(g_ct_status_packet.get(), p); }
PyObject* wrap(const AdcContactTestProgressPacket& p) { return box_new(g_ct_progress_packet.get(), p); }
PyObject* wrap(const AdcContactTestMeasurementPacket& p) { return box_new(g_ct_measurement_packet.get(), p); }
PyObject* wrap(const AdcBatteryStatusPacket& p) { return box_new(g_battery_packet.get(), p); }

}  // namespace corvane::python
