/*
 * Manages the detector slot that the frame task feeds, and drives a device through the settings an
 * impedance measurement needs. The slot functions change the detector and the mode flag under the
 * slot's mutex, while process_frame reads the flag without it and then checks the slot again under
 * the lock. The enable and disable sequences walk a table of steps through run_steps; enabling
 * then creates a detector on the blocking pool. Transfer stays off after either, so
 * run_impedance_detection comes after enabling to let samples flow for a set time.
 */
#include "api/impedance.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include "api/eeg.hpp"
#include "api/recording_state.hpp"
#include "impedance/filter_detector.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace corvane::api {

using namespace std::chrono_literals;
using impedance::NoiseType;
using protocol::EegGain;
using protocol::EegSampleRate;
using protocol::EegSignalType;
using protocol::LeadoffCurrent;
using protocol::LeadoffType;

// ---- the slot --------------------------------------------------------------------------

void install_impedance_callback(const DeviceApi& device, impedance::ImpedanceCallback callback) {
    std::lock_guard lock(device.impedance_detector->mutex);
    auto& detector = device.impedance_detector->value;
    if (!detector) detector = impedance::new_detector(NoiseType::Both);
    // The old callback goes here; it holds no Python object.
    detector->set_callback(std::move(callback));
    // Set last, once the detector has its callback, so a frame that sees the flag finds the slot
    // ready when it gets the lock.
    device.impedance_mode->store(true);
}

void clear_impedance_detector(const DeviceApi& device) {
    std::lock_guard lock(device.impedance_detector->mutex);
    // The move leaves the slot null, and `gone` dies at the end of this if, still under the lock.
    // A frame that still sees the flag set then finds no detector and goes to the stream dispatch.
    if (auto gone = std::move(device.impedance_detector->value)) {
        gone->set_callback({});  // the callback first, then the detector with its samples
    }
    device.impedance_mode->store(false);
}

void set_impedance_noise_type(const DeviceApi& device, NoiseType type) {
    std::lock_guard lock(device.impedance_detector->mutex);
    auto& detector = device.impedance_detector->value;
    // A type chosen before install_impedance_callback survives it, since that call keeps a
    // detector it finds.
    if (!detector)
        detector = impedance::new_detector(type);
    else
        detector->set_noise_type(type);
}

bool create_impedance_detector(const DeviceApi& device) {
    std::lock_guard lock(device.impedance_detector->mutex);
    auto& detector = device.impedance_detector->value;
    // A detector already there keeps its callback, noise type and samples.
    if (detector) return false;
    detector = impedance::new_detector(NoiseType::Both);
    device.impedance_mode->store(true);
    return true;
}

// ---- the sequences ---------------------------------------------------------------------

namespace {

// The pause follows a successful operation, the last one included: enabling spends 100 + 6 × 50 =
// 400 ms in pauses, disabling 200 ms.
struct Step {
    asio::awaitable<Status> (*operation)(const DeviceApi&);
    std::chrono::milliseconds pause;
};

constexpr Step kEnableSteps[] = {
    {[](const DeviceApi& d) { return set_eeg_transfer(d, false); }, 100ms},
    {[](const DeviceApi& d) { return set_eeg_sample_rate(d, EegSampleRate::Hz250); }, 50ms},
    {[](const DeviceApi& d) { return set_eeg_gain(d, EegGain::Gain24); }, 50ms},
    {[](const DeviceApi& d) { return set_eeg_signal_type(d, EegSignalType::Normal); }, 50ms},
    {[](const DeviceApi& d) { return set_eeg_leadoff_type(d, LeadoffType::Hz31_2); }, 50ms},
    {[](const DeviceApi& d) { return set_eeg_leadoff_current(d, LeadoffCurrent::Na24); }, 50ms},
    {[](const DeviceApi& d) { return enable_all_eeg_leadoff_channels(d); }, 50ms},
};

constexpr Step kDisableSteps[] = {
    {[](const DeviceApi& d) { return set_eeg_transfer(d, false); }, 100ms},
    {[](const DeviceApi& d) { return set_eeg_sample_rate(d, EegSampleRate::Hz1000); }, 50ms},
    {[](const DeviceApi& d) { return disable_all_eeg_leadoff_channels(d); }, 50ms},
};

// The span may outlive each suspension because both step tables are static constants.
asio::awaitable<Status> run_steps(const DeviceApi& device, std::span<const Step> steps) {
    // Refused before the first step: switching the transfer off first would
    // starve the running recording for nothing. The steps keep their own
    // guards for a recording that starts meanwhile.
    if (recording_active()) co_return Error(kSampleRateDuringRecording);
    for (const Step& step : steps) {
        Status st = co_await step.operation(device);
        if (!st) co_return st;
        co_await qx_ble_core::runtime::sleep_for(step.pause);
    }
    co_return ok_status();
}

}  // namespace

asio::awaitable<Status> enable_impedance_detection_mode(const DeviceApi& device) {
    Status st = co_await run_steps(device, kEnableSteps);
    if (!st) co_return st;
    // The frame task may hold the slot through a whole measurement.
    auto job = [d = device.clone()] { create_impedance_detector(d); };
    // The job owns a clone, whose shared pointers lead to the same slot and flag, so it doesn't
    // depend on the caller's reference.
    auto created = qx_ble_core::runtime::runtime_spawn_blocking(std::move(job));  // g++ 12: see suspend()
    co_await std::move(created);
    co_return ok_status();
}

asio::awaitable<Status> disable_impedance_detection_mode(const DeviceApi& device) {
    co_return co_await run_steps(device, kDisableSteps);
}

// The cap is 9,223,372,036 seconds, rounded down so that it still fits when converted to
// nanoseconds. Zero seconds still sends both transfer commands.
asio::awaitable<Status> run_impedance_detection(const DeviceApi& device, std::uint64_t seconds) {
    Status st = co_await set_eeg_transfer(device, true);
    if (!st) co_return st;
    // Clamped: the timer counts nanoseconds in 64 bits.
    co_await qx_ble_core::runtime::sleep_for(std::chrono::seconds(std::min(seconds, kMaxSleepSecs)));
    co_return co_await set_eeg_transfer(device, false);
}

}  // namespace corvane::api
