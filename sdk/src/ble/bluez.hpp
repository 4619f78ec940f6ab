// BlueZ over D-Bus (sd-bus) as the BLE central client.
//
// One process-wide connection to the system bus (its address from
// DBUS_SYSTEM_BUS_ADDRESS when set), owned by one strand: sd-bus is not
// thread-safe, so every sd_bus call runs there, with the connection's fd
// watched by Asio. A cache of BlueZ's object tree, fed by GetManagedObjects,
// InterfacesAdded, InterfacesRemoved and PropertiesChanged, answers every
// query; its changes become central events and notifications.
//
// Every signal is accepted only from the current unique owner of org.bluez
// (tracked through NameOwnerChanged sent by the bus itself): a unicast
// signal reaches us without any match rule, and sd-bus matches a
// well-known sender name against any unique name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/client.hpp"

namespace corvane::ble::bluez {

std::shared_ptr<Manager> create_manager();

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" for 00000000-0000-0000-0000-aabbccddeeff
// under "/org/bluez/hci0"; nullopt for a UUID whose upper 80 bits are not zero.
std::optional<std::string> device_path(const std::string& adapter_path, const Uuid& id);
// The identifier of a device address "AA:BB:CC:DD:EE:FF"; nullopt if malformed.
std::optional<Uuid> id_of_address(const std::string& address);
// Flags of GattCharacteristic1 as property bits.
std::uint8_t property_bits(const std::vector<std::string>& flags);

}  // namespace corvane::ble::bluez
