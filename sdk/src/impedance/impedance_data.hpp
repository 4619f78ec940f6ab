// Result of one impedance calculation: eight impedances in kOhm.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace corvane::impedance {

struct WallTime {
    std::int64_t secs = 0;   // since 1970-01-01T00:00:00 UTC
    std::uint32_t nanos = 0;
};

struct ImpedanceData {
    std::array<float, 8> impedances{};  // channel 1 first
    std::optional<WallTime> timestamp;
};

}  // namespace corvane::impedance
