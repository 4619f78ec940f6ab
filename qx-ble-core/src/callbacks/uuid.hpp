// 128-bit UUIDs: the peripheral identifiers and GATT UUIDs of the BLE layer.
//
//   auto id = Uuid::parse("{AABBCCDD-...}");   // hyphenated, bare, braced or urn:uuid: forms
//   id->to_string();                            // "aabbccdd-...", 36 lowercase characters
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx_ble_core::callbacks {

class Uuid {
public:
    constexpr Uuid() = default;
    explicit constexpr Uuid(std::array<std::uint8_t, 16> b) : bytes_(b) {}

    // nullopt with the parser's reason in `why` when the text is none of
    // the RFC 4122 text forms.
    static std::optional<Uuid> parse(std::string_view text, std::string* why = nullptr);
    // A 16-bit SIG UUID on the Bluetooth base UUID (0x2A19 -> 00002a19-0000-1000-8000-00805f9b34fb).
    static constexpr Uuid from_u16(std::uint16_t v) {
        std::array<std::uint8_t, 16> b{0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
        b[2] = static_cast<std::uint8_t>(v >> 8);
        b[3] = static_cast<std::uint8_t>(v);
        return Uuid(b);
    }

    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace qx_ble_core::callbacks
