// EEG configuration: transfer on/off, sample rate, signal types, gains,
// lead-off detection, and the read-back of the EEG parameters.
//
// Each operation takes the device by reference and must be co_awaited at
// once by a caller that keeps the device alive (see api/commands.hpp).
// Setters are plain commands: a success means the frame was written, not
// that the device took the setting.
//
// State touched here:
// - the recording guard (recording_active, api/recording_state.hpp) refuses
//   the rate, gain and gains setters before anything is sent or stored;
// - EEG_SAMPLE_RATE is stored before the rate command is sent and so
//   keeps the new rate after a failed write;
// - DeviceApi::eeg_gain (channel 1's code) and DeviceApi::settings (the rate
//   code and all eight gain codes) change only after a successful send;
// - a written transfer-on command restarts the loss counter's baseline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "protocol/enums.hpp"
#include "utils/result.hpp"

namespace corvane::api {

inline constexpr std::uint8_t kCmdEegTransfer = 0x11;
inline constexpr std::uint8_t kReplyEegParams = 0x12;
inline constexpr std::uint8_t kCmdEegParams = 0x13;
inline constexpr std::uint8_t kCmdEegSampleRate = 0x14;
inline constexpr std::uint8_t kCmdEegSignalType = 0x15;
inline constexpr std::uint8_t kCmdEegGain = 0x16;
inline constexpr std::uint8_t kCmdEegLeadoffType = 0x17;
inline constexpr std::uint8_t kCmdEegLeadoffCurrent = 0x18;
inline constexpr std::uint8_t kCmdEegLeadoffMask = 0x19;

inline constexpr std::size_t kEegChannels = 8;

inline constexpr const char* kSampleRateDuringRecording =
    "Cannot change sample rate during EDF recording. Please stop recording first.";
inline constexpr const char* kGainDuringRecording =
    "Cannot change gain during EDF recording. Please stop recording first.";
inline constexpr const char* kGainsDuringRecording =
    "Cannot change gains during EDF recording. Please stop recording first.";

// The decoded EEG parameter reply; a field is absent until its TLV is seen.
struct EegConfig {
    std::optional<std::uint8_t> sample_rate;                // EegSampleRate code
    std::optional<std::vector<std::uint8_t>> signal_types;  // EegSignalType codes
    std::optional<std::vector<std::uint8_t>> gains;         // EegGain codes
    std::optional<std::uint8_t> leadoff_type;
    std::optional<std::uint8_t> leadoff_current;
    std::optional<std::uint8_t> leadoff_mask;

    bool operator==(const EegConfig&) const = default;
};

// Unknown codes become the first member; unknown tags are skipped; a later
// item of a tag replaces an earlier one. Never fails.
EegConfig decode_eeg_config(std::span<const std::uint8_t> payload, bool is_v2);

asio::awaitable<Status> set_eeg_transfer(const DeviceApi& device, bool enable);
asio::awaitable<Result<EegConfig>> get_eeg_params(const DeviceApi& device);
asio::awaitable<Status> set_eeg_sample_rate(const DeviceApi& device, protocol::EegSampleRate rate);
asio::awaitable<Status> set_eeg_signal_type(const DeviceApi& device, protocol::EegSignalType type);
asio::awaitable<Status> set_eeg_signal_types(const DeviceApi& device,
                                             std::array<protocol::EegSignalType, kEegChannels> types);
asio::awaitable<Status> set_eeg_gain(const DeviceApi& device, protocol::EegGain gain);
asio::awaitable<Status> set_eeg_gains(const DeviceApi& device, std::array<protocol::EegGain, kEegChannels> gains);
asio::awaitable<Status> set_eeg_leadoff_type(const DeviceApi& device, protocol::LeadoffType type);
asio::awaitable<Status> set_eeg_leadoff_current(const DeviceApi& device, protocol::LeadoffCurrent current);
// Bit i is channel i + 1.
asio::awaitable<Status> set_eeg_leadoff_channel_mask(const DeviceApi& device, std::uint8_t mask);
asio::awaitable<Status> set_eeg_leadoff_channels(const DeviceApi& device, std::array<bool, kEegChannels> channels);
asio::awaitable<Status> enable_all_eeg_leadoff_channels(const DeviceApi& device);
asio::awaitable<Status> disable_all_eeg_leadoff_channels(const DeviceApi& device);

}  // namespace corvane::api
