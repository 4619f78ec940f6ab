/*
 * Shows one firmware progress record to Python as an object with an attribute for each field and
 * two text forms. wrap_dfu_progress moves the record into a new box of the class held by
 * g_progress. The repr and str slots unbox it and pass it to the plain C++ formatters, which need
 * no Python objects.
 */
#include "python/dfu_py.hpp"

#include <fmt/format.h>

#include "python/types.hpp"

namespace corvane::python {

std::string dfu_progress_repr(const DfuProgressValue& p) {
    return fmt::format("DfuProgress(state={}, {:.1f}%, {}/{} bytes)", protocol::enum_name(p.state), p.percentage,
                       p.uploaded_bytes, p.total_bytes);
}

std::string dfu_progress_str(const DfuProgressValue& p) {
    // Written as a negated test so that NaN, like 0, shows the message instead of the figures.
    if (!(p.percentage > 0.0)) return p.message;
    const std::string eta = p.eta_secs > 0.0 ? fmt::format(" ETA: {:.0f}s", p.eta_secs) : std::string();
    // The shifts drop the fraction of a KB: 51200 of 102400 bytes at 50% and speed 2 reads "50.0%
    // (50/100 KB) - 2.0 KB/s", and 1536 bytes count as 1 KB.
    return fmt::format("{:.1f}% ({}/{} KB) - {:.1f} KB/s{}", p.percentage, p.uploaded_bytes >> 10,
                       p.total_bytes >> 10, p.speed_kbps, eta);
}

namespace {

using P = DfuProgressValue;

PyObject* progress_repr(PyObject* self) { return new_str(dfu_progress_repr(unbox<P>(self))); }
PyObject* progress_str(PyObject* self) { return new_str(dfu_progress_str(unbox<P>(self))); }

constexpr Field<P> kProgressFields[] = {
    attr<&P::state>("state", "Current DFU state"),
    attr<&P::total_bytes>("total_bytes", "Total bytes to upload"),
    attr<&P::uploaded_bytes>("uploaded_bytes", "Bytes uploaded so far"),
    attr<&P::percentage>("percentage", "Current progress percentage (0-100)"),
    attr<&P::speed_kbps>("speed_kbps", "Upload speed in KB/s"),
    attr<&P::eta_secs>("eta_secs", "Estimated time remaining in seconds (0 if unknown)"),
    attr<&P::message>("message", "Current message"),
};
constexpr BoxClass<P> kProgress{.qualified_name = "builtins.PyDfuProgress",
                                .doc = "Python-facing DFU progress information (simplified from DfuProgress)",
                                .fields = kProgressFields,
                                .repr = progress_repr,
                                .str = progress_str};
LazyType g_progress{box_type<kProgress>};

}  // namespace

PyTypeObject* dfu_progress_type() { return g_progress.get(); }

PyObject* wrap_dfu_progress(DfuProgressValue value) { return box_new(g_progress.get(), std::move(value)); }

}  // namespace corvane::python
