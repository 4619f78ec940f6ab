// Mains frequency that the impedance detector removes.
#pragma once

#include <cstdint>

#include "protocol/enum_traits.hpp"

namespace corvane::impedance {
enum class NoiseType : std::uint8_t { Hz50, Hz60, Both };
}  // namespace corvane::impedance

CORVANE_ENUM_TRAITS(corvane::impedance::NoiseType, "NoiseType", "Hz50", "Hz60", "Both");
