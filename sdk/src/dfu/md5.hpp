// MD5 (RFC 1321) of a firmware image, as the device wants it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/result.hpp"

namespace corvane::dfu {

// The digest is taken this many bytes at a time, `stop` checked before each.
inline constexpr std::size_t kMd5Chunk = std::size_t{1} << 20;

// 32 lowercase hexadecimal digits; fails with "MD5 calculation stopped" once
// `stop` is set, within one chunk.
Result<std::string> md5_hex(std::span<const std::uint8_t> data, const std::atomic<bool>& stop);
Result<std::string> md5_hex(std::span<const std::uint8_t> data);

}  // namespace corvane::dfu
