// MD5 (RFC 1321) of a firmware image, as the device wants it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "utils/result.hpp"

namespace corvane::dfu {

// 32 lowercase hexadecimal digits.
Result<std::string> md5_hex(std::span<const std::uint8_t> data);

}  // namespace corvane::dfu
