// Recording a device's EEG to an EDF+ file: start, stop, annotations.
//
// One recording per process. The start puts the sending end of a bounded feed
// into the device's edf_feed; the dispatcher offers every EEG batch to it; a
// conversion task turns batches into microvolts per channel and a record
// writer task cuts them into one-second records of the one EdfWriter.
//
// Every start and stop takes one control lock and carries the generation of
// the recording it acts on; a stop whose generation no longer runs does
// nothing. Internal stops (feed overflow, the recorded device closed, the
// writer failed) are spawned, never run by the task that notices, because the
// stop joins the pipeline's tasks. An internal stop clears the recording flag
// only once the file is final, so whoever polls the flag finds a finished
// file; its finalisation error goes to the next stop call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "api/device.hpp"
#include "edf/writer.hpp"
#include "utils/result.hpp"

namespace corvane::edf {

inline constexpr std::size_t kFeedCapacity = 2048;
inline constexpr const char* kDefaultOutputDir = "edf_recording";
inline constexpr const char* kAlreadyRunning = "EDF recording is already running";
inline constexpr const char* kNotRunning = "EDF recording is not running";

struct PatientInfo {
    std::string code, sex, birthdate, name;
};

// Starts recording `device`'s EEG; the file's path, as built from the
// directory (relative when it is).
asio::awaitable<Result<std::string>> start_edf_recording(api::DeviceApi device, std::optional<std::string> output_dir,
                                                         PatientInfo patient);

// Stops the running recording, whichever device feeds it, and finalises
// the file; the finalisation's I/O error, if any.
asio::awaitable<Status> stop_edf_recording();

// Appends an annotation to the running recording; waits for the writer's
// lock, so never call it holding a lock the writer's logging may need (the GIL).
Status add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds, const std::string& description);

// After the device's transport is shut down: its feed is closed, so that a
// recording it feeds stops and finalises by itself.
void close_edf_feed(api::StreamContext& ctx);

// ---- exposed for the tests -------------------------------------------------------------------

// Per-channel gain code and the recording's rate, from what the device was
// last told, else the process-wide rate and the device's single gain code.
std::uint32_t recording_sample_rate(const api::DeviceApi& device);
std::uint8_t channel_gain_code(const api::DeviceApi& device, std::size_t channel);
// The EEG signal of one channel: label, limits +-(2^23 x k) for its gain.
EdfSignalParam eeg_signal(std::size_t channel, std::uint8_t gain_code, std::uint32_t samples_per_record);

}  // namespace corvane::edf
