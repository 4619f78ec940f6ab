// Helpers for the EDF+ tests: a scratch directory, whole-file reads, the
// fields of a written header and the annotation areas of its records.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "edf/recording.hpp"
#include "edf/writer.hpp"

namespace edf_test {

namespace fs = std::filesystem;
using corvane::edf::EdfSignalParam;

// A fresh directory, removed with what it holds when the test ends.
class ScratchDir {
public:
    ScratchDir() {
        static int n = 0;
        path_ = fs::temp_directory_path() / ("corvane-edf-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The eight EEG signals at `rate`, channel 0 at Gain1 and the others at Gain24.
inline std::vector<EdfSignalParam> eeg_signals(std::uint32_t rate, std::uint8_t gain0 = 0, std::uint8_t others = 6) {
    std::vector<EdfSignalParam> out;
    for (std::size_t c = 0; c < 8; ++c) out.push_back(corvane::edf::eeg_signal(c, c == 0 ? gain0 : others, rate));
    return out;
}

inline std::vector<std::vector<double>> constant_record(std::size_t signals, std::size_t samples, double v = 0.0) {
    return std::vector<std::vector<double>>(signals, std::vector<double>(samples, v));
}

// The bytes of a record's annotation signal (the last 120 of each record).
inline std::string annotation_area(const std::string& file, std::size_t header, std::size_t record_size, std::size_t n) {
    return file.substr(header + (n + 1) * record_size - 120, 120);
}

// The area up to its zero fill.
inline std::string trimmed(std::string area) {
    while (!area.empty() && area.back() == '\0') area.pop_back();
    return area;
}

}  // namespace edf_test
