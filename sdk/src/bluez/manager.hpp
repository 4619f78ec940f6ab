// BlueZ over D-Bus (sd-bus) as the BLE central client.
//
// The manager (ble::create_bluez_manager), adapters and peripherals here
// answer from the object cache (cache.hpp) and act through method calls on
// the system bus (bus.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/client.hpp"

namespace corvane::bluez {

using ble::Uuid;

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" for 00000000-0000-0000-0000-aabbccddeeff
// under "/org/bluez/hci0"; nullopt for a UUID whose upper 80 bits are not zero.
std::optional<std::string> device_path(const std::string& adapter_path, const Uuid& id);
// The identifier of a device address "AA:BB:CC:DD:EE:FF"; nullopt if malformed.
std::optional<Uuid> id_of_address(const std::string& address);
// Flags of GattCharacteristic1 as property bits.
std::uint8_t property_bits(const std::vector<std::string>& flags);

}  // namespace corvane::bluez
