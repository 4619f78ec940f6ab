// Device text decoded as UTF-8: each expected text is what Python's
// bytes.decode("utf-8", "replace") gives for the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "model/utf8.hpp"

namespace {

using namespace std::string_view_literals;

// Reads space-separated hex numbers until the stream has no more, so "80 BF 41" gives three bytes
// and an empty text gives an empty vector. A token that is not hex would end the list early
// without an error.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::istringstream in{std::string(text)};
    unsigned v = 0;
    while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The input is kept as hex text, which can spell bytes that are not valid UTF-8. The expected text
// is a string_view made with the sv suffix, so its length counts embedded NULs; a plain C string
// would end at the first one.
struct Case {
    const char* what;
    const char* bytes;
    std::string_view text;
};

// One U+FFFD per maximal subpart: the longest start of a valid sequence,
// else a single byte.
const Case kCases[] = {
    {"empty", "", ""sv},
    {"ascii", "41 42 43", "ABC"sv},
    {"nuls stay", "00 41 00", "\0A\0"sv},
    {"valid 2 3 4 bytes", "C3 A9 E2 82 AC F0 9F 98 80", "\u00E9\u20AC\U0001F600"sv},
    {"edges of the valid ranges", "ED 9F BF EE 80 80 F4 8F BF BF F0 90 80 80", "\uD7FF\uE000\U0010FFFF\U00010000"sv},
    {"E0 needs A0..BF", "41 42 E0 80 41", "AB\uFFFD\uFFFDA"sv},
    {"lone continuation bytes", "80 BF 41", "\uFFFD\uFFFDA"sv},
    {"overlong two-byte leads", "C0 80 C1 BF", "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"overlong three-byte", "E0 9F BF", "\uFFFD\uFFFD\uFFFD"sv},
    {"surrogates", "ED A0 80 ED BF BF", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"overlong four-byte", "F0 8F BF BF", "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"past U+10FFFF", "F4 90 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"bytes no sequence starts with", "F5 80 FF FE F8 88 80 80 80",
     "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"three-byte cut at the end", "E2 82", "\uFFFD"sv},
    {"four-byte cut at the end", "F0 9F 98", "\uFFFD"sv},
    {"three-byte cut by ASCII", "E2 82 41", "\uFFFDA"sv},
    {"four-byte cut after two and one", "F0 9F 41 F0 41", "\uFFFDA\uFFFDA"sv},
    {"a continuation after a whole sequence", "E2 82 AC 82", "\u20AC\uFFFD"sv},
    {"a cut sequence before a whole one", "E1 80 E2 82 AC", "\uFFFD\u20AC"sv},
    {"cut sequences back to back", "C2 E2 82 F0 9F 98 C3 A9", "\uFFFD\uFFFD\uFFFD\u00E9"sv},
    {"a valid start of the highest sequence, cut", "F4 8F BF", "\uFFFD"sv},
    {"the replacement character itself", "EF BF BD", "\uFFFD"sv},
};

// In E0 80 41, the byte 80 may not follow E0, so each of them becomes its own U+FFFD and the 41
// stays A. In E2 82 41 the first two are a good start, so together they become one.
TEST(Utf8Lossy, ReplacesAsPythonsDecoderDoes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(corvane::model::utf8_lossy(hex(c.bytes)), c.text);
    }
}

}  // namespace
