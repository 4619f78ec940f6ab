// EDF+ writer: one continuous file (EDF+C), a header of 256 bytes plus 256 per
// signal, then one-second data records of 16-bit samples with the annotation
// signal last.
//
//   auto made = EdfWriter::create(path);            // refuses an existing file
//   EdfWriter& w = std::get<EdfWriter>(made);
//   w.add_signal(param); ...                        // before the first record
//   w.write_samples(values);                        // header with the first record
//   std::move(w).finalize();                        // the first I/O error, if any
//
// Each record is flushed whole and then counted at byte 236 (written in place,
// the file position untouched), so a file cut short by a kill still opens:
// its count is the whole records in it, or one less. After an I/O error the
// writer writes nothing more; finalize cuts the file back to its last whole
// record (to nothing when none is) and returns that first error. A file left
// without a name (its directory removed, the file deleted) fails finalize:
// its writes went through, yet nothing of it stays. A renamed file is fine.
// No lock of its own: callers serialise every use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::edf {

struct EdfSignalParam {
    std::string label;               // 16 bytes in the header
    std::string physical_dimension;  // 8
    std::string prefilter;           // 80
    std::string transducer;          // 80
    double physical_maximum = 1.0;
    double physical_minimum = -1.0;
    std::int32_t digital_maximum = 32767;
    std::int32_t digital_minimum = -32768;
    std::int32_t samples_per_record = 60;
};

// Onset and duration in units of 100 ns; a negative duration means none.
struct EdfAnnotation {
    std::string description;  // UTF-8
    std::int64_t onset = 0;
    std::int64_t duration = -1;
};

class EdfError {
public:
    enum class Kind {
        FileNotFound,
        Io,
        InvalidFormat,
        FormatError,
        InvalidSignalIndex,
        UnsupportedFileType,
        DiscontinuousFile,
        MemoryError,
        InvalidHeader,
        InvalidSignalCount,
        PhysicalMinEqualsMax,
        DigitalMinEqualsMax,
    };

    static EdfError file_not_found(std::string text, int os_errno);
    static EdfError io(int os_errno);
    static EdfError io(std::string text);
    static EdfError invalid_format(std::string text);
    static EdfError of(Kind kind, std::uint64_t number = 0);  // the variants without a text

    Kind kind() const { return kind_; }
    // The operating system's error number behind FileNotFound and Io, else 0.
    int os_errno() const { return os_errno_; }
    // Display form: "File not found: ...", "IO error: ...".
    std::string message() const;
    // Variant name, with the payload in parentheses where there is one.
    std::string debug() const;

private:
    EdfError(Kind k, std::string text, std::uint64_t number, int err)
        : kind_(k), text_(std::move(text)), number_(number), os_errno_(err) {}
    Kind kind_;
    std::string text_;
    std::uint64_t number_ = 0;
    int os_errno_ = 0;
};

using EdfStatus = std::optional<EdfError>;  // empty: success

// Local start of a recording (calendar date and time of day).
struct StartTime {
    int year = 1985;
    int month = 1;  // 1..12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Identification texts: 0 patient code, 1 sex, 2 birthdate, 3 patient name,
// 4 patient additional data, 5 hospital administration code, 6 technician, 7 device.
using Identification = std::array<std::string, 8>;

class EdfWriter {
public:
    // Creates the file (0666 before the umask); an existing file is refused
    // with FileNotFound carrying EEXIST.
    static std::variant<EdfWriter, EdfError> create(const std::string& path);

    EdfWriter(EdfWriter&& other) noexcept;
    EdfWriter& operator=(EdfWriter&&) = delete;
    EdfWriter(const EdfWriter&) = delete;
    ~EdfWriter();

    EdfStatus add_signal(EdfSignalParam param);
    // One list of physical values per data signal, samples_per_record each.
    EdfStatus write_samples(const std::vector<std::vector<double>>& samples);
    // Completes the file and closes it.
    EdfStatus finalize() &&;

    Identification& identification() { return identification_; }
    void set_start(const StartTime& start) { start_ = start; }
    const StartTime& start() const { return start_; }
    // Appended to by the annotation function; each reaches the first record
    // written after it that has room for it (and the later ones with it).
    std::vector<EdfAnnotation>& annotations() { return annotations_; }
    // Annotations appended but in no record in the file (yet).
    std::size_t unplaced_annotations() const { return annotations_.size() - annotations_written_; }

    std::uint64_t records_written() const { return records_written_; }
    const std::vector<EdfSignalParam>& signals() const { return signals_; }
    // An I/O error stopped the writing; write_samples does nothing more.
    bool failed() const { return first_error_.has_value(); }

private:
    EdfWriter(int fd, std::string path);

    std::vector<std::uint8_t> header() const;
    // The area of `record`; `placed_up_to` gets the index past its last annotation.
    std::string annotation_area(std::uint64_t record, std::size_t& placed_up_to);
    // Through the 8192-byte buffer; false after an I/O error (kept in first_error_).
    bool put(const std::uint8_t* data, std::size_t n);
    bool flush();
    bool write_count_at_236(std::uint64_t count);
    void fail(int os_errno);
    std::uint64_t header_size() const { return 256u * (signals_.size() + nr_annot_chns_ + 1); }
    std::uint64_t record_size() const;

    int fd_ = -1;
    std::string path_;  // as created, for the deleted-file error
    std::vector<std::uint8_t> buffer_;
    std::vector<EdfSignalParam> signals_;
    Identification identification_;
    std::vector<EdfAnnotation> annotations_;
    StartTime start_;
    std::int64_t record_duration_ = 10'000'000;
    std::uint64_t records_written_ = 0;
    unsigned nr_annot_chns_ = 1;
    std::size_t annotations_written_ = 0;
    bool header_written_ = false;
    std::optional<EdfError> first_error_;
};

inline constexpr std::size_t kEdfWriteBuffer = 8192;
inline constexpr std::size_t kAnnotationBytes = 120;  // 60 samples of the annotation signal
inline constexpr std::size_t kMaxDescriptionBytesInFile = 40;

// Every character below 0x80 as it is, every other one as "_".
std::string sanitize_edf_text(std::string_view text);
// One patient subfield as EDF+ wants it: printable ASCII without blanks
// ("_" for anything else), "X" when empty.
std::string patient_subfield(std::string_view text);
// "M" or "F" (either case given), else "X".
std::string patient_sex(std::string_view text);
// dd-MMM-yyyy (either case) naming a real date, in capitals; nullopt otherwise.
std::optional<std::string> patient_birthdate(std::string_view text);
// The 80-byte local patient identification (without padding).
std::string patient_field(const Identification& id);
// The local recording identification (without padding).
std::string recording_field(const StartTime& start, const Identification& id);
// The writer's check of an 80-byte recording field.
bool recording_field_complies(std::string_view field80);
// "JAN".."DEC", whatever the locale.
std::string_view month_name(int month);

// Physical to digital, as the signal's limits say.
std::int32_t to_digital(double value, const EdfSignalParam& signal);
// Onset or duration text of a TAL: seconds with up to 7 decimals.
std::string tal_seconds(std::int64_t units_100ns);
// Shortest text that reads back as the same double, never in exponent form.
std::string float_text(double v);

}  // namespace corvane::edf
