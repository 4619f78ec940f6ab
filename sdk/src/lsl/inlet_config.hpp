// Description of an LSL stream to listen to (a configuration record only).
#pragma once

#include <optional>
#include <string>

namespace corvane::lsl {

struct LslInletConfig {
    std::optional<std::string> stream_name;  // absent: listen to all streams
    std::string stream_type = "Markers";
    double resolve_timeout = 5.0;
};

}  // namespace corvane::lsl
