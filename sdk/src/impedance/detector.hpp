// The per-device impedance state fed with EEG packets.
#pragma once

#include <cstdint>
#include <functional>

#include "impedance/impedance_data.hpp"
#include "impedance/noise_type.hpp"
#include "model/eeg_data.hpp"

namespace corvane::impedance {

// Receives each measurement, synchronously, inside the device's frame
// handling (which waits for it; see feed_detector).
using ImpedanceCallback = std::function<void(const ImpedanceData&)>;

// Every call happens under the lock of the device's detector slot.
class ImpedanceDetector {
public:
    virtual ~ImpedanceDetector() = default;
    // Adds one packet measured at the given EegGain code; true when it
    // completed a window and an impedance calculation ran.
    virtual bool add_sample(const model::EegDataPacket& packet, std::uint8_t gain_code) = 0;
    // Whether adding `packets` more packets would call the callback (complete
    // a window with one installed): such a feed may block.
    virtual bool calls_back_within(std::size_t packets) const = 0;
    // Which mains filter(s) the next measurement runs; buffers and filter
    // states are kept.
    virtual void set_noise_type(NoiseType type) = 0;
    // Replaces (an empty function: removes) the consumer of the results;
    // the old one is released here.
    virtual void set_callback(ImpedanceCallback callback) = 0;
};

}  // namespace corvane::impedance
