/*
 * Publishes C++ records as Python heap types. Constexpr field tables drive the box templates,
 * which derive getters, setters, constructors and docstrings from them. One LazyType per class
 * builds its type on the first request and keeps it, so the accessor functions and wrap share the
 * same type object. Records produced in C++ enter through wrap, while DeviceInfo and the LSL
 * settings can also be constructed from Python. Type creation takes no lock, so callers must hold
 * the GIL.
 */
#include "python/values_py.hpp"

#include "lsl/inlet_config.hpp"
#include "lsl/outlet_config.hpp"
#include "model/device_info.hpp"
#include "python/types.hpp"

namespace corvane::python {

namespace {

// ---- DeviceInfo -------------------------------------------------------------------

using model::DeviceInfo;

PyObject* device_info_repr(PyObject* self) { return new_str(model::device_info_repr(unbox<DeviceInfo>(self))); }
PyObject* device_info_str(PyObject* self) { return new_str(model::device_info_str(unbox<DeviceInfo>(self))); }

// Row order is the constructor's positional order. Rows made with param have no default and no
// setter, so a call must give all six values and the attributes are read-only.
constexpr Field<DeviceInfo> kDeviceInfoFields[] = {
    param<&DeviceInfo::name>("name", ""),
    param<&DeviceInfo::model>("model", ""),
    param<&DeviceInfo::serial_number>("serial_number", ""),
    param<&DeviceInfo::firmware_version>("firmware_version", ""),
    param<&DeviceInfo::build_time>("build_time", ""),
    param<&DeviceInfo::commit_hash>("commit_hash", ""),
};
constexpr BoxClass<DeviceInfo> kDeviceInfo{.qualified_name = "builtins.DeviceInfo",
                                           .doc = "设备信息: 保存设备的基本标识与固件版本信息。",
                                           .fields = kDeviceInfoFields,
                                           .repr = device_info_repr,
                                           .str = device_info_str};
LazyType g_device_info{box_type<kDeviceInfo>};

// ---- StimulationParams ---------------------------------------------------------------

using Sp = model::StimulationParams;

// Rows made with attr have no store function, so constructible() is false and the type gets
// no_constructor; instances are made on the C++ side, as wrap does.
constexpr Field<Sp> kStimFields[] = {
    attr<&Sp::chan>("chan", "通道号 (从 0 开始)"),
    attr<&Sp::mode>("mode", "模式: 0 关闭, 1 正弦, 2 方波, 3 +DC, 4 -DC, 0xff 查询"),
    attr<&Sp::freq_hz_10x>("freq_hz_10x", "频率, 单位 0.1 Hz (例如 1000 = 100 Hz)"),
    attr<&Sp::current_ua>("current_ua", "电流 (µA)"),
    attr<&Sp::ramp_up_ms>("ramp_up_ms", "上升时间 (ms)"),
    attr<&Sp::hold_ms>("hold_ms", "保持时间 (ms)"),
    attr<&Sp::ramp_down_ms>("ramp_down_ms", "下降时间 (ms)"),
    attr<&Sp::label_id>("label_id", "标签 ID (通过 EEG 数据上报)"),
};

// Without a constructor this text becomes the docstring as it stands, with no signature line in
// front. The TIS example shows the units: 10000 and 10100 in steps of 0.1 Hz are 1000 Hz and 1010
// Hz, 10 Hz apart.
constexpr const char* kStimulationParamsDoc =
    "刺激参数 (19 字节, 小端)\n"
    "\n"
    "字节布局:\n"
    "    [0]      chan          通道号, 从 0 开始; 两个通道独立控制\n"
    "    [1]      mode          0x00 OFF, 0x01 SINE (tACS, TIS), 0x02 SQUARE (保留),\n"
    "                           0x03 DC_POS (tDCS), 0x04 DC_NEG (tDCS), 0xFF QUERY\n"
    "    [2..3]   freq_hz_10x   频率, 单位 0.1 Hz (1000 = 100 Hz, 10000 = 1000 Hz),\n"
    "                           范围 0.1 Hz 至 6553.5 Hz; 典型 tACS 0.1-100 Hz, TIS 1000-1100 Hz\n"
    "    [4..5]   current_ua    电流, 单位 µA, 步进 1 µA, 范围 0-4000 µA, 每通道\n"
    "    [6..9]   ramp_up_ms    上升时间 (ms), 两通道相同设置; 空白模式为 0\n"
    "    [10..13] hold_ms       满幅输出持续时间 (ms, 通常为整秒), 两通道相同设置;\n"
    "                           伪刺激 (上升后立即下降) 与空白模式为 0\n"
    "    [14..17] ramp_down_ms  下降时间 (ms), 两通道相同设置; 空白模式为 0\n"
    "    [18]     label_id      标签 ID, 用于在 EEG 数据中标记刺激事件 (EEG 记录的刺激标签)\n"
    "\n"
    "注意: mode 为设备的模式码, 与 StimMode 枚举的码值不同。\n"
    "\n"
    "典型设置 (chan, mode, freq_hz_10x, current_ua, ramp_up_ms, hold_ms, ramp_down_ms, label_id):\n"
    "    tDCS:  0, 0x03, 0, 2000, 30000, 1200000, 30000, 1\n"
    "    tACS:  0, 0x01, 100, 1500, 10000, 600000, 10000, 2\n"
    "    TIS:   通道 0: 0, 0x01, 10000, 2000, 5000, 300000, 5000, 3\n"
    "           通道 1: 1, 0x01, 10100, 2000, 5000, 300000, 5000, 3 (10 Hz 包络)\n"
    "    Sham:  0, 0x01, 100, 1500, 10000, 0, 10000, 4\n"
    "    Blank: 0, 0x00, 0, 0, 0, 0, 0, 0";

constexpr BoxClass<Sp> kStimParams{"builtins.StimulationParams", kStimulationParamsDoc, kStimFields};
LazyType g_stim_params{box_type<kStimParams>};

// ---- ImpedanceData -------------------------------------------------------------------

using impedance::ImpedanceData;

// datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(days, seconds, microseconds)
PyObject* impedance_timestamp(PyObject* self, void*) {
    const auto& ts = unbox<ImpedanceData>(self).timestamp;
    if (!ts) Py_RETURN_NONE;
    Ref dt_mod = Ref::steal(PyImport_ImportModule("datetime"));
    if (!dt_mod) return nullptr;
    Ref tz_cls = Ref::steal(PyObject_GetAttrString(dt_mod.get(), "timezone"));
    Ref utc = tz_cls ? Ref::steal(PyObject_GetAttrString(tz_cls.get(), "utc")) : Ref();
    Ref dt_cls = Ref::steal(PyObject_GetAttrString(dt_mod.get(), "datetime"));
    Ref td_cls = Ref::steal(PyObject_GetAttrString(dt_mod.get(), "timedelta"));
    if (!utc || !dt_cls || !td_cls) return nullptr;
    Ref epoch_args = Ref::steal(Py_BuildValue("(iii)", 1970, 1, 1));
    Ref epoch_kw = Ref::steal(Py_BuildValue("{s:O}", "tzinfo", utc.get()));
    Ref epoch = (epoch_args && epoch_kw) ? Ref::steal(PyObject_Call(dt_cls.get(), epoch_args.get(), epoch_kw.get()))
                                         : Ref();
    if (!epoch) return nullptr;
    const long long s = ts->secs;
    // floor division keeps a negative time in range, as the interpreter would
    long long days = s / 86400, rem = s % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: for s =
    // -1, days is 0 and rem is -1, which becomes day -1 with 86399 seconds.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // The format letters must match the argument types: two long long values and one unsigned int.
    // Nanoseconds are cut to whole microseconds, the finest step of timedelta, so 1999 ns gives 1.
    Ref delta = Ref::steal(
        PyObject_CallFunction(td_cls.get(), "LLI", days, rem, static_cast<unsigned>(ts->nanos / 1000)));
    if (!delta) return nullptr;
    // Adding to an aware epoch gives an aware UTC datetime; a sum outside datetime's range returns
    // nullptr with an OverflowError set.
    return PyNumber_Add(epoch.get(), delta.get());
}

// The timestamp row is written out because to_object has no conversion to datetime. Its omitted
// members stay null, so the attribute is read-only and is no constructor parameter.
constexpr Field<ImpedanceData> kImpedanceFields[] = {
    attr<&ImpedanceData::impedances>("impedances", "8 个通道的阻抗值 (kΩ)"),
    {"timestamp", impedance_timestamp, "时间戳 (可选)"},
};
constexpr BoxClass<ImpedanceData> kImpedance{"builtins.ImpedanceData", "阻抗数据包: 包含 8 个通道的阻抗值",
                                             kImpedanceFields};
LazyType g_impedance_data{box_type<kImpedance>};

// ---- LSL configuration records --------------------------------------------------------

using lsl::LslConfig;
using lsl::LslInletConfig;

// The last argument is only shown in the text signature and sets no value. An omitted parameter
// keeps what T value{} gives in box_construct, so a changed default in LslConfig needs its text
// changed here too.
constexpr Field<LslConfig> kLslFields[] = {
    setting<&LslConfig::stream_name>("stream_name", "流名称", "..."),
    setting<&LslConfig::stream_type>("stream_type", "流类型 (通常为 \"EEG\")", "..."),
    // The constructor takes 32 bits, the attribute all 64.
    setting<&LslConfig::channel_count, std::uint32_t>("channel_count", "通道数", "32"),
    setting<&LslConfig::sample_rate>("sample_rate", "采样率", "250.0"),
    setting<&LslConfig::source_id>("source_id", "源 ID (唯一标识)", "..."),
};
constexpr BoxClass<LslConfig> kLsl{"builtins.LslConfig", "LSL 流配置", kLslFields};
LazyType g_lsl_config{box_type<kLsl>};

constexpr Field<LslInletConfig> kInletFields[] = {
    setting<&LslInletConfig::stream_name>("stream_name", "要监听的流名称 (可选); 为空时监听所有流", "None"),
    setting<&LslInletConfig::stream_type>("stream_type", "要监听的流类型 (通常为 \"Markers\")", "..."),
    setting<&LslInletConfig::resolve_timeout>("resolve_timeout", "超时时间 (秒)", "5.0"),
};
constexpr BoxClass<LslInletConfig> kInlet{"builtins.LslInletConfig", "LSL 入口配置", kInletFields};
LazyType g_lsl_inlet{box_type<kInlet>};

}  // namespace

PyTypeObject* device_info_type() { return g_device_info.get(); }
PyTypeObject* stimulation_params_type() { return g_stim_params.get(); }
PyTypeObject* impedance_data_type() { return g_impedance_data.get(); }
PyTypeObject* lsl_config_type() { return g_lsl_config.get(); }
PyTypeObject* lsl_inlet_config_type() { return g_lsl_inlet.get(); }

// box_new takes its value by copy, so the new object does not depend on d afterwards. It also
// accepts a null type, so a failed type creation ends as nullptr with that error still set.
PyObject* wrap(const impedance::ImpedanceData& d) { return box_new(g_impedance_data.get(), d); }
PyObject* wrap(const model::StimulationParams& p) { return box_new(g_stim_params.get(), p); }

}  // namespace corvane::python
