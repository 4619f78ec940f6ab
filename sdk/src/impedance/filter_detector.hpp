// The impedance detector: 250 samples per channel, mains notch(es), a
// band-pass around the 31.2 Hz lead-off excitation, RMS and the kOhm
// conversion. Built without floating-point contraction: every sum keeps the
// order written here, so the results are the same bits on every compiler.
//
//   auto d = new_detector(NoiseType::Both);
//   d->set_callback([](const ImpedanceData& r) { ... });
//   for (const auto& p : packets) d->add_sample(p, gain_code);  // true: a measurement ran
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "impedance/detector.hpp"

namespace corvane::impedance {

// Direct form II, fourth order. w[0] holds the latest w[n], w[1..4] hold
// w[n-1]..w[n-4].
struct FilterState {
    std::array<double, 5> w{};
};

// Numerator g * (1, 0, -2, 0, 1).
struct BandpassCoefficients {
    double g, a1, a2, a3, a4;
};
// Numerator g * (1, -b1, b2, -b1, 1).
struct NotchCoefficients {
    double g, a1, a2, a3, a4, b1, b2;
};

// One channel's filter; process() is defined per coefficient set.
template <typename C>
class Filter {
public:
    using Coefficients = C;
    explicit Filter(const C& c) : c_(c) {}
    double process(double x);
    const FilterState& state() const { return state_; }

private:
    C c_;
    FilterState state_;
};

using BandpassFilter = Filter<BandpassCoefficients>;
using NotchFilter = Filter<NotchCoefficients>;
template <>
double BandpassFilter::process(double x);
template <>
double NotchFilter::process(double x);

// Designed for 250 Hz sampling: gain 1 at 31 Hz, -3 dB at 30 and 32 Hz; the
// notches have their zeros at 50 and 60 Hz, -3 dB 1 Hz either side.
extern const BandpassCoefficients kBandpass;
extern const NotchCoefficients kNotch50Hz;
extern const NotchCoefficients kNotch60Hz;

inline constexpr std::size_t kWindowSize = 250;
inline constexpr double kExcitationCurrentUa = 0.024;  // 24 nA
inline constexpr double kDisconnectedRmsUv = 0.2;       // below: no contact
inline constexpr float kDisconnectedKohm = 1000.0f;
inline constexpr double kInputKohm = 12.0;  // subtracted from every result

// Root mean square in sample order; 0.0 for no samples.
double rms(const std::vector<double>& y);
// kOhm from an RMS in microvolts at an excitation current in microamps.
float compute_impedance(double rms_uv, double current_ua);
// "[8.0, 1000.0, 1.5e-5, ...]": each value in the fewest digits that read
// back to the same float.
std::string format_impedances(const std::array<float, 8>& values);
std::string format_float(float v);

class FilterDetector final : public ImpedanceDetector {
public:
    explicit FilterDetector(NoiseType noise_type);

    bool add_sample(const model::EegDataPacket& packet, std::uint8_t gain_code) override;
    bool calls_back_within(std::size_t packets) const override {
        return callback_ && channel_buffers_[0].size() + packets >= buffer_size_;
    }
    void set_noise_type(NoiseType type) override { noise_type_ = type; }
    void set_callback(ImpedanceCallback callback) override { callback_ = std::move(callback); }

    NoiseType noise_type() const { return noise_type_; }
    bool has_callback() const { return static_cast<bool>(callback_); }
    const std::array<float, 8>& last_impedances() const { return last_impedances_; }
    // Samples per channel collected since the last measurement.
    std::size_t buffered() const { return channel_buffers_[0].size(); }
    const std::vector<double>& buffer(std::size_t channel) const { return channel_buffers_[channel]; }

private:
    void measure();
    std::vector<double> remove_mains(std::size_t channel, const std::vector<double>& x);

    std::array<std::vector<double>, 8> channel_buffers_;
    std::array<BandpassFilter, 8> bandpass_;
    std::array<NotchFilter, 8> notch_50hz_;
    std::array<NotchFilter, 8> notch_60hz_;
    std::size_t buffer_size_ = kWindowSize;
    std::array<float, 8> last_impedances_{};
    double current_ua_ = kExcitationCurrentUa;
    ImpedanceCallback callback_;
    NoiseType noise_type_;
};

std::unique_ptr<ImpedanceDetector> new_detector(NoiseType noise_type);

}  // namespace corvane::impedance
