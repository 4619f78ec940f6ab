// Argument binder: positional-or-keyword parameters with the interpreter's
// own wording for a wrong argument list, and the conversions of every
// argument kind with the "argument '{}': {}" rule for a TypeError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/py_core.hpp"

namespace corvane::python {

// Parameters in order; those at index >= n_required have defaults.
struct Params {
    const char* qualname;  // for error texts: "get_firmware_version", "EegDataPacket.to_microvolts"
    std::initializer_list<const char*> names;
    std::size_t n_required;
};

// Binds args/kwargs to one borrowed object per parameter (nullptr for an
// omitted optional one). Raises TypeError with the interpreter's wording.
class Bound {
public:
    Bound(const Params& params, PyObject* args, PyObject* kwargs)
        : Bound(params.qualname, std::span<const char* const>(params.names.begin(), params.names.size()),
                params.n_required, args, kwargs) {}
    Bound(const char* qualname, std::span<const char* const> names, std::size_t n_required, PyObject* args,
          PyObject* kwargs);
    explicit operator bool() const { return ok_; }
    PyObject* operator[](std::size_t i) const { return slots_[i]; }
    bool has(std::size_t i) const { return slots_[i] != nullptr; }

    // Converts parameter i; a TypeError gets the argument-name prefix.
    template <typename T>
    bool get(std::size_t i, T& out) const;

    const char* name(std::size_t i) const { return names_[i]; }

private:
    bool ok_ = false;
    PyObject* slots_[16] = {};
    const char* names_[16] = {};
};

// Replaces a pending TypeError (exactly that type) by
// TypeError("argument '<name>': <text>") keeping its cause.
void prefix_type_error(const char* name);

// ---- conversions: false with a Python exception set ----------------------
bool convert(PyObject* o, std::uint64_t& out);  // handle kind: interpreter's overflow texts
bool convert(PyObject* o, std::int64_t& out);
bool convert(PyObject* o, std::uint8_t& out);
bool convert(PyObject* o, std::uint16_t& out);
bool convert(PyObject* o, std::uint32_t& out);
bool convert(PyObject* o, std::int16_t& out);
bool convert(PyObject* o, double& out);
bool convert(PyObject* o, bool& out);
bool convert(PyObject* o, std::string& out);
bool convert(PyObject* o, std::optional<std::string>& out);  // None -> absent
// A str naming a file: one with an embedded NUL is refused (ValueError).
struct FsPath {
    std::string text;
};
bool convert(PyObject* o, FsPath& out);
bool convert(PyObject* o, std::optional<FsPath>& out);  // None -> absent
bool convert(PyObject* o, std::vector<std::uint8_t>& out);   // bytes kind, or a sequence of ints
bool convert(PyObject* o, Ref& out);                          // any object

// Sequence of elements (list, tuple; never str), each converted by `each`.
bool for_each_in_sequence(PyObject* o, bool (*each)(PyObject* item, void* ctx), void* ctx);

// Setting enums: implemented by the enum classes.
template <typename E>
bool convert_enum(PyObject* o, E& out);

template <typename E>
    requires std::is_enum_v<E>
bool convert(PyObject* o, E& out) {
    return convert_enum<E>(o, out);
}

// A sequence whose every item converts as T.
template <typename T>
bool convert(PyObject* o, std::vector<T>& out) {
    out.clear();
    return for_each_in_sequence(
        o,
        [](PyObject* item, void* ctx) {
            T v{};
            if (!convert(item, v)) return false;
            static_cast<std::vector<T>*>(ctx)->push_back(std::move(v));
            return true;
        },
        &out);
}

template <typename T>
bool Bound::get(std::size_t i, T& out) const {
    if (convert(slots_[i], out)) return true;
    prefix_type_error(names_[i]);
    return false;
}

// Out-of-range text of the fixed-width integer kinds.
inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
inline constexpr const char* kStrNotSequence = "a str is not accepted as a sequence";

}  // namespace corvane::python
