/*
 * Turns packets of eight-channel EEG counts into electrode impedances in kΩ. add_sample converts a
 * packet to microvolts and appends one value per channel; the call that completes the window runs
 * measure, which takes each channel through remove_mains, the band-pass, rms and
 * compute_impedance, then stores the results, calls the callback and empties the buffers. Each
 * channel owns its filters, and their state is not reset between windows, so samples must go
 * through them once and in arrival order.
 */
#include "impedance/filter_detector.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "utils/logging.hpp"

namespace corvane::impedance {

namespace lt = log::target;

// The a terms carry the sign with which feedback() adds them, so a denominator written as 1 + d1
// z^-1 + ... has a1 = -d1.
const BandpassCoefficients kBandpass{0.0006098547187172994, 2.796465747851274, -3.8845937646265196,
                                             2.698786137029781, -0.9313816821269026};
// b2 equals 2 + (b1/2)^2, which makes the numerator the square of 1 - (b1/2) z^-1 + z^-2, a double
// zero: 1.236458 / 2 = 0.618229, squared 0.382207, giving 2.382207. Change b1 and b2 together.
const NotchCoefficients kNotch50Hz{0.965080986344734,   1.214493479318978,  -2.2978033419137995,
                                           1.1720716293477162,  -0.9313816821269026, 1.2364584643335808,
                                           2.382207383505539};
const NotchCoefficients kNotch60Hz{0.965080986344734,   0.2467782611297855,  -1.9441717846913507,
                                           0.2381583792217435,  -0.9313816821269026, 0.25124142285106943,
                                           2.0157805631390575};

namespace {

// w[n] = x[n] + ((a1 w[n-1] + a2 w[n-2]) + a3 w[n-3]) + a4 w[n-4]
template <typename C>
double feedback(const C& c, const FilterState& s, double x) {
    // Reads the history without changing it; process() still needs the old values for its output
    // and calls shift() afterwards.
    const auto& w = s.w;
    const double sum = ((c.a1 * w[1] + c.a2 * w[2]) + c.a3 * w[3]) + c.a4 * w[4];
    return x + sum;
}

// Moves the oldest value first; in the opposite order wn would overwrite the whole history. The
// filters read only w[1] to w[4], so w[0] merely exposes the latest value through state().
void shift(FilterState& s, double wn) {
    auto& w = s.w;
    w[4] = w[3];
    w[3] = w[2];
    w[2] = w[1];
    w[1] = wn;
    w[0] = wn;
}

// Filter has no default constructor, so all eight elements need an initialiser here.
template <typename F>
std::array<F, 8> bank(const typename F::Coefficients& c) {
    return {F(c), F(c), F(c), F(c), F(c), F(c), F(c), F(c)};
}

// Advances f by x.size() samples, so running the same block twice would change later output.
template <typename F>
std::vector<double> run(F& f, const std::vector<double>& x) {
    std::vector<double> y;
    y.reserve(x.size());
    for (double v : x) y.push_back(f.process(v));
    return y;
}

}  // namespace

// The numerator's zero coefficients drop w[1] and w[3]. Its sum 1 - 2 + 1 is 0, so a constant
// offset is removed. With an empty history the first output is simply g * x.
template <>
double BandpassFilter::process(double x) {
    const double wn = feedback(c_, state_, x);
    const auto& w = state_.w;
    const double y = c_.g * (w[4] + (wn - 2.0 * w[2]));
    // Must follow the output sum: after the shift, w[2] and w[4] would be one sample too recent.
    shift(state_, wn);
    return y;
}

// A constant input passes with gain 1: for 50 Hz the numerator sums to 1.90929, times g gives
// 1.84262, and the denominator sums to the same. Any offset is therefore left for the band-pass to
// remove.
template <>
double NotchFilter::process(double x) {
    const double wn = feedback(c_, state_, x);
    const auto& w = state_.w;
    const double y = c_.g * (w[4] + (((wn - c_.b1 * w[1]) + c_.b2 * w[2]) - c_.b1 * w[3]));
    shift(state_, wn);
    return y;
}

double rms(const std::vector<double>& y) {
    // Without this, 0 / 0 would give NaN, which the disconnected test in compute_impedance would
    // not catch.
    if (y.empty()) return 0.0;
    double sum = 0.0;
    for (double v : y) sum += v * v;
    return std::sqrt(sum / static_cast<double>(y.size()));
}

// At 0.024 µA an RMS of 339.4 µV gives about 20000 Ω, or 20 kΩ, and 8 kΩ after the input share is
// taken off. From 0.2 µV up to about 203.6 µV the difference is negative and the result is 0.
float compute_impedance(double rms_uv, double current_ua) {
    // The comparison is strict, so exactly 0.2 µV is still calculated. The 1000 kΩ marker is
    // returned as it is, without the input subtraction.
    if (rms_uv < kDisconnectedRmsUv) {
        log::info(lt::impedance,
                  "🧮 compute_impedance: uv_rms={:.6f} µV < 0.2 µV, disconnected! Returning 1000.0 kΩ", rms_uv);
        return kDisconnectedKohm;
    }
    // The factor is the square root of 2, which turns the RMS of a sine into its peak.
    const double raw = rms_uv * 1.4142135623730951 / current_ua;  // ohms: µV / µA
    const double kohm = raw / 1000.0;
    log::info(lt::impedance,
              "🧮 compute_impedance: uv_rms={:.6f} µV, current_ua={:.6f} µA, raw={:.3f} Ω ({:.3f} kΩ), "
              "minus_input={:.3f} kΩ",
              rms_uv, current_ua, raw, kohm, kohm - kInputKohm);
    double result = kohm - kInputKohm;
    if (result < 0) {
        log::info(lt::impedance, "🧮 compute_impedance: result < 0 ({:.3f} kΩ), clamped to 0", result);
        result = 0.0;
    }
    return static_cast<float>(result);
}

// Takes the shortest digits and the decimal exponent from to_chars, then places the point itself:
// plain notation from 1e-4 up to but not including 1e16, exponent form outside.
std::string format_float(float v) {
    // NaN and infinity have to leave here, because their text has no exponent for the parsing
    // below to find.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const bool negative = std::signbit(v);
    const float mag = std::fabs(v);
    // Zero would otherwise fall into the exponent branch and print as "0e0".
    if (mag == 0.0f) return negative ? "-0.0" : "0.0";
    // Shortest round-trip digits: "d.ddde±XX".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a float
    // to_chars writes no terminating null, which atoi needs; the string copy supplies it.
    const std::string text(buf, end);
    const auto e = text.find('e');
    std::string digits = text.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    const int exponent = std::atoi(text.c_str() + e + 1);

    std::string out = negative ? "-" : "";
    // atoi has already dropped the plus sign and leading zeros, so 1e+16 prints as "1e16".
    if (mag < 1e-4f || mag >= 1e16f) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}", exponent);
        return out;
    }
    // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
    if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    // 12.5 has digits "125" and exponent 1, so two digits precede the point. 1000 has the single
    // digit "1" and exponent 3, so it is padded to "1000" and given ".0".
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    return out;
}

std::string format_impedances(const std::array<float, 8>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += format_float(values[i]);
    }
    out += "]";
    return out;
}

// ---- the detector -----------------------------------------------------------------

FilterDetector::FilterDetector(NoiseType noise_type)
    : bandpass_(bank<BandpassFilter>(kBandpass)),
      notch_50hz_(bank<NotchFilter>(kNotch50Hz)),
      notch_60hz_(bank<NotchFilter>(kNotch60Hz)),
      noise_type_(noise_type) {
    for (auto& b : channel_buffers_) b.reserve(buffer_size_);
}

bool FilterDetector::add_sample(const model::EegDataPacket& packet, std::uint8_t gain_code) {
    // Counts to float32 microvolts, widened.
    const auto uv = model::to_microvolts(packet, static_cast<protocol::EegGain>(gain_code));
    for (std::size_t ch = 0; ch < channel_buffers_.size(); ++ch)
        channel_buffers_[ch].push_back(static_cast<double>(uv[ch]));
    // The channels grow together, so the length of the first stands for all of them.
    if (channel_buffers_[0].size() < buffer_size_) return false;
    measure();
    return true;
}

// Only the banks on the chosen path advance. Both runs the 50 Hz output through the 60 Hz notch;
// the default branch serves Hz50.
std::vector<double> FilterDetector::remove_mains(std::size_t ch, const std::vector<double>& x) {
    switch (noise_type_) {
        case NoiseType::Both: {
            auto y = run(notch_50hz_[ch], x);
            return run(notch_60hz_[ch], y);
        }
        case NoiseType::Hz60:
            return run(notch_60hz_[ch], x);
        default:
            return run(notch_50hz_[ch], x);
    }
}

// Runs inside the add_sample call that filled the window, so a callback finishes before that call
// returns true.
void FilterDetector::measure() {
    log::info(lt::impedance, "✅ Buffer full ({} samples), calculating impedance...", channel_buffers_[0].size());
    log::info(lt::impedance, "🔬 Starting impedance calculation for 8 channels");
    for (std::size_t i = 0; i < channel_buffers_.size(); ++i) {
        const std::vector<double> samples = channel_buffers_[i];
        log::info(lt::impedance, "  CH{}: Buffer has {} samples", i, samples.size());
        const auto clean = remove_mains(i, samples);
        log::info(lt::impedance, "  CH{}: After noise removal: {} samples", i, clean.size());
        const auto band = run(bandpass_[i], clean);
        log::info(lt::impedance, "  CH{}: After bandpass filter: {} samples", i, band.size());
        const double r = rms(band);
        log::info(lt::impedance, "  CH{}: RMS = {:.6f} µV", i, r);
        const float kohm = compute_impedance(r, current_ua_);
        last_impedances_[i] = kohm;
        log::info(lt::impedance, "  CH{}: RMS={:.2f} µV, Impedance={:.2f} kΩ", i, r, kohm);
    }
    log::info(lt::impedance, "✅ Impedance calculation completed");
    // Arguments are evaluated before the call, so this test spares building the string when Info
    // is off.
    if (log::enabled(lt::impedance, log::Level::Info))
        log::info(lt::impedance, "📊 Impedances: {}", format_impedances(last_impedances_));
    if (callback_) {
        log::info(lt::impedance, "📞 Triggering impedance callback");
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
        // What remains after the whole seconds is below 1e9 and fits 32 bits: 1.5 s becomes secs 1
        // and nanos 500000000.
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
        ImpedanceData result;
        result.impedances = last_impedances_;
        result.timestamp = WallTime{secs.count(), static_cast<std::uint32_t>(nanos.count())};
        // The buffers are emptied only afterwards, so buffered() still reports the full window
        // during the callback.
        callback_(result);
    } else {
        log::warn(lt::impedance, "⚠️  No impedance callback registered!");
    }
    for (auto& b : channel_buffers_) b.clear();  // keeps the reserved room
}

std::unique_ptr<ImpedanceDetector> new_detector(NoiseType noise_type) {
    return std::make_unique<FilterDetector>(noise_type);
}

}  // namespace corvane::impedance
