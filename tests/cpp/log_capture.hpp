// Captures the core's log records for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace corvane::testing {

// Owns its strings, so a record stays valid after the log call that produced it.
struct CapturedRecord {
    std::string target;
    log::Level level;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<CapturedRecord> records() const;
    std::vector<std::string> messages(log::Level level) const;
    void clear();

    static void push(const log::Record& r);

private:
    // The sink appends here through a pointer, so the object must not move while it is active.
    std::vector<CapturedRecord> mine_;
};

}  // namespace corvane::testing
