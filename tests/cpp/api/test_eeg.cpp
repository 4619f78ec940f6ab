// EEG configuration operations over a fake transport: the frames they
// write, the recording guard, the process-wide rate, the device's gain code
// and settings record, the loss-counter baseline, and the parameter reply.
#include <gtest/gtest.h>

#include <functional>

#include "api/eeg.hpp"
#include "api/recording_state.hpp"
#include "answering_device.hpp"

namespace {

using namespace api_test;
using corvane::Status;
using corvane::api::DeviceApi;
using corvane::api::EegConfig;
using corvane::api::decode_eeg_config;
using namespace corvane::protocol;
namespace api = corvane::api;


using Op = std::function<asio::awaitable<Status>(const DeviceApi&)>;

// Runs the EEG configuration operations against a fake device and checks what they leave behind:
// the frame on the transport, the process-wide sample rate, the device's gain code and settings
// record, and the loss counters. Operations are coroutines, so this helper blocks until one has
// ended and the state can be read back. Rate and gain setters first check for a running recording,
// then update their records around the write, and a failing transport shows which update comes
// before it. The rate belongs to the process, so a new FakeDevice does not reset it. Parameter
// replies are decoded directly and through an answering device.
Status run(const DeviceApi& d, const Op& op) { return rt::runtime_block_on(op(d)); }

// The gain code is shared state behind its own mutex, so it is copied out under the lock. On a
// fresh device it is 6, the code of Gain24.
std::uint8_t gain_of(const DeviceApi& d) {
    std::lock_guard lock(d.eeg_gain->mutex);
    return d.eeg_gain->value;
}
// Returns a copy taken under the lock, which is released on return, so a test can compare the
// snapshot while later operations take the mutex again.
api::DeviceSettings settings_of(const DeviceApi& d) {
    std::lock_guard lock(d.settings->mutex);
    return d.settings->value;
}

// As codes these are 1, 0, 2, 3, 4, 5, 6, 0. Channel 1 differs from a fresh device's 6, so a gain
// stored by mistake is noticed.
std::array<EegGain, 8> mixed_gains() {
    return {EegGain::Gain2, EegGain::Gain1, EegGain::Gain4, EegGain::Gain6,
            EegGain::Gain8, EegGain::Gain12, EegGain::Gain24, EegGain::Gain1};
}

TEST(EegCommands, EveryOperationWritesItsFrame) {
    // The first and last channels set the bits 0x01 and 0x80 of the lead-off mask, which together
    // give 0x81.
    const std::array<bool, 8> ends{true, false, false, false, false, false, false, true};
    const std::array<EegSignalType, 8> types{EegSignalType::Normal, EegSignalType::TestSignal,
                                             EegSignalType::InternalShort, EegSignalType::Normal,
                                             EegSignalType::Normal, EegSignalType::Normal,
                                             EegSignalType::Normal, EegSignalType::TestSignal};
    // A single gain is repeated for all eight channels, so its frame has eight payload bytes and
    // the length 1 + 2 + 8 = 0x0B. The rate and gain rows pass only while no recording is marked
    // as running.
    const WireCase cases[] = {
        {"transfer on", [](auto& d) { return api::set_eeg_transfer(d, true); },
         {0xAA, 0x56, 0x04, 0x00, 0x11, 0x01, 0x00, 0x01, 0x8C}},
        {"transfer off", [](auto& d) { return api::set_eeg_transfer(d, false); },
         {0xAA, 0x56, 0x04, 0x00, 0x11, 0x01, 0x00, 0x00, 0x8B}},
        {"sample rate 1000", [](auto& d) { return api::set_eeg_sample_rate(d, EegSampleRate::Hz1000); },
         {0xAA, 0x56, 0x04, 0x00, 0x14, 0x01, 0x00, 0x02, 0xCB}},
        {"gain 24", [](auto& d) { return api::set_eeg_gain(d, EegGain::Gain24); },
         {0xAA, 0x56, 0x0B, 0x00, 0x16, 0x08, 0x00, 6, 6, 6, 6, 6, 6, 6, 6, 0x5D}},
        {"enable all lead-off", [](auto& d) { return api::enable_all_eeg_leadoff_channels(d); },
         {0xAA, 0x56, 0x04, 0x00, 0x19, 0x01, 0x00, 0xFF, 0xC8}},
    };
    expect_wire(cases);

    // The rest by code and payload.
    const WireCase payloads[] = {
        {"gain 8", [](auto& d) { return api::set_eeg_gain(d, EegGain::Gain8); }, command_bytes(0x16, Bytes(8, 4))},
        {"gains", [](auto& d) { return api::set_eeg_gains(d, mixed_gains()); }, command_bytes(0x16, {1, 0, 2, 3, 4, 5, 6, 0})},
        {"signal type", [](auto& d) { return api::set_eeg_signal_type(d, EegSignalType::TestSignal); }, command_bytes(0x15, Bytes(8, 1))},
        {"signal types", [types](auto& d) { return api::set_eeg_signal_types(d, types); }, command_bytes(0x15, {0, 1, 2, 0, 0, 0, 0, 1})},
        {"lead-off type", [](auto& d) { return api::set_eeg_leadoff_type(d, LeadoffType::Hz31_2); }, command_bytes(0x17, {2})},
        {"lead-off current", [](auto& d) { return api::set_eeg_leadoff_current(d, LeadoffCurrent::Na24); }, command_bytes(0x18, {1})},
        {"mask", [](auto& d) { return api::set_eeg_leadoff_channel_mask(d, 0x5A); }, command_bytes(0x19, {0x5A})},
        {"channels 1 and 8", [ends](auto& d) { return api::set_eeg_leadoff_channels(d, ends); }, command_bytes(0x19, {0x81})},
        {"no channels", [](auto& d) { return api::set_eeg_leadoff_channels(d, {}); }, command_bytes(0x19, {0x00})},
        {"disable all", [](auto& d) { return api::disable_all_eeg_leadoff_channels(d); }, command_bytes(0x19, {0x00})},
    };
    expect_wire(payloads);
}

// A refusal has to come before any side effect. Each row therefore checks that no write was
// started and that the rate, the gain code and the settings record are as before.
TEST(EegCommands, RecordingGuardRefusesAndLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        Op op;
        const char* text;
    };
    const Case cases[] = {
        {"rate", [](auto& d) { return api::set_eeg_sample_rate(d, EegSampleRate::Hz2000); },
         "Cannot change sample rate during EDF recording. Please stop recording first."},
        {"gain", [](auto& d) { return api::set_eeg_gain(d, EegGain::Gain1); },
         "Cannot change gain during EDF recording. Please stop recording first."},
        {"gains", [](auto& d) { return api::set_eeg_gains(d, mixed_gains()); },
         "Cannot change gains during EDF recording. Please stop recording first."},
    };
    // Stays in place for the whole test, so the setters at the end also run with a recording
    // marked.
    RecordingFlag recording(true);
    // A known value that differs from the 2000 requested below, so a rate stored before the guard
    // refused would be seen.
    api::store_eeg_sample_rate(500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        Status st = run(dev.api, c.op);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.text);
        EXPECT_EQ(dev.transport->started(), 0u);
        EXPECT_EQ(api::eeg_sample_rate(), 500u);
        // The refused gains have 0 and 1 as channel 1's code, so either one would replace this 6
        // if it got through.
        EXPECT_EQ(gain_of(dev.api), 6);
        EXPECT_FALSE(settings_of(dev.api).sample_rate_code);
        EXPECT_FALSE(settings_of(dev.api).gain_codes[0]);
    }
    // The other setters do not look at the recording.
    FakeDevice dev;
    EXPECT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_signal_type(d, EegSignalType::Normal); }).ok());
    EXPECT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_transfer(d, true); }).ok());
    EXPECT_TRUE(run(dev.api, [](auto& d) { return api::enable_all_eeg_leadoff_channels(d); }).ok());
    // One write for each of the three setters, which shows that they reached the transport and did
    // not merely return success.
    EXPECT_EQ(dev.transport->written_count(), 3u);
}

// Two records of the rate follow different rules. The process-wide rate changes before the write
// and keeps the new value if the write fails; the device's settings record changes only after
// success. After a failure they can differ, here 1000 Hz against code 6, which stands for 16000
// Hz.
TEST(EegCommands, SampleRateIsStoredBeforeTheSendAndRecordedAfterIt) {
    RecordingFlag not_recording(false);
    FakeDevice dev;
    ASSERT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_sample_rate(d, EegSampleRate::Hz16000); }).ok());
    EXPECT_EQ(api::eeg_sample_rate(), 16000u);
    EXPECT_EQ(settings_of(dev.api).sample_rate_code, std::optional<std::uint8_t>(6));

    // Later writes now fail with this text, which must reach the caller unchanged.
    dev.transport->fail_with("Failed to write to serial port: Broken pipe");
    Status st = run(dev.api, [](auto& d) { return api::set_eeg_sample_rate(d, EegSampleRate::Hz1000); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Failed to write to serial port: Broken pipe");
    EXPECT_EQ(api::eeg_sample_rate(), 1000u);  // stored although the write failed
    EXPECT_EQ(settings_of(dev.api).sample_rate_code, std::optional<std::uint8_t>(6));  // still the last sent
}

// Unlike the sample rate, gains change nothing when the write fails. The shared gain code is a
// single value and takes channel 1's code, while the settings record keeps all eight.
TEST(EegCommands, GainsAreRecordedOnlyAfterASuccessfulSend) {
    RecordingFlag not_recording(false);
    FakeDevice dev;
    // Before the first successful send the codes are unset, so an unknown gain is not mistaken for
    // code 0, which is Gain1.
    EXPECT_FALSE(settings_of(dev.api).gain_codes[7]);
    ASSERT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_gains(d, mixed_gains()); }).ok());
    EXPECT_EQ(gain_of(dev.api), 1);  // channel 1's code
    const std::array<std::uint8_t, 8> mixed{1, 0, 2, 3, 4, 5, 6, 0};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(settings_of(dev.api).gain_codes[i], mixed[i]) << i;

    ASSERT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_gain(d, EegGain::Gain8); }).ok());
    EXPECT_EQ(gain_of(dev.api), 4);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(settings_of(dev.api).gain_codes[i], 4) << i;

    dev.transport->fail_with("Failed to write to serial port");
    // The failed requests carry 0 and 1 as channel 1's code, so storing either would replace the 4
    // left by Gain8.
    for (const Op& op : {Op([](auto& d) { return api::set_eeg_gain(d, EegGain::Gain1); }),
                         Op([](auto& d) { return api::set_eeg_gains(d, mixed_gains()); })}) {
        Status st = run(dev.api, op);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "Failed to write to serial port");
        EXPECT_EQ(gain_of(dev.api), 4);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(settings_of(dev.api).gain_codes[i], 4) << i;
    }
}

// Loss is worked out from jumps in the sequence numbers against the last one seen, the baseline.
// Switching the transfer on clears it, so the first packet afterwards sets a new baseline whatever
// its number, and a pause is not counted as loss. The totals are kept: 5 packets before the pause
// and 3 + 2 after it make 10.
TEST(EegCommands, TransferOnStartsANewLossBaseline) {
    struct Case {
        const char* name;
        // Number of the first packet after the pause. It may lie far ahead of 100, directly after
        // it or below it, and none of these may count as loss.
        std::uint32_t resumed_at;
    };
    // Last record before the pause is 100; the device goes on counting
    // while paused, or starts again at 0.
    for (const Case& c : {Case{"numbering went on", 1100}, Case{"numbering restarted", 0}, Case{"next", 101}}) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        auto& stats = *dev.api.stream_context.eeg_loss_stats;
        // Packets 96 to 100, which leaves 100 as the baseline.
        api::count_eeg_packets(stats, eeg_packets(96, 5), 0);
        ASSERT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_transfer(d, false); }).ok());
        ASSERT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_transfer(d, true); }).ok());
        api::count_eeg_packets(stats, eeg_packets(c.resumed_at, 3), 500'000'000);
        api::count_eeg_packets(stats, eeg_packets(c.resumed_at + 3, 2), 600'000'000);
        EXPECT_EQ(stats.total_lost.load(), 0u);
        EXPECT_EQ(stats.total_received.load(), 10u);
        // Counting goes on from the new baseline.
        api::count_eeg_packets(stats, eeg_packets(c.resumed_at + 7, 1), 700'000'000);
        // With a start at 1100 the last packet was 1104 and the next is 1107, so 1105 and 1106 are
        // missing.
        EXPECT_EQ(stats.total_lost.load(), 2u);
    }
    // Without the transfer-on command the same jump counts as loss: a
    // transfer-off keeps the baseline.
    FakeDevice dev;
    auto& stats = *dev.api.stream_context.eeg_loss_stats;
    api::count_eeg_packets(stats, eeg_packets(96, 5), 0);
    ASSERT_TRUE(run(dev.api, [](auto& d) { return api::set_eeg_transfer(d, false); }).ok());
    api::count_eeg_packets(stats, eeg_packets(1100, 1), 500'000'000);
    // From 100 to 1100 the numbers 101 to 1099 are missing, which makes 999.
    EXPECT_EQ(stats.total_lost.load(), 999u);

    // A record handled while the command is being written sets no gap
    // either: the baseline is cleared before the write as well as after it.
    FakeDevice racing;
    auto& rs = *racing.api.stream_context.eeg_loss_stats;
    api::count_eeg_packets(rs, eeg_packets(96, 5), 0);
    // Packet 1100 is counted in the middle of the write. If the baseline were cleared only
    // afterwards, it would be compared with 100 and add 999 lost packets.
    racing.transport->on_written = [&rs](const Bytes&) {
        api::count_eeg_packets(rs, eeg_packets(1100, 1), 500'000'000);
    };
    ASSERT_TRUE(run(racing.api, [](auto& d) { return api::set_eeg_transfer(d, true); }).ok());
    api::count_eeg_packets(rs, eeg_packets(1101, 1), 510'000'000);
    EXPECT_EQ(rs.total_lost.load(), 0u);
    // Five packets before the command, one during the write and one after it: clearing the
    // baseline drops none of them from the count.
    EXPECT_EQ(rs.total_received.load(), 7u);
}

// Tags equal the codes of the matching set commands, for example 20 is 0x14 for the sample rate.
// Unknown codes turn into 0 one by one, so the list keeps its length: gains 7, 6, 0xFF become 0,
// 6, 0. As 0 is also the code of Gain1, the result does not tell an unknown gain from that one.
// The channel mask is taken as it is.
TEST(EegConfigDecoding, RulesForCodesTagsAndLengths) {
    using O = std::optional<std::uint8_t>;
    using L = std::optional<Bytes>;
    struct Case {
        const char* name;
        Bytes payload;
        // Selects two-byte lengths when true and one-byte lengths when false.
        bool is_v2;
        EegConfig expected;
    };
    // Empty values leave the single-code fields unset but give the two lists as present and empty.
    // In the truncated row, tag 22 claims nine bytes and has one, so it is dropped while the rate
    // before it stays.
    const Case cases[] = {
        {"the three settings", tlvs({{20, {2}}, {21, {0, 0, 1, 0, 0, 0, 0, 2}}, {22, Bytes(8, 6)}}), true,
         EegConfig{O(2), L(Bytes{0, 0, 1, 0, 0, 0, 0, 2}), L(Bytes(8, 6)), {}, {}, {}}},
        {"unknown codes become 0", tlvs({{20, {9}}, {21, {3, 2, 0xFF}}, {22, {7, 6, 0xFF}}}), true,
         EegConfig{O(0), L(Bytes{0, 2, 0}), L(Bytes{0, 6, 0}), {}, {}, {}}},
        {"lead-off fields", tlvs({{23, {2}}, {24, {1}}, {25, {0x81}}}), true,
         EegConfig{{}, {}, {}, O(2), O(1), O(0x81)}},
        {"lead-off unknown codes", tlvs({{23, {5}}, {24, {2}}}), true, EegConfig{{}, {}, {}, O(0), O(0), {}}},
        {"empty values", tlvs({{20, {}}, {21, {}}, {22, {}}, {23, {}}, {24, {}}, {25, {}}}), true,
         EegConfig{{}, L(Bytes{}), L(Bytes{}), {}, {}, {}}},
        {"later item replaces", tlvs({{20, {1}}, {20, {3}}}), true, EegConfig{O(3), {}, {}, {}, {}, {}}},
        {"unknown tags and the nesting tag skipped", tlvs({{18, {1, 2, 3}}, {99, {4}}, {20, {5}}}), true,
         EegConfig{O(5), {}, {}, {}, {}, {}}},
        {"empty payload", {}, true, EegConfig{}},
        {"one-byte lengths", Bytes{20, 1, 4, 22, 2, 6, 5}, false, EegConfig{O(4), {}, L(Bytes{6, 5}), {}, {}, {}}},
        {"truncated TLV keeps what came before", Bytes{20, 1, 0, 2, 22, 9, 0, 6}, true,
         EegConfig{O(2), {}, {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_eeg_config(c.payload, c.is_v2), c.expected);
    }
}

// The width of the lengths must come from the reply frame. Read with two-byte lengths, this
// payload's first length would be 1 + 3 * 256 = 769, far past its end, and neither field would be
// found.
TEST(EegCommands, GetEegParamsDecodesTheReplyWithItsOwnVersion) {
    AnsweringDevice d;
    d.answer([](std::uint8_t code, const Bytes&) {
        std::vector<Frame> out;
        if (code != api::kCmdEegParams) return out;
        Frame reply = frame_of(api::kReplyEegParams, Bytes{20, 1, 3, 22, 2, 6, 1});
        // Matches the one-byte lengths in the payload above; without this line the frame and its
        // content would disagree.
        reply.is_v2 = false;
        out.push_back(reply);
        return out;
    });
    auto r = d.run(api::get_eeg_params(d.dev.api));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->sample_rate, std::optional<std::uint8_t>(3));
    EXPECT_EQ(r->gains, std::optional<Bytes>(Bytes{6, 1}));
    EXPECT_EQ(d.dev.transport->wire(), (Bytes{0xAA, 0x56, 0x03, 0x00, 0x13, 0x00, 0x00, 0xDF}));

    // Takes the place of the first answer, so the second request gets no frame and ends at the
    // shortened limit.
    d.answer([](std::uint8_t, const Bytes&) { return std::vector<Frame>{}; });
    d.dev.api.request_timeout = std::chrono::milliseconds(20);
    auto r2 = d.run(api::get_eeg_params(d.dev.api));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message, "Request timeout");
}

}  // namespace
