// Log front end of the core: levelled records with a module target, formatted
// with fmt only after the level check, handed to one process-wide sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace corvane::log {

// Codes are the `LogLevel` codes; lower is more severe.
enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

struct Record {
    std::string_view target;
    Level level;
    const char* file;  // nullptr when unknown
    std::uint32_t line;  // 0 when unknown
    std::string_view message;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Cheap pre-check before a message is formatted; may answer true when unsure.
    virtual bool enabled(std::string_view target, Level level) = 0;
    virtual void write(const Record& record) = 0;
};

// Installs the process's one sink. Returns false (and changes nothing) when
// a sink is already installed.
bool install_sink(Sink* sink);

void set_max_level(Level level);
Level max_level();

// Records at a level more detailed than the maximum are discarded at once.
bool enabled(std::string_view target, Level level);
// The place of a log statement.
struct SourcePlace {
    const char* file;
    std::uint32_t line;
};

void emit(std::string_view target, Level level, SourcePlace where, std::string_view message);

// A format string that also carries the place of the log statement.
template <typename... Args>
struct FormatAt {
    fmt::format_string<Args...> fmt;
    SourcePlace where;

    // __builtin_FILE/LINE rather than std::source_location: clang 14 with
    // libstdc++ 12 (the fuzz build) has no usable <source_location>.
    template <typename S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval FormatAt(const S& s, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : fmt(s), where{file, line} {}
};

template <typename... Args>
using format_at = FormatAt<std::type_identity_t<Args>...>;

template <typename... Args>
void log(Level level, std::string_view target, format_at<Args...> f, Args&&... args) {
    if (!enabled(target, level)) return;
    std::string message = fmt::format(f.fmt, std::forward<Args>(args)...);
    emit(target, level, f.where, message);
}

template <typename... Args>
void error(std::string_view target, format_at<Args...> f, Args&&... args) {
    log<Args...>(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, format_at<Args...> f, Args&&... args) {
    log<Args...>(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, format_at<Args...> f, Args&&... args) {
    log<Args...>(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, format_at<Args...> f, Args&&... args) {
    log<Args...>(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, format_at<Args...> f, Args&&... args) {
    log<Args...>(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Module targets: the logger names users see and filter on, fixed whichever
// file logs under them.
namespace target {
inline constexpr std::string_view api = "corvane_sdk::api";
inline constexpr std::string_view data_stream = "corvane_sdk::api::data_stream";
inline constexpr std::string_view stimulation = "corvane_sdk::api::stimulation";
inline constexpr std::string_view ble_lib = "corvane_sdk::ble::lib";
inline constexpr std::string_view ble_transport = "corvane_sdk::ble::transport";
inline constexpr std::string_view edf = "corvane_sdk::edf";
inline constexpr std::string_view edf_writer = "corvane_sdk::edf::writer";
inline constexpr std::string_view impedance = "corvane_sdk::impedance";
inline constexpr std::string_view eeg_data = "corvane_sdk::model::eeg_data";
inline constexpr std::string_view frame = "corvane_sdk::protocol::frame";
inline constexpr std::string_view py_mod = "corvane_sdk::python::py_mod";
inline constexpr std::string_view device_api_py = "corvane_sdk::python::device_api_py";
inline constexpr std::string_view dfu_manager_py = "corvane_sdk::python::dfu_manager_py";
inline constexpr std::string_view serial = "corvane_sdk::serial";
inline constexpr std::string_view callback_dispatcher = "corvane_sdk::utils::callback_dispatcher";
inline constexpr std::string_view qx_callbacks = "qx_ble_core::callbacks";
}  // namespace target

}  // namespace corvane::log
