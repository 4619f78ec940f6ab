// Per-handle registries of Python callables (one per stream, and the
// impedance callbacks), each under a readers-writer lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "python/py_core.hpp"

namespace corvane::python {

class HandleCallbacks {
public:
    // Stores `callable` for `handle`; returns the displaced one (GIL held by the caller).
    Ref replace(std::uint64_t handle, Ref callable);
    // Takes the handle's callable out (any thread; the caller drops it after
    // the lock is gone, since dropping may take the GIL).
    Ref take(std::uint64_t handle);
    // Puts `previous` (or nothing) back while the handle's entry is still
    // `expected`; returns what is to be dropped (outside the lock).
    Ref restore_if(std::uint64_t handle, PyObject* expected, Ref previous);
    // New reference to the handle's callable, or empty (GIL held).
    Ref get(std::uint64_t handle) const;
    bool contains(std::uint64_t handle) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::uint64_t, Ref> callables_;
};

// A registration made at a call, until the call has decided it. Undone (the
// call failed, was cancelled, never ran, or its outcome never reached its
// future), the displaced callable goes back, but only while the entry is
// still this call's: a close that cleared it, or a later registration, stays.
class PendingRegistration {
public:
    // Registers `callable` for `handle` now (GIL held).
    static std::shared_ptr<PendingRegistration> install(HandleCallbacks& registry, std::uint64_t handle, Ref callable);
    PendingRegistration(HandleCallbacks& registry, std::uint64_t handle, Ref installed, Ref previous)
        : registry_(registry), handle_(handle), installed_(std::move(installed)), previous_(std::move(previous)) {}
    PendingRegistration(const PendingRegistration&) = delete;
    PendingRegistration& operator=(const PendingRegistration&) = delete;
    ~PendingRegistration();  // undoes unless settled
    // Kept for good; the displaced callable is released. Any thread.
    void commit();
    // Kept unless restore() is called later (the outcome's undo).
    void settle() { settled_.store(true); }
    void restore();

private:
    HandleCallbacks& registry_;
    std::uint64_t handle_;
    Ref installed_;
    Ref previous_;
    std::atomic<bool> settled_{false};
};

// The registries close_device clears, in its order.
void register_closing_registry(HandleCallbacks* registry);
// Removes the handle's entry from every registry, releasing the callables.
void clear_handle_callbacks(std::uint64_t handle);

}  // namespace corvane::python
