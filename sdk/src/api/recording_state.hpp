// Process-wide recording state shared by every device: whether an EDF
// recording runs, and the EEG sample rate last asked of any device.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::api {

inline std::atomic<bool> EDF_RECORDING_ACTIVE{false};
inline std::atomic<std::uint32_t> EEG_SAMPLE_RATE{250};

inline bool recording_active() { return EDF_RECORDING_ACTIVE.load(std::memory_order_acquire); }
inline void set_recording_active(bool on) { EDF_RECORDING_ACTIVE.store(on, std::memory_order_release); }
inline std::uint32_t eeg_sample_rate() { return EEG_SAMPLE_RATE.load(std::memory_order_acquire); }
inline void store_eeg_sample_rate(std::uint32_t hz) { EEG_SAMPLE_RATE.store(hz, std::memory_order_release); }

}  // namespace corvane::api
