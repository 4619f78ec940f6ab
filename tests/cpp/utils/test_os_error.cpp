// OS error texts: the description, with the number where an I/O error's
// text is asked for, whichever way the error came; an error that is not the
// OS's keeps its own message.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <asio/error.hpp>

#include "utils/os_error.hpp"

namespace {

TEST(OsErrorText, DescriptionOfAnOsErrorWhicheverWayItCame) {
    struct Case {
        const char* name;
        std::error_code ec;
        const char* description;
    };
    const Case cases[] = {
        {"errno of a system call", std::error_code(EIO, std::system_category()), "Input/output error"},
        {"generic", std::make_error_code(std::errc::permission_denied), "Permission denied"},
        {"an asio read error", std::error_code(EIO, asio::error::get_system_category()), "Input/output error"},
        {"an asio wait cancelled", asio::error::operation_aborted, "Operation canceled"},
        // Value 2 of its own category: not ENOENT.
        {"an asio end of file", asio::error::eof, "End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(corvane::os_error_description(c.ec), c.description);
    }
    EXPECT_EQ(corvane::os_error_description(ENOENT), "No such file or directory");
    EXPECT_EQ(corvane::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
