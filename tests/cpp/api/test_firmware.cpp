// Firmware version reply parsing, and the firmware version and reboot
// commands end to end over a fake transport and the frame-processing task.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/firmware.hpp"
#include "answering_device.hpp"

namespace {

using namespace api_test;
using corvane::api::parse_firmware_version;
using corvane::api::version_text;

Bytes fw_payload(std::string_view device_type_bytes, std::size_t total = 20) {
    Bytes b{0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    for (char ch : device_type_bytes) b.push_back(static_cast<std::uint8_t>(ch));
    b.resize(std::max<std::size_t>(total, b.size()), 0);
    return b;
}

TEST(FirmwareVersion, ParsesTheReply) {
    struct Case {
        const char* name;
        Bytes payload;
        std::string device_type;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"ABC", fw_payload("ABC"), "ABC"},
        {"all NUL", fw_payload(""), ""},
        {"25 bytes, tail ignored", [] { auto b = fw_payload("XY", 20); b.insert(b.end(), {'Z', 'Z', 'Z', 'Z', 'Z'}); return b; }(),
         "XY"},
        {"full 12 bytes", fw_payload("ABCDEFGHIJKL"), "ABCDEFGHIJKL"},
        {"inner and leading NULs stay", fw_payload("\0A\0B"s), "\0A\0B"s},
        {"invalid byte", fw_payload("AB\xFF" "C"), "AB\xEF\xBF\xBD" "C"},
        {"cut-short sequence", fw_payload("A\xE2\x82"), "A\xEF\xBF\xBD"},
        // Each of these five bytes is a replacement character of its own.
        {"overlong and surrogate", fw_payload("\xC0\x80\xED\xA0\x80"),
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid multi-byte", fw_payload("\xC3\xA9\xF0\x9F\x98\x80"), "\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_firmware_version(c.payload);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->device_type, c.device_type);
        EXPECT_EQ(version_text(r->sw_version), "v0.0.0.1");
        EXPECT_EQ(version_text(r->hw_version), "v0.0.0.2");
    }
}

TEST(FirmwareVersion, TooShortReplyIsRefused) {
    for (std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{19}}) {
        SCOPED_TRACE(n);
        auto r = parse_firmware_version(Bytes(n, 0x41));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, fmt::format("Firmware version data too short: {} bytes (expected 20)", n));
    }
}

TEST(FirmwareVersion, VersionTextIsMostSignificantByteFirst) {
    Bytes p{0x00, 0x01, 0x02, 0x01, 0xFF, 0x00, 0x10, 0x0A};
    p.resize(20, 0);
    auto r = parse_firmware_version(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(version_text(r->sw_version), "v1.2.1.0");
    EXPECT_EQ(version_text(r->hw_version), "v10.16.0.255");
}

// Answers the version request with `payload` (nothing when absent).
struct AnsweringFirmware : AnsweringDevice {
    void answer_with(std::optional<Bytes> payload) {
        answer([payload](std::uint8_t code, const Bytes&) {
            std::vector<corvane::protocol::Frame> out;
            if (code == corvane::api::kCmdFirmwareVersion && payload)
                out.push_back(frame_of(corvane::api::kReplyFirmwareVersion, *payload));
            return out;
        });
    }
};

TEST(FirmwareCommands, GetFirmwareVersionEndToEnd) {
    AnsweringFirmware d;
    d.answer_with(fw_payload("ABC"));
    auto r = d.run(corvane::api::get_firmware_version(d.dev.api));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->device_type, "ABC");
    EXPECT_EQ(d.dev.transport->wire(), encoded(corvane::api::command_frame(0xA6)));
}

TEST(FirmwareCommands, GetFirmwareVersionFailures) {
    struct Case {
        const char* name;
        std::optional<Bytes> reply;
        std::optional<std::string> send_error;
        std::string expected;
    };
    const Case cases[] = {
        {"no reply", std::nullopt, std::nullopt, "Failed to get firmware version"},
        {"send error", fw_payload("A"), "Failed to write to serial port", "Failed to get firmware version"},
        {"short reply", Bytes(7, 0), std::nullopt, "Firmware version data too short: 7 bytes (expected 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringFirmware d;
        d.dev.api.request_timeout = std::chrono::milliseconds(30);
        d.answer_with(c.reply);
        if (c.send_error) d.dev.transport->fail_with(*c.send_error);
        auto r = d.run(corvane::api::get_firmware_version(d.dev.api));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.expected);
        EXPECT_EQ(r.error().cause, nullptr);
    }
}

TEST(FirmwareCommands, RebootWritesItsFrameAndWaitsForNothing) {
    FakeDevice dev;
    auto st = rt::runtime_block_on(corvane::api::reboot_device(dev.api));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(dev.transport->wire(), (Bytes{0xAA, 0x56, 0x03, 0x00, 0xA1, 0x00, 0x00, 0xE3}));

    dev.transport->fail_with("Failed to write to serial port: Broken pipe");
    st = rt::runtime_block_on(corvane::api::reboot_device(dev.api));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "Failed to write to serial port: Broken pipe");
}

}  // namespace
