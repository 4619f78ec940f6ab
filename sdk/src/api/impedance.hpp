// Impedance measurement on one device: the detector slot's updates and the
// one-call setting sequences.
//
// The slot updates lock the device's detector slot, which the frame-
// processing task holds for a whole EEG frame, a measurement and its
// callback included: run them on the blocking pool (runtime_spawn_blocking),
// never on a runtime worker and never with the GIL held.
//
// The sequences take the device by reference: co_await them at once and
// keep the device alive meanwhile. Each step is awaited and followed by its
// pause; a failed step ends the sequence with its error, and the steps
// already sent stay in effect. A cancelled sequence stops at its current
// wait.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "impedance/detector.hpp"
#include "impedance/noise_type.hpp"
#include "utils/result.hpp"

namespace corvane::api {

// Creates a detector (Both) when the slot is empty, replaces its callback
// and sets impedance mode.
void install_impedance_callback(const DeviceApi& device, impedance::ImpedanceCallback callback);
// Releases the callback, then the detector; clears impedance mode.
void clear_impedance_detector(const DeviceApi& device);
// Creates a detector of that type when the slot is empty, else changes its
// type; impedance mode is not touched.
void set_impedance_noise_type(const DeviceApi& device, impedance::NoiseType type);
// Only into an empty slot: a detector (Both) and impedance mode. True when
// this call created it.
bool create_impedance_detector(const DeviceApi& device);

// Transfer off, 250 Hz, Gain24, Normal, lead-off 31.2 Hz AC at 24 nA on
// every channel; then the detector when there is none. Transfer stays off.
asio::awaitable<Status> enable_impedance_detection_mode(const DeviceApi& device);
// Transfer off, 1000 Hz, lead-off channels off; nothing else changes.
asio::awaitable<Status> disable_impedance_detection_mode(const DeviceApi& device);
// Transfer on, `seconds` of sleep, transfer off.
asio::awaitable<Status> run_impedance_detection(const DeviceApi& device, std::uint64_t seconds);

// The longest sleep the runtime's timers can express.
inline constexpr std::uint64_t kMaxSleepSecs =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());

}  // namespace corvane::api
