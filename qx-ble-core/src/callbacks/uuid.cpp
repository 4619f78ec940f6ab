/*
 * Converts UUIDs between text and 16 bytes. Uuid::parse recognises the form by its length, strips
 * a prefix or braces, and leaves the digits to parse_digits; to_string writes the hyphenated
 * lowercase form back. A failed parse gives nullopt and fills `why` if the caller passed one.
 */
#include "callbacks/uuid.hpp"

#include <cctype>

namespace qx_ble_core::callbacks {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// 32 hex digits, with hyphens exactly at 8-4-4-4-12 when `hyphenated`.
bool parse_digits(std::string_view s, bool hyphenated, std::array<std::uint8_t, 16>& out, std::string* why) {
    // Counts digits, not characters. The caller passes 36 characters with four hyphens or 32
    // without, so n stays below 32 and n / 2 within the 16 bytes.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            // Positions count from 1 in the stripped text, so a prefix or brace is not included.
            if (c != '-') return fail(why, "invalid group separator at " + std::to_string(i + 1));
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return fail(why, "invalid character at " + std::to_string(i + 1));
        // The first digit of a pair is the high half: "a1" stores 0xA0, then ORs in 1 to give
        // 0xA1.
        out[n / 2] = static_cast<std::uint8_t>(n % 2 == 0 ? v << 4 : out[n / 2] | v);
        ++n;
    }
    return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text, std::string* why) {
    std::string_view s = text;
    constexpr std::string_view kUrn = "urn:uuid:";
    bool hyphenated = true;
    if (s.size() == 45 && s.substr(0, kUrn.size()) == kUrn) {
        s.remove_prefix(kUrn.size());
    } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, 36);
    } else if (s.size() == 32) {
        hyphenated = false;
    } else if (s.size() != 36) {
        fail(why, "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(text.size()));
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> b{};
    if (!parse_digits(s, hyphenated, b, why)) return std::nullopt;
    return Uuid(b);
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[bytes_[i] >> 4]);
        s.push_back(kHex[bytes_[i] & 0xF]);
    }
    return s;
}

}  // namespace qx_ble_core::callbacks
