// IMU, magnetometer, ADC, battery and stimulation operations over a fake
// transport: the frames they write, the decoding of their replies and the
// log records of the stimulation replies.
#include <gtest/gtest.h>

#include <functional>

#include "answering_device.hpp"
#include "api/adc.hpp"
#include "api/sensors.hpp"
#include "api/stimulation.hpp"
#include "log_capture.hpp"

namespace {

using namespace api_test;
using corvane::Status;
using corvane::api::DeviceApi;
using corvane::api::SensorConfig;
using namespace corvane::protocol;
namespace api = corvane::api;
namespace model = corvane::model;

using Op = std::function<asio::awaitable<Status>(const DeviceApi&)>;

// Checks the sensor, ADC, battery and stimulation operations from both sides of a fake transport.
// Plain commands are run and the bytes they wrote are compared with a written-out frame or with a
// code and payload. For operations that wait for a reply, a callback looks at the command code and
// returns the frames the device would send; the test then checks the decoded value, the error text
// or the log records. Cases sit in tables, and where a row needs a device it is built inside the
// loop, so no frames or answers carry over to the next row.
TEST(DeviceConfigCommands, EveryPlainCommandWritesItsFrame) {
    // The literals show the layout: two fixed bytes, a little-endian length, the command code, a
    // little-endian payload length, the payload and one closing byte. The first length counts
    // code, payload length field and payload, so one payload byte gives 1 + 2 + 1 = 4 and the
    // contact test's ten give 0x0D. Its three 16-bit values also go low byte first: 1000 is E8 03,
    // 100 is 64 00 and 10000 is 10 27.
    const WireCase cases[] = {
        {"imu rate 200", [](auto& d) { return api::set_imu_sample_rate(d, ImuSampleRate::Hz200); },
         {0xAA, 0x56, 0x04, 0x00, 0x24, 0x01, 0x00, 0x02, 0x62}},
        {"mag range 3", [](auto& d) { return api::set_mag_fullscale(d, MagFullscale::Range3); },
         {0xAA, 0x56, 0x04, 0x00, 0x35, 0x01, 0x00, 0x03, 0x14}},
        {"imu transfer on", [](auto& d) { return api::set_imu_transfer(d, true); },
         {0xAA, 0x56, 0x04, 0x00, 0x21, 0x01, 0x00, 0x01, 0x25}},
        {"adc transfer on", [](auto& d) { return api::set_adc_transfer(d, true); },
         {0xAA, 0x56, 0x04, 0x00, 0x51, 0x01, 0x00, 0x01, 0x17}},
        {"adc transfer off", [](auto& d) { return api::set_adc_transfer(d, false); },
         {0xAA, 0x56, 0x04, 0x00, 0x51, 0x01, 0x00, 0x00, 0x10}},
        {"adc mode 2", [](auto& d) { return api::set_adc_mode(d, 2); },
         {0xAA, 0x56, 0x04, 0x00, 0x55, 0x01, 0x00, 0x02, 0x46}},
        {"contact test",
         [](auto& d) { return api::configure_contact_test(d, {1, 2, 3, 1000, 100, 10000, 1}); },
         {0xAA, 0x56, 0x0D, 0x00, 0x56, 0x0A, 0x00, 0x01, 0x02, 0x03, 0xE8, 0x03, 0x64, 0x00, 0x10, 0x27, 0x01,
          0x74}},
    };
    // ADC transfer on and off differ in the payload and in the last byte, 0x17 against 0x10, so a
    // closing byte that ignored the payload would fail here.
    expect_wire(cases);

    // The rest by code and payload.
    const WireCase payloads[] = {
        {"imu transfer off", [](auto& d) { return api::set_imu_transfer(d, false); }, command_bytes(0x21, {0})},
        {"imu range", [](auto& d) { return api::set_imu_fullscale(d, ImuFullscale::Accel16G); }, command_bytes(0x25, {3})},
        {"mag transfer on", [](auto& d) { return api::set_mag_transfer(d, true); }, command_bytes(0x31, {1})},
        {"mag rate", [](auto& d) { return api::set_mag_sample_rate(d, MagSampleRate::Hz50); }, command_bytes(0x34, {2})},
        {"adc mode above 3", [](auto& d) { return api::set_adc_mode(d, 7); }, command_bytes(0x55, {7})},
        {"contact test defaults", [](auto& d) { return api::configure_contact_test(d, {1, 0, 1}); }, command_bytes(0x56, {1, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"arm", [](auto& d) { return api::set_stimulation_arm(d, true); }, command_bytes(0x41, {1})},
        {"disarm", [](auto& d) { return api::set_stimulation_arm(d, false); }, command_bytes(0x41, {0})},
    };
    // Mode 7 goes out as it is, neither clamped to 3 nor refused. A contact test given three
    // values still sends ten bytes, with zeros for the rest, so the payload length does not depend
    // on how many were set.
    expect_wire(payloads);
}

// The tags equal the command codes that set the same value: 36 is 0x24 for the IMU rate, 52 is
// 0x34 for the magnetometer rate. A code the sensor does not know becomes 0 instead of dropping
// the field. Each sensor has its own table, so 3 is unknown as an IMU rate but stands as a
// magnetometer rate, where 4 turns into 0.
TEST(SensorConfigDecoding, RulesForCodesTagsAndLengths) {
    using O = std::optional<std::uint8_t>;
    using L = std::optional<Bytes>;
    using Decode = SensorConfig (*)(std::span<const std::uint8_t>, bool);
    struct Case {
        const char* name;
        Decode decode;
        Bytes payload;
        // Holds rate code, range code and raw factor bytes, in that order. An unset optional means
        // that no value was found, which is not the same as the 0 stored for an unknown code.
        SensorConfig expected;
    };
    // The float 1.0 in little-endian order. The decoder passes the factor on as bytes without
    // converting it, so even a one-byte factor is kept.
    const Bytes one_f{0x00, 0x00, 0x80, 0x3F};
    // An empty range leaves its field unset, while an empty factor is stored as an empty byte
    // list. In the truncated row, 36, 1, 0, 1 is complete and gives rate 1; tag 37 then claims
    // five bytes with one left, so it is dropped and the rate is kept.
    const Case cases[] = {
        {"imu all three", api::decode_imu_config, tlvs({{36, {2}}, {37, {3}}, {38, one_f}}), {O(2), O(3), L(one_f)}},
        {"imu unknown rate", api::decode_imu_config, tlvs({{36, {3}}}), {O(0), {}, {}}},
        {"imu unknown range", api::decode_imu_config, tlvs({{37, {4, 1}}}), {{}, O(0), {}}},
        {"mag rate 3", api::decode_mag_config, tlvs({{52, {3}}}), {O(3), {}, {}}},
        {"mag rate 4", api::decode_mag_config, tlvs({{52, {4}}, {53, {2}}, {54, {9}}}), {O(0), O(2), L(Bytes{9})}},
        {"empty range only", api::decode_imu_config, tlvs({{37, {}}}), {}},
        {"empty factor", api::decode_imu_config, tlvs({{38, {}}}), {{}, {}, L(Bytes{})}},
        {"later wins", api::decode_imu_config, tlvs({{37, {1}}, {37, {2}}}), {{}, O(2), {}}},
        {"flat shape: leading reply tag skipped", api::decode_mag_config, tlvs({{50, {}}, {52, {1}}, {53, {1}}}),
         {O(1), O(1), {}}},
        {"imu tags mean nothing to mag", api::decode_mag_config, tlvs({{36, {1}}, {37, {1}}}), {}},
        {"truncated second TLV", api::decode_imu_config, Bytes{36, 1, 0, 1, 37, 5, 0, 1}, {O(1), {}, {}}},
        {"empty payload", api::decode_mag_config, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // True selects two-byte lengths, low byte first. The width is not stored in the payload,
        // so the caller has to pass the right flag.
        EXPECT_EQ(c.decode(c.payload, true), c.expected);
    }
    // A V1 reply has one-byte lengths.
    EXPECT_EQ(api::decode_imu_config(Bytes{36, 1, 2, 38, 2, 7, 8}, false), (SensorConfig{O(2), {}, L(Bytes{7, 8})}));
}

TEST(DeviceConfigRequests, ParamsReadBacksAndTheirFrames) {
    AnsweringDevice d;
    // Any other command code gets no frame, so a getter that sent the wrong code would time out
    // instead of decoding something.
    d.answer([](std::uint8_t code, const Bytes&) {
        std::vector<Frame> out;
        if (code == api::kCmdImuParams) out.push_back(frame_of(api::kReplyImuParams, tlvs({{36, {1}}, {37, {2}}})));
        if (code == api::kCmdMagParams) out.push_back(frame_of(api::kReplyMagParams, tlvs({{52, {3}}})));
        return out;
    });
    auto imu = d.run(api::get_imu_params(d.dev.api));
    ASSERT_TRUE(imu.ok()) << imu.error().message;
    // The reply carries no factor tag, so the third field stays unset.
    EXPECT_EQ(*imu, (SensorConfig{1, 2, {}}));
    auto mag = d.run(api::get_mag_params(d.dev.api));
    ASSERT_TRUE(mag.ok()) << mag.error().message;
    EXPECT_EQ(*mag, (SensorConfig{3, {}, {}}));
    // A request without payload has length 3, the code plus the two-byte payload length, which is
    // itself 00 00.
    const auto frames = d.dev.transport->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Bytes{0xAA, 0x56, 0x03, 0x00, 0x23, 0x00, 0x00, 0x3E}));
    EXPECT_EQ(frames[1], (Bytes{0xAA, 0x56, 0x03, 0x00, 0x33, 0x00, 0x00, 0x9C}));
}

TEST(BatteryStatus, ReplyRecordAndShortReply) {
    struct Case {
        const char* name;
        Bytes reply;
        bool ok;
    };
    // One byte of percent, three little-endian 16-bit values and the charge state: 0x4B is 75, 10
    // 0E is 0x0E10 or 3600 mV, FB FF is -5 as a signed number, and 64 05 is 0x0564 or 1380 mV.
    const Bytes record{0x4B, 0x10, 0x0E, 0xFB, 0xFF, 0x64, 0x05, 0x01};
    Bytes sixteen = record;
    // Bytes after the eighth must not change the result, so this row expects the same values as
    // the plain record.
    sixteen.insert(sixteen.end(), 8, 0xEE);
    for (const Case& c : {Case{"8 bytes", record, true}, Case{"16 bytes", sixteen, true},
                          Case{"7 bytes", Bytes(record.begin(), record.end() - 1), false}, Case{"empty", {}, false}}) {
        SCOPED_TRACE(c.name);
        AnsweringDevice d;
        d.answer([&c](std::uint8_t code, const Bytes&) {
            std::vector<Frame> out;
            if (code == api::kCmdBatteryStatus) out.push_back(frame_of(api::kReplyBatteryStatus, c.reply));
            return out;
        });
        auto r = d.run(api::get_battery_status(d.dev.api));
        // Compared before the result is looked at, so the request is also confirmed in the rows
        // whose reply is too short.
        EXPECT_EQ(d.dev.transport->wire(), (Bytes{0xAA, 0x56, 0x03, 0x00, 0x5C, 0x00, 0x00, 0x1E}));
        if (!c.ok) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "AdcBatteryStatusPacket too short");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->bat_percent, 75);
        EXPECT_EQ(r->bat_voltage_mv, 3600);
        EXPECT_EQ(r->ntc_temp_c, -5);
        EXPECT_EQ(r->ntc_voltage_mv, 1380);
        EXPECT_EQ(r->charge_state, 1);
    }
}

// A payload of 0xFF asks for the state, where 1 or 0 would set it. Only a first byte of 1 reads as
// armed, so the reply 2, 1 means disarmed. An empty reply is an error and not a disarmed state.
TEST(Stimulation, ArmStateReply) {
    struct Case {
        const char* name;
        // Unset means that the device sends no frame at all, while empty Bytes is a frame without
        // payload; the two end in different errors.
        std::optional<Bytes> reply;
        std::optional<bool> armed;
        // Read only when armed is unset, so rows that expect success can leave it null.
        const char* error;
    };
    const Case cases[] = {
        {"armed", Bytes{1}, true, nullptr},
        {"disarmed", Bytes{0}, false, nullptr},
        {"other value", Bytes{2, 1}, false, nullptr},
        {"empty", Bytes{}, std::nullopt, "Empty response from device"},
        {"no reply", std::nullopt, std::nullopt, "Request timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringDevice d;
        // The row without a reply waits out this whole limit, so it is kept small.
        d.dev.api.request_timeout = std::chrono::milliseconds(20);
        d.answer([&c](std::uint8_t code, const Bytes& payload) {
            std::vector<Frame> out;
            // The payload is matched too: a request that set the state instead of asking for it
            // would go unanswered.
            if (code == api::kCmdStimArm && payload == Bytes{0xFF} && c.reply)
                out.push_back(frame_of(api::kReplyStimArm, *c.reply));
            return out;
        });
        auto r = d.run(api::is_stimulation_armed(d.dev.api));
        EXPECT_EQ(d.dev.transport->wire(), encoded(api::command_frame(0x41, {0xFF})));
        if (c.armed) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_EQ(*r, *c.armed);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Stimulation, ParamsRecordAndItsLoggedEcho) {
    // Encodes to 19 bytes: channel and mode take one each, frequency and current two each, the
    // three durations four each and the label one. The hold time 1200000 is 0x124F80 and is sent
    // as 80 4F 12 00.
    const model::StimulationParams sent{0, 3, 0, 2000, 30000, 1200000, 30000, 1};
    struct Case {
        const char* name;
        // Receives the payload that was really sent, so the echo row can return it unchanged and
        // the short row can cut its last byte.
        std::function<Bytes(const Bytes&)> reply;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"echo", [](const Bytes& p) { return p; },
         {"Stim params response: chan=0, mode=0x03, freq=0Hz, current=2000µA, ramp_up=30000ms, hold=1200000ms, "
          "ramp_down=30000ms, label_id=1"}},
        {"18 bytes: not logged", [](const Bytes& p) { return Bytes(p.begin(), p.end() - 1); }, {}},
        {"another record",
         [](const Bytes&) {
             model::StimulationParams p{1, 0xFF, 105, 4000, 1, 0, 4294967295u, 255};
             auto b = p.encode();
             Bytes out(b.begin(), b.end());
             out.push_back(0xAB);  // a longer reply decodes its first 19 bytes
             return out;
         },
         {"Stim params response: chan=1, mode=0xff, freq=10.5Hz, current=4000µA, ramp_up=1ms, hold=0ms, "
          "ramp_down=4294967295ms, label_id=255"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::testing::LogCapture logs;
        AnsweringDevice d;
        d.answer([&c](std::uint8_t code, const Bytes& payload) {
            std::vector<Frame> out;
            if (code == api::kCmdStimParams) out.push_back(frame_of(api::kReplyStimParams, c.reply(payload)));
            return out;
        });
        // The operation succeeds even when the reply is one byte short or holds other values than
        // those sent; the reply affects only the log.
        ASSERT_TRUE(d.run(api::set_stimulation_params(d.dev.api, sent)).ok());
        EXPECT_EQ(d.dev.transport->wire(),
                  encoded(api::command_frame(0x43, {0x00, 0x03, 0x00, 0x00, 0xD0, 0x07, 0x30, 0x75, 0x00, 0x00, 0x80,
                                                    0x4F, 0x12, 0x00, 0x30, 0x75, 0x00, 0x00, 0x01})));
        std::vector<std::string> stim;
        for (const auto& r : logs.records())
            if (r.target == "corvane_sdk::api::stimulation") stim.push_back(r.message);
        EXPECT_EQ(stim, c.logged);
    }
}

// The field counts tenths of a hertz, so 105 prints as 10.5, and 65535, the most its 16 bits hold,
// as 6553.5. The searched text ends in Hz because freq=10 alone would also match freq=10.5Hz.
TEST(Stimulation, FrequencyIsTheShortestFormOfTheFloat) {
    for (auto [tenths, text] : {std::pair{100, "freq=10Hz"}, {105, "freq=10.5Hz"}, {3, "freq=0.3Hz"},
                                {1, "freq=0.1Hz"}, {65535, "freq=6553.5Hz"}, {0, "freq=0Hz"}}) {
        model::StimulationParams p;
        p.freq_hz_10x = static_cast<std::uint16_t>(tenths);
        EXPECT_NE(api::stim_params_response_text(p).find(text), std::string::npos) << tenths;
    }
}

// The reply's first byte is a channel mask, bit 0 for CH0 and bit 1 for CH1. Higher bits are
// ignored: 0xFD is binary 11111101 and names just CH0. The second byte is the action, and a code
// without a name, such as 7, is logged as UNKNOWN. A third byte is ignored, and with fewer than
// two nothing is logged although the command succeeds.
TEST(Stimulation, GoCommandsAndTheirLoggedReplies) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<Status>(const DeviceApi&)> op;
        Bytes sent;
        Bytes reply;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"both play", [](auto& d) { return api::stimulation_go(d, 0x03, 1); }, {3, 1}, {3, 1},
         {"Stim go response: channels=[CH0, CH1], action=PLAY (0x01)"}},
        {"unknown", [](auto& d) { return api::stimulation_go(d, 0x00, 7); }, {0, 7}, {0, 7},
         {"Stim go response: channels=[], action=UNKNOWN (0x07)"}},
        // What the device answers is logged from its own bytes.
        {"both play answered 00 07", [](auto& d) { return api::stimulation_go(d, 0x03, 1); }, {3, 1}, {0, 7},
         {"Stim go response: channels=[], action=UNKNOWN (0x07)"}},
        {"stop answered FD 00", [](auto& d) { return api::stimulation_go(d, 0x01, 0); }, {1, 0}, {0xFD, 0},
         {"Stim go response: channels=[CH0], action=STOP (0x00)"}},
        {"query, high bits ignored", [](auto& d) { return api::stimulation_go(d, 0xFC, 0xFF); }, {0xFC, 0xFF},
         {0xFC, 0xFF}, {"Stim go response: channels=[], action=QUERY (0xff)"}},
        {"CH1 pause", [](auto& d) { return api::stimulation_go(d, 0x02, 2); }, {2, 2}, {2, 2, 9},
         {"Stim go response: channels=[CH1], action=PAUSE (0x02)"}},
        {"short reply: not logged", [](auto& d) { return api::stimulation_go(d, 0x01, 0); }, {1, 0}, {1}, {}},
        {"empty reply: not logged", [](auto& d) { return api::stimulation_go(d, 0x01, 2); }, {1, 2}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::testing::LogCapture logs;
        AnsweringDevice d;
        d.answer([&c](std::uint8_t code, const Bytes&) {
            std::vector<Frame> out;
            // Answers with the row's bytes whatever payload arrived; what was sent is checked on
            // the wire afterwards.
            if (code == api::kCmdStimGo) out.push_back(frame_of(api::kReplyStimGo, c.reply));
            return out;
        });
        ASSERT_TRUE(d.run(c.op(d.dev.api)).ok());
        EXPECT_EQ(d.dev.transport->wire(), encoded(api::command_frame(0x45, c.sent)));
        std::vector<std::string> stim;
        for (const auto& r : logs.records())
            if (r.target == "corvane_sdk::api::stimulation" && r.level == corvane::log::Level::Info)
                stim.push_back(r.message);
        EXPECT_EQ(stim, c.logged);
    }
    // No reply: the request's time-out.
    AnsweringDevice d;
    d.dev.api.request_timeout = std::chrono::milliseconds(20);
    // This device has no answer set up. The go command waits for a reply, so a frame that was
    // written is not yet a success.
    Status st = d.run(api::stimulation_go(d.dev.api, 1, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Request timeout");
}

}  // namespace
