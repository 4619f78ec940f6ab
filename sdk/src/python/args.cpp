/*
 * Turns the args tuple and kwargs dict of a Python call into borrowed slots, then into C++ values.
 * Bound places positionals, then keywords, then looks for surplus and missing arguments, and sets
 * ok_ only when all of that passed. get() then picks the convert overload for the target type and
 * sends a failure through prefix_type_error. Errors travel as a pending Python exception plus a
 * false return, so the code needs the GIL throughout.
 */
#include "python/args.hpp"

#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace corvane::python {

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's form)
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

}  // namespace

Bound::Bound(const char* qualname, std::span<const char* const> names, std::size_t n_required, PyObject* args,
             PyObject* kwargs) {
    const std::size_t n_params = names.size();
    // The slot and name arrays have 16 entries, so a 17th parameter is refused before anything is
    // written to them.
    if (n_params > std::size(slots_)) {
        PyErr_Format(PyExc_SystemError, "%s(): too many parameters for the argument binder", qualname);
        return;
    }
    std::size_t k = 0;
    for (const char* n : names) names_[k++] = n;

    const Py_ssize_t n_pos = args ? PyTuple_Size(args) : 0;
    // Stops at n_params so that surplus positionals cannot run past the slots; they are reported
    // further down. The items are borrowed, so the args tuple must outlive this object.
    for (Py_ssize_t i = 0; i < n_pos && static_cast<std::size_t>(i) < n_params; ++i)
        slots_[i] = PyTuple_GetItem(args, i);

    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", qualname);
                return;
            }
            std::string kname;
            if (!utf8_of(key, kname)) return;
            std::size_t idx = n_params;
            for (std::size_t j = 0; j < n_params; ++j)
                if (kname == names_[j]) idx = j;
            if (idx == n_params) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
                return;
            }
            // Slots below n_pos were filled by position. For parameters (a, b) called as (1, a=2),
            // n_pos is 1 and idx is 0, so a was given twice.
            if (static_cast<Py_ssize_t>(idx) < n_pos) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname, key);
                return;
            }
            slots_[idx] = value;
        }
    }

    // Comes after the keyword loop, so a bad keyword is reported ahead of a surplus positional.
    // With 1 required of 3 parameters and 4 given, the text reads "takes from 1 to 3 positional
    // arguments but 4 were given".
    if (static_cast<std::size_t>(n_pos) > n_params) {
        std::string sig = n_required < n_params
                              ? fmt::format("from {} to {}", n_required, n_params)
                              : fmt::format("{}", n_params);
        // A range takes the plural even when it ends in 1, as in "from 0 to 1 positional
        // arguments".
        const bool plural = n_required < n_params || n_params != 1;
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("{}() takes {} positional argument{} but {} {} given", qualname, sig,
                                    plural ? "s" : "", n_pos, n_pos == 1 ? "was" : "were")
                            .c_str());
        return;
    }

    std::vector<const char*> missing;
    // A passed None is a non-null slot and counts as given; only a parameter reached neither by
    // position nor by keyword is missing.
    for (std::size_t j = 0; j < n_required; ++j)
        if (!slots_[j]) missing.push_back(names_[j]);
    if (!missing.empty()) {
        PyErr_SetString(PyExc_TypeError,
                        fmt::format("{}() missing {} required positional argument{}: {}", qualname,
                                    missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing))
                            .c_str());
        return;
    }
    ok_ = true;
}

void prefix_type_error(const char* name) {
    if (!PyErr_Occurred()) return;
    FetchedError error;
    // Compared by identity, so a subclass of TypeError, an OverflowError or a ValueError goes back
    // unchanged and without the argument name.
    if (error.type() != PyExc_TypeError) {
        error.restore();
        return;
    }
    PyObject* value = error.normalize().value();
    const std::string text = value ? str_of(value) : std::string();
    // A new reference, or null when the error has no cause; it has to be read before the
    // replacement is raised, or the chain would be lost.
    Ref cause = Ref::steal(value ? PyException_GetCause(value) : nullptr);
    const std::string msg = fmt::format("argument '{}': {}", name, text);
    Ref replacement =
        Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", msg.data(), static_cast<Py_ssize_t>(msg.size())));
    // When the replacement cannot be built, the exception from that failure is the one left
    // pending.
    if (!replacement) return;
    if (cause) PyException_SetCause(replacement.get(), cause.release());  // steals the cause
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// ---- integers --------------------------------------------------------------

namespace {
// Index conversion then a signed 64-bit read; *overflow set when outside.
bool index_value(PyObject* o, long long& out, bool& overflow) {
    // Takes an int or an object with __index__; a float raises TypeError here instead of being
    // truncated.
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    int of = 0;
    out = PyLong_AsLongLongAndOverflow(idx, &of);
    Py_DECREF(idx);
    // An overflow also returns -1 but sets no exception, so only -1 together with a pending error
    // is a failure. The overflow itself is left for the caller to report.
    if (out == -1 && PyErr_Occurred()) return false;
    overflow = of != 0;
    return true;
}

// Serves types of at most 32 bits, whose limits all fit in long long. For std::uint8_t, 255 passes
// while 256 and -1 raise OverflowError, which get() does not prefix because it is not a TypeError.
template <typename T>
bool fixed_width(PyObject* o, T& out) {
    long long v = 0;
    bool overflow = false;
    if (!index_value(o, v, overflow)) return false;
    if (overflow || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max())) {
        PyErr_SetString(PyExc_OverflowError, kOutOfRange);
        return false;
    }
    out = static_cast<T>(v);
    return true;
}
}  // namespace

bool convert(PyObject* o, std::uint64_t& out) {
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    // 2**64 - 1 is a valid value with the same bits as the error return, so the pending exception
    // has to decide.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, std::int64_t& out) {
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    long long v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, std::uint8_t& out) { return fixed_width(o, out); }
bool convert(PyObject* o, std::uint16_t& out) { return fixed_width(o, out); }
bool convert(PyObject* o, std::uint32_t& out) { return fixed_width(o, out); }
bool convert(PyObject* o, std::int16_t& out) { return fixed_width(o, out); }

bool convert(PyObject* o, double& out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, bool& out) {
    // Tests identity, not truth: the integers 0 and 1 are refused like any other non-bool.
    if (o == Py_True || o == Py_False) {
        out = (o == Py_True);
        return true;
    }
    // numpy booleans (numpy.bool_ / numpy.bool) through their __bool__.
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__");
    bool is_numpy_bool = false;
    if (mod) {
        std::string m;
        if (utf8_of(mod, m) && m == "numpy") {
            const std::string n = type_name(o);
            is_numpy_bool = (n == "bool_" || n == "bool");
        }
        Py_DECREF(mod);
    }
    // Drops the error of a failed __module__ lookup or text read, so that it cannot leak into a
    // successful return or hide the TypeError below.
    PyErr_Clear();
    if (is_numpy_bool) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = t != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", type_name(o).c_str());
    return false;
}

bool convert(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(o).c_str());
        return false;
    }
    return utf8_of(o, out);
}

bool convert(PyObject* o, std::optional<std::string>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    std::string s;
    if (!convert(o, s)) return false;
    out = std::move(s);
    return true;
}

bool convert(PyObject* o, FsPath& out) {
    if (!convert(o, out.text)) return false;
    // A C string ends at the first NUL, so such a path would name a different, shorter file.
    if (out.text.find('\0') == std::string::npos) return true;
    // The interpreter's own refusal of such a path (os.open, open).
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
}

bool convert(PyObject* o, std::optional<FsPath>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    FsPath p;
    if (!convert(o, p)) return false;
    out = std::move(p);
    return true;
}

bool for_each_in_sequence(PyObject* o, bool (*each)(PyObject*, void*), void* ctx) {
    // A str passes the sequence check below and would be split into one-character items, so it is
    // turned away first.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, kStrNotSequence);
        return false;
    }
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(o).c_str());
        return false;
    }
    // The size is read once. If converting an item shrinks the list, PySequence_GetItem fails with
    // IndexError and the loop ends; items appended meanwhile are not visited.
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(o, i);
        if (!item) return false;
        const bool ok = each(item, ctx);
        // The item is held only while `each` runs, so a callback that keeps it needs its own
        // reference.
        Py_DECREF(item);
        // Ends at the first bad item. What `each` stored before it stays: converting [1, 256] to
        // bytes fails with 1 already in the output.
        if (!ok) return false;
    }
    return true;
}

bool convert(PyObject* o, std::vector<std::uint8_t>& out) {
    out.clear();
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(o, &data, &len) < 0) return false;
        out.assign(data, data + len);
        return true;
    }
    if (PyByteArray_Check(o)) {
        const char* data = PyByteArray_AsString(o);
        const Py_ssize_t len = PyByteArray_Size(o);
        out.assign(data, data + len);
        return true;
    }
    // The explicit template argument matters: a plain convert(o, out) would choose this
    // non-template overload again and recurse without end.
    return convert<std::uint8_t>(o, out);  // the sequence template
}

bool convert(PyObject* o, Ref& out) {
    out = Ref::borrow(o);
    return true;
}

}  // namespace corvane::python
