/*
 * Sends the ADC commands through send_plain and returns its status; the battery request goes
 * through send_plain_request instead, and its reply payload is parsed into a packet. Contact test
 * settings are first packed into a fixed byte layout.
 */
#include "api/adc.hpp"

#include "api/commands.hpp"
#include "model/wire_bytes.hpp"

namespace corvane::api {

std::array<std::uint8_t, 10> ContactTestConfig::encode() const {
    std::array<std::uint8_t, 10> b{action, mode, chan_bits};
    // The 16-bit fields start at odd offsets, so each is written bytewise, low byte first: a
    // current_ua of 500 (0x01F4) puts 0xF4 in b[5] and 0x01 in b[6].
    model::wire::put_u16_le(&b[3], freq_hz_10x);
    model::wire::put_u16_le(&b[5], current_ua);
    model::wire::put_u16_le(&b[7], duration_ms);
    b[9] = report_stream;
    return b;
}

asio::awaitable<Status> set_adc_transfer(const DeviceApi& device, bool enable) {
    co_return co_await send_plain(device, kCmdAdcTransfer, static_cast<std::uint8_t>(enable ? 1 : 0));
}

asio::awaitable<Status> set_adc_mode(const DeviceApi& device, std::uint8_t mode) {
    co_return co_await send_plain(device, kCmdAdcMode, mode);
}

asio::awaitable<Status> configure_contact_test(const DeviceApi& device, ContactTestConfig config) {
    const auto bytes = config.encode();
    std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
    co_return co_await send_plain(device, kCmdContactTest, std::move(payload));
}

asio::awaitable<Result<model::AdcBatteryStatusPacket>> get_battery_status(const DeviceApi& device) {
    auto reply = co_await send_plain_request(device, kCmdBatteryStatus, {}, kReplyBatteryStatus);
    if (!reply) co_return reply.take_error();
    co_return model::parse_adc_battery_status(reply->payload);
}

}  // namespace corvane::api
