// The text an OS error number is reported with.
#pragma once

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace corvane {

// "Permission denied (os error 13)".
inline std::string os_error_text(int os_errno) {
    return fmt::format("{} (os error {})", std::generic_category().message(os_errno), os_errno);
}

}  // namespace corvane
