// Per-handle registries of Python callables (one per stream, and the
// impedance callbacks), each under a readers-writer lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
    // New reference to the handle's callable, or empty (GIL held).
    Ref get(std::uint64_t handle) const;
    bool contains(std::uint64_t handle) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::uint64_t, Ref> callables_;
};

// A registration made at a call, until the call decides it: commit() keeps
// it; dropped uncommitted (failure, cancellation, a body that never ran),
// it puts back the callable it displaced, or removes the entry. Shared by
// the call's body and whatever commits; the last owner decides.
class PendingRegistration {
public:
    PendingRegistration(HandleCallbacks& registry, std::uint64_t handle, Ref previous)
        : registry_(registry), handle_(handle), previous_(std::move(previous)) {}
    PendingRegistration(const PendingRegistration&) = delete;
    PendingRegistration& operator=(const PendingRegistration&) = delete;
    ~PendingRegistration();
    // Any thread; may take the GIL to release the displaced callable.
    void commit();

private:
    HandleCallbacks& registry_;
    std::uint64_t handle_;
    Ref previous_;
    std::atomic<bool> committed_{false};
};

// The registries close_device clears, in its order.
void register_closing_registry(HandleCallbacks* registry);
// Removes the handle's entry from every registry, releasing the callables.
void clear_handle_callbacks(std::uint64_t handle);

}  // namespace corvane::python
