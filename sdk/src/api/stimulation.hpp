// Stimulation control: arming the high-voltage circuit, loading one
// channel's parameters, and start / pause / stop. The device's replies are
// logged (target corvane_sdk::api::stimulation), never checked against what
// was sent (a go reply's bytes only help pick the call it answers); no value
// is checked beyond its width.
//
// Each operation takes the device by reference and must be co_awaited at
// once by a caller that keeps the device alive (see api/commands.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "api/requests.hpp"
#include "api/stim_go.hpp"
#include "model/stimulation_params.hpp"
#include "utils/result.hpp"

namespace corvane::api {

inline constexpr std::uint8_t kCmdStimArm = 0x41;
inline constexpr std::uint8_t kReplyStimArm = 0x42;
inline constexpr std::uint8_t kCmdStimParams = 0x43;
inline constexpr std::uint8_t kReplyStimParams = 0x44;

inline constexpr std::uint8_t kStimArmQuery = 0xFF;

inline constexpr const char* kEmptyResponse = "Empty response from device";

// Plain command, no reply awaited.
asio::awaitable<Status> set_stimulation_arm(const DeviceApi& device, bool armed);
// Request 0xFF, reply 0x42: byte 0 == 1 means armed.
asio::awaitable<Result<bool>> is_stimulation_armed(const DeviceApi& device);
// Request; a reply of 19 bytes or more is logged.
asio::awaitable<Status> set_stimulation_params(const DeviceApi& device, model::StimulationParams params);
// Request; a reply of 2 bytes or more is logged. start/pause/stop are this
// with CH0 alone (mask 0x01).
asio::awaitable<Status> stimulation_go(const DeviceApi& device, std::uint8_t channel_mask, std::uint8_t action);

// The go reply usually echoes the command's two bytes, but may carry the
// state the device reached, or fewer bytes. A go command is keyed by its
// channel bits and action: an echo goes to the oldest open command of its
// bytes; a reply of bytes a go command that gave up still owes answers no
// other one; anything else goes to the oldest open go command (see
// PendingRequests).
ReplyKey stim_go_reply_key(std::uint8_t channel_mask, std::uint8_t action);

// The log texts of the two replies.
std::string stim_params_response_text(const model::StimulationParams& p);
std::string stim_go_response_text(std::uint8_t channel_mask, std::uint8_t action);

}  // namespace corvane::api
