// How an OS error is put in words, wherever one is reported: an I/O error's
// text with its number (a file, a port that does not open), or the
// description alone (a failed write or read of a port, a bus call).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace corvane {

// "Permission denied".
inline std::string os_error_description(int os_errno) { return std::generic_category().message(os_errno); }

// "Permission denied (os error 13)".
inline std::string os_error_text(int os_errno) {
    return fmt::format("{} (os error {})", os_error_description(os_errno), os_errno);
}

// The description of an error code that holds an OS error number (Asio's
// system errors included: their category is Asio's own); an error of
// another kind (Asio's end of file) by its own message.
inline std::string os_error_description(const std::error_code& ec) {
    const auto& c = ec.category();
    if (c == std::system_category() || c == std::generic_category() || std::string_view(c.name()) == "asio.system")
        return os_error_description(ec.value());
    return ec.message();
}

}  // namespace corvane
