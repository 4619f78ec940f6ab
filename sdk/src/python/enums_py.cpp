/*
 * Builds a Python class for each enum listed in kEnums, on first request, and hands out one cached
 * object per member. enum_type finds the row and has create_enum_type make the class, which then
 * fetches each member from enum_member and stores it as a class attribute. Calling the class from
 * Python makes a fresh object instead, so equality goes by code and not by identity. g_types and
 * g_members share the row numbers of kEnums and have no lock of their own: the GIL must be held.
 */
#include "python/enums_py.hpp"

#include <array>
#include <span>
#include <string>

#include <fmt/format.h>

#include "python/types.hpp"

namespace corvane::python {

namespace {

// An instance holds only its code; its name is looked up in the row of its class when repr needs
// it.
struct EnumObject {
    PyObject_HEAD
    std::uint8_t code;
};

// names and codes run in parallel: names[i] belongs to codes[i], and both name_of and
// create_enum_type index them together. A constructible enum needs at least one code, as enum_new
// falls back to codes[0].
struct EnumDesc {
    EnumKey key;  // *key: the class name
    std::span<const std::string_view> names;
    std::span<const std::uint8_t> codes;
    const char* doc;  // after the text signature; nullptr: no docstring
    // When false, the class refuses to be called and also has no int_value attribute.
    bool constructible;
};

template <typename E>
constexpr EnumDesc desc_of(const char* doc, bool constructible = true) {
    using T = protocol::EnumTraits<E>;
    // The spans only view the arrays of the traits, which must therefore have static storage.
    return EnumDesc{enum_key<E>(), std::span<const std::string_view>(T::names), std::span<const std::uint8_t>(T::codes),
                    doc, constructible};
}

constexpr const char* kStimModeDoc =
    "Electrical stimulation mode\n"
    "\n"
    "Modes:\n"
    "    TDCS:  transcranial direct current stimulation; a constant direct current\n"
    "           in the positive (DC_POS) or negative (DC_NEG) direction.\n"
    "    TACS:  transcranial alternating current stimulation; a sine current of\n"
    "           0.1 to 100 Hz following s = I*sin(2*pi*f*t).\n"
    "    TIS:   temporal interference stimulation; two high-frequency tACS channels\n"
    "           whose difference gives the envelope (channel 1 at 1000 Hz and\n"
    "           channel 2 at 1010 Hz give a 10 Hz envelope). Frequencies are set\n"
    "           within 1000 to 1100 Hz (envelopes up to 100 Hz).\n"
    "    Blank: no stimulation; ramp-up, hold and ramp-down are all 0 ms.";

constexpr const char* kStimPolarityDoc =
    "Electrical stimulation polarity\n"
    "\n"
    "Marks the polarity of an electrode.\n"
    "\n"
    "Polarity:\n"
    "    Anode (positive): the electrode the current flows out of.\n"
    "    Cathode (negative): the electrode the current flows into.\n"
    "\n"
    "Hardware:\n"
    "    The device has two stimulation channels, each needing one electrode pair:\n"
    "    channel 0 = electrode 0 (anode) with electrode 1 (cathode),\n"
    "    channel 1 = electrode 2 (anode) with electrode 3 (cathode).\n"
    "\n"
    "Example:\n"
    "    Channel 0 with electrode label CP4 as anode on electrode 0 and CP2 as\n"
    "    cathode on electrode 1:\n"
    "        anode = (0, 'CP4', StimPolarity.Anode)\n"
    "        cathode = (1, 'CP2', StimPolarity.Cathode)";

// Every enum class, once.
constexpr std::array kEnums = {
    desc_of<log::Level>(nullptr, false),
    desc_of<protocol::EegSampleRate>("EEG sample rate"),
    desc_of<protocol::EegSignalType>("EEG signal type"),
    desc_of<protocol::EegGain>("EEG gain"),
    desc_of<protocol::LeadoffType>("Lead-off detection type"),
    desc_of<protocol::LeadoffCurrent>("Lead-off detection current"),
    desc_of<protocol::ImuSampleRate>("IMU sample rate"),
    desc_of<protocol::ImuFullscale>("IMU range (accelerometer)"),
    desc_of<protocol::MagSampleRate>("Magnetometer sample rate"),
    desc_of<protocol::MagFullscale>("Magnetometer range"),
    desc_of<protocol::OtaStatus>("OTA status"),
    desc_of<protocol::ResponseResult>("Command response result"),
    desc_of<protocol::AdcReportMode>("ADC data reporting mode"),
    desc_of<model::LeadoffStatus>("Lead-off status"),
    desc_of<impedance::NoiseType>("Ambient noise type"),
    desc_of<protocol::StimMode>(kStimModeDoc),
    desc_of<protocol::StimPolarity>(kStimPolarityDoc),
    desc_of<python::PyDfuState>("Python-facing DFU state enum"),
};

// Entry i is the class of kEnums[i], null until it is created.
std::array<PyTypeObject*, kEnums.size()> g_types{};
// Member cache: one object per member, filled once, never released.
std::array<std::array<PyObject*, 256>, kEnums.size()> g_members{};

// kEnums.size() for a class not in the list.
std::size_t index_of(EnumKey key) {
    // Compares the keys themselves, not the class names they lead to.
    std::size_t i = 0;
    while (i < kEnums.size() && kEnums[i].key != key) ++i;
    return i;
}

// Must pass before the index is used on g_types or g_members, since index_of signals a missing
// class with an index one past the end.
bool registered(std::size_t i) {
    if (i < kEnums.size()) return true;
    PyErr_SetString(PyExc_SystemError, "enum class missing from the enum list");
    return false;
}

// Matches the exact class object, so a row is found only once its class has been entered in
// g_types.
const EnumDesc* desc_of_type(PyTypeObject* tp, std::size_t* index = nullptr) {
    for (std::size_t i = 0; i < g_types.size(); ++i)
        if (g_types[i] == tp) {
            if (index) *index = i;
            return &kEnums[i];
        }
    return nullptr;
}

bool is_code(const EnumDesc& d, std::uint8_t c) {
    for (std::uint8_t x : d.codes)
        if (x == c) return true;
    return false;
}

std::string_view name_of(const EnumDesc& d, std::uint8_t c) {
    for (std::size_t i = 0; i < d.codes.size(); ++i)
        if (d.codes[i] == c) return d.names[i];
    // Reached for an object whose code has no name: enum_member does not check the code it is
    // given, so such objects can exist.
    return "?";
}

PyObject* new_instance(PyTypeObject* tp, std::uint8_t code) {
    // The allocator of a heap type also takes a reference to the class for each instance;
    // enum_dealloc gives it back.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc(tp, 0);
    if (!self) return nullptr;
    reinterpret_cast<EnumObject*>(self)->code = code;
    return self;
}

std::uint8_t code_of(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->code; }

PyObject* enum_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    const EnumDesc* d = desc_of_type(tp);
    if (!d) {
        PyErr_SetString(PyExc_TypeError, "unknown enum class");
        return nullptr;
    }
    const std::string qual = fmt::format("{}.__new__", *d->key);
    Bound b(Params{qual.c_str(), {"value"}, 1}, args, kwargs);
    if (!b) return nullptr;
    std::int64_t v = 0;
    if (!b.get(0, v)) return nullptr;
    // Keeps the low 8 bits and raises no range error: 257 becomes 1 and -1 becomes 255. If the
    // result is not a code of this enum, the first listed member's code is used.
    const auto c = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFF);
    return new_instance(tp, is_code(*d, c) ? c : d->codes[0]);
}

void enum_dealloc(PyObject* self) {
    // The class is read before the memory is freed, and released last, because self can no longer
    // be read and this may be the final reference to the class.
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyObject* enum_repr(PyObject* self) {
    const EnumDesc* d = desc_of_type(Py_TYPE(self));
    if (!d) return PyUnicode_FromString("?");
    return new_str(fmt::format("{}.{}", *d->key, name_of(*d, code_of(self))));
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(code_of(self)); }

PyObject* enum_int_value(PyObject* self, void*) { return PyLong_FromLong(code_of(self)); }

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    // Members have no order: for < and the like, Python tries the other operand and then raises
    // TypeError.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long other_code = -1;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        other_code = code_of(other);
    } else {
        // Integers compare by value, and so does True, as 1. These classes fill nb_int but not
        // nb_index, so members of two different enums fail here and compare unequal even with the
        // same code.
        PyObject* idx = PyNumber_Index(other);
        if (!idx) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        // A code is one byte, so 300 or -1 can match no member. The pending error is cleared
        // because NotImplemented must be returned without one.
        if ((v == -1 && PyErr_Occurred()) || overflow != 0 || v < 0 || v > 255) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        other_code = static_cast<long>(v);
    }
    const bool equal = other_code == code_of(self);
    // For != with different codes, both sides of the outer comparison are false, which gives True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// The null setter makes int_value read-only. The table must stay alive as long as the classes,
// whose descriptors point into it.
PyGetSetDef g_int_value_getset[] = {
    {"int_value", enum_int_value, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_enum_type(std::size_t i) {
    const EnumDesc& d = kEnums[i];
    // The type keeps its name's text: one string per class, never released.
    static auto* qualified_names = new std::array<std::string, kEnums.size()>;
    std::string& qualified = (*qualified_names)[i];
    qualified = fmt::format("builtins.{}", *d.key);
    // CPython takes the part before "--" as the text signature and leaves it out of __doc__. It
    // must begin with the class's own name for that.
    const std::string doc = d.doc ? fmt::format("{}(value)\n--\n\n{}", *d.key, d.doc) : std::string();
    // Members are explicitly unhashable, so they cannot be dict keys or set items.
    static const PyType_Slot kMore[] = {
        {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_nb_int, reinterpret_cast<void*>(enum_int)},
    };
    // Immutable: members cannot be rebound (EegGain.Gain1 = 5 raises TypeError).
    PyTypeObject* tp = make_type(TypeShape{.qualified_name = qualified.c_str(),
                                          .doc = d.doc ? doc.c_str() : nullptr,
                                          .tp_new = d.constructible ? enum_new : no_constructor,
                                          .getset = d.constructible ? g_int_value_getset : nullptr,
                                          .repr = enum_repr,
                                          .more = kMore,
                                          .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE},
                                 sizeof(EnumObject), enum_dealloc);
    if (!tp) return nullptr;
    // Entered before the members are made: enum_member looks for the class here, and finding none
    // would create it again without end.
    g_types[i] = tp;
    for (std::size_t m = 0; m < d.codes.size(); ++m) {
        PyObject* member = enum_member(d.key, d.codes[m]);
        if (!member) return nullptr;
        const std::string name(d.names[m]);
        // The type's own setattr refuses an immutable type; the generic one
        // writes the type's dict, and PyType_Modified drops cached look-ups.
        Ref key = Ref::steal(PyUnicode_FromString(name.c_str()));
        const int rc = key ? PyObject_GenericSetAttr(reinterpret_cast<PyObject*>(tp), key.get(), member) : -1;
        // enum_member returned a new reference and the class dict holds its own, so this one is
        // dropped whether or not the attribute was set.
        Py_DECREF(member);
        if (rc < 0) return nullptr;
    }
    PyType_Modified(tp);
    return tp;
}

}  // namespace

// Returns the pointer kept in g_types without adding a reference; a caller that stores it must
// take its own.
PyTypeObject* enum_type(EnumKey key) {
    const std::size_t i = index_of(key);
    if (!registered(i)) return nullptr;
    if (!g_types[i]) {
        if (!create_enum_type(i)) return nullptr;
    }
    return g_types[i];
}

PyObject* enum_member(EnumKey key, std::uint8_t code) {
    const std::size_t i = index_of(key);
    if (!registered(i)) return nullptr;
    // A reference into the global table, so it also sees a member stored there while enum_type
    // runs below.
    PyObject*& slot = g_members[i][code];
    if (!slot) {
        PyTypeObject* tp = g_types[i] ? g_types[i] : enum_type(key);
        if (!tp) return nullptr;
        if (!slot) {  // creating the class fills the slots of its members
            PyObject* obj = new_instance(tp, code);
            if (!obj) return nullptr;
            // Allocation can start a garbage collection that runs other Python code, which may
            // fill the slot meanwhile. The first object stays and the surplus one is dropped, so
            // the cached member remains unique.
            if (!slot) slot = obj;
            else Py_DECREF(obj);
        }
    }
    // The cache keeps its own reference; the caller gets a new one to release.
    Py_INCREF(slot);
    return slot;
}

// Accepts only an instance of exactly this class: a plain integer is refused, although == would
// accept it. `code` is written only on success; otherwise a Python error is set.
bool enum_arg(PyObject* o, EnumKey key, std::uint8_t& code) {
    PyTypeObject* tp = enum_type(key);
    if (!tp) return false;
    if (Py_TYPE(o) == tp) {
        code = code_of(o);
        return true;
    }
    const std::string_view cls = *key;
    if (o == Py_None) {
        PyErr_SetString(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", cls).c_str());
    } else {
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("'{}' object is not an instance of '{}'", type_name(o), cls).c_str());
    }
    return false;
}

const char* const kGetEegSampleRateValueDoc = CORVANE_DOC(
    "get_eeg_sample_rate_value(sample_rate)",
    "获取 EEG 采样率的实际数值 (Hz)\n"
    "\n"
    "参数:\n"
    "    sample_rate: EegSampleRate 枚举值\n"
    "\n"
    "返回:\n"
    "    int: 采样率 (Hz)\n"
    "\n"
    "示例:\n"
    "```python\n"
    "from corvane_sdk import get_eeg_sample_rate_value, EegSampleRate\n"
    "\n"
    "rate = get_eeg_sample_rate_value(EegSampleRate.Hz4000)\n"
    "print(rate)  # 4000\n"
    "```");

PyObject* py_get_eeg_sample_rate_value(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"get_eeg_sample_rate_value", {"sample_rate"}, 1}, args, kwargs);
    if (!b) return nullptr;
    protocol::EegSampleRate rate{};
    if (!b.get(0, rate)) return nullptr;
    // Gives the rate in Hz, not the member's code that int() returns: Hz4000 gives 4000.
    return PyLong_FromUnsignedLong(protocol::eeg_sample_rate_hz(rate));
}

}  // namespace corvane::python
