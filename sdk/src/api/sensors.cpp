/*
 * Sends the IMU and magnetometer settings commands and decodes the parameter replies. Both sensors
 * share one decoder and one read-back path; a constant tag table for each tells them which TLV
 * tags to look for and which rate codes to accept. The setters pass one byte to send_plain and
 * hand back its status, while the two getters wait for a reply and turn its payload into a
 * SensorConfig.
 */
#include "api/sensors.hpp"

#include "api/commands.hpp"

namespace corvane::api {

namespace {

// What differs between the two sensors when a reply is decoded. rate_code maps the first byte of a
// rate item to the code to store, 0 for one it does not know.
struct SensorTags {
    std::uint8_t sample_rate;
    std::uint8_t fullscale;
    std::uint8_t conversion_factor;
    std::uint8_t (*rate_code)(std::uint8_t first_byte);
};

SensorConfig decode_sensor_config(std::span<const std::uint8_t> payload, bool is_v2, const SensorTags& tags) {
    SensorConfig c;
    for (const auto& item : protocol::parse_tlvs(payload, is_v2)) {
        const auto& v = item.value;
        // Tested before the empty check, so an empty item still sets this field, to an empty
        // vector. An empty rate or full-scale item leaves its field untouched, and the check keeps
        // v[0] below in range.
        if (item.tag == tags.conversion_factor) {
            c.conversion_factor = v;
        } else if (v.empty()) {
            continue;
        } else if (item.tag == tags.sample_rate) {
            c.sample_rate = tags.rate_code(v[0]);
        } else if (item.tag == tags.fullscale) {
            // Codes 0 to 3 are kept: 3 stays 3, while 7 is stored as 0, which is present and not
            // absent.
            c.fullscale = v[0] < 4 ? v[0] : 0;
        }
    }
    return c;
}

// The code of a set command doubles as the tag of that setting in the reply. The IMU keeps rate
// codes 1 and 2 only, so 3 becomes 0 here but stays 3 for the magnetometer.
constexpr SensorTags kImuTags{kCmdImuSampleRate, kCmdImuFullscale, kTagImuConversionFactor,
                              [](std::uint8_t b) -> std::uint8_t { return (b == 1 || b == 2) ? b : 0; }};
constexpr SensorTags kMagTags{kCmdMagSampleRate, kCmdMagFullscale, kTagMagConversionFactor,
                              [](std::uint8_t b) -> std::uint8_t { return b < 4 ? b : 0; }};

asio::awaitable<Result<SensorConfig>> get_sensor_params(const DeviceApi& device, std::uint8_t code,
                                                        std::uint8_t reply_type, const SensorTags& tags) {
    auto reply = co_await send_plain_request(device, code, {}, reply_type);
    if (!reply) co_return reply.take_error();
    // The TLV layout follows the reply's own version flag. A reply without a known tag is still a
    // success, with all three fields absent.
    co_return decode_sensor_config(reply->payload, reply->is_v2, tags);
}

std::uint8_t flag(bool on) { return on ? 1 : 0; }

}  // namespace

ImuConfig decode_imu_config(std::span<const std::uint8_t> payload, bool is_v2) {
    return decode_sensor_config(payload, is_v2, kImuTags);
}

MagConfig decode_mag_config(std::span<const std::uint8_t> payload, bool is_v2) {
    return decode_sensor_config(payload, is_v2, kMagTags);
}

asio::awaitable<Status> set_imu_transfer(const DeviceApi& device, bool enable) {
    co_return co_await send_plain(device, kCmdImuTransfer, flag(enable));
}

asio::awaitable<Result<ImuConfig>> get_imu_params(const DeviceApi& device) {
    co_return co_await get_sensor_params(device, kCmdImuParams, kReplyImuParams, kImuTags);
}

asio::awaitable<Status> set_imu_sample_rate(const DeviceApi& device, protocol::ImuSampleRate rate) {
    co_return co_await send_plain(device, kCmdImuSampleRate, static_cast<std::uint8_t>(rate));
}

asio::awaitable<Status> set_imu_fullscale(const DeviceApi& device, protocol::ImuFullscale fullscale) {
    co_return co_await send_plain(device, kCmdImuFullscale, static_cast<std::uint8_t>(fullscale));
}

asio::awaitable<Status> set_mag_transfer(const DeviceApi& device, bool enable) {
    co_return co_await send_plain(device, kCmdMagTransfer, flag(enable));
}

asio::awaitable<Result<MagConfig>> get_mag_params(const DeviceApi& device) {
    co_return co_await get_sensor_params(device, kCmdMagParams, kReplyMagParams, kMagTags);
}

asio::awaitable<Status> set_mag_sample_rate(const DeviceApi& device, protocol::MagSampleRate rate) {
    co_return co_await send_plain(device, kCmdMagSampleRate, static_cast<std::uint8_t>(rate));
}

asio::awaitable<Status> set_mag_fullscale(const DeviceApi& device, protocol::MagFullscale fullscale) {
    co_return co_await send_plain(device, kCmdMagFullscale, static_cast<std::uint8_t>(fullscale));
}

}  // namespace corvane::api
