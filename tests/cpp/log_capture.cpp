/*
 * Routes log records into whichever capture object is currently active. Constructing a capture
 * installs the shared sink, opens the level to Trace and makes its own vector the target; the sink
 * then appends each record there through push. One mutex guards both the target pointer and the
 * vectors, because records may arrive from other threads.
 */
#include "log_capture.hpp"

namespace corvane::testing {

namespace {
class CaptureSink final : public log::Sink {
public:
    bool enabled(std::string_view, log::Level) override { return true; }
    void write(const log::Record& r) override { LogCapture::push(r); }
};

// Never destroyed: runtime threads may still log while the process exits.
CaptureSink& sink() {
    static auto* s = new CaptureSink();
    return *s;
}
std::mutex& capture_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<CapturedRecord>* active_ = nullptr;
}  // namespace

LogCapture::LogCapture() {
    log::install_sink(&sink());
    log::set_max_level(log::Level::Trace);
    std::lock_guard lock(capture_mutex());
    active_ = &mine_;
}

LogCapture::~LogCapture() {
    std::lock_guard lock(capture_mutex());
    // Clears the pointer only if it is still this object's, so destroying an older capture leaves
    // a newer one recording.
    if (active_ == &mine_) active_ = nullptr;
}

void LogCapture::push(const log::Record& r) {
    std::lock_guard lock(capture_mutex());
    if (active_) active_->push_back({std::string(r.target), r.level, std::string(r.message)});
}

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(capture_mutex());
    return mine_;
}

std::vector<std::string> LogCapture::messages(log::Level level) const {
    std::lock_guard lock(capture_mutex());
    std::vector<std::string> out;
    for (const auto& r : mine_)
        if (r.level == level) out.push_back(r.message);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(capture_mutex());
    mine_.clear();
}

}  // namespace corvane::testing
