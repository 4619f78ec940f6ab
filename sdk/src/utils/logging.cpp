/*
 * Keeps one process-wide sink pointer and a level limit in atomics; emit() does not check the
 * level again, so callers ask enabled() first.
 */
#include "utils/logging.hpp"

namespace corvane::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
// Until a sink is installed nothing is passed on.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Debug)};
}  // namespace

// The exchange succeeds only while the slot is null; the sink is never freed here and must outlive
// all logging.
bool install_sink(Sink* sink) {
    Sink* expected = nullptr;
    return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

void set_max_level(Level level) { g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(std::string_view target, Level level) {
    // With the limit at Debug (3), Trace (4) stops here, before the sink is asked.
    if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(target, level);
}

void emit(std::string_view target, Level level, SourcePlace where, std::string_view message) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    const char* file = where.file;
    // An empty name becomes nullptr, the form Record uses for an unknown file.
    if (file != nullptr && *file == '\0') file = nullptr;
    sink->write(Record{target, level, file, where.line, message});
}

}  // namespace corvane::log
