// The eighteen setting enums as Python classes.
#pragma once

#include <cstdint>
#include <string_view>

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

// An enum class is named by its C++ type; its key is the address of its
// traits' class name, one object in the whole program.
using EnumKey = const std::string_view*;

template <typename E>
constexpr EnumKey enum_key() {
    return &protocol::EnumTraits<E>::class_name;
}

// The class object (created on first use); nullptr with an error set.
PyTypeObject* enum_type(EnumKey key);

// The cached member object (new reference); nullptr with an error set.
PyObject* enum_member(EnumKey key, std::uint8_t code);

// Code of an instance of the class, or false with TypeError
// "'{}' object is not an instance of '{}'" set.
bool enum_arg(PyObject* o, EnumKey key, std::uint8_t& code);

template <typename E>
PyTypeObject* enum_type() {
    return enum_type(enum_key<E>());
}

template <typename E>
PyObject* enum_member(E e) {
    return enum_member(enum_key<E>(), static_cast<std::uint8_t>(e));
}

template <typename E>
bool convert_enum(PyObject* o, E& out) {
    std::uint8_t code = 0;
    if (!enum_arg(o, enum_key<E>(), code)) return false;
    out = static_cast<E>(code);
    return true;
}

// `get_eeg_sample_rate_value(sample_rate)`.
PyObject* py_get_eeg_sample_rate_value(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char* const kGetEegSampleRateValueDoc;

}  // namespace corvane::python
