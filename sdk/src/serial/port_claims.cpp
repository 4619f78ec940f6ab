/*
 * Keeps one process-wide table, guarded by a mutex, from port path to the open holding it:
 * claiming inserts an entry, the claim's destructor erases it, and lookups return a snapshot.
 */
#include "serial/port_claims.hpp"

#include <map>
#include <mutex>

namespace corvane::serial {

namespace {
struct Held {
    std::uint64_t handle;
    std::shared_ptr<const OpenAttempt> attempt;
};
std::mutex g_mutex;
std::map<std::string, Held>& claims() {
    // Never deleted, so a claim destroyed during static destruction still finds the map.
    static auto* m = new std::map<std::string, Held>();
    return *m;
}
}  // namespace

PortClaim::~PortClaim() {
    std::lock_guard lock(g_mutex);
    auto it = claims().find(path_);
    // Another handle's entry for the same path is left alone.
    if (it != claims().end() && it->second.handle == handle_) claims().erase(it);
}

std::shared_ptr<PortClaim> claim_port(const std::string& path, std::uint64_t handle,
                                      std::shared_ptr<const OpenAttempt> attempt) {
    std::lock_guard lock(g_mutex);
    // An existing entry stays untouched, so even a repeat by the same handle gets null.
    if (!claims().try_emplace(path, Held{handle, std::move(attempt)}).second) return nullptr;
    return std::make_shared<PortClaim>(path, handle);
}

std::optional<ClaimHolder> port_holder(const std::string& path) {
    std::lock_guard lock(g_mutex);
    auto it = claims().find(path);
    if (it == claims().end()) return std::nullopt;
    const auto& held = it->second;
    // Without an attempt to track, the holder counts as delivered and nobody waits for it.
    return ClaimHolder{held.handle, !held.attempt || held.attempt->delivered.load(std::memory_order_acquire)};
}

}  // namespace corvane::serial
