#include "python/dfu_py.hpp"

#include <fmt/format.h>

#include "python/enums_py.hpp"
#include "python/types.hpp"

namespace corvane::python {

std::string dfu_progress_repr(const DfuProgressValue& p) {
    return fmt::format("DfuProgress(state={}, {:.1f}%, {}/{} bytes)", protocol::enum_name(p.state), p.percentage,
                       p.uploaded_bytes, p.total_bytes);
}

std::string dfu_progress_str(const DfuProgressValue& p) {
    if (!(p.percentage > 0.0)) return p.message;
    const std::string eta = p.eta_secs > 0.0 ? fmt::format(" ETA: {:.0f}s", p.eta_secs) : std::string();
    return fmt::format("{:.1f}% ({}/{} KB) - {:.1f} KB/s{}", p.percentage, p.uploaded_bytes >> 10,
                       p.total_bytes >> 10, p.speed_kbps, eta);
}

namespace {

using P = DfuProgressValue;

PyObject* progress_state(PyObject* self, void*) { return enum_member(unbox<P>(self).state); }
PyObject* progress_repr(PyObject* self) { return new_str(dfu_progress_repr(unbox<P>(self))); }
PyObject* progress_str(PyObject* self) { return new_str(dfu_progress_str(unbox<P>(self))); }

PyGetSetDef g_progress_getset[] = {
    {"state", progress_state, nullptr, "Current DFU state", nullptr},
    {"total_bytes", uint_field<P, &P::total_bytes>, nullptr, "Total bytes to upload", nullptr},
    {"uploaded_bytes", uint_field<P, &P::uploaded_bytes>, nullptr, "Bytes uploaded so far", nullptr},
    {"percentage", float_field<P, &P::percentage>, nullptr, "Current progress percentage (0-100)", nullptr},
    {"speed_kbps", float_field<P, &P::speed_kbps>, nullptr, "Upload speed in KB/s", nullptr},
    {"eta_secs", float_field<P, &P::eta_secs>, nullptr, "Estimated time remaining in seconds (0 if unknown)", nullptr},
    {"message", str_field<P, &P::message>, nullptr, "Current message", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

LazyType g_progress{[] {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<P>)},
        {Py_tp_doc, const_cast<char*>("Python-facing DFU progress information (simplified from DfuProgress)")},
        {Py_tp_getset, g_progress_getset},
        {Py_tp_repr, reinterpret_cast<void*>(progress_repr)},
        {Py_tp_str, reinterpret_cast<void*>(progress_str)},
        {0, nullptr},
    };
    return make_type("builtins.PyDfuProgress", sizeof(Box<P>), Py_TPFLAGS_DEFAULT, slots);
}};

}  // namespace

PyTypeObject* dfu_progress_type() { return g_progress.get(); }

PyObject* wrap_dfu_progress(DfuProgressValue value) { return box_new(g_progress.get(), std::move(value)); }

}  // namespace corvane::python
