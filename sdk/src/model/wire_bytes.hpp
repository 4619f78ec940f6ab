// Field readers and writers, and the record loop shared by the packet parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::model::wire {

inline std::uint16_t u16_le(const std::uint8_t* b) {
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::int16_t i16_le(const std::uint8_t* b) { return static_cast<std::int16_t>(u16_le(b)); }

inline std::uint32_t u32_le(const std::uint8_t* b) {
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

inline std::uint32_t u32_be(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

inline std::uint32_t u24_be(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | std::uint32_t{b[2]};
}

// Sign-extended without a branch: the 24 bits go to the top and an
// arithmetic shift (defined since C++20) brings them back down.
inline std::int32_t i24_be(const std::uint8_t* b) {
    const std::uint32_t top = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8);
    return static_cast<std::int32_t>(top) >> 8;
}

inline void put_u16_le(std::uint8_t* b, std::uint16_t v) {
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_u32_le(std::uint8_t* b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put_u32_le(out.data() + out.size() - 4, v);
}

// Appends payload.size() / Size back-to-back records to `out`.
// The caller has already checked that the length is a multiple of Size.
template <std::size_t Size, typename Decode, typename Packet>
void append_records(std::span<const std::uint8_t> payload, Decode decode, std::vector<Packet>& out) {
    const std::size_t count = payload.size() / Size;
    const std::uint8_t* p = payload.data();
    for (std::size_t k = 0; k < count; ++k, p += Size) out.push_back(decode(p));
}

// The same into one allocation of their own.
template <std::size_t Size, typename Decode>
auto decode_records(std::span<const std::uint8_t> payload, Decode decode) {
    std::vector<decltype(decode(payload.data()))> out;
    out.reserve(payload.size() / Size);
    append_records<Size>(payload, decode, out);
    return out;
}

}  // namespace corvane::model::wire
