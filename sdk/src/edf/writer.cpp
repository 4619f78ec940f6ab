/*
 * Turns physical sample values and annotations into an EDF+ file, one whole record at a time.
 * write_samples checks the shape of its input, puts the header in front of the first record,
 * scales the values through to_digital and lets annotation_area fill the last 120 bytes. The bytes
 * then go through put and flush, and the record count in the header follows. records_written_ and
 * annotations_written_ move only after a record has reached the file, so finalize can cut back to
 * a known good length. The first I/O error stays in first_error_ and bars later records. Signals,
 * start and identification must be set before the first record.
 */
#include "edf/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "model/wire_bytes.hpp"
#include "utils/logging.hpp"
#include "utils/os_error.hpp"

namespace corvane::edf {

namespace lt = log::target;

// ---- errors -------------------------------------------------------------------------

EdfError EdfError::file_not_found(std::string text, int os_errno) {
    // The caller builds the whole text; the error number travels beside it so that code can tell
    // causes apart without parsing the text.
    return EdfError(Kind::FileNotFound, std::move(text), 0, os_errno);
}
EdfError EdfError::io(int os_errno) { return EdfError(Kind::Io, os_error_text(os_errno), 0, os_errno); }
// There is no system call behind this form, so os_errno() reports 0.
EdfError EdfError::io(std::string text) { return EdfError(Kind::Io, std::move(text), 0, 0); }
EdfError EdfError::invalid_format(std::string text) { return EdfError(Kind::InvalidFormat, std::move(text), 0, 0); }
EdfError EdfError::of(Kind kind, std::uint64_t number) { return EdfError(kind, {}, number, 0); }

// The switch has no default, so a compiler can warn when a new Kind lacks a text; the return after
// it serves only values outside the enum.
std::string EdfError::message() const {
    switch (kind_) {
        case Kind::FileNotFound: return "File not found: " + text_;
        case Kind::Io: return "IO error: " + text_;
        case Kind::InvalidFormat: return "Invalid file format: " + text_;
        case Kind::FormatError: return "File contains format errors";
        case Kind::InvalidSignalIndex: return fmt::format("Signal index {} out of range", number_);
        case Kind::UnsupportedFileType: return "Unsupported file type: " + text_;
        case Kind::DiscontinuousFile: return "File is discontinuous";
        case Kind::MemoryError: return "Memory allocation error";
        case Kind::InvalidHeader: return "Invalid header size";
        case Kind::InvalidSignalCount: return fmt::format("Invalid number of signals: {}", number_);
        case Kind::PhysicalMinEqualsMax: return "Physical min equals physical max";
        case Kind::DigitalMinEqualsMax: return "Digital min equals digital max";
    }
    return {};
}

// The {:?} format quotes and escapes the text, while Io puts its text in bare:
// FileNotFound("x.edf: ...") but Io(...).
std::string EdfError::debug() const {
    switch (kind_) {
        case Kind::FileNotFound: return fmt::format("FileNotFound({:?})", text_);
        case Kind::Io: return fmt::format("Io({})", text_);
        case Kind::InvalidFormat: return fmt::format("InvalidFormat({:?})", text_);
        case Kind::FormatError: return "FormatError";
        case Kind::InvalidSignalIndex: return fmt::format("InvalidSignalIndex({})", number_);
        case Kind::UnsupportedFileType: return fmt::format("UnsupportedFileType({:?})", text_);
        case Kind::DiscontinuousFile: return "DiscontinuousFile";
        case Kind::MemoryError: return "MemoryError";
        case Kind::InvalidHeader: return "InvalidHeader";
        case Kind::InvalidSignalCount: return fmt::format("InvalidSignalCount({})", number_);
        case Kind::PhysicalMinEqualsMax: return "PhysicalMinEqualsMax";
        case Kind::DigitalMinEqualsMax: return "DigitalMinEqualsMax";
    }
    return {};
}

// ---- texts --------------------------------------------------------------------------

namespace {

// Capitals matter here: date_of raises its input to capitals before comparing, and
// recording_field_complies accepts no other case.
constexpr std::array<std::string_view, 12> kMonths{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale; bytes outside a..z pass unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The month must be 1..12, as it indexes the table. February has 29 days in 2024 and 2000 but 28
// in 1900.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// dd-MMM-yyyy with a real date, month in capitals; nullopt otherwise.
std::optional<std::string> date_of(std::string_view t) {
    // The fixed length comes first, since the checks below index up to position 10.
    if (t.size() != 11 || t[2] != '-' || t[6] != '-') return std::nullopt;
    // These are the positions of day and year; once they are known to be digits, the arithmetic
    // below needs no further check.
    for (int i : {0, 1, 7, 8, 9, 10})
        if (!is_digit(t[i])) return std::nullopt;
    std::string out(t);
    for (int i : {3, 4, 5}) out[i] = upper(out[i]);
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (std::string_view(out).substr(3, 3) == kMonths[m]) month = m + 1;
    if (month == 0) return std::nullopt;
    const int day = (t[0] - '0') * 10 + (t[1] - '0');
    const int year = (t[7] - '0') * 1000 + (t[8] - '0') * 100 + (t[9] - '0') * 10 + (t[10] - '0');
    // Refuses days the month does not have: 29-FEB-2023 fails, 29-feb-2024 comes back as
    // 29-FEB-2024.
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    return out;
}

// Gives exactly width bytes, cut or padded with blanks on the right. The header depends on this:
// one field of another length would shift all that follow it.
std::string fit(std::string_view s, std::size_t width) {
    std::string out(s.substr(0, std::min(s.size(), width)));
    out.resize(width, ' ');
    return out;
}

}  // namespace

// The month counts from 1. A value outside 1..12 makes at() throw std::out_of_range; 0 wraps to a
// huge index and throws as well.
std::string_view month_name(int month) { return kMonths.at(static_cast<std::size_t>(month - 1)); }

// Works on UTF-8 by skipping bytes of the form 10xxxxxx after a non-ASCII byte, so the two bytes
// of "é" give one "_". ASCII control characters pass through; patient_subfield replaces those
// itself.
std::string sanitize_edf_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('_');  // one per character: skip its continuation bytes
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

// Blanks separate the subfields of the patient field, so one inside a name would shift the rest:
// "Ann Lee" becomes "Ann_Lee". An empty text becomes "X" to keep its place.
std::string patient_subfield(std::string_view text) {
    std::string out = sanitize_edf_text(text);
    for (char& c : out)
        if (c <= 0x20 || c > 0x7E) c = '_';
    return out.empty() ? "X" : out;
}

std::string patient_sex(std::string_view text) {
    if (text.size() == 1 && (upper(text[0]) == 'M' || upper(text[0]) == 'F')) return std::string(1, upper(text[0]));
    return "X";
}

std::optional<std::string> patient_birthdate(std::string_view text) { return date_of(text); }

// Capping the code at 64 keeps sex and birthdate whole: 64 + 1 + 1 + 1 + 11 is 78 bytes, which
// leaves one blank and one byte of the name before the cut at 80. Only the name and the additional
// data can be lost to that cut.
std::string patient_field(const Identification& id) {
    std::string code = patient_subfield(id[0]);
    if (code.size() > 64) code.resize(64);
    std::string field = fmt::format("{} {} {} {} {}", code, patient_sex(id[1]), patient_birthdate(id[2]).value_or("X"),
                                    patient_subfield(id[3]), patient_subfield(id[4]));
    if (field.size() > 80) field.resize(80);
    return field;
}

// The prefix "Startdate dd-MMM-yyyy " takes 10 + 11 + 1 = 22 bytes, so 58 remain for the tail in
// an 80-byte field. The three texts go in as given, without sanitizing; write_samples has the
// result checked by recording_field_complies before anything reaches the file.
std::string recording_field(const StartTime& start, const Identification& id) {
    std::string tail = fmt::format("Admin:{} Tech:{} Device:{}", id[5], id[6], id[7]);
    if (tail.size() > 58) tail.resize(58);
    return fmt::format("Startdate {:02}-{}-{:04} {}", start.day, month_name(start.month), start.year, tail);
}

bool recording_field_complies(std::string_view f) {
    if (f.size() != 80) return false;
    for (char c : f)
        if (c < 0x20 || c > 0x7E) return false;
    if (f.substr(0, 10) != "Startdate ") return false;
    std::size_t p = 0;
    // An "X" may stand for an unknown start date; the rest then begins at byte 12 instead of 22.
    if (f[10] == 'X') {
        if (f[11] != ' ' || f[12] == ' ') return false;
        p = 12;
    } else {
        // Comparing with the normalised date also demands capitals: 02-aug-2024 is a real date but
        // is refused.
        if (!date_of(f.substr(10, 11)) || f.substr(10, 11) != *date_of(f.substr(10, 11))) return false;
        if (f[21] != ' ' || f[22] == ' ') return false;
        p = 22;
    }
    // Admin code, technician and device: two single blanks before byte 79.
    int blanks = 0;
    // Stopping at 79 keeps f[i + 1] inside the 80 bytes. "Admin:X Tech:X Device:X" has its two
    // single blanks before Tech and Device, and the search ends there, so the padding after the
    // device does not count. A double blank met earlier means an empty subfield and fails.
    for (std::size_t i = p; i < 79 && blanks < 2; ++i) {
        if (f[i] != ' ') continue;
        if (f[i + 1] == ' ') return false;
        ++blanks;
    }
    return blanks == 2;
}

// Uses fmt's shortest form and falls back to fixed notation when that has an exponent: 1e+20
// becomes 100000000000000000000.
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of("eE") == std::string::npos) return s;
    s = fmt::format("{:f}", v);
    // Zeros are stripped only behind a decimal point, otherwise 100 would shrink to 1; the point
    // itself ends the loop.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// Splits the value into whole seconds and seven decimals, then drops trailing zeros: 12500000
// gives "1.25", 10000000 gives "1" and 0 gives "0".
std::string tal_seconds(std::int64_t units) {
    const bool negative = units < 0;
    // Negating in unsigned arithmetic keeps the smallest int64 value valid, whose positive
    // counterpart does not fit a signed one.
    const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    std::string s = fmt::format("{}{}.{:07}", negative ? "-" : "", u / 10'000'000u, u % 10'000'000u);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Linear scaling: unit is the physical size of one digital step, and offset shifts the result so
// that the physical maximum meets the digital one. With the default limits, 1.0 gives 32767 and
// -1.0 gives -32768. Both pairs of limits must differ, which add_signal ensures, or this divides
// by zero.
std::int32_t to_digital(double v, const EdfSignalParam& s) {
    const double unit = (s.physical_maximum - s.physical_minimum) /
                        static_cast<double>(std::int64_t{s.digital_maximum} - s.digital_minimum);
    const double offset = s.physical_maximum / unit - s.digital_maximum;
    const double d = std::round(v / unit - offset);
    std::int64_t di = 0;
    // NaN and values beyond int32 are settled before the cast, because converting such a double to
    // an integer is undefined. The clamp below then brings the result, the 0 for NaN included,
    // within the signal's digital limits.
    if (std::isnan(d)) di = 0;
    else if (d <= std::numeric_limits<std::int32_t>::min()) di = std::numeric_limits<std::int32_t>::min();
    else if (d >= std::numeric_limits<std::int32_t>::max()) di = std::numeric_limits<std::int32_t>::max();
    else di = static_cast<std::int64_t>(d);
    if (di < s.digital_minimum) di = s.digital_minimum;
    if (di > s.digital_maximum) di = s.digital_maximum;
    return static_cast<std::int32_t>(di);
}

// ---- the writer -----------------------------------------------------------------------

std::variant<EdfWriter, EdfError> EdfWriter::create(const std::string& path) {
    // O_EXCL makes the existence check and the creation one step, so an earlier recording cannot
    // be overwritten; O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // errno is saved first, since the formatting below may change it. Any failure to open gets
        // this kind, a missing directory too; only the number tells them apart.
        const int err = errno;
        return EdfError::file_not_found(fmt::format("{}: {}", path, os_error_text(err)), err);
    }
    return EdfWriter(fd, path);
}

EdfWriter::EdfWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kEdfWriteBuffer);
    // Identification texts that nobody sets thus read "X" in the header instead of being empty.
    identification_.fill("X");
}

// The source gives up its descriptor, so its destructor does not close the file under the new
// owner. A member added to the class must be listed here too, or a move silently resets it to its
// default.
EdfWriter::EdfWriter(EdfWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      buffer_(std::move(o.buffer_)),
      signals_(std::move(o.signals_)),
      identification_(std::move(o.identification_)),
      annotations_(std::move(o.annotations_)),
      start_(o.start_),
      record_duration_(o.record_duration_),
      records_written_(o.records_written_),
      nr_annot_chns_(o.nr_annot_chns_),
      annotations_written_(o.annotations_written_),
      header_written_(o.header_written_),
      first_error_(std::move(o.first_error_)) {}

// Runs the close only when finalize has not. It neither repairs the count nor cuts off a partial
// record and reports no error.
EdfWriter::~EdfWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// The number of signals fixes the header size and the record layout, so none may join once the
// header is out. Equal limits are refused because to_digital divides by their differences.
EdfStatus EdfWriter::add_signal(EdfSignalParam param) {
    if (header_written_) return EdfError::invalid_format("Cannot add signal after writing header");
    if (param.physical_minimum == param.physical_maximum) return EdfError::of(EdfError::Kind::PhysicalMinEqualsMax);
    if (param.digital_minimum == param.digital_maximum) return EdfError::of(EdfError::Kind::DigitalMinEqualsMax);
    signals_.push_back(std::move(param));
    return std::nullopt;
}

// Two bytes per sample plus the annotation area: 8 signals of 250 samples give 8 x 500 + 120 =
// 4120 bytes. finalize relies on this to find record boundaries.
std::uint64_t EdfWriter::record_size() const {
    std::uint64_t n = kAnnotationBytes * nr_annot_chns_;
    for (const auto& s : signals_) n += 2u * static_cast<std::uint64_t>(s.samples_per_record);
    return n;
}

// Later errors are dropped, so the caller learns what first stopped the recording.
void EdfWriter::fail(int os_errno) {
    if (!first_error_) first_error_ = EdfError::io(os_errno);
}

// write may take only part of the buffer or be interrupted, hence the loop. On an error the rest
// is discarded, and part of a record may already be in the file; finalize removes it.
bool EdfWriter::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            buffer_.clear();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
}

// Relies on the buffer never being full on entry, or room would be 0 and the loop endless; flush
// empties it on success and failure alike. From an empty buffer, 10000 bytes cause one flush of
// 8192 and leave 1808 waiting for the caller's flush.
bool EdfWriter::put(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const std::size_t room = kEdfWriteBuffer - buffer_.size();
        const std::size_t take = std::min(room, n);
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        n -= take;
        if (buffer_.size() == kEdfWriteBuffer && !flush()) return false;
    }
    return true;
}

bool EdfWriter::write_count_at_236(std::uint64_t count) {
    const std::string text = fit(std::to_string(count), 8);
    std::size_t done = 0;
    while (done < text.size()) {
        // pwrite leaves the file position at the end of the data, where the next record must go.
        const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(236 + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Built once, for the first record, so later changes to start or identification never reach the
// file. With 8 data signals and one annotation signal it is 256 x 10 = 2560 bytes.
std::vector<std::uint8_t> EdfWriter::header() const {
    const std::size_t ns = signals_.size() + nr_annot_chns_;
    log::debug(lt::edf_writer, "Header size: {} bytes, nr_annot_chns: {}, signals.len()={}", 256 * (ns + 1),
               nr_annot_chns_, signals_.size());
    std::string h(256, ' ');
    auto place = [&h](std::size_t at, std::string_view text, std::size_t width) { h.replace(at, width, fit(text, width)); };
    place(0, "0", 8);
    place(8, patient_field(identification_), 80);
    place(88, recording_field(start_, identification_), 80);
    // This field has only a two-digit year, 2024 becoming 24; the recording field above carries
    // all four digits.
    place(168, fmt::format("{:02}.{:02}.{:02}", start_.day, start_.month, start_.year % 100), 8);
    place(176, fmt::format("{:02}.{:02}.{:02}", start_.hour, start_.minute, start_.second), 8);
    place(184, std::to_string(256 * (ns + 1)), 8);
    place(192, "EDF+C", 44);
    // The header leaves together with the first record, so the count starts at 1 and write_samples
    // rewrites it only from the second record on.
    place(236, "1", 8);
    place(244, float_text(static_cast<double>(record_duration_) / 1e7), 8);
    place(252, std::to_string(ns), 4);

    // Data signals first, then the annotation signal.
    std::vector<EdfSignalParam> all = signals_;
    // Sampling and limits come from the defaults of EdfSignalParam. Its 60 samples of two bytes
    // must equal kAnnotationBytes, or readers would look for the next record in the wrong place.
    EdfSignalParam annot;
    annot.label = "EDF Annotations ";
    for (unsigned i = 0; i < nr_annot_chns_; ++i) all.push_back(annot);
    // The signal headers are stored field by field: all labels, then all transducers, and so on.
    // The order of the calls below is therefore the file format, and their widths add up to 256
    // per signal.
    auto each = [&](std::size_t width, auto text_of) {
        for (const auto& s : all) h += fit(text_of(s), width);
    };
    each(16, [](const EdfSignalParam& s) { return s.label; });
    each(80, [](const EdfSignalParam& s) { return s.transducer; });
    each(8, [](const EdfSignalParam& s) { return s.physical_dimension; });
    each(8, [](const EdfSignalParam& s) { return float_text(s.physical_minimum); });
    each(8, [](const EdfSignalParam& s) { return float_text(s.physical_maximum); });
    each(8, [](const EdfSignalParam& s) { return std::to_string(s.digital_minimum); });
    each(8, [](const EdfSignalParam& s) { return std::to_string(s.digital_maximum); });
    each(80, [](const EdfSignalParam& s) { return s.prefilter; });
    each(8, [](const EdfSignalParam& s) { return std::to_string(s.samples_per_record); });
    each(32, [](const EdfSignalParam&) { return std::string(); });
    return {h.begin(), h.end()};
}

// Builds the annotation signal of record n: first the entry giving the record's own start time,
// then waiting annotations in the order they were appended. It leaves annotations_written_ alone,
// so that a record that fails to reach the file does not count its annotations as placed.
std::string EdfWriter::annotation_area(std::uint64_t n, std::size_t& placed_up_to) {
    std::string a;
    const double onset_s = static_cast<double>(n) * static_cast<double>(record_duration_) / 1e7;
    if (onset_s == std::floor(onset_s)) {
        a = fmt::format("+{}", static_cast<std::uint64_t>(onset_s));
    } else {
        a = fmt::format("+{:.6f}", onset_s);
        while (a.back() == '0') a.pop_back();
        if (a.back() == '.') a.pop_back();
    }
    // The explicit length is needed because the text ends in a NUL, which a plain literal would
    // lose.
    a += std::string("\x14\x14\x00", 3);

    const std::size_t end = annotations_.size();
    // Callers may append to the list but must not remove from it: annotations_written_ is an index
    // into it, and a shorter list would make this subtraction wrap.
    const std::size_t pending = end - annotations_written_;
    if (pending > 0)
        log::debug(lt::edf_writer, "TAL generation: record={}, channel={}, annotations={}, written_idx={}, pending={}", n,
                   0, end, annotations_written_, pending);
    std::size_t next = annotations_written_;
    for (; next < end; ++next) {
        const EdfAnnotation& an = annotations_[next];
        const std::string onset = tal_seconds(an.onset);
        // A duration of zero is a real one and is written as "0"; only a negative one is left out.
        const bool has_duration = an.duration >= 0;
        const std::string duration = has_duration ? tal_seconds(an.duration) : std::string();
        // Cut to the cap at a character boundary, never to the room left.
        std::size_t m = std::min(an.description.size(), kMaxDescriptionBytesInFile);
        while (m > 0 && m < an.description.size() && (static_cast<unsigned char>(an.description[m]) & 0xC0) == 0x80) --m;
        // Counts the sign, onset, optional separator and duration, separator, description and two
        // closing bytes. Onset 12.5, duration 2 and 10 bytes of text make 1 + 4 + 2 + 1 + 10 + 2 =
        // 20.
        const std::size_t tal = 1 + onset.size() + (has_duration ? 1 + duration.size() : 0) + 1 + m + 2;
        // Stopping instead of skipping keeps the order. One annotation takes at most 86 bytes with
        // the 40-byte description cap, so it fits behind the start time of an otherwise empty area
        // and cannot block the queue; a larger cap would need that sum checked again.
        if (a.size() + tal > kAnnotationBytes) break;  // this one and the rest: next record
        a += '+';
        a += onset;
        if (has_duration) {
            a += '\x15';
            a += duration;
        }
        a += '\x14';
        for (std::size_t i = 0; i < m; ++i) {
            const auto c = static_cast<unsigned char>(an.description[i]);
            // The bytes 0x00, 0x14 and 0x15 delimit entries, so inside a description they would
            // break the list. The exchange is byte for byte, which keeps the length counted above
            // right.
            a += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ? '_' : static_cast<char>(c);
        }
        a += std::string("\x14\x00", 2);
    }
    if (pending > 0)
        log::debug(lt::edf_writer, "TAL written: record={}, annotations_written={}, new_written_index={}", n,
                   next - annotations_written_, next);
    placed_up_to = next;
    // Unused space must be NUL, and the caller copies exactly this many bytes; the room check
    // above means nothing is cut here.
    a.resize(kAnnotationBytes, '\0');
    return a;
}

// All shape checks come before any change of state, so a rejected call leaves the file as it was
// and may be repeated with corrected values.
EdfStatus EdfWriter::write_samples(const std::vector<std::vector<double>>& samples) {
    if (samples.size() != signals_.size()) {
        log::debug(lt::edf_writer, "Writing samples: {} signals, {} samples per signal", signals_.size(), samples.size());
        return EdfError::invalid_format("Sample count must match signal count");
    }
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        if (samples[i].size() != static_cast<std::size_t>(signals_[i].samples_per_record))
            return EdfError::invalid_format(fmt::format("Signal {} expected {} samples per record, got {}", i,
                                                        signals_[i].samples_per_record, samples[i].size()));
    }
    if (first_error_) return first_error_;

    std::vector<std::uint8_t> record;
    if (!header_written_) {
        record = header();
        const std::string_view rec_field(reinterpret_cast<const char*>(record.data()) + 88, 80);
        // Nothing is written yet and header_written_ is still false, so the identification can be
        // corrected and the call repeated.
        if (!recording_field_complies(rec_field))
            return EdfError::invalid_format(fmt::format(
                "Error, file is marked as EDF+ but recording field does not comply to the EDF+ standard:\n\"{}\"",
                rec_field));
        // Set before the write has succeeded; should that fail, first_error_ stops later calls, so
        // no second header can follow.
        header_written_ = true;
    }
    // The samples start behind the header in the first record and at 0 in later ones.
    const std::size_t at = record.size();
    record.resize(at + record_size());
    std::uint8_t* out = record.data() + at;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        for (double v : samples[i]) {
            // The cast to unsigned keeps the two's complement bits: -2 is stored as 0xFFFE.
            const auto d = static_cast<std::uint16_t>(static_cast<std::int16_t>(to_digital(v, signals_[i])));
            model::wire::put_u16_le(out, d);
            out += 2;
        }
    }
    std::size_t placed = annotations_written_;
    const std::string area = annotation_area(records_written_, placed);
    std::memcpy(out, area.data(), area.size());

    // The whole record in the file first, then its count: never a count ahead.
    // Its annotations count as placed only once the record is in the file.
    if (!put(record.data(), record.size()) || !flush()) return first_error_;
    annotations_written_ = placed;
    ++records_written_;
    // If only this write fails, the record is in the file and already counted in records_written_,
    // so finalize keeps it and tries the count again.
    if (records_written_ > 1 && !write_count_at_236(records_written_)) return first_error_;
    return std::nullopt;
}

// Callable only on an rvalue, because the descriptor is gone afterwards. Without any record the
// file stays empty, as the header goes out only with the first one.
EdfStatus EdfWriter::finalize() && {
    if (!first_error_) {
        flush();
        if (!first_error_ && header_written_ && records_written_ > 1) write_count_at_236(records_written_);
    } else {
        // Back to the last whole record, so that what is there stays readable.
        const off_t keep = records_written_ == 0 ? 0 : static_cast<off_t>(header_size() + records_written_ * record_size());
        while (::ftruncate(fd_, keep) < 0 && errno == EINTR) {
        }
        // The failed write may have been the count itself: five records in the file, say, with the
        // header still saying four.
        if (records_written_ > 0) {
            const auto first = first_error_;
            write_count_at_236(records_written_);
            first_error_ = first;
        }
    }
    // Writes into a file without a name all succeed; only its link count
    // tells that the recording is lost.
    struct stat st {};
    if (!first_error_ && ::fstat(fd_, &st) == 0 && st.st_nlink == 0)
        first_error_ = EdfError::io(fmt::format("EDF file was deleted while recording: {}", path_));
    // Clearing fd_ first keeps the destructor from closing the number a second time, when it may
    // already belong to another file.
    const int fd = std::exchange(fd_, -1);
    // A close that fails may be the first sign of lost data, so it is reported unless an earlier
    // error is kept. EINTR is neither an error here nor retried, as Linux has released the
    // descriptor by then.
    if (::close(fd) < 0 && errno != EINTR) fail(errno);
    return first_error_;
}

}  // namespace corvane::edf
