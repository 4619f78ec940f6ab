#include "edf/recording.hpp"

#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <variant>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/recording_state.hpp"
#include "model/eeg_data.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/spawn.hpp"
#include "runtime/task.hpp"
#include "utils/logging.hpp"
#include "utils/os_error.hpp"

namespace corvane::edf {

namespace lt = log::target;
namespace rt = qx_ble_core::runtime;
using api::EegBatch;
using Samples = std::vector<std::vector<double>>;  // one list of microvolts per channel
using FeedSlot = api::Locked<std::optional<rt::QueueSender<EegBatch>>>;

namespace {

constexpr std::array<const char*, 8> kLabels{"C6", "C4", "FC4", "FC6", "F2", "Fz", "Cz", "C2"};
constexpr std::size_t kChannels = 8;
constexpr std::uint8_t kMaxGainCode = 6;

struct WriterSlot {
    std::mutex mutex;
    std::optional<EdfWriter> writer;
};

WriterSlot& writer_slot() {
    static auto* slot = new WriterSlot();  // process-wide, never destroyed
    return *slot;
}

// What the control lock guards.
struct Control {
    rt::AsyncMutex lock;
    std::uint64_t running = 0;  // generation recording now; 0: none
    std::uint64_t last = 0;
    std::optional<rt::TaskHandle<void>> conversion;
    std::optional<rt::TaskHandle<void>> record_writer;
    std::weak_ptr<FeedSlot> feed;  // the recorded device's, without keeping it alive
    std::weak_ptr<api::TransportCell> recorded;  // the same device's transport
    // The finalisation error of a recording that stopped by itself, for the
    // next user stop; forgotten when a new recording starts.
    std::optional<std::string> internal_error;
};

Control& control() {
    static auto* c = new Control();
    return *c;
}

// Mirrors Control::running for the code that must not wait for the lock.
std::atomic<std::uint64_t> g_current{0};
// The last generation an internal stop was spawned for: one per recording.
std::atomic<std::uint64_t> g_stop_requested{0};

void release_feed(const std::weak_ptr<FeedSlot>& weak) {
    if (auto slot = weak.lock()) api::release_edf_feed(*slot);
}

// Why the running recording gets no more data although its device is
// open: another open took its BLE peripheral over.
std::optional<std::string> cut_off(const Control& c) {
    auto cell = c.recorded.lock();
    if (!cell) return std::nullopt;
    Status usable = cell->transport->usable();
    if (usable) return std::nullopt;
    return fmt::format("EDF recording ended: {}", usable.error().message);
}

enum class StopKind { User, Internal };

// With the control lock held. An internal stop of a generation that no
// longer runs does nothing. `said`: the failure needs no record of its own
// (nothing was stopped, or the recording was only cut off, which is logged
// here as a Warning; its file is whole).
asio::awaitable<Status> stop_locked(Control& c, StopKind kind, std::uint64_t generation, bool& said) {
    said = kind == StopKind::Internal && generation != c.running;
    if (said) co_return Error(kNotRunning);
    log::info(lt::edf, "Stopping EDF recording");
    if (kind == StopKind::User) api::set_recording_active(false);
    const std::optional<std::string> ended = cut_off(c);
    release_feed(c.feed);
    c.feed.reset();
    c.recorded.reset();
    if (auto h = std::exchange(c.conversion, std::nullopt)) co_await h->join();
    if (auto h = std::exchange(c.record_writer, std::nullopt)) co_await h->join();
    std::optional<EdfWriter> writer;
    {
        std::lock_guard lock(writer_slot().mutex);
        auto& slot = writer_slot().writer;
        if (slot) {
            writer.emplace(std::move(*slot));
            slot.reset();
        }
    }
    c.running = 0;
    g_current.store(0);
    Status result = ok_status();
    if (!writer) {
        // Once, the error of the recording that stopped by itself.
        if (kind == StopKind::User && c.internal_error) result = Error(*std::exchange(c.internal_error, std::nullopt));
        else result = Error(kNotRunning);
    } else {
        log::info(lt::edf, "Finalizing EDF recording");
        if (const std::size_t lost = writer->unplaced_annotations())
            log::warn(lt::edf, "{} accepted annotations did not reach the file", lost);
        if (EdfStatus st = std::move(*writer).finalize()) result = Error(st->message());
        if (ended) {
            // Said at its end, and by the next stop (an I/O error first).
            log::warn(lt::edf, "{}", *ended);
            if (result) {
                result = Error(*ended);
                said = true;
            }
        }
        if (kind == StopKind::Internal && !result) c.internal_error = result.error().message;
    }
    if (kind == StopKind::Internal) api::set_recording_active(false);
    co_return result;
}

asio::awaitable<void> internal_stop(std::uint64_t generation) {
    // A spawned task may start inline on a worker thread; the spawner (the
    // dispatcher, under the feed's lock) must return before the stop runs.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    Control& c = control();
    auto guard = co_await c.lock.lock();
    bool said = false;
    Status st = co_await stop_locked(c, StopKind::Internal, generation, said);
    if (!st && !said) log::error(lt::data_stream, "Failed to stop EDF recording: {}", st.error().message);
}

// Spawns the stop of `generation` once; never waits.
void request_stop(std::uint64_t generation) {
    if (generation == 0 || g_stop_requested.exchange(generation) == generation) return;
    rt::runtime_spawn(internal_stop(generation));
}

// Called by the dispatcher under the feed's lock when the feed refused a batch.
void on_feed_refused(api::StreamContext) { request_stop(g_current.load()); }

bool is_current(std::uint64_t generation) { return api::recording_active() && g_current.load() == generation; }

asio::awaitable<void> conversion_task(rt::QueueReceiver<EegBatch> feed, rt::QueueSender<Samples> out,
                                      std::array<float, kChannels> k, std::uint64_t generation) {
    while (auto batch = co_await feed.recv()) {
        Samples lists(kChannels);
        for (auto& l : lists) l.reserve(batch->size());
        for (const auto& p : *batch)
            for (std::size_t c = 0; c < kChannels; ++c)
                lists[c].push_back(static_cast<double>(k[c] * static_cast<float>(p.adc_values[c])));
        const rt::SendStatus st = co_await out.send(std::move(lists));
        if (st != rt::SendStatus::Sent) {
            log::error(lt::api, "Failed to send samples to EDF writer task: {}. Stopping conversion.", rt::to_string(st));
            co_return;
        }
    }
    log::info(lt::api, "EDF EEG conversion bounded channel finished");
    // Closed under a running recording (its device closed): stop it.
    if (is_current(generation)) request_stop(generation);
}

asio::awaitable<void> record_writer_task(rt::QueueReceiver<Samples> in, std::size_t samples_per_record,
                                        std::uint64_t generation) {
    std::array<std::vector<double>, kChannels> buffers;
    bool reported = false;
    for (;;) {
        auto item = co_await in.recv();
        if (!item) {
            log::warn(lt::edf, "EDF record writer channel closed");
            if (!buffers[0].empty())
                log::debug(lt::edf, "Discarding {} remaining samples (less than samples_per_record)", buffers[0].size());
            co_return;
        }
        if (item->size() != kChannels) {
            log::warn(lt::edf, "Expected 8 channels, got {}", item->size());
            continue;
        }
        for (std::size_t c = 0; c < kChannels; ++c)
            buffers[c].insert(buffers[c].end(), (*item)[c].begin(), (*item)[c].end());
        while (buffers[0].size() >= samples_per_record) {
            Samples record(kChannels);
            for (std::size_t c = 0; c < kChannels; ++c) {
                auto& b = buffers[c];
                const auto cut = b.begin() + static_cast<std::ptrdiff_t>(samples_per_record);
                record[c].assign(std::make_move_iterator(b.begin()), std::make_move_iterator(cut));
                b.erase(b.begin(), cut);
            }
            EdfStatus st;
            bool failed = false;
            {
                std::lock_guard lock(writer_slot().mutex);
                auto& w = writer_slot().writer;
                if (w && !w->failed()) st = w->write_samples(record);
                failed = w && w->failed();
            }
            // Once: after an I/O error the writer writes nothing more, and the
            // recording is over (its stop joins this task: spawned, not awaited).
            if (st && !reported) {
                reported = true;
                log::warn(lt::edf, "Failed to write samples to EDF: {}", st->message());
                if (failed) request_stop(generation);
            }
        }
    }
}

StartTime local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return StartTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The file, created exclusively: a name already taken gets a numbered suffix.
std::variant<std::pair<EdfWriter, std::string>, EdfError> create_file(const std::string& dir, const StartTime& t) {
    const std::string stem = fmt::format("{}/streaming_EEG_{:04}{:02}{:02}_{:02}{:02}{:02}", dir, t.year, t.month,
                                         t.day, t.hour, t.minute, t.second);
    for (unsigned n = 0;; ++n) {
        std::string path = n == 0 ? stem + ".edf" : fmt::format("{}_{}.edf", stem, n);
        auto made = EdfWriter::create(path);
        if (auto* w = std::get_if<EdfWriter>(&made)) return std::pair<EdfWriter, std::string>(std::move(*w), path);
        auto& err = std::get<EdfError>(made);
        if (err.os_errno() != EEXIST || n >= 9999) return std::move(err);
    }
}

// The writer side of a start, with the control lock held.
Result<std::string> start_recording(Control& c, rt::QueueReceiver<Samples> writer_rx,
                                    const std::optional<std::string>& output_dir, const PatientInfo& patient,
                                    std::uint32_t rate, const std::array<std::uint8_t, kChannels>& gains,
                                    std::uint64_t generation) {
    {
        std::lock_guard lock(writer_slot().mutex);
        if (writer_slot().writer) return Error(kAlreadyRunning);
    }
    const std::string dir = output_dir.value_or(kDefaultOutputDir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error(os_error_text(ec.value()));
    // One reading serves the file name, the header and the recording field.
    const StartTime start = local_now();
    auto made = create_file(dir, start);
    if (auto* err = std::get_if<EdfError>(&made)) return Error(err->message());
    auto& [writer, path] = std::get<0>(made);
    writer.set_start(start);
    Identification& id = writer.identification();
    id[0] = patient.code;
    id[1] = patient.sex;
    id[2] = patient.birthdate;
    id[3] = patient.name;
    for (std::size_t ch = 0; ch < kChannels; ++ch) writer.add_signal(eeg_signal(ch, gains[ch], rate));
    if (!patient_birthdate(patient.birthdate) && patient.birthdate != "X")
        log::warn(lt::edf, "Birthdate \"{}\" is not a date of the form DD-MMM-YYYY; the file records it as X",
                  patient.birthdate);
    log::info(lt::edf,
              "Starting EDF recording, code: {}, sex: {}, birthdate: {}, name: {}, file: {}, samples_per_record: {} "
              "(sample_rate)",
              patient.code, patient.sex, patient.birthdate, patient.name, path, rate);
    api::set_recording_active(true);
    {
        std::lock_guard lock(writer_slot().mutex);
        writer_slot().writer.emplace(std::move(writer));
    }
    c.record_writer = rt::runtime_spawn(record_writer_task(std::move(writer_rx), rate, generation));
    log::info(lt::edf, "EDF recording started");
    return path;
}

asio::awaitable<Result<std::string>> start_body(api::DeviceApi device, std::optional<std::string> output_dir,
                                                PatientInfo patient) {
    api::set_edf_stop_hook(on_feed_refused);
    Control& c = control();
    auto guard = co_await c.lock.lock();
    if (c.running != 0 && cut_off(c)) {
        // It gets no more data: ended here, so that the device that took
        // the peripheral over can record at once.
        bool said = false;
        co_await stop_locked(c, StopKind::Internal, c.running, said);
    }
    if (api::recording_active() || c.running != 0) co_return Error(kAlreadyRunning);
    const std::uint32_t rate = recording_sample_rate(device);
    std::size_t batch_size = 0;
    {
        std::shared_lock lock(device.stream_context.eeg_batch_size->mutex);
        batch_size = device.stream_context.eeg_batch_size->value;
    }
    if (batch_size == 0 || rate % batch_size != 0)
        co_return Error(fmt::format("Sample rate ({}) must be a multiple of batch_size ({}). Either change sample rate "
                                    "or call subscribe_eeg_data() with a compatible batch_size.",
                                    rate, batch_size));
    auto [feed_tx, feed_rx] = rt::bounded_queue<EegBatch>(kFeedCapacity);
    auto [writer_tx, writer_rx] = rt::bounded_queue<Samples>(kFeedCapacity);
    std::array<std::uint8_t, kChannels> gains{};
    std::array<float, kChannels> k{};
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        gains[ch] = channel_gain_code(device, ch);
        k[ch] = model::eeg_count_microvolts(static_cast<protocol::EegGain>(gains[ch]));
    }
    const std::uint64_t generation = ++c.last;
    c.conversion = rt::runtime_spawn(conversion_task(std::move(feed_rx), std::move(writer_tx), k, generation));
    Result<std::string> path = start_recording(c, std::move(writer_rx), output_dir, patient, rate, gains, generation);
    if (!path) {
        // Its own pipeline only: closing the feed ends the conversion task.
        feed_tx = rt::QueueSender<EegBatch>();
        if (auto h = std::exchange(c.conversion, std::nullopt)) co_await h->join();
        co_return path;
    }
    c.running = generation;
    g_current.store(generation);
    c.internal_error.reset();
    {
        std::lock_guard lock(device.stream_context.edf_feed->mutex);
        device.stream_context.edf_feed->value = std::move(feed_tx);
    }
    c.feed = device.stream_context.edf_feed;
    c.recorded = device.transport;
    co_return path;
}

asio::awaitable<Status> user_stop_body() {
    Control& c = control();
    auto guard = co_await c.lock.lock();
    bool said = false;
    co_return co_await stop_locked(c, StopKind::User, c.running, said);
}

// Runs `body` as a task of its own: a cancelled caller stops waiting, the
// start or stop still runs to its end under the control lock.
template <typename T>
asio::awaitable<Result<T>> to_end(asio::awaitable<Result<T>> body) {
    auto h = rt::runtime_spawn(std::move(body));
    auto joined = co_await h.join();
    if (!joined) co_return Error(joined.error().message());
    co_return std::move(joined).value();
}

}  // namespace

std::uint32_t recording_sample_rate(const api::DeviceApi& device) {
    std::optional<std::uint8_t> code;
    if (device.settings) {
        std::lock_guard lock(device.settings->mutex);
        code = device.settings->value.sample_rate_code;
    }
    if (code && *code <= 6) return 250u << *code;
    return api::eeg_sample_rate();
}

std::uint8_t channel_gain_code(const api::DeviceApi& device, std::size_t channel) {
    std::optional<std::uint8_t> code;
    if (device.settings) {
        std::lock_guard lock(device.settings->mutex);
        code = device.settings->value.gain_codes.at(channel);
    }
    if (!code && device.eeg_gain) {
        std::lock_guard lock(device.eeg_gain->mutex);
        code = device.eeg_gain->value;
    }
    return code && *code <= kMaxGainCode ? *code : api::kDefaultEegGainCode;
}

EdfSignalParam eeg_signal(std::size_t channel, std::uint8_t gain_code, std::uint32_t samples_per_record) {
    // 2^23 counts of (9 / g) x 2^-24 V: every count fits, at the finest step.
    const double limit = 4'500'000.0 / protocol::eeg_gain_factor(static_cast<protocol::EegGain>(gain_code));
    EdfSignalParam s;
    s.label = kLabels.at(channel);
    s.transducer = "Active dry electrode";
    s.physical_dimension = "uV";
    s.prefilter = "None";
    s.physical_maximum = limit;
    s.physical_minimum = -limit;
    s.digital_maximum = 32767;
    s.digital_minimum = -32768;
    s.samples_per_record = static_cast<std::int32_t>(samples_per_record);
    return s;
}

asio::awaitable<Result<std::string>> start_edf_recording(api::DeviceApi device, std::optional<std::string> output_dir,
                                                         PatientInfo patient) {
    return to_end(start_body(std::move(device), std::move(output_dir), std::move(patient)));
}

asio::awaitable<Status> stop_edf_recording() { return to_end(user_stop_body()); }

Status add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds, const std::string& description) {
    if (!api::recording_active()) return Error("EDF recording is not active");
    auto units = [](double seconds) -> std::int64_t {
        const double u = std::trunc(seconds * 1e7);
        if (std::isnan(u)) return 0;
        if (u >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
        if (u <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(u);
    };
    {
        std::lock_guard lock(writer_slot().mutex);
        auto& w = writer_slot().writer;
        if (!w) return Error("EDF writer not available");
        // Failed writing: the recording is over, its stop already on the way.
        if (w->failed()) return Error("EDF recording is not active");
        const char* refusal = nullptr;
        if (onset_seconds < 0) refusal = "Annotation onset cannot be negative";
        else if (duration_seconds && *duration_seconds < 0) refusal = "Annotation duration cannot be negative";
        else if (description.empty()) refusal = "Annotation description cannot be empty";
        else if (description.size() > 512) refusal = "Annotation description too long (max 512 characters)";
        if (refusal) return Error(EdfError::invalid_format(refusal).message());
        w->annotations().push_back(
            EdfAnnotation{description, units(onset_seconds), duration_seconds ? units(*duration_seconds) : -1});
    }
    if (duration_seconds)
        log::debug(lt::edf, "Added EDF annotation at {}s (duration: {}s): {}", onset_seconds, *duration_seconds,
                   description);
    else
        log::debug(lt::edf, "Added EDF annotation at {}s: {}", onset_seconds, description);
    return ok_status();
}

void close_edf_feed(api::StreamContext& ctx) {
    if (ctx.edf_feed) release_feed(ctx.edf_feed);
}

}  // namespace corvane::edf
