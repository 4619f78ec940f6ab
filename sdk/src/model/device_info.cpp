/*
 * Renders a DeviceInfo as text in two forms: one passes each string through debug_quote, the other
 * inserts the strings unescaped. Neither prints build_time or commit_hash. debug_quote walks the
 * string by code point so that it can escape control characters and copy other text unchanged.
 */
#include "model/device_info.hpp"

#include <fmt/format.h>

namespace corvane::model {

namespace {
// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes: 0xC3 has one, so C3 A9 becomes (3 <<
    // 6) | 0x29 = 0xE9.
    int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    ++i;
    // The bound stops a sequence cut off at the end of the string from reading past it.
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}
}  // namespace

std::string debug_quote(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(s, start, i - start);
        }
    }
    out += '"';
    return out;
}

std::string device_info_repr(const DeviceInfo& d) {
    return fmt::format("DeviceInfo(name={}, model={}, sn={}, firmware={})", debug_quote(d.name), debug_quote(d.model),
                       debug_quote(d.serial_number), debug_quote(d.firmware_version));
}

std::string device_info_str(const DeviceInfo& d) {
    return fmt::format("设备信息: {} {} (SN: {}, FW: {})", d.name, d.model, d.serial_number, d.firmware_version);
}

}  // namespace corvane::model
