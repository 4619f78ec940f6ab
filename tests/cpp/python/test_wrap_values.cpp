// ImpedanceData, StimulationParams and PyDfuProgress: built natively,
// wrapped by the layer and read from Python.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "embed_python.hpp"
#include "impedance/impedance_data.hpp"
#include "model/stimulation_params.hpp"
#include "python/dfu_py.hpp"
#include "python/values_py.hpp"

namespace {

using corvane::testing::PythonTest;
namespace py = corvane::python;
using corvane::impedance::ImpedanceData;
using corvane::impedance::WallTime;
using py::DfuProgressValue;
using py::PyDfuState;

// Builds the native value under test. The time is left to the caller, so one helper serves both
// the None case and the datetime cases.
ImpedanceData impedance(std::optional<WallTime> ts) {
    ImpedanceData d;
    // 1.5, 1000.25 and 123456 are exact in a float, but 0.1f is not. Widened to Python's double it
    // reads 0.10000000149011612, so the expected list pins a plain widening with no rounding back
    // to 0.1.
    d.impedances = {1.5f, 0.1f, 0.0f, 1000.25f, 3.0f, 4.0f, 5.0f, 123456.0f};
    d.timestamp = ts;
    return d;
}

TEST_F(PythonTest, ImpedanceValues) {
    bind("imp", py::wrap(impedance(std::nullopt)));
    EXPECT_EQ(repr("type(imp) is ImpedanceData"), "True");
    EXPECT_EQ(repr("imp.impedances"), "[1.5, 0.10000000149011612, 0.0, 1000.25, 3.0, 4.0, 5.0, 123456.0]");
    // Two reads give two distinct lists. That is why the write to v[0] below changes only the
    // script's own list and the next read still finds 1.5.
    EXPECT_EQ(repr("imp.impedances is not imp.impedances"), "True");
    ASSERT_TRUE(run("v = imp.impedances\nv[0] = -1.0"));
    EXPECT_EQ(repr("imp.impedances[0]"), "1.5");
    EXPECT_EQ(repr("imp.timestamp"), "None");
}

TEST_F(PythonTest, ImpedanceTimestampIsUtcDatetime) {
    // 1'700'000'000 seconds is 2023-11-14 22:13:20 UTC. A datetime holds microseconds at the
    // finest, so of 123'456'789 ns it keeps 123456 and the last 789 ns are cut off.
    bind("imp", py::wrap(impedance(WallTime{1'700'000'000, 123'456'789})));
    ASSERT_TRUE(run("import datetime"));
    EXPECT_EQ(str("imp.timestamp"), "2023-11-14 22:13:20.123456+00:00");
    EXPECT_EQ(repr("type(imp.timestamp) is datetime.datetime"), "True");
    // Identity is asked for, not just a zero offset: the value must carry the standard library's
    // own utc object.
    EXPECT_EQ(repr("imp.timestamp.tzinfo is datetime.timezone.utc"), "True");
    EXPECT_EQ(repr("imp.timestamp == datetime.datetime(2023, 11, 14, 22, 13, 20, 123456, "
                   "tzinfo=datetime.timezone.utc)"),
              "True");
    // The datetime is built anew on each read, like the list of impedances.
    EXPECT_EQ(repr("imp.timestamp is not imp.timestamp"), "True");
}

// One row of the conversion table. The name also becomes the suffix of the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct TimeCase {
    const char* name;
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TimeCase. Without it a parameter would be printed as raw bytes, pointers included.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class ImpedanceTime : public PythonTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ImpedanceTime, Converts) {
    const TimeCase c = GetParam();
    bind("imp", py::wrap(impedance(WallTime{c.secs, c.nanos})));
    EXPECT_EQ(str("imp.timestamp"), c.text);
}

// The rows sit on the edges of the conversion. 999 ns gives 0 microseconds and 999'999'999 ns
// gives 999999, so the fraction is cut and never carried into the next second. Second 86'399 is
// the last of the first day, -1 lands on the day before the epoch, and 4'102'444'800 is beyond a
// signed 32-bit count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceTime,
    ::testing::Values(TimeCase{"Epoch", 0, 0, "1970-01-01 00:00:00+00:00"},
                      TimeCase{"SubMicrosecondTruncated", 0, 999, "1970-01-01 00:00:00+00:00"},
                      TimeCase{"LastMicrosecond", 0, 999'999'999, "1970-01-01 00:00:00.999999+00:00"},
                      TimeCase{"EndOfDay", 86'399, 1'000, "1970-01-01 23:59:59.000001+00:00"},
                      TimeCase{"NextDay", 86'400, 0, "1970-01-02 00:00:00+00:00"},
                      TimeCase{"BeforeEpoch", -1, 0, "1969-12-31 23:59:59+00:00"},
                      TimeCase{"Year2100", 4'102'444'800, 0, "2100-01-01 00:00:00+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PythonTest, ImpedanceReadOnlyAndNotConstructible) {
    bind("imp", py::wrap(impedance(std::nullopt)));
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the exception's type. The wording after the colon is left open.
    EXPECT_EQ(raises("imp.impedances = []").rfind("AttributeError: ", 0), 0u);
    EXPECT_EQ(raises("imp.timestamp = None").rfind("AttributeError: ", 0), 0u);
    // Python code cannot make one itself; the instances read in these tests come from wrap.
    EXPECT_EQ(raises("ImpedanceData()").rfind("TypeError: ", 0), 0u);
}

TEST_F(PythonTest, StimulationParamsFields) {
    corvane::model::StimulationParams p;
    p.chan = 1;
    // 0xFF, 65535 and 4294967295 are the largest unsigned values of 8, 16 and 32 bits. A signed or
    // narrower conversion on the way to Python would show up as -1 or a cut number.
    p.mode = 0xFF;
    p.freq_hz_10x = 10100;
    p.current_ua = 65535;
    p.ramp_up_ms = 5000;
    p.hold_ms = 4294967295u;
    p.ramp_down_ms = 0;
    p.label_id = 3;
    bind("sp", py::wrap(p));
    EXPECT_EQ(repr("type(sp) is StimulationParams"), "True");
    EXPECT_EQ(repr("(sp.chan, sp.mode, sp.freq_hz_10x, sp.current_ua, sp.ramp_up_ms, sp.hold_ms, sp.ramp_down_ms, "
                   "sp.label_id)"),
              "(1, 255, 10100, 65535, 5000, 4294967295, 0, 3)");
    // Each attribute is tried by itself, and its name is streamed into the failure message because
    // the loop shares one expectation.
    for (const char* attr : {"chan", "mode", "freq_hz_10x", "current_ua", "ramp_up_ms", "hold_ms", "ramp_down_ms",
                             "label_id"})
        EXPECT_EQ(raises(std::string("sp.") + attr + " = 0").rfind("AttributeError: ", 0), 0u) << attr;
    // The refused assignment of 0 must also have left the old value in place.
    EXPECT_EQ(repr("sp.chan"), "1");
}

// ---- PyDfuProgress ---------------------------------------------------------------

DfuProgressValue progress(PyDfuState state, std::uint32_t uploaded, std::uint32_t total, double pct,
                          double speed = 0.0, double eta = 0.0, std::string message = "Uploading firmware") {
    // The order changes here: the helper takes uploaded before total, as the text shows them,
    // while the struct is initialised with total first.
    return DfuProgressValue{state, total, uploaded, pct, speed, eta, std::move(message)};
}

TEST_F(PythonTest, DfuProgressFields) {
    // Each number differs from the others, so two fields swapped in the wrapper cannot go
    // unnoticed.
    bind("p", py::wrap_dfu_progress(progress(PyDfuState::Uploading, 2048, 4096, 50.0, 1.5, 2.25, "msg")));
    EXPECT_EQ(repr("type(p) is PyDfuProgress"), "True");
    EXPECT_EQ(repr("p.state is PyDfuState.Uploading"), "True");
    EXPECT_EQ(repr("(p.total_bytes, p.uploaded_bytes, p.percentage, p.speed_kbps, p.eta_secs, p.message)"),
              "(4096, 2048, 50.0, 1.5, 2.25, 'msg')");
    // Even a whole percentage such as 50.0 has to arrive as a Python float, not as an int.
    EXPECT_EQ(repr("[type(x).__name__ for x in (p.percentage, p.speed_kbps, p.eta_secs)]"),
              "['float', 'float', 'float']");
    for (const char* attr : {"state", "total_bytes", "uploaded_bytes", "percentage", "speed_kbps", "eta_secs",
                             "message"})
        EXPECT_EQ(raises(std::string("p.") + attr + " = 0").rfind("AttributeError: ", 0), 0u) << attr;
    EXPECT_EQ(raises("PyDfuProgress()").rfind("TypeError: ", 0), 0u);
}

// Uses "is" rather than "==", so the property must return the enum's own member and not an equal
// copy.
TEST_F(PythonTest, DfuProgressStateIsTheCachedMember) {
    // The two arrays run in parallel: states[i] must be called names[i] in Python. A new state
    // needs an entry at the same place in both and a higher loop bound.
    const PyDfuState states[] = {PyDfuState::Idle,      PyDfuState::LoadingFile, PyDfuState::CalculatingChecksums,
                                 PyDfuState::Starting,  PyDfuState::Uploading,   PyDfuState::Processing,
                                 PyDfuState::Rebooting, PyDfuState::Completed,   PyDfuState::Failed};
    const char* names[] = {"Idle",       "LoadingFile", "CalculatingChecksums", "Starting", "Uploading",
                           "Processing", "Rebooting",   "Completed",            "Failed"};
    for (std::size_t i = 0; i < 9; ++i) {
        bind("p", py::wrap_dfu_progress(progress(states[i], 0, 0, 0.0)));
        EXPECT_EQ(repr(std::string("p.state is PyDfuState.") + names[i]), "True") << names[i];
        // The trailing comma and space close the name, so a longer name that starts the same way
        // would not match.
        EXPECT_EQ(repr("p").find(std::string("DfuProgress(state=") + names[i] + ", "), 0u) << names[i];
    }
}

// One progress value with both of its texts. repr_text shows the state and raw byte counts, while
// str_text is the line meant for display.
struct DfuTextCase {
    const char* name;
    DfuProgressValue value;
    const char* repr_text;
    const char* str_text;
};

void PrintTo(const DfuTextCase& c, std::ostream* os) { *os << c.name; }

class DfuText : public PythonTest, public ::testing::WithParamInterface<DfuTextCase> {};

TEST_P(DfuText, ReprAndStr) {
    const DfuTextCase& c = GetParam();
    bind("p", py::wrap_dfu_progress(c.value));
    // The Python expression calls repr itself and str then passes its text through unchanged.
    // Asking for repr of that text would wrap it in quotes.
    EXPECT_EQ(str("repr(p)"), c.repr_text);
    EXPECT_EQ(str("p"), c.str_text);
    // An f-string goes through __format__, which must give the same text as str.
    EXPECT_EQ(str("f'{p}'"), c.str_text);
}

// Stands above the table because the table uses it. NaN is the odd case of the display rule: every
// ordering comparison with it is false, so it does not count as above zero.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Above zero per cent, str gives percentage, kilobytes and speed, and adds the ETA if that is
// above zero too. Kilobytes are whole divisions by 1024: 1023 bytes give 0 and 4294967295 give
// 4194303. The ETA is rounded, 12.6 to 13s, and percentage and speed keep one decimal, so
// 99.90234375 reads 99.9.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuText,
    ::testing::Values(
        DfuTextCase{"Half", progress(PyDfuState::Uploading, 2048, 4096, 50.0),
                    "DfuProgress(state=Uploading, 50.0%, 2048/4096 bytes)", "50.0% (2/4 KB) - 0.0 KB/s"},
        // not above zero: the message alone, whatever the other fields hold
        DfuTextCase{"ZeroShowsMessage", progress(PyDfuState::Starting, 2048, 4096, 0.0, 9.0, 30.0, "Starting DFU"),
                    "DfuProgress(state=Starting, 0.0%, 2048/4096 bytes)", "Starting DFU"},
        DfuTextCase{"FailedShowsMessage", progress(PyDfuState::Failed, 0, 0, 0.0, 0.0, 0.0, "Error: timeout"),
                    "DfuProgress(state=Failed, 0.0%, 0/0 bytes)", "Error: timeout"},
        DfuTextCase{"NegativeShowsMessage", progress(PyDfuState::Processing, 0, 0, -5.0, 0.0, 0.0, "neg"),
                    "DfuProgress(state=Processing, -5.0%, 0/0 bytes)", "neg"},
        DfuTextCase{"NanShowsMessage", progress(PyDfuState::Processing, 0, 0, kNaN, 0.0, 0.0, "nan case"),
                    "DfuProgress(state=Processing, nan%, 0/0 bytes)", "nan case"},
        DfuTextCase{"EtaRounded", progress(PyDfuState::Uploading, 10240, 102400, 10.0, 0.0, 12.6),
                    "DfuProgress(state=Uploading, 10.0%, 10240/102400 bytes)",
                    "10.0% (10/100 KB) - 0.0 KB/s ETA: 13s"},
        DfuTextCase{"Below1KiB", progress(PyDfuState::Uploading, 1023, 1024, 99.90234375, 12.34, 0.0),
                    "DfuProgress(state=Uploading, 99.9%, 1023/1024 bytes)", "99.9% (0/1 KB) - 12.3 KB/s"},
        DfuTextCase{"Exactly1KiB", progress(PyDfuState::Uploading, 1024, 4096, 25.0),
                    "DfuProgress(state=Uploading, 25.0%, 1024/4096 bytes)", "25.0% (1/4 KB) - 0.0 KB/s"},
        DfuTextCase{"MaxBytes", progress(PyDfuState::Completed, 4294967295u, 4294967295u, 100.0),
                    "DfuProgress(state=Completed, 100.0%, 4294967295/4294967295 bytes)",
                    "100.0% (4194303/4194303 KB) - 0.0 KB/s"},
        DfuTextCase{"OneDecimal", progress(PyDfuState::Uploading, 1, 3, 100.0 / 3.0),
                    "DfuProgress(state=Uploading, 33.3%, 1/3 bytes)", "33.3% (0/0 KB) - 0.0 KB/s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PythonTest, DfuMessageKeepsUnicode) {
    // Each non-ASCII character here takes three bytes in UTF-8, so the message must be decoded as
    // UTF-8. The percentage is 0, which sends str(p) down the path that returns the message
    // itself.
    bind("p", py::wrap_dfu_progress(progress(PyDfuState::LoadingFile, 0, 0, 0.0, 0.0, 0.0, "加载固件 ✓")));
    EXPECT_EQ(str("p.message"), "加载固件 ✓");
    EXPECT_EQ(str("p"), "加载固件 ✓");
}

}  // namespace
