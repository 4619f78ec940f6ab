#include "api/firmware.hpp"

#include <fmt/format.h>

namespace corvane::api {

namespace {
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> b) {
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= b.size();
        std::size_t valid = 1;  // bytes of a maximal valid prefix, for the replacement
        for (std::size_t k = 1; ok && k < len; ++k) {
            std::uint8_t lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            }
            if (b[i + k] < lo || b[i + k] > hi) ok = false;
            else valid = k + 1;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(b.data() + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += (len == 0) ? 1 : std::min(valid, b.size() - i);
        }
    }
    return out;
}
}  // namespace

std::string version_text(std::uint32_t v) {
    return fmt::format("v{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

Result<FirmwareVersion> parse_firmware_version(std::span<const std::uint8_t> payload) {
    if (payload.size() < 20)
        return Error(fmt::format("Firmware version data too short: {} bytes (expected 20)", payload.size()));
    FirmwareVersion fw;
    fw.sw_version = le32(payload, 0);
    fw.hw_version = le32(payload, 4);
    fw.device_type = utf8_lossy(payload.subspan(8, 12));
    while (!fw.device_type.empty() && fw.device_type.back() == '\0') fw.device_type.pop_back();
    return fw;
}

asio::awaitable<Result<FirmwareVersion>> get_firmware_version(const DeviceApi& device) {
    auto reply = co_await send_request(std::nullopt, device, command_frame(kCmdFirmwareVersion), kReplyFirmwareVersion);
    if (!reply) co_return Error("Failed to get firmware version");
    co_return parse_firmware_version(reply->payload);
}

asio::awaitable<Status> reboot_device(const DeviceApi& device) {
    co_return co_await send_command(device, command_frame(kCmdReboot));
}

}  // namespace corvane::api
