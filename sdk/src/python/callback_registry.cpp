/*
 * Holds Python callables by device handle so that none is released under a registry's lock,
 * because a release may take the GIL. To that end replace() and take() hand the old Ref out, and
 * the caller drops it once the lock is gone. clear_handle_callbacks() empties one handle's entry
 * in the registries listed by register_closing_registry().
 */
#include "python/callback_registry.hpp"

#include <mutex>
#include <vector>

namespace corvane::python {

Ref HandleCallbacks::replace(std::uint64_t handle, Ref callable) {
    std::unique_lock lock(mutex_);
    Ref& slot = callables_[handle];
    std::swap(slot, callable);
    return callable;
}

Ref HandleCallbacks::take(std::uint64_t handle) {
    std::unique_lock lock(mutex_);
    auto it = callables_.find(handle);
    if (it == callables_.end()) return Ref();
    Ref out = std::move(it->second);
    callables_.erase(it);
    return out;
}

Ref HandleCallbacks::get(std::uint64_t handle) const {
    std::shared_lock lock(mutex_);
    auto it = callables_.find(handle);
    return it == callables_.end() ? Ref() : it->second.clone();
}

bool HandleCallbacks::contains(std::uint64_t handle) const {
    std::shared_lock lock(mutex_);
    return callables_.count(handle) != 0;
}

PendingRegistration::~PendingRegistration() {
    if (committed_.load()) return;
    // With nothing displaced the entry is removed, since putting back an empty Ref would leave
    // contains() true.
    Ref displaced = previous_ ? registry_.replace(handle_, std::move(previous_)) : registry_.take(handle_);
    displaced.reset();  // outside the registry's lock
}

void PendingRegistration::commit() {
    committed_.store(true);
    previous_.reset();
}

namespace {
std::mutex g_list_mutex;
std::vector<HandleCallbacks*>& closing_list() {
    static auto* list = new std::vector<HandleCallbacks*>();
    return *list;
}
}  // namespace

void register_closing_registry(HandleCallbacks* registry) {
    std::lock_guard lock(g_list_mutex);
    closing_list().push_back(registry);
}

void clear_handle_callbacks(std::uint64_t handle) {
    std::vector<HandleCallbacks*> registries;
    {
        std::lock_guard lock(g_list_mutex);
        // Copied so that the releases below run without the list's lock.
        registries = closing_list();
    }
    for (HandleCallbacks* r : registries) {
        Ref gone = r->take(handle);
        gone.reset();  // outside the registry's lock: may take the GIL
    }
}

}  // namespace corvane::python
