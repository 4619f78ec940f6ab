// Shared rules of the one-byte setting enums: names, codes and the
// byte-to-member rule (a byte that names no member reads as the first one).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::protocol {

template <typename E>
struct EnumTraits;  // specialised per enum: class_name, names, codes

template <typename E>
constexpr bool is_member_code(std::uint8_t code) {
    for (std::uint8_t c : EnumTraits<E>::codes)
        if (c == code) return true;
    return false;
}

template <typename E>
constexpr E enum_from_byte(std::uint8_t code) {
    return static_cast<E>(is_member_code<E>(code) ? code : EnumTraits<E>::codes[0]);
}

template <typename E>
constexpr std::uint8_t enum_code(E e) {
    return static_cast<std::uint8_t>(e);
}

// Plain member name ("Gain24"); "?" for a value outside the enum.
template <typename E>
constexpr std::string_view enum_name(E e) {
    const auto code = static_cast<std::uint8_t>(e);
    for (std::size_t i = 0; i < EnumTraits<E>::codes.size(); ++i)
        if (EnumTraits<E>::codes[i] == code) return EnumTraits<E>::names[i];
    return "?";
}

}  // namespace corvane::protocol

#define CORVANE_ENUM_TRAITS(E, NAME, ...)                                                             \
    template <>                                                                                 \
    struct corvane::protocol::EnumTraits<E> {                                                  \
        static constexpr std::string_view class_name = NAME;                                     \
        static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});          \
        static constexpr auto codes = [] {                                                      \
            std::array<std::uint8_t, names.size()> c{};                                         \
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i);     \
            return c;                                                                           \
        }();                                                                                    \
    }
