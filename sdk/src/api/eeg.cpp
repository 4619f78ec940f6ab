/*
 * Sends the EEG commands through send_plain or send_plain_request and decodes the parameter reply.
 * Enum values go out as one-byte codes: one byte for a device-wide setting, eight for a
 * per-channel one, with the single-value setters filling all eight alike. The rate and gain
 * setters first ask recording_active, then hand send_plain a callback that records the new codes
 * in the device's slots under their mutexes. The signal type and lead-off setters record nothing
 * here.
 */
#include "api/eeg.hpp"

#include "api/commands.hpp"
#include "api/recording_state.hpp"

namespace corvane::api {

using protocol::EegGain;

// Scalar items use just their first byte, and an empty one leaves the field as it was. List items
// keep their own length, which need not be eight, and an empty one gives a present but empty list.
EegConfig decode_eeg_config(std::span<const std::uint8_t> payload, bool is_v2) {
    EegConfig c;
    auto each = [](const std::vector<std::uint8_t>& v, auto map) {
        std::vector<std::uint8_t> out;
        out.reserve(v.size());
        for (std::uint8_t b : v) out.push_back(map(b));
        return out;
    };
    // Applied byte by byte to a list: {1, 3, 2} becomes {1, 0, 2}.
    auto signal_type = [](std::uint8_t b) -> std::uint8_t { return (b == 1 || b == 2) ? b : 0; };
    // Codes 0 to 6 pass and the rest become 0, so a gains item of {6, 7} decodes to {6, 0}.
    auto below7 = [](std::uint8_t b) -> std::uint8_t { return b < 7 ? b : 0; };
    for (const auto& item : protocol::parse_tlvs(payload, is_v2)) {
        const auto& v = item.value;
        switch (item.tag) {
            case kCmdEegSampleRate:
                if (!v.empty()) c.sample_rate = below7(v[0]);
                break;
            case kCmdEegSignalType: c.signal_types = each(v, signal_type); break;
            case kCmdEegGain: c.gains = each(v, below7); break;
            case kCmdEegLeadoffType:
                if (!v.empty()) c.leadoff_type = signal_type(v[0]);
                break;
            case kCmdEegLeadoffCurrent:
                if (!v.empty()) c.leadoff_current = v[0] == 1 ? 1 : 0;
                break;
            case kCmdEegLeadoffMask:
                if (!v.empty()) c.leadoff_mask = v[0];
                break;
            default: break;
        }
    }
    return c;
}

asio::awaitable<Status> set_eeg_transfer(const DeviceApi& device, bool enable) {
    // The device may have gone on counting while paused, or start again at
    // 0: the next record sets a new baseline instead of counting a gap.
    // Cleared before the write too, for a first record that is handled
    // before this call resumes after the write.
    auto& stats = *device.stream_context.eeg_loss_stats;
    if (enable) restart_eeg_loss_baseline(stats);
    Status st = co_await send_plain(device, kCmdEegTransfer, static_cast<std::uint8_t>(enable ? 1 : 0));
    // Runs after a successful write alone; a failed one has still had the restart above.
    if (st && enable) restart_eeg_loss_baseline(stats);
    co_return st;
}

asio::awaitable<Result<EegConfig>> get_eeg_params(const DeviceApi& device) {
    // The request has an empty payload and is matched to its answer by the reply type; an error of
    // the request is passed on to the caller.
    auto reply = co_await send_plain_request(device, kCmdEegParams, {}, kReplyEegParams);
    if (!reply) co_return reply.take_error();
    co_return decode_eeg_config(reply->payload, reply->is_v2);
}

asio::awaitable<Status> set_eeg_sample_rate(const DeviceApi& device, protocol::EegSampleRate rate) {
    // Checked once, ahead of the store below, so a refused call changes neither the stored rate
    // nor the device's settings.
    if (recording_active()) co_return Error(kSampleRateDuringRecording);
    // Stored before the send: a failed write leaves the new rate stored. And
    // again as it is written, so that calls overlapping leave the last one written.
    const auto hz = protocol::eeg_sample_rate_hz(rate);
    store_eeg_sample_rate(hz);
    const auto code = static_cast<std::uint8_t>(rate);
    // The callback holds the device by reference and may run after a suspension, so the device
    // must outlive the whole await; hz and code are copied.
    auto sending = send_plain(device, kCmdEegSampleRate, code, [&device, hz, code] {  // g++ 12: see suspend()
        store_eeg_sample_rate(hz);
        std::lock_guard lock(device.settings->mutex);
        device.settings->value.sample_rate_code = code;
    });
    co_return co_await std::move(sending);
}

namespace {
// Keeps channel order: element 0 is the code of channel 1.
template <typename E>
std::vector<std::uint8_t> codes_of(const std::array<E, kEegChannels>& values) {
    std::vector<std::uint8_t> out;
    out.reserve(kEegChannels);
    for (E e : values) out.push_back(static_cast<std::uint8_t>(e));
    return out;
}

void store_gain(const DeviceApi& device, std::uint8_t code) {
    std::lock_guard lock(device.eeg_gain->mutex);
    device.eeg_gain->value = code;
}
}  // namespace

asio::awaitable<Status> set_eeg_signal_types(const DeviceApi& device,
                                             std::array<protocol::EegSignalType, kEegChannels> types) {
    co_return co_await send_plain(device, kCmdEegSignalType, codes_of(types));
}

asio::awaitable<Status> set_eeg_signal_type(const DeviceApi& device, protocol::EegSignalType type) {
    std::array<protocol::EegSignalType, kEegChannels> types;
    types.fill(type);
    co_return co_await set_eeg_signal_types(device, types);
}

namespace {
// Recorded as the frame is written, in write order.
asio::awaitable<Status> send_gains(const DeviceApi& device, std::array<EegGain, kEegChannels> gains) {
    auto codes = codes_of(gains);
    auto sending = send_plain(device, kCmdEegGain, codes, [&device, codes] {  // g++ 12: see suspend()
        // The slot has room for one code and gets channel 1's: with codes {6, 2, ...} it holds 6.
        // feed_locked in frame_processing.cpp gives that code to the impedance detector with each
        // packet. store_gain unlocks before the settings mutex is taken, so the two locks are not
        // held together here.
        store_gain(device, codes[0]);
        std::lock_guard lock(device.settings->mutex);
        for (std::size_t i = 0; i < kEegChannels; ++i) device.settings->value.gain_codes[i] = codes[i];
    });
    co_return co_await std::move(sending);
}
}  // namespace

asio::awaitable<Status> set_eeg_gains(const DeviceApi& device, std::array<EegGain, kEegChannels> gains) {
    if (recording_active()) co_return Error(kGainsDuringRecording);
    co_return co_await send_gains(device, gains);
}

// Goes to send_gains directly, not through set_eeg_gains, so a refusal carries this setter's own
// message.
asio::awaitable<Status> set_eeg_gain(const DeviceApi& device, EegGain gain) {
    if (recording_active()) co_return Error(kGainDuringRecording);
    std::array<EegGain, kEegChannels> gains;
    gains.fill(gain);
    co_return co_await send_gains(device, gains);
}

asio::awaitable<Status> set_eeg_leadoff_type(const DeviceApi& device, protocol::LeadoffType type) {
    co_return co_await send_plain(device, kCmdEegLeadoffType, static_cast<std::uint8_t>(type));
}

asio::awaitable<Status> set_eeg_leadoff_current(const DeviceApi& device, protocol::LeadoffCurrent current) {
    co_return co_await send_plain(device, kCmdEegLeadoffCurrent, static_cast<std::uint8_t>(current));
}

asio::awaitable<Status> set_eeg_leadoff_channel_mask(const DeviceApi& device, std::uint8_t mask) {
    co_return co_await send_plain(device, kCmdEegLeadoffMask, mask);
}

asio::awaitable<Status> set_eeg_leadoff_channels(const DeviceApi& device, std::array<bool, kEegChannels> channels) {
    std::uint8_t mask = 0;
    // Channels 1 and 3 on set bits 0 and 2, so the mask is 0x05.
    for (std::size_t i = 0; i < kEegChannels; ++i)
        if (channels[i]) mask |= static_cast<std::uint8_t>(1u << i);
    co_return co_await set_eeg_leadoff_channel_mask(device, mask);
}

asio::awaitable<Status> enable_all_eeg_leadoff_channels(const DeviceApi& device) {
    co_return co_await set_eeg_leadoff_channel_mask(device, 0xFF);
}

asio::awaitable<Status> disable_all_eeg_leadoff_channels(const DeviceApi& device) {
    co_return co_await set_eeg_leadoff_channel_mask(device, 0x00);
}

}  // namespace corvane::api
