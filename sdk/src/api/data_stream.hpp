// The data plane of one device: per-stream buffers, subscriber slots and
// forwarding-task slots, the EEG batch size, broadcast channel, loss
// statistics and EDF feed; and the dispatch of decoded data frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "model/adc_data.hpp"
#include "model/eeg_data.hpp"
#include "model/imu_data.hpp"
#include "model/mag_data.hpp"
#include "protocol/frame.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "utils/result.hpp"

namespace corvane::api {

using EegBatch = std::vector<model::EegDataPacket>;

template <typename T>
struct Locked {
    std::mutex mutex;
    T value{};
};

template <typename T>
struct RwLocked {
    std::shared_mutex mutex;
    T value{};
};

// A subscription of a non-EEG stream; never changed after creation.
template <typename Packet>
struct StreamSubscriber {
    qx_ble_core::runtime::QueueSender<std::vector<Packet>> sender;  // capacity 1024 batches
    std::uint64_t batch_size = 0;                                   // never 0
};

// The three members of one non-EEG stream.
template <typename Packet>
struct StreamSlots {
    using packet_type = Packet;
    std::shared_ptr<Locked<std::optional<qx_ble_core::runtime::TaskHandle<void>>>> task =
        std::make_shared<Locked<std::optional<qx_ble_core::runtime::TaskHandle<void>>>>();
    std::shared_ptr<RwLocked<std::shared_ptr<StreamSubscriber<Packet>>>> subscriber =
        std::make_shared<RwLocked<std::shared_ptr<StreamSubscriber<Packet>>>>();
    std::shared_ptr<Locked<std::vector<Packet>>> buffer = std::make_shared<Locked<std::vector<Packet>>>();
};

// Received and lost EEG packets; relaxed atomics, no lock.
struct EegLossStats {
    std::atomic<std::uint64_t> total_received{0};
    std::atomic<std::uint64_t> total_lost{0};
    std::atomic<std::uint32_t> reserved{0};
    // Last sequence number (low 24 bits) and a valid bit (bit 31).
    std::atomic<std::uint32_t> last_seq{0};
    // When the last counted packet arrived (steady clock, ns); not reported.
    std::atomic<std::int64_t> last_arrival_ns{0};
};

// Fastest device rate: bounds the gap that can be told from a restart.
inline constexpr std::uint64_t kMaxEegRateHz = 16000;

// Counts the packets of one EEG frame as received, and a plausible forward
// gap in their 24-bit sequence numbers as lost. A gap larger than the
// fastest rate could have produced since the last packet (plus one second)
// means the device started counting afresh: no loss is counted.
void count_eeg_packets(EegLossStats& stats, std::span<const model::EegDataPacket> packets, std::int64_t now_ns);

// What get_eeg_loss_stats reports: loss_rate = lost / (received + lost) *
// 100, and 0.0 while nothing was received.
struct EegLossReport {
    std::uint64_t total_received = 0;
    std::uint64_t total_lost = 0;
    double loss_rate = 0.0;
};
EegLossReport read_eeg_loss_stats(const EegLossStats& stats);
// Back to zero, the baseline last: a frame counted meanwhile starts afresh.
void reset_eeg_loss_stats(EegLossStats& stats);

// Forgets the last sequence number: the next counted record starts a new
// baseline and no gap is measured across it (a reset, a resumed stream).
void restart_eeg_loss_baseline(EegLossStats& stats);

inline constexpr std::size_t kEegBroadcastCapacity = 256;
inline constexpr std::size_t kDefaultEegBatchSize = 250;

struct StreamContext {
    std::shared_ptr<RwLocked<std::size_t>> eeg_batch_size;
    std::shared_ptr<Locked<std::vector<model::EegDataPacket>>> eeg_buffer;
    // By value: every clone is one more sending end; the channel closes for
    // its receivers when the last one goes.
    qx_ble_core::runtime::BroadcastSender<EegBatch> eeg_sender{kEegBroadcastCapacity};
    std::shared_ptr<Locked<std::optional<qx_ble_core::runtime::TaskHandle<void>>>> eeg_user_task;
    StreamSlots<model::ImuDataPacket> imu_data;
    StreamSlots<model::MagDataPacket> mag_data;
    StreamSlots<model::AdcDataPacket> adc_data;
    StreamSlots<model::CesStreamPacket> ces_stream;
    StreamSlots<model::AdcElectrodeStatusPacket> adc_electrode_status;
    StreamSlots<model::AdcContactTestStatusPacket> adc_contact_test_status;
    StreamSlots<model::AdcContactTestProgressPacket> adc_contact_test_progress;
    StreamSlots<model::AdcContactTestMeasurementPacket> adc_contact_test_measurement;
    StreamSlots<model::AdcBatteryStatusPacket> adc_battery_status;
    std::shared_ptr<EegLossStats> eeg_loss_stats;
    std::shared_ptr<Locked<std::optional<qx_ble_core::runtime::QueueSender<EegBatch>>>> edf_feed;

    static StreamContext create();
};

// The runtime the data path runs on: the port readers, the frame tasks and
// the stream tasks. One worker, so that a frame goes from the read through
// the frame task to a stream task on the thread that read it, without waking
// another thread; commands keep the bridge's own workers. Shared by every
// serial device, so nothing that may block runs on its worker: a feed that
// calls the impedance callback goes to its blocking pool (see DetectorFeed).
// Process-wide, created on first use, never shut down.
qx_ble_core::runtime::Runtime& data_path_runtime();
// Where a subscription starts its stream task: on the calling thread's
// runtime (else the global one) until use_data_path_for_streams() is called,
// then on the data-path runtime, next to the frame tasks (the Python module
// calls it; it is for good).
qx_ble_core::runtime::Runtime& stream_task_runtime();
void use_data_path_for_streams();

// Hands one decoded data frame of a stream other than EEG to its stream;
// never waits. Other frames (EEG included) are left alone.
void dispatch_stream_packet(StreamContext& ctx, const protocol::Frame& frame);
// The same for the packets of an EEG frame (the frame handling parses its
// payload once for the loss count, the impedance check and this).
void dispatch_eeg_packets(StreamContext& ctx, std::span<const model::EegDataPacket> packets);

// Largest batch a subscription or the EEG batch size may ask for: buffers
// are reserved for one batch in advance and must stay bounded.
inline constexpr std::uint64_t kMaxBatchSize = std::uint64_t{1} << 20;
// Past this many whole batches of carry-over, a frame lets extra batches leave.
inline constexpr std::size_t kCarryOverBatches = 4;

Status set_eeg_batch_size(StreamContext& ctx, std::size_t batch_size);

// Closes a device's feed of a recording, if it has one: the recording then
// stops and finalises by itself.
void release_edf_feed(Locked<std::optional<qx_ble_core::runtime::QueueSender<EegBatch>>>& feed);

// Starts the stop of a recording whose feed refused a batch (installed by
// the recording code; must not wait).
using EdfStopHook = void (*)(StreamContext ctx);
void set_edf_stop_hook(EdfStopHook hook);

}  // namespace corvane::api
