// Description of an outgoing LSL stream (a configuration record only).
#pragma once

#include <cstdint>
#include <string>

namespace corvane::lsl {

struct LslConfig {
    std::string stream_name = "Melvork-EEG-32Ch";
    std::string stream_type = "EEG";
    std::uint64_t channel_count = 32;
    double sample_rate = 250.0;
    std::string source_id = "melvork-eeg-32ch-001";
};

}  // namespace corvane::lsl
