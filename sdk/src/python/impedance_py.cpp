#include "python/impedance_py.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/impedance.hpp"
#include "api/device.hpp"
#include "api/device_map.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/callback_registry.hpp"
#include "python/entry.hpp"
#include "python/enums_py.hpp"
#include "python/streams_py.hpp"
#include "python/types.hpp"
#include "python/values_py.hpp"
#include "runtime/spawn.hpp"
#include "utils/logging.hpp"

namespace corvane::python {

namespace {

using api::DeviceApi;

// PY_IMPEDANCE_CALLBACKS: process-wide, never destroyed (detectors and
// their callbacks may outlive module teardown).
const std::shared_ptr<HandleCallbacks>& impedance_callbacks() {
    static auto* registry = new std::shared_ptr<HandleCallbacks>(std::make_shared<HandleCallbacks>());
    return *registry;
}

void deliver(HandleCallbacks& registry, std::uint64_t handle, const impedance::ImpedanceData& data) {
    Ref callable = registry.get(handle);  // the read lock only for the look-up
    if (!callable) return;
    Ref result_obj = Ref::steal(wrap(data));
    if (!result_obj) {
        PyErr_Clear();
        return;
    }
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(callable.get(), result_obj.get(), nullptr));
    if (!result) {
        const std::string text = render_exception();
        log::error(log::target::device_api_py, "Error calling Python impedance callback: {}", text);
    }
}

void call_python(HandleCallbacks& registry, std::uint64_t handle, const impedance::ImpedanceData& data) {
    with_gil(GilUse::ImpedanceCallback, [&] { deliver(registry, handle, data); });
}

// ---- bodies -----------------------------------------------------------------------------

// Looks the handle up and runs `update` (void(const DeviceApi&)) on the
// blocking pool: the slot's lock may be held through a whole measurement
// and its Python callback, which must not stall a runtime worker. Only a
// clear goes on for a device whose peripheral was taken over.
enum class Slot { Set, Clear };

template <typename F>
asio::awaitable<PyOutcome> slot_body(std::uint64_t handle, Slot kind, F update) {
    auto device = api::lookup_device(handle);
    if (!device) co_return PyOutcome::value_error(api::kInvalidDeviceHandle);
    if (kind == Slot::Set) {
        if (Status u = device->usable(); !u) co_return PyOutcome::runtime_error(u.error().message);
    }
    auto job = [d = std::move(*device), update = std::move(update)]() mutable { update(d); };
    auto done = qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
    co_await std::move(done);
    co_return PyOutcome::none();
}

// ---- entries ----------------------------------------------------------------------------

PyObject* py_set_impedance_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"set_impedance_callback", {"handle", "callback"}, 2}, args, kwargs);
    std::uint64_t handle = 0;
    Ref callable;
    if (!b || !b.get(0, handle) || !b.get(1, callable)) return nullptr;
    // Committed once the slot holds the new callback, even if the call is
    // cancelled after that: measurements then reach the new callable. A call
    // that fails or is cancelled before puts the registry back.
    auto pending = PendingRegistration::install(*impedance_callbacks(), handle, std::move(callable));
    auto install = [handle, pending](const DeviceApi& d) {
        api::install_impedance_callback(d, python_impedance_callback(handle));
        pending->commit();
    };
    return spawn_awaitable(slot_body(handle, Slot::Set, std::move(install)));
}

PyObject* py_clear_impedance_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"clear_impedance_callback", {"handle"}, 1}, args, kwargs);
    std::uint64_t handle = 0;
    if (!b || !b.get(0, handle)) return nullptr;
    Ref gone = impedance_callbacks()->take(handle);  // at the call, whatever the call then does
    gone.reset();
    return spawn_awaitable(slot_body(handle, Slot::Clear, [](const DeviceApi& d) { api::clear_impedance_detector(d); }));
}

PyObject* py_set_impedance_noise_type(PyObject*, PyObject* args, PyObject* kwargs) {
    Bound b(Params{"set_impedance_noise_type", {"handle", "noise_type"}, 2}, args, kwargs);
    std::uint64_t handle = 0;
    impedance::NoiseType type{};
    if (!b || !b.get(0, handle) || !b.get(1, type)) return nullptr;
    return spawn_awaitable(
        slot_body(handle, Slot::Set, [type](const DeviceApi& d) { api::set_impedance_noise_type(d, type); }));
}

#define HANDLE_ARG "\n\nArgs:\n  handle: DeviceApi handle from open_corvane_serial or open_corvane_ble"

const PyMethodDef kMethods[] = {
    {"set_impedance_callback", entry<py_set_impedance_callback>(), kArgs,
     CORVANE_DOC("set_impedance_callback(handle, callback)",
                 "Set impedance detection callback" HANDLE_ARG
                 "\n  callback: Python callable that accepts an ImpedanceData object")},
    {"clear_impedance_callback", entry<py_clear_impedance_callback>(), kArgs,
     CORVANE_DOC("clear_impedance_callback(handle)", "Clear impedance detection callback and disable detector" HANDLE_ARG)},
    {"set_impedance_noise_type", entry<py_set_impedance_noise_type>(), kArgs,
     CORVANE_DOC("set_impedance_noise_type(handle, noise_type)",
                 "Set impedance detection noise type (50Hz/60Hz/Both)" HANDLE_ARG "\n  noise_type: NoiseType enum value")},
};

#undef HANDLE_ARG

}  // namespace

impedance::ImpedanceCallback python_impedance_callback(std::uint64_t handle) {
    return [registry = impedance_callbacks(), handle](const impedance::ImpedanceData& data) {
        call_python(*registry, handle, data);
    };
}

void register_impedance_registry() {
    static bool done = false;  // GIL held
    if (done) return;
    done = true;
    register_closing_registry(impedance_callbacks().get());
}

PyMethodDef impedance_method(const char* name) {
    for (const auto& m : kMethods)
        if (std::strcmp(m.ml_name, name) == 0) return m;
    return PyMethodDef{nullptr, nullptr, 0, nullptr};
}

}  // namespace corvane::python
