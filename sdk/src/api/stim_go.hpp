// The go command (stimulation start, pause, stop, query) and what its action
// means to the rest of the system: the call order (an abort passes what
// would undo it) and the pairing of its replies.
#pragma once

#include <cstdint>

namespace corvane::api {

inline constexpr std::uint8_t kCmdStimGo = 0x45;
inline constexpr std::uint8_t kReplyStimGo = 0x46;

inline constexpr std::uint8_t kStimCh0 = 0x01;
// The channel bits of a mask (bit 0 CH0, bit 1 CH1); the others mean nothing.
inline constexpr std::uint8_t kStimChannelBits = 0x03;

inline constexpr std::uint8_t kStimStop = 0x00;
inline constexpr std::uint8_t kStimPlay = 0x01;
inline constexpr std::uint8_t kStimPause = 0x02;
inline constexpr std::uint8_t kStimGoQuery = 0xFF;

// What a go action does to the channels of its mask.
enum class GoAction : std::uint8_t {
    Start,  // play
    Halt,   // stop or pause: an abort
    Other,  // a query, or an action the device does not name
};

constexpr GoAction go_action(std::uint8_t action) {
    switch (action) {
        case kStimPlay: return GoAction::Start;
        case kStimStop:
        case kStimPause: return GoAction::Halt;
        default: return GoAction::Other;
    }
}

}  // namespace corvane::api
