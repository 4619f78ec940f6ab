// Bytes a device sends as text, decoded as UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace corvane::model {

// Valid sequences as they are; each maximal subpart of an ill-formed
// sequence (the longest start of a valid sequence, else one byte) becomes
// one U+FFFD, as Unicode recommends and Python's bytes.decode("utf-8",
// "replace") does: 41 42 E0 80 41 gives "AB\uFFFD\uFFFDA", a sequence cut
// short at the end (E2 82) one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace corvane::model
