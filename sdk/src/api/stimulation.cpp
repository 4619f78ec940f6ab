/*
 * Arms stimulation, sets its parameters and sends go commands, and words two of the replies for
 * the log. Arming returns the status of send_plain; the other operations wait for a reply and pass
 * on its error. Reply contents decide only the armed query's result: for parameters and go
 * commands the arrival of the matching reply is the success, and its bytes are just logged.
 */
#include "api/stimulation.hpp"

#include <fmt/format.h>

#include "api/commands.hpp"
#include "utils/logging.hpp"

namespace corvane::api {

namespace {
const char* action_name(std::uint8_t action) {
    switch (action) {
        case kStimStop: return "STOP";
        case kStimPlay: return "PLAY";
        case kStimPause: return "PAUSE";
        case kStimGoQuery: return "QUERY";
        default: return "UNKNOWN";
    }
}
}  // namespace

// The frequency is kept in tenths of a hertz: a freq_hz_10x of 105 prints as 10.5Hz.
std::string stim_params_response_text(const model::StimulationParams& p) {
    // fmt prints a float in its shortest round-trip form: 10, 10.5, 0.1.
    const float freq_hz = static_cast<float>(p.freq_hz_10x) / 10.0f;
    return fmt::format(
        "Stim params response: chan={}, mode=0x{:02x}, freq={}Hz, current={}µA, ramp_up={}ms, hold={}ms, "
        "ramp_down={}ms, label_id={}",
        p.chan, p.mode, freq_hz, p.current_ua, p.ramp_up_ms, p.hold_ms, p.ramp_down_ms, p.label_id);
}

// Mask 0x03 gives "CH0, CH1", 0x02 gives "CH1", and a mask with neither bit gives empty brackets.
// The action's number is printed too, since several codes share the name UNKNOWN.
std::string stim_go_response_text(std::uint8_t channel_mask, std::uint8_t action) {
    std::string channels;
    if (channel_mask & 0x01) channels = "CH0";
    if (channel_mask & 0x02) channels += channels.empty() ? "CH1" : ", CH1";
    return fmt::format("Stim go response: channels=[{}], action={} (0x{:02x})", channels, action_name(action), action);
}

asio::awaitable<Status> set_stimulation_arm(const DeviceApi& device, bool armed) {
    co_return co_await send_plain(device, kCmdStimArm, static_cast<std::uint8_t>(armed ? 1 : 0));
}

asio::awaitable<Result<bool>> is_stimulation_armed(const DeviceApi& device) {
    std::vector<std::uint8_t> query{kStimArmQuery};
    auto reply = co_await send_plain_request(device, kCmdStimArm, std::move(query), kReplyStimArm);
    if (!reply) co_return reply.take_error();
    // Checked before the first byte is read; of the values it may hold, only 1 counts as armed.
    if (reply->payload.empty()) co_return Error(kEmptyResponse);
    co_return reply->payload[0] == 1;
}

asio::awaitable<Status> set_stimulation_params(const DeviceApi& device, model::StimulationParams params) {
    const auto bytes = params.encode();
    std::vector<std::uint8_t> payload(bytes.begin(), bytes.end());
    auto reply = co_await send_plain_request(device, kCmdStimParams, std::move(payload), kReplyStimParams);
    if (!reply) co_return reply.take_error();
    // Decoding serves the log alone, so it is skipped when Info is off, and an echo that does not
    // decode goes unlogged without failing the call.
    if (log::enabled(log::target::stimulation, log::Level::Info)) {
        if (auto echoed = model::StimulationParams::decode(reply->payload))
            log::info(log::target::stimulation, "{}", stim_params_response_text(*echoed));
    }
    co_return ok_status();
}

// Bits outside the two channels are dropped from the key: mask 0x83 with action 0x01 gives {0x03,
// 0x01}. stimulation_go still sends the mask as it was given.
ReplyKey stim_go_reply_key(std::uint8_t channel_mask, std::uint8_t action) {
    return ReplyKey(kReplyStimGo, {static_cast<std::uint8_t>(channel_mask & kStimChannelBits), action});
}

asio::awaitable<Status> stimulation_go(const DeviceApi& device, std::uint8_t channel_mask, std::uint8_t action) {
    std::vector<std::uint8_t> payload{channel_mask, action};
    // Never behind another request: a stop reaches the device at once.
    auto reply = co_await send_plain_request(device, kCmdStimGo, std::move(payload),
                                             stim_go_reply_key(channel_mask, action), RequestTurn::Never);
    if (!reply) co_return reply.take_error();
    const auto& p = reply->payload;
    // The size check guards p[0] and p[1]; a shorter reply is not logged but still counts as
    // success.
    if (p.size() >= 2 && log::enabled(log::target::stimulation, log::Level::Info))
        log::info(log::target::stimulation, "{}", stim_go_response_text(p[0], p[1]));
    co_return ok_status();
}

}  // namespace corvane::api
