// Setting enums; a member's code is its position and is the byte on the wire.
#pragma once

#include <cstdint>

#include "protocol/enum_traits.hpp"

namespace corvane::protocol {

// The order is shared by hand with the table in eeg_sample_rate_hz and the name list below, so all
// three must change together.
enum class EegSampleRate : std::uint8_t { Hz250, Hz500, Hz1000, Hz2000, Hz4000, Hz8000, Hz16000 };
enum class EegSignalType : std::uint8_t { Normal, TestSignal, InternalShort };
enum class EegGain : std::uint8_t { Gain1, Gain2, Gain4, Gain6, Gain8, Gain12, Gain24 };
enum class LeadoffType : std::uint8_t { Dc, Hz7_8, Hz31_2 };
enum class LeadoffCurrent : std::uint8_t { Na6, Na24 };
enum class ImuSampleRate : std::uint8_t { Hz50, Hz100, Hz200 };
// The code indexes the accelerometer and gyroscope scale tables in imu_data.cpp, four entries
// each, so a new member needs an entry in both.
enum class ImuFullscale : std::uint8_t { Accel2G, Accel4G, Accel8G, Accel16G };
enum class MagSampleRate : std::uint8_t { Hz10, Hz20, Hz50, Hz100 };
// to_gauss scales these as 4, 8, 12 and 16 gauss full scale, in this order.
enum class MagFullscale : std::uint8_t { Range0, Range1, Range2, Range3 };
enum class AdcReportMode : std::uint8_t { Off, Normal, StimHigh, Auto };
// These codes differ from the mode byte described in StimulationParams, where 0 is off and 1 is
// sine, so neither can be cast to the other.
enum class StimMode : std::uint8_t { TDCS, TACS, TIS, Blank };
enum class StimPolarity : std::uint8_t { Anode, Cathode };
enum class OtaStatus : std::uint8_t { Idle, Downloading, Verifying, Success, Failed, DfuRebooting };
enum class ResponseResult : std::uint8_t { Success, Fail, Unsupported };

// Sampling rate in Hz of a rate code.
constexpr std::uint32_t eeg_sample_rate_hz(EegSampleRate r) {
    constexpr std::uint32_t hz[] = {250, 500, 1000, 2000, 4000, 8000, 16000};
    const auto c = static_cast<std::uint8_t>(r);
    // The bound is the table's length; code 3 gives 2000, and a code past the end falls back to
    // the first rate, as enum_from_byte does.
    return c < 7 ? hz[c] : 250;
}

// Amplifier gain factor of a gain code.
constexpr float eeg_gain_factor(EegGain g) {
    constexpr float gain[] = {1.0f, 2.0f, 4.0f, 6.0f, 8.0f, 12.0f, 24.0f};
    const auto c = static_cast<std::uint8_t>(g);
    // The code is a position, not the factor: code 5 gives 12, and 7 or more gives 1.
    return c < 7 ? gain[c] : 1.0f;
}

}  // namespace corvane::protocol

// The names must follow the enum's order and be complete: codes are generated from their count, so
// with one left out, the last member's byte would read as the first member.
CORVANE_ENUM_TRAITS(corvane::protocol::EegSampleRate, "EegSampleRate", "Hz250", "Hz500", "Hz1000", "Hz2000", "Hz4000", "Hz8000", "Hz16000");
CORVANE_ENUM_TRAITS(corvane::protocol::EegSignalType, "EegSignalType", "Normal", "TestSignal", "InternalShort");
CORVANE_ENUM_TRAITS(corvane::protocol::EegGain, "EegGain", "Gain1", "Gain2", "Gain4", "Gain6", "Gain8", "Gain12", "Gain24");
CORVANE_ENUM_TRAITS(corvane::protocol::LeadoffType, "LeadoffType", "Dc", "Hz7_8", "Hz31_2");
CORVANE_ENUM_TRAITS(corvane::protocol::LeadoffCurrent, "LeadoffCurrent", "Na6", "Na24");
CORVANE_ENUM_TRAITS(corvane::protocol::ImuSampleRate, "ImuSampleRate", "Hz50", "Hz100", "Hz200");
CORVANE_ENUM_TRAITS(corvane::protocol::ImuFullscale, "ImuFullscale", "Accel2G", "Accel4G", "Accel8G", "Accel16G");
CORVANE_ENUM_TRAITS(corvane::protocol::MagSampleRate, "MagSampleRate", "Hz10", "Hz20", "Hz50", "Hz100");
CORVANE_ENUM_TRAITS(corvane::protocol::MagFullscale, "MagFullscale", "Range0", "Range1", "Range2", "Range3");
CORVANE_ENUM_TRAITS(corvane::protocol::AdcReportMode, "AdcReportMode", "Off", "Normal", "StimHigh", "Auto");
CORVANE_ENUM_TRAITS(corvane::protocol::StimMode, "StimMode", "TDCS", "TACS", "TIS", "Blank");
CORVANE_ENUM_TRAITS(corvane::protocol::StimPolarity, "StimPolarity", "Anode", "Cathode");
CORVANE_ENUM_TRAITS(corvane::protocol::OtaStatus, "OtaStatus", "Idle", "Downloading", "Verifying", "Success", "Failed", "DfuRebooting");
// Three names make bytes 0 to 2 members. enum_from_byte reads any other byte as Success, so code
// that must tell an unknown result apart has to call is_member_code first.
CORVANE_ENUM_TRAITS(corvane::protocol::ResponseResult, "ResponseResult", "Success", "Fail", "Unsupported");
