#include "python/values_py.hpp"

#include <fmt/format.h>

#include "lsl/inlet.hpp"
#include "lsl/mod.hpp"
#include "model/device_info.hpp"
#include "python/args.hpp"
#include "python/types.hpp"

namespace corvane::python {

namespace {

constexpr PyGetSetDef kEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

PyTypeObject* value_type(const char* name, int basicsize, destructor dealloc, const char* doc, PyGetSetDef* getset,
                         newfunc tp_new, reprfunc repr = nullptr, reprfunc str = nullptr) {
    PyType_Slot slots[8] = {
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_getset, getset},
    };
    int n = 4;
    if (repr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(repr)};
    if (str) slots[n++] = {Py_tp_str, reinterpret_cast<void*>(str)};
    slots[n] = {0, nullptr};
    return make_type(name, basicsize, Py_TPFLAGS_DEFAULT, slots);
}

// ---- DeviceInfo -------------------------------------------------------------------

using model::DeviceInfo;

PyObject* device_info_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"DeviceInfo.__new__",
                   {"name", "model", "serial_number", "firmware_version", "build_time", "commit_hash"},
                   6},
            args, kwargs);
    DeviceInfo d;
    if (!b || !b.get(0, d.name) || !b.get(1, d.model) || !b.get(2, d.serial_number) || !b.get(3, d.firmware_version) ||
        !b.get(4, d.build_time) || !b.get(5, d.commit_hash))
        return nullptr;
    return box_new(tp, std::move(d));
}
PyObject* device_info_repr(PyObject* self) { return new_str(model::device_info_repr(unbox<DeviceInfo>(self))); }
PyObject* device_info_str(PyObject* self) { return new_str(model::device_info_str(unbox<DeviceInfo>(self))); }

PyGetSetDef g_device_info_getset[] = {
    {"name", str_field<DeviceInfo, &DeviceInfo::name>, nullptr, "", nullptr},
    {"model", str_field<DeviceInfo, &DeviceInfo::model>, nullptr, "", nullptr},
    {"serial_number", str_field<DeviceInfo, &DeviceInfo::serial_number>, nullptr, "", nullptr},
    {"firmware_version", str_field<DeviceInfo, &DeviceInfo::firmware_version>, nullptr, "", nullptr},
    {"build_time", str_field<DeviceInfo, &DeviceInfo::build_time>, nullptr, "", nullptr},
    {"commit_hash", str_field<DeviceInfo, &DeviceInfo::commit_hash>, nullptr, "", nullptr},
    kEnd,
};
LazyType g_device_info{[] {
    return value_type("builtins.DeviceInfo", sizeof(Box<DeviceInfo>), box_dealloc<DeviceInfo>,
                      CORVANE_DOC("DeviceInfo(name, model, serial_number, firmware_version, build_time, commit_hash)",
                                  "设备信息: 保存设备的基本标识与固件版本信息。"),
                      g_device_info_getset, device_info_new, device_info_repr, device_info_str);
}};

// ---- StimulationParams ---------------------------------------------------------------

using model::StimulationParams;
using Sp = StimulationParams;

PyGetSetDef g_stim_getset[] = {
    {"chan", uint_field<Sp, &Sp::chan>, nullptr, "通道号 (从 0 开始)", nullptr},
    {"mode", uint_field<Sp, &Sp::mode>, nullptr, "模式: 0 关闭, 1 正弦, 2 方波, 3 +DC, 4 -DC, 0xff 查询", nullptr},
    {"freq_hz_10x", uint_field<Sp, &Sp::freq_hz_10x>, nullptr, "频率, 单位 0.1 Hz (例如 1000 = 100 Hz)", nullptr},
    {"current_ua", uint_field<Sp, &Sp::current_ua>, nullptr, "电流 (µA)", nullptr},
    {"ramp_up_ms", uint_field<Sp, &Sp::ramp_up_ms>, nullptr, "上升时间 (ms)", nullptr},
    {"hold_ms", uint_field<Sp, &Sp::hold_ms>, nullptr, "保持时间 (ms)", nullptr},
    {"ramp_down_ms", uint_field<Sp, &Sp::ramp_down_ms>, nullptr, "下降时间 (ms)", nullptr},
    {"label_id", uint_field<Sp, &Sp::label_id>, nullptr, "标签 ID (通过 EEG 数据上报)", nullptr},
    kEnd,
};

const char* const kStimulationParamsDoc =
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

LazyType g_stim_params{[] {
    return value_type("builtins.StimulationParams", sizeof(Box<Sp>), box_dealloc<Sp>, kStimulationParamsDoc,
                      g_stim_getset, no_constructor);
}};

// ---- ImpedanceData -------------------------------------------------------------------

using impedance::ImpedanceData;

PyObject* impedance_values(PyObject* self, void*) {
    const auto& v = unbox<ImpedanceData>(self).impedances;
    PyObject* list = PyList_New(8);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        PyObject* f = PyFloat_FromDouble(static_cast<double>(v[static_cast<std::size_t>(i)]));
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, f);
    }
    return list;
}

// datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(days, seconds, microseconds)
PyObject* impedance_timestamp(PyObject* self, void*) {
    const auto& ts = unbox<ImpedanceData>(self).timestamp;
    if (!ts) Py_RETURN_NONE;
    PyObject* dt_mod = PyImport_ImportModule("datetime");
    if (!dt_mod) return nullptr;
    PyObject* result = nullptr;
    PyObject* tz_cls = PyObject_GetAttrString(dt_mod, "timezone");
    PyObject* utc = tz_cls ? PyObject_GetAttrString(tz_cls, "utc") : nullptr;
    PyObject* dt_cls = PyObject_GetAttrString(dt_mod, "datetime");
    PyObject* td_cls = PyObject_GetAttrString(dt_mod, "timedelta");
    if (utc && dt_cls && td_cls) {
        PyObject* epoch_args = Py_BuildValue("(iii)", 1970, 1, 1);
        PyObject* epoch_kw = Py_BuildValue("{s:O}", "tzinfo", utc);
        PyObject* epoch = (epoch_args && epoch_kw) ? PyObject_Call(dt_cls, epoch_args, epoch_kw) : nullptr;
        const long long s = ts->secs;
        // floor division keeps a negative time in range, as the interpreter would
        long long days = s / 86400, rem = s % 86400;
        if (rem < 0) {
            rem += 86400;
            days -= 1;
        }
        PyObject* delta = PyObject_CallFunction(td_cls, "LLI", days, rem, static_cast<unsigned>(ts->nanos / 1000));
        if (epoch && delta) result = PyNumber_Add(epoch, delta);
        Py_XDECREF(delta);
        Py_XDECREF(epoch);
        Py_XDECREF(epoch_kw);
        Py_XDECREF(epoch_args);
    }
    Py_XDECREF(td_cls);
    Py_XDECREF(dt_cls);
    Py_XDECREF(utc);
    Py_XDECREF(tz_cls);
    Py_DECREF(dt_mod);
    return result;
}

PyGetSetDef g_impedance_getset[] = {
    {"impedances", impedance_values, nullptr, "8 个通道的阻抗值 (kΩ)", nullptr},
    {"timestamp", impedance_timestamp, nullptr, "时间戳 (可选)", nullptr},
    kEnd,
};
LazyType g_impedance_data{[] {
    return value_type("builtins.ImpedanceData", sizeof(Box<ImpedanceData>), box_dealloc<ImpedanceData>,
                      "阻抗数据包: 包含 8 个通道的阻抗值", g_impedance_getset, no_constructor);
}};

// ---- LSL configuration records --------------------------------------------------------

// Deleting an attribute goes through the setter with a null value.
bool refuse_delete(PyObject* value) {
    if (value) return false;
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return true;
}

template <typename T, typename V, V T::*Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value)) return -1;
    V v{};
    if (!convert(value, v)) {
        prefix_type_error(static_cast<const char*>(closure));
        return -1;
    }
    unbox<T>(self).*Member = std::move(v);
    return 0;
}

using lsl::LslConfig;
using lsl::LslInletConfig;

PyObject* lsl_config_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"LslConfig.__new__", {"stream_name", "stream_type", "channel_count", "sample_rate", "source_id"}, 0},
            args, kwargs);
    if (!b) return nullptr;
    LslConfig c;
    std::uint32_t channels = static_cast<std::uint32_t>(c.channel_count);
    if ((b.has(0) && !b.get(0, c.stream_name)) || (b.has(1) && !b.get(1, c.stream_type)) ||
        (b.has(2) && !b.get(2, channels)) || (b.has(3) && !b.get(3, c.sample_rate)) ||
        (b.has(4) && !b.get(4, c.source_id)))
        return nullptr;
    c.channel_count = channels;
    return box_new(tp, std::move(c));
}

PyObject* lsl_inlet_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"LslInletConfig.__new__", {"stream_name", "stream_type", "resolve_timeout"}, 0}, args, kwargs);
    if (!b) return nullptr;
    LslInletConfig c;
    if ((b.has(0) && !b.get(0, c.stream_name)) || (b.has(1) && !b.get(1, c.stream_type)) ||
        (b.has(2) && !b.get(2, c.resolve_timeout)))
        return nullptr;
    return box_new(tp, std::move(c));
}

PyObject* inlet_stream_name(PyObject* self, void*) {
    const auto& n = unbox<LslInletConfig>(self).stream_name;
    if (!n) Py_RETURN_NONE;
    return new_str(*n);
}

PyGetSetDef g_lsl_getset[] = {
    {"stream_name", str_field<LslConfig, &LslConfig::stream_name>,
     set_field<LslConfig, std::string, &LslConfig::stream_name>, "流名称", const_cast<char*>("stream_name")},
    {"stream_type", str_field<LslConfig, &LslConfig::stream_type>,
     set_field<LslConfig, std::string, &LslConfig::stream_type>, "流类型 (通常为 \"EEG\")",
     const_cast<char*>("stream_type")},
    {"channel_count", uint_field<LslConfig, &LslConfig::channel_count>,
     set_field<LslConfig, std::uint64_t, &LslConfig::channel_count>, "通道数", const_cast<char*>("channel_count")},
    {"sample_rate", float_field<LslConfig, &LslConfig::sample_rate>,
     set_field<LslConfig, double, &LslConfig::sample_rate>, "采样率", const_cast<char*>("sample_rate")},
    {"source_id", str_field<LslConfig, &LslConfig::source_id>,
     set_field<LslConfig, std::string, &LslConfig::source_id>, "源 ID (唯一标识)", const_cast<char*>("source_id")},
    kEnd,
};
PyGetSetDef g_inlet_getset[] = {
    {"stream_name", inlet_stream_name,
     set_field<LslInletConfig, std::optional<std::string>, &LslInletConfig::stream_name>,
     "要监听的流名称 (可选); 为空时监听所有流", const_cast<char*>("stream_name")},
    {"stream_type", str_field<LslInletConfig, &LslInletConfig::stream_type>,
     set_field<LslInletConfig, std::string, &LslInletConfig::stream_type>, "要监听的流类型 (通常为 \"Markers\")",
     const_cast<char*>("stream_type")},
    {"resolve_timeout", float_field<LslInletConfig, &LslInletConfig::resolve_timeout>,
     set_field<LslInletConfig, double, &LslInletConfig::resolve_timeout>, "超时时间 (秒)",
     const_cast<char*>("resolve_timeout")},
    kEnd,
};

LazyType g_lsl_config{[] {
    return value_type("builtins.LslConfig", sizeof(Box<LslConfig>), box_dealloc<LslConfig>,
                      CORVANE_DOC("LslConfig(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, "
                                  "source_id=...)",
                                  "LSL 流配置"),
                      g_lsl_getset, lsl_config_new);
}};
LazyType g_lsl_inlet{[] {
    return value_type("builtins.LslInletConfig", sizeof(Box<LslInletConfig>), box_dealloc<LslInletConfig>,
                      CORVANE_DOC("LslInletConfig(stream_name=None, stream_type=..., resolve_timeout=5.0)",
                                  "LSL 入口配置"),
                      g_inlet_getset, lsl_inlet_new);
}};

}  // namespace

PyTypeObject* device_info_type() { return g_device_info.get(); }
PyTypeObject* stimulation_params_type() { return g_stim_params.get(); }
PyTypeObject* impedance_data_type() { return g_impedance_data.get(); }
PyTypeObject* lsl_config_type() { return g_lsl_config.get(); }
PyTypeObject* lsl_inlet_config_type() { return g_lsl_inlet.get(); }

PyObject* wrap(const impedance::ImpedanceData& d) { return box_new(g_impedance_data.get(), d); }
PyObject* wrap(const model::StimulationParams& p) { return box_new(g_stim_params.get(), p); }

}  // namespace corvane::python
