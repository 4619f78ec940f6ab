/*
 * Picks the manager the BLE code runs on, an installed factory's or else BlueZ's, and formats
 * characteristics for the log.
 */
#include "ble/client.hpp"

#include <atomic>

#include <fmt/format.h>

namespace corvane::ble {

namespace {
std::atomic<ManagerFactory> g_factory{nullptr};
}

void set_manager_factory(ManagerFactory f) { g_factory.store(f); }

std::shared_ptr<Manager> create_manager() {
    // Loads the pointer once, so the one tested is the one called.
    if (auto f = g_factory.load()) return f();
    return create_bluez_manager();
}

std::string debug_string(const Characteristic& c) {
    return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {:#04x}, descriptors: {{}} }}",
                       c.uuid.to_string(), c.service_uuid.to_string(), c.properties);
}

}  // namespace corvane::ble
