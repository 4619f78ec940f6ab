// The per-device impedance state fed with EEG packets.
#pragma once

#include <cstdint>

#include "model/eeg_data.hpp"

namespace corvane::impedance {

class ImpedanceDetector {
public:
    virtual ~ImpedanceDetector() = default;
    // Adds one packet measured at the given EegGain code; true when it
    // completed a window and an impedance calculation ran.
    virtual bool add_sample(const model::EegDataPacket& packet, std::uint8_t gain_code) = 0;
};

}  // namespace corvane::impedance
