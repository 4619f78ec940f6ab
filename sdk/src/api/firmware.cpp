/*
 * Formats version numbers, reads the firmware version reply and sends the reboot command.
 * get_firmware_version passes its reply through parse_firmware_version, so a short payload comes
 * back as an error too.
 */
#include "api/firmware.hpp"

#include <fmt/format.h>

#include "model/utf8.hpp"
#include "model/wire_bytes.hpp"

namespace corvane::api {

// For example, 0x01020304 gives v1.2.3.4.
std::string version_text(std::uint32_t v) {
    return fmt::format("v{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

Result<FirmwareVersion> parse_firmware_version(std::span<const std::uint8_t> payload) {
    if (payload.size() < 20)
        return Error(fmt::format("Firmware version data too short: {} bytes (expected 20)", payload.size()));
    FirmwareVersion fw;
    fw.sw_version = model::wire::u32_le(payload.data());
    fw.hw_version = model::wire::u32_le(payload.data() + 4);
    // Takes bytes 8 to 19; anything past the twentieth byte is ignored. The loop cuts NULs from
    // the end alone, so one between characters stays.
    fw.device_type = model::utf8_lossy(payload.subspan(8, 12));
    while (!fw.device_type.empty() && fw.device_type.back() == '\0') fw.device_type.pop_back();
    return fw;
}

asio::awaitable<Result<FirmwareVersion>> get_firmware_version(const DeviceApi& device) {
    auto reply = co_await send_request(std::nullopt, device, command_frame(kCmdFirmwareVersion), kReplyFirmwareVersion);
    // The request's own error is replaced by this fixed text.
    if (!reply) co_return Error("Failed to get firmware version");
    co_return parse_firmware_version(reply->payload);
}

asio::awaitable<Status> reboot_device(const DeviceApi& device) {
    co_return co_await send_command(device, command_frame(kCmdReboot));
}

}  // namespace corvane::api
