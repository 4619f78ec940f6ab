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

Ref HandleCallbacks::restore_if(std::uint64_t handle, PyObject* expected, Ref previous) {
    std::unique_lock lock(mutex_);
    auto it = callables_.find(handle);
    if (it == callables_.end() || it->second.get() != expected) return previous;
    Ref displaced = std::move(it->second);
    if (previous)
        it->second = std::move(previous);
    else
        callables_.erase(it);
    return displaced;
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

std::shared_ptr<PendingRegistration> PendingRegistration::install(HandleCallbacks& registry, std::uint64_t handle,
                                                                  Ref callable) {
    Ref installed = Ref::borrow(callable.get());
    Ref previous = registry.replace(handle, std::move(callable));
    return std::make_shared<PendingRegistration>(registry, handle, std::move(installed), std::move(previous));
}

PendingRegistration::~PendingRegistration() {
    if (!settled_.load()) restore();
}

void PendingRegistration::commit() {
    settled_.store(true);
    previous_.reset();
    installed_.reset();
}

void PendingRegistration::restore() {
    Ref dropped = registry_.restore_if(handle_, installed_.get(), std::move(previous_));
    dropped.reset();  // outside the registry's lock
    installed_.reset();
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
        registries = closing_list();
    }
    for (HandleCallbacks* r : registries) {
        Ref gone = r->take(handle);
        gone.reset();  // outside the registry's lock: may take the GIL
    }
}

}  // namespace corvane::python
