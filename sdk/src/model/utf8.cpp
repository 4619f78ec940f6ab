#include "model/utf8.hpp"

namespace corvane::model {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts and the range of its second
// byte (the later ones are 80..BF); 0 for a byte no sequence starts with.
struct Lead {
    std::size_t length = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead(std::uint8_t b) {
    if (b < 0x80) return {1};
    if (b >= 0xC2 && b <= 0xDF) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
    if (b >= 0xF1 && b <= 0xF3) return {4};
    return {};
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        const Lead l = lead(b[i]);
        std::size_t end = i + 1;  // past the bytes of a valid start
        if (l.length > 1) {
            for (std::size_t k = 1; k < l.length && end < b.size(); ++k, ++end) {
                const std::uint8_t lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
                if (b[end] < lo || b[end] > hi) break;
            }
        }
        if (l.length != 0 && end - i == l.length) out.append(reinterpret_cast<const char*>(b.data() + i), l.length);
        else out += kReplacement;
        i = end;
    }
    return out;
}

}  // namespace corvane::model
