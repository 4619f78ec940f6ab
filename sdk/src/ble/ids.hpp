// Identifiers of the BLE layer: the device's GATT profile and the parsing of
// peripheral id texts.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "callbacks/uuid.hpp"
#include "utils/result.hpp"

namespace corvane::ble {

using qx_ble_core::callbacks::Uuid;

inline const Uuid kServiceUuid = *Uuid::parse("4de5a20c-0001-ae14-bf63-0242ac130002");
inline const Uuid kTxCharUuid = *Uuid::parse("4de5a20c-0002-ae14-bf63-0242ac130002");
inline const Uuid kRxCharUuid = *Uuid::parse("4de5a20c-0003-ae14-bf63-0242ac130002");

// A device id text as a UUID, or "Failed to parse UUID from device ID '{}': {}".
inline Result<Uuid> parse_peripheral_id(std::string_view text) {
    std::string why;
    if (auto id = Uuid::parse(text, &why)) return *id;
    return Error(fmt::format("Failed to parse UUID from device ID '{}': {}", text, why));
}

// The identifier's debug form in log texts and messages.
inline std::string debug_string(const Uuid& id) { return fmt::format("PeripheralId({})", id.to_string()); }

// Per-identifier keys: the canonical text of a parsed UUID, else the text itself.
inline std::string peripheral_key(std::string_view text) {
    if (auto id = Uuid::parse(text)) return id->to_string();
    return std::string(text);
}

}  // namespace corvane::ble
