/*
 * Exposes the sensor and ADC packet structs to Python as classes with read access to their fields
 * and, for the raw-count packets, unit conversions. Each struct goes through the same chain: a
 * Field table and sometimes a method table feed a constexpr BoxClass, box_type turns that into a
 * builder function, and a LazyType holds the builder. Data enters through the wrap overloads,
 * which box a C++ packet with its LazyType's class; Python calls then come back through getters
 * and methods that unbox self. The LazyType objects are the shared state, so a struct's type
 * getter, its wrap overload and any nested getter must all use the same one.
 */
#include "python/packets_py.hpp"

#include <array>

#include "python/args.hpp"
#include "python/enums_py.hpp"
#include "python/types.hpp"

namespace corvane::python {

using namespace corvane::model;

namespace {

// CPython walks a method table until it meets a null name, so every table below must end with this
// entry or the walk would run past the array.
constexpr PyMethodDef kEndMethods = {nullptr, nullptr, 0, nullptr};

PyObject* float_tuple3(const std::array<float, 3>& v) {
    return Py_BuildValue("(ddd)", static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
}

// ---- EegStatus ----------------------------------------------------------------

constexpr Field<EegStatus> kStatusFields[] = {
    attr<&EegStatus::trig_in_status>("trig_in_status", "触发输入状态: 0x01=有信号, 0x00=无信号"),
    attr<&EegStatus::leadoff_status>("leadoff_status", "导联脱落状态"),
    attr<&EegStatus::stim_label_idx>("stim_label_idx", "刺激标签索引 (无刺激时为 0xFF)"),
};
// CPython splits a type name at its last dot, so this class reports __module__ as "builtins" and
// __name__ as "EegStatus". The description has to be constexpr because it is passed to box_type as
// a template argument.
constexpr BoxClass<EegStatus> kStatus{"builtins.EegStatus", "EEG 状态", kStatusFields};
// Receives the builder function itself, not a finished type. It stands ahead of the EEG packet
// section because eeg_status_get below needs it to box the nested status.
LazyType g_eeg_status{box_type<kStatus>};

// ---- EegDataPacket --------------------------------------------------------------

PyObject* eeg_status_get(PyObject* self, void*) { return box_new(g_eeg_status.get(), unbox<EegDataPacket>(self).status); }

// Shared body of the two EEG conversions. Convert is a template argument, so each instance calls
// its model function directly, while qualname gives the argument binder the Python-visible name.
// The packet's own fields include no gain, so the caller must pass the one the samples were taken
// with; nothing here can check it.
template <std::array<float, 8> (*Convert)(const EegDataPacket&, protocol::EegGain)>
PyObject* eeg_convert(PyObject* self, PyObject* args, PyObject* kwargs, const char* qualname) {
    // One parameter, and the trailing 1 makes it required. It may be given by position or by
    // keyword, since the method table registers these functions with METH_KEYWORDS.
    Bound b(Params{qualname, {"gain"}, 1}, args, kwargs);
    // Returning nullptr tells CPython that an exception is already set, so binding and conversion
    // failures both leave before the packet is touched.
    if (!b) return nullptr;
    protocol::EegGain gain{};
    if (!b.get(0, gain)) return nullptr;
    // The eight channel values go through to_object and are documented as a list, unlike the
    // three-axis conversions, which return a tuple.
    return to_object(Convert(unbox<EegDataPacket>(self), gain));
}

// The thin wrapper is needed because CPython's keyword-method signature has no room for the extra
// qualname argument.
PyObject* eeg_to_microvolts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return eeg_convert<model::to_microvolts>(self, args, kwargs, "EegDataPacket.to_microvolts");
}
PyObject* eeg_to_volts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return eeg_convert<model::to_volts>(self, args, kwargs, "EegDataPacket.to_volts");
}
// Returns a Python int, while the millisecond variant returns a float so that fractions survive.
// The raw field counts units of 10 µs: a delta_time of 25 means 250 µs, or 0.25 ms.
PyObject* eeg_delta_time_us(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLongLong(unbox<EegDataPacket>(self).delta_time_us());
}
PyObject* eeg_delta_time_ms(PyObject* self, PyObject*) {
    return PyFloat_FromDouble(unbox<EegDataPacket>(self).delta_time_ms());
}
PyObject* eeg_is_impedance_mode(PyObject* self, PyObject*) {
    return PyBool_FromLong(unbox<EegDataPacket>(self).is_impedance_mode());
}

// status has a hand-written getter because its value is itself a struct and needs the EegStatus
// class around it; the other rows name a member and let attr supply the getter.
constexpr Field<EegDataPacket> kEegFields[] = {
    attr<&EegDataPacket::seq_num>("seq_num", "包序号 (24 位)"),
    attr<&EegDataPacket::delta_time>("delta_time", "采样时间差 (单位 10 微秒)"),
    {"status", eeg_status_get, "状态信息 (触发输入、导联脱落、刺激标签)"},
    attr<&EegDataPacket::adc_values>("adc_values", "8 个通道的原始 ADC 值 (24 位有符号)"),
};

// The conversions take three parameters where PyCFunction has two, hence the cast, which passes
// through void (*)() to avoid a function-type cast warning. METH_VARARGS | METH_KEYWORDS makes
// CPython call them with all three, so flags and signature must change together. The table needs
// static storage because method descriptors keep pointers to its entries.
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

// The method table can be mutable and still be named here: a constant expression needs only its
// address, which is fixed for a static object.
constexpr BoxClass<EegDataPacket> kEeg{"builtins.EegDataPacket", "EEG 数据包", kEegFields, g_eeg_methods};
LazyType g_eeg_packet{box_type<kEeg>};

// ---- IMU and magnetometer ---------------------------------------------------------

template <std::array<float, 3> (*Convert)(const ImuDataPacket&, protocol::ImuFullscale)>
PyObject* imu_convert(PyObject* self, PyObject* args, PyObject* kwargs, const char* qualname) {
    // Follows the same bind, convert, return steps as eeg_convert, with the measuring range in
    // place of the gain. That range also comes from the caller, as the packet's fields hold raw
    // counts only.
    Bound b(Params{qualname, {"fullscale"}, 1}, args, kwargs);
    if (!b) return nullptr;
    protocol::ImuFullscale fs{};
    if (!b.get(0, fs)) return nullptr;
    return float_tuple3(Convert(unbox<ImuDataPacket>(self), fs));
}
PyObject* imu_to_accel_g(PyObject* self, PyObject* args, PyObject* kwargs) {
    return imu_convert<model::to_accel_g>(self, args, kwargs, "ImuDataPacket.to_accel_g");
}
// Takes the same enum as to_accel_g, so the gyroscope's scale is picked by an enumerator named
// after an accelerometer range, as with Accel2G in the doc text's example.
PyObject* imu_to_gyro_dps(PyObject* self, PyObject* args, PyObject* kwargs) {
    return imu_convert<model::to_gyro_dps>(self, args, kwargs, "ImuDataPacket.to_gyro_dps");
}

using Imu = ImuDataPacket;
constexpr Field<Imu> kImuFields[] = {
    attr<&Imu::accel_x>("accel_x", "加速度计 X 轴原始 ADC 值"),
    attr<&Imu::accel_y>("accel_y", "加速度计 Y 轴原始 ADC 值"),
    attr<&Imu::accel_z>("accel_z", "加速度计 Z 轴原始 ADC 值"),
    attr<&Imu::gyro_x>("gyro_x", "陀螺仪 X 轴原始 ADC 值"),
    attr<&Imu::gyro_y>("gyro_y", "陀螺仪 Y 轴原始 ADC 值"),
    attr<&Imu::gyro_z>("gyro_z", "陀螺仪 Z 轴原始 ADC 值"),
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
constexpr BoxClass<Imu> kImu{"builtins.ImuDataPacket",
                             "IMU 数据包: 6 通道 16 位原始 ADC 值 (小端), 依次为加速度计 X、Y、Z 与陀螺仪 X、Y、Z",
                             kImuFields, g_imu_methods};
LazyType g_imu_packet{box_type<kImu>};

// Written out in full rather than as a template, since the magnetometer has a single conversion.
PyObject* mag_to_gauss(PyObject* self, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"MagDataPacket.to_gauss", {"fullscale"}, 1}, args, kwargs);
    if (!b) return nullptr;
    protocol::MagFullscale fs{};
    if (!b.get(0, fs)) return nullptr;
    return float_tuple3(model::to_gauss(unbox<MagDataPacket>(self), fs));
}
constexpr Field<MagDataPacket> kMagFields[] = {
    attr<&MagDataPacket::mag_x>("mag_x", "磁场 X 轴原始 ADC 值"),
    attr<&MagDataPacket::mag_y>("mag_y", "磁场 Y 轴原始 ADC 值"),
    attr<&MagDataPacket::mag_z>("mag_z", "磁场 Z 轴原始 ADC 值"),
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
constexpr BoxClass<MagDataPacket> kMag{"builtins.MagDataPacket",
                                       "磁力计数据包: 3 通道 16 位原始 ADC 值 (小端), 依次为磁场 X、Y、Z", kMagFields, g_mag_methods};
LazyType g_mag_packet{box_type<kMag>};

// ---- ADC ----------------------------------------------------------------------------

template <auto Member>
PyObject* adc_volts(PyObject* self, PyObject*) {
    // The member pointer is a template argument, so each channel gets its own function with the
    // plain two-parameter signature, and the table below needs no casts. All five channels share
    // one count-to-volt conversion; battery_temperature_volts therefore gives the sensing voltage,
    // not degrees.
    return PyFloat_FromDouble(model::adc_count_volts(unbox<AdcDataPacket>(self).*Member));
}

using Adc = AdcDataPacket;
constexpr Field<Adc> kAdcFields[] = {
    attr<&Adc::voltage_reference>("voltage_reference", "参考电压原始 ADC 值"),
    attr<&Adc::ces_channel_1>("ces_channel_1", "CES 通道 1 原始 ADC 值"),
    attr<&Adc::ces_channel_2>("ces_channel_2", "CES 通道 2 原始 ADC 值"),
    attr<&Adc::battery_voltage>("battery_voltage", "电池电压检测原始 ADC 值"),
    attr<&Adc::battery_temperature>("battery_temperature", "电池温度检测原始 ADC 值"),
};
PyMethodDef g_adc_methods[] = {
    {"voltage_reference_volts", adc_volts<&Adc::voltage_reference>, METH_NOARGS,
     CORVANE_DOC("voltage_reference_volts($self)",
                 "获取参考电压 (V)\n\n示例:\n```python\nprint(f\"{packet.voltage_reference_volts():.2f} V\")\n```")},
    {"ces_channel_1_volts", adc_volts<&Adc::ces_channel_1>, METH_NOARGS,
     CORVANE_DOC("ces_channel_1_volts($self)", "获取 CES 通道 1 电压 (V)")},
    {"ces_channel_2_volts", adc_volts<&Adc::ces_channel_2>, METH_NOARGS,
     CORVANE_DOC("ces_channel_2_volts($self)", "获取 CES 通道 2 电压 (V)")},
    {"battery_voltage_volts", adc_volts<&Adc::battery_voltage>, METH_NOARGS,
     CORVANE_DOC("battery_voltage_volts($self)",
                 "获取电池电压检测值 (V)\n\n示例:\n```python\nprint(f\"{packet.battery_voltage_volts():.2f} V\")\n```")},
    {"battery_temperature_volts", adc_volts<&Adc::battery_temperature>, METH_NOARGS,
     CORVANE_DOC("battery_temperature_volts($self)", "获取电池温度检测电压 (V)")},
    kEndMethods,
};
constexpr BoxClass<Adc> kAdc{"builtins.AdcDataPacket",
                             "ADC 数据包: 5 通道 16 位 ADC 值 (小端)\n"
                             "    voltage_reference: 参考电压\n    ces_channel_1: CES 通道 1\n    ces_channel_2: CES 通道 2\n"
                             "    battery_voltage: 电池电压\n    battery_temperature: 电池温度",
                             kAdcFields, g_adc_methods};
LazyType g_adc_packet{box_type<kAdc>};

// ---- constructible ADC-family packets -----------------------------------------------

using Ces = CesStreamPacket;
// samples interleaves the two channels, so its length should be twice sample_count. With a
// sample_count of 3 there are six values: CES1 at indices 0, 2 and 4, CES2 at 1, 3 and 5. In
// general pair k sits at 2k and 2k + 1.
constexpr Field<Ces> kCesFields[] = {
    param<&Ces::seq>("seq", "递增序列号"),
    param<&Ces::sample_count>("sample_count", "采样对数量 N"),
    param<&Ces::samples>("samples", "2N 个 16 位采样值, 交错排列: CES1_0, CES2_0, CES1_1, CES2_1, ..."),
};
constexpr BoxClass<Ces> kCes{"builtins.CesStreamPacket", "ADC CES 高速采样流数据包 (0x53)", kCesFields};
LazyType g_ces_packet{box_type<kCes>};

using Es = AdcElectrodeStatusPacket;
// status is a bit mask in which a set bit means an open electrode: 0 is both connected, 2 is only
// CES2 open, 3 is both open.
constexpr Field<Es> kElectrodeFields[] = {
    param<&Es::status>("status", "bit0: CES1 电极开路; bit1: CES2 电极开路"),
    param<&Es::detect_mode>("detect_mode", "刺激检测模式: 0 tDCS, 1 tACS, 2 tIS, 3 接触测试, 0xFF 未知"),
    param<&Es::ces1_vpp>("ces1_vpp", "CES1 峰峰值"),
    param<&Es::ces2_vpp>("ces2_vpp", "CES2 峰峰值"),
    param<&Es::ces1_dc_offset>("ces1_dc_offset", "CES1 直流均值"),
    param<&Es::ces2_dc_offset>("ces2_dc_offset", "CES2 直流均值"),
};
constexpr BoxClass<Es> kElectrode{"builtins.AdcElectrodeStatusPacket", "ADC 电极佩戴状态数据包 (0x54)",
                                  kElectrodeFields};
LazyType g_electrode_packet{box_type<kElectrode>};

using Cts = AdcContactTestStatusPacket;
// chan_bits and status are separate masks: the first says which channels are tested, the second
// which electrodes are open. A chan_bits of 3 with a status of 2 means both channels are under
// test and CES2 is open.
constexpr Field<Cts> kCtStatusFields[] = {
    param<&Cts::state>("state", "测试状态: 0 空闲, 1 运行中, 2 完成, 3 失败, 4 中止"),
    param<&Cts::chan_bits>("chan_bits", "测试通道: bit0 CH0, bit1 CH1"),
    param<&Cts::status>("status", "电极开路状态: bit0 CES1 开路, bit1 CES2 开路"),
    param<&Cts::detect_mode>("detect_mode", "检测模式"),
    param<&Cts::ces1_vpp>("ces1_vpp", "最近窗口 CES1 峰峰值"),
    param<&Cts::ces2_vpp>("ces2_vpp", "最近窗口 CES2 峰峰值"),
    param<&Cts::ces1_dc_offset>("ces1_dc_offset", "CES1 直流偏移均值"),
    param<&Cts::ces2_dc_offset>("ces2_dc_offset", "CES2 直流偏移均值"),
};
constexpr BoxClass<Cts> kCtStatus{"builtins.AdcContactTestStatusPacket", "ADC 电极测试会话状态数据包 (0x57)",
                                  kCtStatusFields};
LazyType g_ct_status_packet{box_type<kCtStatus>};

using Ctp = AdcContactTestProgressPacket;
constexpr Field<Ctp> kCtProgressFields[] = {
    param<&Ctp::state>("state", "测试状态"),
    param<&Ctp::chan_bits>("chan_bits", "测试通道"),
    param<&Ctp::status>("status", "电极开路状态"),
    param<&Ctp::progress_percent>("progress_percent", "进度 0-100"),
};
constexpr BoxClass<Ctp> kCtProgress{"builtins.AdcContactTestProgressPacket", "ADC 电极测试进度数据包 (0x58)",
                                    kCtProgressFields};
LazyType g_ct_progress_packet{box_type<kCtProgress>};

using Ctm = AdcContactTestMeasurementPacket;
// The resistances are exposed as stored in the packet; nothing here derives them from the currents
// and ADC counts beside them.
constexpr Field<Ctm> kCtMeasurementFields[] = {
    param<&Ctm::chan_bits>("chan_bits", "本次测试的通道掩码"),
    param<&Ctm::status>("status", "电极开路状态: bit0 CES1 开路, bit1 CES2 开路"),
    param<&Ctm::low_current_ua>("low_current_ua", "所选低测试电流 (µA)"),
    param<&Ctm::high_current_ua>("high_current_ua", "所选高测试电流 (µA)"),
    param<&Ctm::ces1_low_adc_counts>("ces1_low_adc_counts", "CES1 低电流下估算 ADC 计数"),
    param<&Ctm::ces1_high_adc_counts>("ces1_high_adc_counts", "CES1 高电流下估算 ADC 计数"),
    param<&Ctm::ces2_low_adc_counts>("ces2_low_adc_counts", "CES2 低电流下估算 ADC 计数"),
    param<&Ctm::ces2_high_adc_counts>("ces2_high_adc_counts", "CES2 高电流下估算 ADC 计数"),
    param<&Ctm::ces1_resistance_ohm>("ces1_resistance_ohm", "CES1 差分阻抗 (Ω)"),
    param<&Ctm::ces2_resistance_ohm>("ces2_resistance_ohm", "CES2 差分阻抗 (Ω)"),
};
constexpr BoxClass<Ctm> kCtMeasurement{"builtins.AdcContactTestMeasurementPacket",
                                       "ADC 电极测试测量结果数据包 (0x5A)", kCtMeasurementFields};
LazyType g_ct_measurement_packet{box_type<kCtMeasurement>};

using Bat = AdcBatteryStatusPacket;
// Voltages here are already in millivolts, so 3700 reads as 3.7 V, whereas the battery fields of
// AdcDataPacket are raw counts that need its *_volts methods.
constexpr Field<Bat> kBatteryFields[] = {
    param<&Bat::bat_percent>("bat_percent", "电量百分比 0-100%"),
    param<&Bat::bat_voltage_mv>("bat_voltage_mv", "电池电压 (mV)"),
    param<&Bat::ntc_temp_c>("ntc_temp_c", "NTC 温度 (°C)"),
    param<&Bat::ntc_voltage_mv>("ntc_voltage_mv", "NTC 电压 (mV)"),
    param<&Bat::charge_state>("charge_state", "充电状态码"),
};
constexpr BoxClass<Bat> kBattery{"builtins.AdcBatteryStatusPacket", "ADC 电池状态数据包 (0x5B)", kBatteryFields};
LazyType g_battery_packet{box_type<kBattery>};

}  // namespace

// These getters are the way other sources reach the classes, because the LazyType objects have
// internal linkage.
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

// Overload resolution on the packet's C++ type picks the Python class. Each overload must name the
// LazyType built for that same struct, or methods would unbox the object as a different one.
// EegStatus has no overload, as eeg_status_get boxes it directly. A new packet type needs its
// tables, BoxClass, LazyType, getter and an overload here.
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
