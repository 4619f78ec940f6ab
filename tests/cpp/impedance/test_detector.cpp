// The impedance detector: filters against plain recursions written here,
// scaling per gain, windows, the kOhm conversion and the log texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "impedance/filter_detector.hpp"
#include "log_capture.hpp"

namespace {

using namespace corvane::impedance;
using corvane::log::Level;
using corvane::model::EegDataPacket;
using corvane::testing::LogCapture;

constexpr std::string_view kTarget = "corvane_sdk::impedance";
// The gain argument is a code, not a factor: codes 0 to 6 select gains 1, 2, 4, 6, 8, 12 and 24,
// as the scaling test spells out.
constexpr std::uint8_t kGain24 = 6;

// ---- reference recursions, in the order the detector must keep ----------------------

// w[n] = x[n] + ((a1 w[n-1] + a2 w[n-2]) + a3 w[n-3]) + a4 w[n-4], then the shift.
struct RefState {
    // The four delayed values start at zero, so a reference matches a new filter from sample 0 on.
    double w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    // The terms are added one at a time because floating-point addition is not associative:
    // regrouping them could change the last bit and break the exact comparisons. The feedback
    // coefficients already carry the sign with which they are added.
    double feed(double a1, double a2, double a3, double a4, double x) const {
        double s = a1 * w1;
        s = s + a2 * w2;
        s = s + a3 * w3;
        s = s + a4 * w4;
        return x + s;
    }
    // Runs oldest first, so each value is copied before it is overwritten. It must follow the
    // output calculation, which still needs the old w1 to w4.
    void shift(double w0) { w4 = w3, w3 = w2, w2 = w1, w1 = w0; }
};

// The output is g * (w0 - 2 w2 + w4). That numerator is (1 - z^-2) squared, so it has zeros at DC
// and at half the sampling rate. The grouping of the sum is part of the expected result, down to
// the last bit.
struct RefBandpass {
    double g, a1, a2, a3, a4;
    RefState st;
    double step(double x) {
        const double w0 = st.feed(a1, a2, a3, a4, x);
        double inner = w0 - 2.0 * st.w2;
        const double y = g * (st.w4 + inner);
        st.shift(w0);
        return y;
    }
};

// The numerator 1, -b1, b2, -b1, 1 is symmetric and puts a double zero on the unit circle, with b1
// = 4 cos(angle). For 50 Hz at 250 Hz the angle is 72 degrees, which gives about 1.236, close to
// the b1 used below.
struct RefNotch {
    double g, a1, a2, a3, a4, b1, b2;
    RefState st;
    double step(double x) {
        const double w0 = st.feed(a1, a2, a3, a4, x);
        double inner = w0 - b1 * st.w1;
        inner = inner + b2 * st.w2;
        inner = inner - b1 * st.w3;
        const double y = g * (st.w4 + inner);
        st.shift(w0);
        return y;
    }
};

// Aggregate order is g, then a1 to a4; the state is left out and starts at zero. The numbers are
// repeated here instead of being read from kBandpass, so a changed constant in the detector shows
// up as a mismatch.
RefBandpass ref_bandpass() {
    return {0.0006098547187172994, 2.796465747851274, -3.8845937646265196, 2.698786137029781, -0.9313816821269026};
}
RefNotch ref_notch50() {
    return {0.965080986344734,  1.214493479318978,   -2.2978033419137995, 1.1720716293477162,
            -0.9313816821269026, 1.2364584643335808, 2.382207383505539};
}
RefNotch ref_notch60() {
    return {0.965080986344734,   0.2467782611297855,  -1.9441717846913507, 0.2381583792217435,
            -0.9313816821269026, 0.25124142285106943, 2.0157805631390575};
}

// Sums from first to last sample in double, an order that matters for the exact comparison with
// the detector. An empty vector would give 0/0, so callers pass a filled window.
double ref_rms(const std::vector<double>& y) {
    double sum = 0;
    for (double v : y) sum = sum + v * v;
    return std::sqrt(sum / static_cast<double>(y.size()));
}

// A signal with content in the pass band and at both mains frequencies.
double test_signal(std::size_t n) {
    // Time at 250 samples per second. The integer term at the end of the sum adds a broadband
    // part: it steps through -50 to 50 and repeats every 101 samples (n = 1 gives 41 - 50 = -9).
    const double t = static_cast<double>(n) / 250.0;
    const double pi2 = 2 * std::numbers::pi;
    return 300 * std::sin(pi2 * 31 * t) + 120 * std::sin(pi2 * 50 * t + 0.3) + 80 * std::sin(pi2 * 60 * t + 1.1) +
           static_cast<double>((n * 7919) % 101) - 50;
}

EegDataPacket packet_of(const std::array<std::int32_t, 8>& counts) {
    EegDataPacket p;
    p.adc_values = counts;
    return p;
}
EegDataPacket packet_all(std::int32_t count) {
    std::array<std::int32_t, 8> c;
    c.fill(count);
    return packet_of(c);
}

// Counts of channel c at sample n: the test signal, scaled per channel.
std::int32_t signal_count(std::size_t n, std::size_t c) {
    // The factor differs per channel, so swapped channels would change the results. The largest
    // possible value is about 550 * 2.75 * 40 = 60500 counts, well inside the 24-bit range.
    return static_cast<std::int32_t>(std::lround(test_signal(n) * (1.0 + 0.25 * static_cast<double>(c)) * 40));
}

float k_of(float gain) { return ((9.0f / gain) * 0x1p-24f) * 1e6f; }

// Keeps the order of logging, which lets the tests look at the first and last message. The target
// filter drops records that other parts of the core may log meanwhile.
std::vector<std::string> impedance_records(const LogCapture& cap, Level level) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.target == kTarget && r.level == level) out.push_back(r.message);
    return out;
}

// Compares whole messages, so spacing, symbols and the number of decimals are all part of the
// check.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// ---- filters -----------------------------------------------------------------------

TEST(ImpedanceFilters, EqualPlainRecursionBitForBit) {
    // EXPECT_EQ and ASSERT_EQ on doubles tolerate no difference. Since every output feeds on
    // earlier state, a single deviation would carry on into later samples; ASSERT stops at the
    // first one, and its index is printed.
    BandpassFilter bp(kBandpass);
    NotchFilter n50(kNotch50Hz), n60(kNotch60Hz);
    auto rbp = ref_bandpass();
    auto r50 = ref_notch50();
    auto r60 = ref_notch60();
    for (std::size_t n = 0; n < 2000; ++n) {
        const double x = test_signal(n);
        ASSERT_EQ(bp.process(x), rbp.step(x)) << "band-pass, sample " << n;
        ASSERT_EQ(n50.process(x), r50.step(x)) << "50 Hz notch, sample " << n;
        ASSERT_EQ(n60.process(x), r60.step(x)) << "60 Hz notch, sample " << n;
    }
    // w0 holds the latest w[n], w1 the same value after the shift.
    EXPECT_EQ(bp.state().w[0], bp.state().w[1]);
    // Comparing the newest and the oldest delayed value with the reference also checks the
    // direction of the shift.
    EXPECT_EQ(bp.state().w[1], rbp.st.w1);
    EXPECT_EQ(bp.state().w[4], rbp.st.w4);
}

TEST(ImpedanceFilters, PassAndStopBands) {
    // Steady-state amplitude of a unit sine after 2000 samples.
    auto gain_at = [](auto filter, double hz) {
        // The filter arrives by value, so each call starts from a fresh state. Only the last 1000
        // samples count towards the peak; the earlier ones let the start-up transient fade.
        double peak = 0;
        for (std::size_t n = 0; n < 3000; ++n) {
            const double y = filter.process(std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / 250.0));
            if (n >= 2000) peak = std::max(peak, std::fabs(y));
        }
        return peak;
    };
    EXPECT_NEAR(gain_at(BandpassFilter(kBandpass), 31.0), 1.0, 1e-3);
    EXPECT_LT(gain_at(BandpassFilter(kBandpass), 50.0), 0.05);
    EXPECT_LT(gain_at(NotchFilter(kNotch50Hz), 50.0), 1e-3);
    EXPECT_LT(gain_at(NotchFilter(kNotch60Hz), 60.0), 1e-3);
    EXPECT_GT(gain_at(NotchFilter(kNotch50Hz), 31.0), 0.99999);
    EXPECT_GT(gain_at(NotchFilter(kNotch60Hz), 31.0), 0.99999);
}

// ---- scaling and windows --------------------------------------------------------------

TEST(ImpedanceDetector, Float32ScalingAtEveryGain) {
    // Indexed by gain code. The counts include both ends of the signed 24-bit range, 8388607 and
    // -8388608, plus small values of either sign.
    const float gains[] = {1, 2, 4, 6, 8, 12, 24};
    for (std::uint8_t code = 0; code < 7; ++code) {
        SCOPED_TRACE(code);
        FilterDetector d(NoiseType::Both);
        d.add_sample(packet_of({1000, -1, 0, 8388607, -8388608, 1, 12345, -777}), code);
        // The product is rounded to float first and widened to double afterwards. Multiplying in
        // double would give other low bits and fail the comparison.
        const float k = k_of(gains[code]);
        const std::int32_t counts[] = {1000, -1, 0, 8388607, -8388608, 1, 12345, -777};
        for (std::size_t c = 0; c < 8; ++c)
            EXPECT_EQ(d.buffer(c).at(0), static_cast<double>(static_cast<float>(counts[c]) * k));
    }
    // Fixed numbers tie down k_of itself, which the loop above uses as its reference: 1000 counts
    // at gain 24 are 22.3517 µV.
    EXPECT_EQ(k_of(24), 0.022351741790771484f);
    FilterDetector d(NoiseType::Both);
    d.add_sample(packet_all(1000), kGain24);
    EXPECT_EQ(d.buffer(0).at(0), 22.351741790771484);
}

TEST(ImpedanceDetector, WindowOf250Samples) {
    LogCapture cap;
    FilterDetector d(NoiseType::Both);
    // 249 samples are one short of a window: add_sample reports false and nothing is logged at
    // Info or Warn. The return value turns true only on the call that completes a window.
    for (int i = 0; i < 249; ++i) ASSERT_FALSE(d.add_sample(packet_all(100 + i), kGain24));
    EXPECT_EQ(d.buffered(), 249u);
    EXPECT_TRUE(impedance_records(cap, Level::Info).empty());
    EXPECT_TRUE(impedance_records(cap, Level::Warn).empty());

    // The 250th sample triggers the calculation within this call, so the buffers are already empty
    // again when it returns.
    EXPECT_TRUE(d.add_sample(packet_all(1), kGain24));
    for (std::size_t c = 0; c < 8; ++c) {
        EXPECT_TRUE(d.buffer(c).empty());
        EXPECT_GE(d.buffer(c).capacity(), 250u);  // the reserve is kept
    }
    const auto info = impedance_records(cap, Level::Info);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), "✅ Buffer full (250 samples), calculating impedance...");
    EXPECT_TRUE(has(info, "  CH7: Buffer has 250 samples"));
    EXPECT_TRUE(has(info, "  CH3: After noise removal: 250 samples"));
    EXPECT_TRUE(has(info, "  CH3: After bandpass filter: 250 samples"));

    cap.clear();
    EXPECT_FALSE(d.add_sample(packet_all(1), kGain24));  // the next window starts
    EXPECT_EQ(d.buffered(), 1u);
}

TEST(ImpedanceDetector, ZerosGiveDisconnected) {
    LogCapture cap;
    FilterDetector d(NoiseType::Both);
    // Zero input through filters with zero state stays zero, so the RMS is exactly 0 and falls
    // under the 0.2 µV floor, which yields the fixed 1000 kOhm.
    for (int i = 0; i < 250; ++i) d.add_sample(packet_all(0), kGain24);
    for (float v : d.last_impedances()) EXPECT_EQ(v, 1000.0f);
    const auto info = impedance_records(cap, Level::Info);
    EXPECT_TRUE(has(info, "  CH0: RMS = 0.000000 µV"));
    EXPECT_TRUE(has(info, "🧮 compute_impedance: uv_rms=0.000000 µV < 0.2 µV, disconnected! Returning 1000.0 kΩ"));
    EXPECT_TRUE(has(info, "  CH0: RMS=0.00 µV, Impedance=1000.00 kΩ"));
    EXPECT_TRUE(has(info, "📊 Impedances: [1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0]"));
    EXPECT_EQ(impedance_records(cap, Level::Warn), std::vector<std::string>{"⚠️  No impedance callback registered!"});
    // The summary being the last Info record shows that no callback message follows it when no
    // callback is set.
    EXPECT_EQ(info.back(), "📊 Impedances: [1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0]");
}

TEST(ImpedanceDetector, SineOf480MicrovoltsGives8Kohm) {
    // 31 Hz, 480 µV peak on every channel; 250 Hz sampling.
    const double k = static_cast<double>(k_of(24));
    // Worked through: a 480 µV peak over 0.024 µA is 20000 Ohm, or 20 kOhm, and subtracting 12
    // leaves 8. The peak corresponds to about 21475 counts at gain 24.
    FilterDetector d(NoiseType::Both);
    std::size_t n = 0;
    for (int window = 0; window < 4; ++window)
        for (int i = 0; i < 250; ++i, ++n) {
            // n runs on across windows, which keeps the sine free of phase jumps. Each window
            // spans exactly 31 cycles, so its RMS does not depend on where in the sine it starts.
            const double uv = 480.0 * std::sin(2 * std::numbers::pi * 31.0 * static_cast<double>(n) / 250.0);
            d.add_sample(packet_all(static_cast<std::int32_t>(std::lround(uv / k))), kGain24);
        }
    // Only the fourth window is checked; the earlier ones contain the filters' settling, which
    // would distort the RMS.
    for (float v : d.last_impedances()) EXPECT_NEAR(v, 8.0, 0.05);
}

// ---- the conversion -----------------------------------------------------------------

TEST(ComputeImpedance, FloorFormulaAndClamp) {
    struct Case {
        double rms;
        float expected;
        const char* log;
    };
    // The floor test is strictly less than 0.2. The double just below 0.2 is still disconnected
    // although its log prints 0.200000, while 0.2 itself goes through the formula.
    const Case cases[] = {
        {0.0, 1000.0f, "🧮 compute_impedance: uv_rms=0.000000 µV < 0.2 µV, disconnected! Returning 1000.0 kΩ"},
        {std::nextafter(0.2, 0.0), 1000.0f,
         "🧮 compute_impedance: uv_rms=0.200000 µV < 0.2 µV, disconnected! Returning 1000.0 kΩ"},
        // Exactly 0.2 takes the formula: about -11.988 kOhm, clamped.
        {0.2, 0.0f, "🧮 compute_impedance: result < 0 (-11.988 kΩ), clamped to 0"},
        {339.41125496954282, 8.0f,
         "🧮 compute_impedance: uv_rms=339.411255 µV, current_ua=0.024000 µA, raw=20000.000 Ω (20.000 kΩ), "
         "minus_input=8.000 kΩ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rms);
        // A new capture per case, since two cases expect nearly the same text and an earlier
        // record must not satisfy a later check.
        LogCapture cap;
        const float got = compute_impedance(c.rms, kExcitationCurrentUa);
        EXPECT_NEAR(got, c.expected, 1e-4);
        EXPECT_TRUE(has(impedance_records(cap, Level::Info), c.log));
    }
    // 0.2 * 1.41421 / 0.024 is about 11.785 Ohm, or 0.0118 kOhm; less 12 that is -11.988, the
    // value in the clamp message.
    const double raw = 0.2 * 1.4142135623730951 / 0.024;
    EXPECT_EQ(compute_impedance(1000.0, 0.024), static_cast<float>(1000.0 * 1.4142135623730951 / 0.024 / 1000 - 12));
    EXPECT_NEAR(raw / 1000 - 12, -11.988, 1e-3);
}

TEST(ImpedanceLog, FloatFormat) {
    // The texts use the shortest digits that identify the float. Plain form keeps at least one
    // decimal ("8.0"), exponent form does not ("1e16"), and negative zero keeps its sign. The rows
    // made with nextafter sit directly beside the two switching points.
    const std::pair<float, const char*> cases[] = {
        {8.0f, "8.0"},
        {1000.0f, "1000.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.5e-5f, "1.5e-5"},
        {1e-5f, "1e-5"},
        {8.25f, "8.25"},
        {0.1f, "0.1"},
        {123.456f, "123.456"},
        {-3.5f, "-3.5"},
        {1e-4f, "0.0001"},                                 // lower bound: plain
        {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},     // below it: exponent form
        {1e16f, "1e16"},                                   // upper bound: exponent form
        {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << text;
    EXPECT_EQ(format_impedances({8.0f, 1000.0f, 0.0f, 1.5e-5f, 12.5f, 0.25f, 100.0f, 7.0f}),
              "[8.0, 1000.0, 0.0, 1.5e-5, 12.5, 0.25, 100.0, 7.0]");
}

// ---- noise type and callback --------------------------------------------------------

TEST(ImpedanceDetector, NoiseTypeSwitchKeepsEachBanksState) {
    // Both, then Hz60, then Both, then Hz50: each bank resumes from the
    // state it had when it was last used.
    const NoiseType plan[] = {NoiseType::Both, NoiseType::Hz60, NoiseType::Both, NoiseType::Hz50};
    FilterDetector d(plan[0]);
    // Declared outside the plan loop so that the references keep their state from window to
    // window, as the detector's banks must.
    std::array<RefNotch, 8> r50, r60;
    std::array<RefBandpass, 8> rbp;
    r50.fill(ref_notch50());
    r60.fill(ref_notch60());
    rbp.fill(ref_bandpass());
    const double k = static_cast<double>(k_of(24));
    std::size_t n = 0;
    for (NoiseType type : plan) {
        SCOPED_TRACE(static_cast<int>(type));
        // The type changes only between windows, when the buffer is empty, so no window mixes two
        // settings.
        d.set_noise_type(type);
        std::array<std::vector<double>, 8> window;
        for (int i = 0; i < 250; ++i, ++n) {
            std::array<std::int32_t, 8> counts;
            for (std::size_t c = 0; c < 8; ++c) {
                counts[c] = signal_count(n, c);
                window[c].push_back(static_cast<double>(static_cast<float>(counts[c]) * static_cast<float>(k)));
            }
            d.add_sample(packet_of(counts), kGain24);
        }
        for (std::size_t c = 0; c < 8; ++c) {
            std::vector<double> y;
            for (double x : window[c]) {
                // The 50 Hz notch comes before the 60 Hz notch, and the band-pass runs last for
                // every type. A bank that the current type leaves out is not stepped, so its state
                // stays frozen until it is used again.
                if (type == NoiseType::Both) x = r60[c].step(r50[c].step(x));
                else if (type == NoiseType::Hz60) x = r60[c].step(x);
                else x = r50[c].step(x);
                y.push_back(rbp[c].step(x));
            }
            // Both sides use compute_impedance, so this checks filtering and RMS; the conversion
            // has its own test.
            EXPECT_EQ(d.last_impedances()[c], compute_impedance(ref_rms(y), 0.024)) << "channel " << c;
        }
    }
}

TEST(ImpedanceDetector, CallbackGetsEveryMeasurement) {
    FilterDetector d(NoiseType::Both);
    std::vector<ImpedanceData> got;
    d.set_callback([&](const ImpedanceData& r) { got.push_back(r); });
    LogCapture cap;
    const auto before = std::chrono::system_clock::now();
    // 500 samples make two windows. The callback runs inside add_sample, so both results are in
    // `got` once the loop ends, without waiting.
    for (int i = 0; i < 500; ++i) d.add_sample(packet_all(0), kGain24);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.impedances, d.last_impedances());
        ASSERT_TRUE(r.timestamp.has_value());
        const auto at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(r.timestamp->secs) + std::chrono::nanoseconds(r.timestamp->nanos)));
        // One microsecond of slack on each side allows for the cast above, which truncates to the
        // clock's own tick.
        EXPECT_LE(before - std::chrono::microseconds(1), at);
        EXPECT_LE(at, after + std::chrono::microseconds(1));
        EXPECT_LT(r.timestamp->nanos, 1'000'000'000u);
    }
    EXPECT_TRUE(impedance_records(cap, Level::Warn).empty());
    const auto info = impedance_records(cap, Level::Info);
    EXPECT_EQ(std::count(info.begin(), info.end(), "📞 Triggering impedance callback"), 2);

    // An empty function counts as no callback.
    d.set_callback({});  // removed: the warning again, results still stored
    cap.clear();
    for (int i = 0; i < 250; ++i) d.add_sample(packet_all(0), kGain24);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(impedance_records(cap, Level::Warn).size(), 1u);
    EXPECT_EQ(d.buffered(), 0u);
}

}  // namespace
