// The eighteen setting enums as Python classes.
#pragma once

#include <cstdint>

#include "impedance/noise_type.hpp"
#include "model/eeg_data.hpp"
#include "protocol/enums.hpp"
#include "python/args.hpp"
#include "python/dfu_py.hpp"
#include "python/py_core.hpp"
#include "utils/logging.hpp"

template <>
struct corvane::protocol::EnumTraits<corvane::log::Level> {
    static constexpr std::string_view class_name = "LogLevel";
    static constexpr std::array<std::string_view, 5> names{"Error", "Warn", "Info", "Debug", "Trace"};
    static constexpr std::array<std::uint8_t, 5> codes{0, 1, 2, 3, 4};
};

namespace corvane::python {

enum class EnumId : std::uint8_t {
    LogLevel,
    EegSampleRate,
    EegSignalType,
    EegGain,
    LeadoffType,
    LeadoffCurrent,
    ImuSampleRate,
    ImuFullscale,
    MagSampleRate,
    MagFullscale,
    OtaStatus,
    ResponseResult,
    AdcReportMode,
    LeadoffStatus,
    NoiseType,
    StimMode,
    StimPolarity,
    PyDfuState,
    Count
};

template <typename E>
struct EnumIdOf;
#define CORVANE_ENUM_ID(E, ID) \
    template <>                \
    struct EnumIdOf<E> {       \
        static constexpr EnumId value = EnumId::ID; \
    }
CORVANE_ENUM_ID(log::Level, LogLevel);
CORVANE_ENUM_ID(protocol::EegSampleRate, EegSampleRate);
CORVANE_ENUM_ID(protocol::EegSignalType, EegSignalType);
CORVANE_ENUM_ID(protocol::EegGain, EegGain);
CORVANE_ENUM_ID(protocol::LeadoffType, LeadoffType);
CORVANE_ENUM_ID(protocol::LeadoffCurrent, LeadoffCurrent);
CORVANE_ENUM_ID(protocol::ImuSampleRate, ImuSampleRate);
CORVANE_ENUM_ID(protocol::ImuFullscale, ImuFullscale);
CORVANE_ENUM_ID(protocol::MagSampleRate, MagSampleRate);
CORVANE_ENUM_ID(protocol::MagFullscale, MagFullscale);
CORVANE_ENUM_ID(protocol::OtaStatus, OtaStatus);
CORVANE_ENUM_ID(protocol::ResponseResult, ResponseResult);
CORVANE_ENUM_ID(protocol::AdcReportMode, AdcReportMode);
CORVANE_ENUM_ID(model::LeadoffStatus, LeadoffStatus);
CORVANE_ENUM_ID(impedance::NoiseType, NoiseType);
CORVANE_ENUM_ID(protocol::StimMode, StimMode);
CORVANE_ENUM_ID(protocol::StimPolarity, StimPolarity);
CORVANE_ENUM_ID(python::PyDfuState, PyDfuState);
#undef CORVANE_ENUM_ID

// The class object (created on first use); nullptr with an error set.
PyTypeObject* enum_type(EnumId id);

// The cached member object (new reference); nullptr with an error set.
PyObject* enum_member(EnumId id, std::uint8_t code);

// Code of an instance of the class `id`, or false with TypeError
// "'{}' object is not an instance of '{}'" set.
bool enum_arg(PyObject* o, EnumId id, std::uint8_t& code);

template <typename E>
PyObject* enum_member(E e) {
    return enum_member(EnumIdOf<E>::value, static_cast<std::uint8_t>(e));
}

template <typename E>
bool convert_enum(PyObject* o, E& out) {
    std::uint8_t code = 0;
    if (!enum_arg(o, EnumIdOf<E>::value, code)) return false;
    out = static_cast<E>(code);
    return true;
}

// `get_eeg_sample_rate_value(sample_rate)`.
PyObject* py_get_eeg_sample_rate_value(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char* const kGetEegSampleRateValueDoc;

}  // namespace corvane::python
