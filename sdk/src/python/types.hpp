// Heap types from PyType_Spec tables, boxes holding a C++ value, and the
// box classes that one field table per class describes.
#pragma once

#include <array>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/enums_py.hpp"
#include "python/py_core.hpp"

namespace corvane::python {

// A Python object that holds one C++ value.
template <typename T>
struct Box {
    PyObject_HEAD
    T value;
};

template <typename T>
T& unbox(PyObject* self) {
    return reinterpret_cast<Box<T>*>(self)->value;
}

// Box types are final and not garbage-collected: their instances take plain
// object memory (PyObject_Malloc, PyObject_Free) without going through the
// type's slots. A type made otherwise goes the slots' way.
inline bool plain_box_type(PyTypeObject* tp) {
    return (PyType_GetFlags(tp) & (Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE)) == 0;
}

template <typename T>
void box_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    std::destroy_at(&unbox<T>(self));
    if (plain_box_type(tp)) {
        PyObject_Free(self);
    } else {
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
        free_fn(self);
    }
    Py_DECREF(tp);
}

// New instance of a box type holding `value`; nullptr with an error set.
template <typename T>
PyObject* box_new(PyTypeObject* tp, T value) {
    if (!tp) return nullptr;
    PyObject* self = nullptr;
    if (plain_box_type(tp)) {
        // PyObject_Init sets the type (taking a reference to it) and the count.
        void* mem = PyObject_Malloc(sizeof(Box<T>));
        if (!mem) return PyErr_NoMemory();
        self = PyObject_Init(static_cast<PyObject*>(mem), tp);
    } else {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
        self = alloc(tp, 0);
    }
    if (!self) return nullptr;
    new (&unbox<T>(self)) T(std::move(value));
    return self;
}

// tp_new of classes that only the system builds.
PyObject* no_constructor(PyTypeObject* tp, PyObject* args, PyObject* kwargs);

// What a heap type is made of besides its size and deallocation; a part left
// empty gets no slot.
struct TypeShape {
    const char* qualified_name;  // "builtins.<Class>": `__module__` builtins; kept, not copied
    const char* doc = nullptr;   // copied; nullptr: no docstring
    newfunc tp_new = no_constructor;
    PyGetSetDef* getset = nullptr;  // kept, not copied
    PyMethodDef* methods = nullptr;  // kept, not copied
    reprfunc repr = nullptr;
    reprfunc str = nullptr;
    std::span<const PyType_Slot> more = {};  // any further slots
    unsigned int flags = Py_TPFLAGS_DEFAULT;
};

// The one type builder; nullptr with an error set.
PyTypeObject* make_type(const TypeShape& shape, int basicsize, destructor dealloc);

// A lazily created, process-wide type (never released).
struct LazyType {
    PyTypeObject* (*create)();
    PyTypeObject* type = nullptr;
    PyTypeObject* get() {
        if (!type) type = create();
        return type;
    }
};

// "sig\n--\n\nrest": the docstring form that Python reads a text signature from.
#define CORVANE_DOC(sig, rest) sig "\n--\n\n" rest

// ---- C++ values as new Python objects (nullptr with an error set) ---------

// A new list of `each(item)` per item, in order.
template <typename Range, typename Each>
PyObject* list_of(const Range& items, Each each) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* obj = each(item);
        if (!obj) return nullptr;
        PyList_SetItem(list.get(), i++, obj);  // steals obj
    }
    return list.release();
}

// A new object for a value: enums give their cached member, lists are new each time.
template <typename V>
PyObject* to_object(const V& v) {
    if constexpr (std::is_enum_v<V>) {
        return enum_member(v);
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        return PyLong_FromLongLong(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<V>) {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_floating_point_v<V>) {
        return PyFloat_FromDouble(static_cast<double>(v));
    } else if constexpr (std::is_same_v<V, std::string>) {
        return new_str(v);
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
        if (!v) Py_RETURN_NONE;
        return new_str(*v);
    } else {  // std::vector, std::array: a new list each time
        return list_of(v, [](const auto& x) { return to_object(x); });
    }
}

// ---- box classes from one field table ---------------------------------------
// A class holding a C++ record T is described once, by its fields in order:
//
//   using T = model::AdcContactTestProgressPacket;
//   constexpr Field<T> kProgressFields[] = {
//       param<&T::state>("state", "测试状态"),
//       ...
//   };
//   constexpr BoxClass<T> kProgress{"builtins.AdcContactTestProgressPacket", "…", kProgressFields};
//   LazyType g_progress{box_type<kProgress>};
//
// The table gives the getters (and setters of writable fields), the
// constructor's parameters and their conversions, and the text signature.

template <auto Member>
struct MemberOf;
template <typename C, typename V, V C::*Member>
struct MemberOf<Member> {
    using Class = C;
    using Value = V;
};
template <auto Member>
using ClassOf = typename MemberOf<Member>::Class;
template <auto Member>
using ValueOf = typename MemberOf<Member>::Value;

template <typename T>
struct Field {
    const char* name;
    getter get;
    const char* doc;
    bool (*store)(PyObject* arg, T& into) = nullptr;  // the constructor's parameter; nullptr: none
    setter set = nullptr;                            // nullptr: read-only
    const char* default_text = nullptr;              // an optional parameter's default, as the signature shows it
};

template <auto Member>
PyObject* get_member(PyObject* self, void*) {
    return to_object(unbox<ClassOf<Member>>(self).*Member);
}

// Converts the argument as `As` (a TypeError without the argument's name).
template <auto Member, typename As = ValueOf<Member>>
bool store_member(PyObject* arg, ClassOf<Member>& into) {
    As v{};
    if (!convert(arg, v)) return false;
    into.*Member = static_cast<ValueOf<Member>>(std::move(v));
    return true;
}

// Deleting an attribute goes through the setter with a null value.
bool refuse_delete(PyObject* value);

// The closure is the attribute's name, for the TypeError's prefix.
template <auto Member>
int set_member(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value)) return -1;
    ValueOf<Member> v{};
    if (!convert(value, v)) {
        prefix_type_error(static_cast<const char*>(closure));
        return -1;
    }
    unbox<ClassOf<Member>>(self).*Member = std::move(v);
    return 0;
}

// A read-only attribute.
template <auto Member>
constexpr Field<ClassOf<Member>> attr(const char* name, const char* doc) {
    return {name, get_member<Member>, doc};
}

// A read-only attribute and a required constructor parameter.
template <auto Member>
constexpr Field<ClassOf<Member>> param(const char* name, const char* doc) {
    return {name, get_member<Member>, doc, store_member<Member>};
}

// A writable attribute and an optional constructor parameter; the
// constructor converts its argument as `As`.
template <auto Member, typename As = ValueOf<Member>>
constexpr Field<ClassOf<Member>> setting(const char* name, const char* doc, const char* default_text) {
    return {name, get_member<Member>, doc, store_member<Member, As>, set_member<Member>, default_text};
}

// A class has a constructor when some of its fields are parameters.
template <typename T>
struct BoxClass {
    using Value = T;
    const char* qualified_name;  // "builtins.<Class>"
    const char* doc;             // after the text signature, when the class has a constructor
    std::span<const Field<T>> fields;
    PyMethodDef* methods = nullptr;
    reprfunc repr = nullptr;
    reprfunc str = nullptr;

    constexpr bool constructible() const {
        for (const Field<T>& f : fields)
            if (f.store) return true;
        return false;
    }
};

// "Class(a, b=default)": the parameters of the constructible fields.
template <typename T>
std::string text_signature(const char* class_name, std::span<const Field<T>> fields) {
    std::string sig = std::string(class_name) + "(";
    const char* sep = "";
    for (const Field<T>& f : fields) {
        if (!f.store) continue;
        sig += sep;
        sig += f.name;
        if (f.default_text) sig += std::string("=") + f.default_text;
        sep = ", ";
    }
    return sig + ")";
}

// "Class" of "builtins.Class".
const char* short_name(const char* qualified_name);

template <const auto& Class>
PyObject* box_construct(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
    using T = typename std::remove_cvref_t<decltype(Class)>::Value;
    static const auto* names = [] {
        auto* v = new std::vector<const char*>;
        for (const Field<T>& f : Class.fields)
            if (f.store) v->push_back(f.name);
        return v;
    }();
    static const std::size_t n_required = [] {
        std::size_t n = 0;
        for (const Field<T>& f : Class.fields) n += f.store && !f.default_text;
        return n;
    }();
    static const std::string qualname = std::string(short_name(Class.qualified_name)) + ".__new__";
    Bound b(qualname.c_str(), *names, n_required, args, kwargs);
    if (!b) return nullptr;
    T value{};
    std::size_t i = 0;
    for (const Field<T>& f : Class.fields) {
        if (!f.store) continue;
        if (b.has(i) && !f.store(b[i], value)) {
            prefix_type_error(f.name);
            return nullptr;
        }
        ++i;
    }
    return box_new(tp, std::move(value));
}

template <const auto& Class>
PyTypeObject* box_type() {
    using T = typename std::remove_cvref_t<decltype(Class)>::Value;
    // Python keeps pointing at the rows: made once, never released.
    static auto* getset = [] {
        auto* rows = new std::vector<PyGetSetDef>;
        for (const Field<T>& f : Class.fields)
            rows->push_back({f.name, f.get, f.set, f.doc, const_cast<char*>(f.name)});
        rows->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        return rows;
    }();
    const std::string doc =
        Class.constructible()
            ? text_signature<T>(short_name(Class.qualified_name), Class.fields) + "\n--\n\n" + Class.doc
            : std::string(Class.doc);
    return make_type(TypeShape{.qualified_name = Class.qualified_name,
                              .doc = doc.c_str(),
                              .tp_new = Class.constructible() ? box_construct<Class> : no_constructor,
                              .getset = getset->data(),
                              .methods = Class.methods,
                              .repr = Class.repr,
                              .str = Class.str},
                     sizeof(Box<T>), box_dealloc<T>);
}

}  // namespace corvane::python
