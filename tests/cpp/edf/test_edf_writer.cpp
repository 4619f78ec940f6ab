// The EDF+ writer on its own: header bytes, data records, annotation lists,
// the record count, refusals and I/O failures.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

#include "edf_test_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace edf_test;
using corvane::edf::EdfAnnotation;
using corvane::edf::EdfError;
using corvane::edf::EdfWriter;
using corvane::edf::StartTime;

// Fills with blanks on the right to the fixed width of a header field; a longer text would be cut
// to it.
std::string pad(std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
}

// A writer with its eight EEG signals added and nothing written yet. A status holds an error or is
// empty, so EXPECT_FALSE and ASSERT_FALSE on a writer call mean that it succeeded, here and in the
// tests below.
EdfWriter make(const std::string& path, std::uint32_t rate = 250, std::uint8_t gain0 = 0) {
    auto made = EdfWriter::create(path);
    EXPECT_TRUE(std::holds_alternative<EdfWriter>(made));
    EdfWriter w = std::move(std::get<EdfWriter>(made));
    for (auto& s : eeg_signals(rate, gain0)) EXPECT_FALSE(w.add_signal(s));
    return w;
}

// 256 bytes for the file and 256 for each of the nine signals: 256 + 9 * 256 = 2560.
constexpr std::size_t kHeader = 2560;
// Eight signals of 250 two-byte samples plus the 120-byte annotation area: 4120 bytes.
constexpr std::size_t kRecord250 = 8 * 250 * 2 + 120;

TEST(EdfWriter, HeaderBytesForAFixedStart) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path);
    w.set_start(StartTime{2026, 3, 15, 14, 25, 1});
    // Has to be filled in before the first write_samples, which is what writes the header.
    auto& id = w.identification();
    id[0] = "P 01";
    id[1] = "m";
    id[2] = "01-jan-1990";
    id[3] = "Zoë";
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    // finalize takes the writer as an rvalue; none of the tests uses the writer after it.
    ASSERT_FALSE(std::move(w).finalize());

    // The first 256 bytes in file order: version, patient, recording, date and time, header size,
    // format, record count, record duration and signal count. In the patient field a blank becomes
    // an underscore, and so does ë, once for the character and not for each of its two bytes.
    std::string want = pad("0", 8) + pad("P_01 M 01-JAN-1990 Zo_ X", 80) +
                       pad("Startdate 15-MAR-2026 Admin:X Tech:X Device:X", 80) + "15.03.2614.25.01" + pad("2560", 8) +
                       pad("EDF+C", 44) + pad("1", 8) + pad("1", 8) + pad("9", 4);
    const char* labels[] = {"C6", "C4", "FC4", "FC6", "F2", "Fz", "Cz", "C2", "EDF Annotations "};
    // Appends one field for all nine signals, since the header stores field after field and not
    // signal after signal. Channel 0 has its own argument because its gain, and so its limits,
    // differ.
    auto each = [&](std::size_t width, auto eeg0, auto eeg, auto annot) {
        want += pad(eeg0, width);
        for (int i = 1; i < 8; ++i) want += pad(eeg, width);
        want += pad(annot, width);
    };
    for (const char* l : labels) want += pad(l, 16);
    each(80, "Active dry electrode", "Active dry electrode", "");
    each(8, "uV", "uV", "");
    // 4,500,000 uV at Gain1, and a 24th of that, 187,500, at Gain24.
    each(8, "-4500000", "-187500", "-1");
    each(8, "4500000", "187500", "1");
    each(8, "-32768", "-32768", "-32768");
    each(8, "32767", "32767", "32767");
    each(80, "None", "None", "");
    // The annotation signal counts two-byte samples as well, so its 120 bytes appear as 60.
    each(8, "250", "250", "60");
    each(32, "", "", "");
    // Checks the expected text itself first, so that a slip in the widths above isn't taken for an
    // error of the writer.
    ASSERT_EQ(want.size(), kHeader);

    const std::string file = read_all(path);
    ASSERT_EQ(file.size(), kHeader + kRecord250);
    EXPECT_EQ(file.substr(0, kHeader), want);
}

TEST(EdfWriter, PatientSubfieldsAsStrictReadersWantThem) {
    struct Case {
        const char* code;
        const char* sex;
        const char* birthdate;
        const char* name;
        // Null where the expected field is put together in the loop.
        const char* field;
    };
    // Declared outside the table because its case keeps only a pointer into it.
    const std::string long_code(70, 'c');
    const std::vector<Case> cases = {
        {"P 01", "M", "01-JAN-1990", "Zoë", "P_01 M 01-JAN-1990 Zo_ X"},
        {"", "", "", "", "X X X X X"},
        {"a\tb", "f", "29-feb-2024", "王芳", "a_b F 29-FEB-2024 __ X"},
        {"x", "male", "29-FEB-2023", "Jo Ann", "x X X Jo_Ann X"},          // no 29 February in 2023
        {"x", "F", "1990-01-01", "n\x7f", "x F X n_ X"},                     // not dd-MMM-yyyy; DEL
        {"x", "M", "31-APR-2000", "n", "x M X n X"},                          // April has 30 days
        {"x", "M", "01-XYZ-2000", "n", "x M X n X"},
        {long_code.c_str(), "M", "01-JAN-1990", "n", nullptr},               // code cut to 64, field to 80
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        corvane::edf::Identification id;
        id.fill("X");
        id[0] = c.code;
        id[1] = c.sex;
        id[2] = c.birthdate;
        id[3] = c.name;
        // 64 bytes of code and the 16 bytes of " M 01-JAN-1990 n" fill the field exactly, so the
        // closing " X" of the other cases falls away.
        const std::string want = c.field ? c.field : std::string(64, 'c') + " M 01-JAN-1990 n";  // 80 bytes
        EXPECT_EQ(corvane::edf::patient_field(id), want);
    }
}

TEST(EdfWriter, RecordingFieldCheck) {
    corvane::edf::Identification id;
    id.fill("X");
    // The field as the writer builds it has to pass the writer's own check for all twelve month
    // names.
    for (int m = 1; m <= 12; ++m) {
        // The check is given the field as it stands in the header, blanks included.
        const std::string f = pad(corvane::edf::recording_field(StartTime{2026, m, 9, 0, 0, 0}, id), 80);
        EXPECT_TRUE(corvane::edf::recording_field_complies(f)) << f;
    }
    EXPECT_EQ(corvane::edf::recording_field(StartTime{2026, 12, 31, 0, 0, 0}, id),
              "Startdate 31-DEC-2026 Admin:X Tech:X Device:X");
    // In order: a month in lower case, a double blank with a subfield short, a subfield short, a
    // wrong first word, and a day that February doesn't have.
    for (const char* bad : {"Startdate 15-mar-2026 Admin:X Tech:X Device:X",
                            "Startdate 15-MAR-2026  Admin:X Tech:X", "Startdate 15-MAR-2026 Admin:X", "Start 15-MAR-2026 A B C",
                            "Startdate 31-FEB-2026 Admin:X Tech:X Device:X"})
        EXPECT_FALSE(corvane::edf::recording_field_complies(pad(bad, 80))) << bad;
    // X for an unknown date is accepted, and so is the form with "X -MMM-yyyy" in the line after.
    EXPECT_TRUE(corvane::edf::recording_field_complies(pad("Startdate X X X X", 80)));
    EXPECT_TRUE(corvane::edf::recording_field_complies(pad("Startdate X -MMM-yyyy Admin:X Tech:X Device:X", 80)));
}

// The conversion of physical to digital values on a Gain1 channel (the
// limits +-4,500,000) and the same cases at Gain24 (+-187,500).
TEST(EdfWriter, DigitalConversion) {
    struct Case {
        double uv_at_gain1;
        std::int32_t digital;
    };
    // Zero lies halfway between -1 and 0 and goes to -1. At Gain1 a step is 9,000,000 / 65535 =
    // 137.33 uV, so 68 uV is 0.495 steps higher, at about -0.005, and rounds to 0. Values past the
    // limits are clamped to the ends of the digital range.
    const std::vector<Case> cases = {{0.0, -1}, {68.0, 0}, {4500000.0, 32767}, {-4500000.0, -32768}, {5000000.0, 32767},
                                     {-5000000.0, -32768}};
    // Input and limits shrink by the same divisor, so both gains must give the same digital
    // values.
    for (auto [gain, divisor] : {std::pair<std::uint8_t, double>{0, 1.0}, {6, 24.0}}) {
        const auto s = corvane::edf::eeg_signal(0, gain, 250);
        EXPECT_EQ(s.physical_maximum, 4500000.0 / divisor);
        for (const auto& c : cases)
            EXPECT_EQ(corvane::edf::to_digital(c.uv_at_gain1 / divisor, s), c.digital) << c.uv_at_gain1 << " / " << divisor;
        // Not a number compares with neither limit, so clamping can't catch it; it's stored as 0.
        EXPECT_EQ(corvane::edf::to_digital(std::nan(""), s), 0);
    }
    // The step at Gain24: 375000 / 65535 uV, so EEG of tens of uV keeps its shape.
    const auto s24 = corvane::edf::eeg_signal(0, 6, 250);
    // 40 / 5.722 = 6.99 steps. Less the half step that is 6.49, stored as 6; -40 comes to -7.49,
    // stored as -7. The difference is 13.
    EXPECT_EQ(corvane::edf::to_digital(40.0, s24) - corvane::edf::to_digital(-40.0, s24), 13);
}

TEST(EdfWriter, SamplesAreStoredLittleEndianSignalAfterSignal) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path, 250, 0);
    auto rec = constant_record(8, 250);
    rec[0][0] = 4500000.0;   // 32767
    rec[0][1] = -4500000.0;  // -32768
    // On a Gain24 channel this is the same point as 68 uV at Gain1, just enough to round to 0
    // instead of -1.
    rec[1][0] = 68.0 / 24;   // 0
    rec[7][249] = 187500.0;  // 32767, last sample of the last signal
    ASSERT_FALSE(w.write_samples(rec));
    ASSERT_FALSE(std::move(w).finalize());
    const std::string f = read_all(path);
    auto at = [&](std::size_t signal, std::size_t i) {
        // One signal takes 250 * 2 = 500 bytes of the record.
        const std::size_t o = kHeader + signal * 500 + i * 2;
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(f[o]) | (static_cast<std::uint8_t>(f[o + 1]) << 8));
    };
    EXPECT_EQ(at(0, 0), 32767);
    EXPECT_EQ(at(0, 1), -32768);
    // An untouched sample of 0.0 uV is stored as -1, not 0.
    EXPECT_EQ(at(0, 2), -1);
    EXPECT_EQ(at(1, 0), 0);
    EXPECT_EQ(at(7, 249), 32767);
}

TEST(EdfWriter, TalExamples) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path);
    // Seven records without annotations, so that the next one has index 7 and begins at second 7.
    for (int n = 0; n < 7; ++n) ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    // Onsets and durations count units of 100 ns: 55,000,000 is 5.5 s. A duration of -1 means
    // none. The annotation lands in the record written next, number 7, although its onset lies in
    // the sixth second: the time of writing decides, not the onset.
    w.annotations().push_back(EdfAnnotation{"stimulus_onset", 55'000'000, -1});
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    w.annotations().push_back(EdfAnnotation{"task_block", 102'000'000, 25'000'000});
    // One unit is the smallest onset, 0.0000001 s. A duration of 0 is written out as "0", unlike
    // -1, which leaves the duration out.
    w.annotations().push_back(EdfAnnotation{"tiny", 1, 0});
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    ASSERT_FALSE(std::move(w).finalize());
    const std::string f = read_all(path);
    using namespace std::string_literals;
    EXPECT_EQ(trimmed(annotation_area(f, kHeader, kRecord250, 0)), "+0\x14\x14"s);  // its 0x00 is the fill
    // Four bytes of text and 116 zeros fill the 120. The record's own start time stands first even
    // if there is no annotation.
    EXPECT_EQ(annotation_area(f, kHeader, kRecord250, 0), "+0\x14\x14"s + std::string(116, '\0'));
    EXPECT_EQ(trimmed(annotation_area(f, kHeader, kRecord250, 7)), "+7\x14\x14\0+5.5\x14stimulus_onset\x14"s);
    // The s suffix keeps the zero bytes inside the literal. In the next literal the strings are
    // split after \x15, because a hex escape would take the digits that follow into itself.
    EXPECT_EQ(trimmed(annotation_area(f, kHeader, kRecord250, 8)),
              "+8\x14\x14\0+10.2\x15" "2.5\x14task_block\x14\0+0.0000001\x15" "0\x14tiny\x14"s);
}

// An annotation goes into a record only whole (its text cut to 40 bytes, never
// to the room left); one that does not fit goes with every later one to the
// next record, in order.
TEST(EdfWriter, AnAnnotationThatDoesNotFitWholeGoesToTheNextRecordWithTheRest) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path);
    // Each text of 60 bytes is cut to 40, which makes a list of 2 + 1 + 40 + 2 = 45 bytes. After
    // the 5 bytes of the start time two of them reach 95, and the third no longer fits in the 25
    // left.
    for (int s = 1; s <= 3; ++s) w.annotations().push_back(EdfAnnotation{std::string(60, char('a' + s)), s * 10'000'000LL, -1});
    // Would fit behind the first two, but comes after the one that did not.
    w.annotations().push_back(EdfAnnotation{"x", 35'000'000LL, -1});
    w.annotations().push_back(EdfAnnotation{std::string(60, 'e'), 40'000'000LL, -1});
    // Annotations wait in the writer until a record takes them, and the count covers all that
    // still wait.
    EXPECT_EQ(w.unplaced_annotations(), 5u);
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    // Two were placed. The short "x" would need only 8 of the 25 free bytes, yet it waits so that
    // the order is kept.
    EXPECT_EQ(w.unplaced_annotations(), 3u);
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    // The second record takes the rest: 5 + 45 + 8 + 45 = 103 bytes, which leaves 17 zeros.
    EXPECT_EQ(w.unplaced_annotations(), 0u);
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    ASSERT_FALSE(std::move(w).finalize());
    const std::string f = read_all(path);
    using namespace std::string_literals;
    // One list as the file holds it: onset, text and the closing zero byte, which counts towards
    // the room needed.
    auto tal = [](const std::string& onset, const std::string& text) { return "+" + onset + "\x14"s + text + "\x14\0"s; };
    EXPECT_EQ(annotation_area(f, kHeader, kRecord250, 0),
              "+0\x14\x14\0"s + tal("1", std::string(40, 'b')) + tal("2", std::string(40, 'c')) + std::string(25, '\0'));
    EXPECT_EQ(annotation_area(f, kHeader, kRecord250, 1), "+1\x14\x14\0"s + tal("3", std::string(40, 'd')) + tal("3.5", "x") +
                                                             tal("4", std::string(40, 'e')) + std::string(17, '\0'));
    EXPECT_EQ(trimmed(annotation_area(f, kHeader, kRecord250, 2)), "+2\x14\x14"s);

    // Exactly 120 bytes fit: 5 + 45 + 45 + a TAL of 25.
    const std::string path2 = dir.file("b.edf");
    EdfWriter w2 = make(path2);
    w2.annotations().push_back(EdfAnnotation{std::string(40, 'p'), 10'000'000LL, -1});
    w2.annotations().push_back(EdfAnnotation{std::string(40, 'q'), 20'000'000LL, -1});
    // 2 + 1 + 20 + 2 = 25 bytes, the last that the record can hold.
    w2.annotations().push_back(EdfAnnotation{std::string(20, 'r'), 30'000'000LL, -1});
    w2.annotations().push_back(EdfAnnotation{"s", 40'000'000LL, -1});
    ASSERT_FALSE(w2.write_samples(constant_record(8, 250)));
    // "s" is left over for a record that never comes. finalize still succeeds, so this count is
    // the only sign of it.
    EXPECT_EQ(w2.unplaced_annotations(), 1u);
    ASSERT_FALSE(std::move(w2).finalize());
    const std::string r0 = annotation_area(read_all(path2), kHeader, kRecord250, 0);
    EXPECT_EQ(r0, "+0\x14\x14\0"s + tal("1", std::string(40, 'p')) + tal("2", std::string(40, 'q')) +
                      tal("3", std::string(20, 'r')));
    EXPECT_EQ(r0.size(), 120u);
}

TEST(EdfWriter, DescriptionsAreCutAtACharacterAndControlBytesReplaced) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path);
    // The cut at 40 bytes would split é, so the whole character is dropped and 39 bytes remain.
    w.annotations().push_back(EdfAnnotation{std::string(39, 'x') + "é and more", 0, -1});   // é spans bytes 39-40
    // The separators 0x14 and 0x15 would break up the list if they stood in a text; they and 0x01
    // become underscores, while tab, line feed and carriage return stay.
    w.annotations().push_back(EdfAnnotation{"a\x01" "b\tc\nd\re\x14" "f\x15g", 0, -1});
    // The three lists take 44, 18 and 45 bytes. With the 5 in front that makes 112, so all of them
    // fit in record 0, in the order they were added.
    w.annotations().push_back(EdfAnnotation{std::string(100, 'y'), 0, -1});                  // first 40 bytes
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    ASSERT_FALSE(std::move(w).finalize());
    using namespace std::string_literals;
    EXPECT_EQ(trimmed(annotation_area(read_all(path), kHeader, kRecord250, 0)),
              "+0\x14\x14\0+0\x14"s + std::string(39, 'x') + "\x14\0+0\x14" "a_b\tc\nd\re_f_g\x14\0+0\x14"s +
                  std::string(40, 'y') + "\x14"s);
}

TEST(EdfWriter, CountFollowsEveryWholeRecord) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path);
    // create only opens the file; the header is written with the first record.
    EXPECT_EQ(read_all(path).size(), 0u) << "nothing before the first record";
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
        // Already in the file before finalize: a kill now leaves a readable file.
        const std::string f = read_all(path);
        EXPECT_EQ(f.size(), kHeader + n * kRecord250);
        // The count field of the header is rewritten after each record, here read while the writer
        // is still open.
        EXPECT_EQ(f.substr(236, 8), pad(std::to_string(n), 8));
    }
    ASSERT_FALSE(std::move(w).finalize());
    EXPECT_EQ(read_all(path).substr(236, 8), "3       ");
}

TEST(EdfWriter, FileWithoutRecordsStaysEmpty) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter w = make(path);
    // Ending without a record is no error, and no header is written for it.
    ASSERT_FALSE(std::move(w).finalize());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(EdfWriter, Refusals) {
    ScratchDir dir;
    EdfWriter w = make(dir.file("a.edf"));
    auto text = [](const corvane::edf::EdfStatus& st) { return st ? st->message() : std::string("ok"); };
    EXPECT_EQ(text(w.write_samples(constant_record(3, 250))), "Invalid file format: Sample count must match signal count");
    auto short0 = constant_record(8, 250);
    // One sample short in signal 0; the message has to name the signal and both numbers.
    short0[0].pop_back();
    EXPECT_EQ(text(w.write_samples(short0)), "Invalid file format: Signal 0 expected 250 samples per record, got 249");
    // A refused call writes nothing and doesn't mark the writer as failed: the correct record
    // further down is still accepted.
    EXPECT_EQ(w.records_written(), 0u);
    EdfSignalParam same_phys;
    same_phys.physical_maximum = same_phys.physical_minimum = 3.0;
    EXPECT_EQ(text(w.add_signal(same_phys)), "Physical min equals physical max");
    EdfSignalParam same_dig;
    same_dig.digital_maximum = same_dig.digital_minimum = 3;
    EXPECT_EQ(text(w.add_signal(same_dig)), "Digital min equals digital max");
    ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
    // The header with its signal list is in the file by now, so a further signal would no longer
    // match it.
    EXPECT_EQ(text(w.add_signal(EdfSignalParam{})), "Invalid file format: Cannot add signal after writing header");
    // None of the three refused add_signal calls has left a signal behind.
    EXPECT_EQ(w.signals().size(), 8u);

    // An existing file is never opened again; a missing directory says so.
    auto again = EdfWriter::create(dir.file("a.edf"));
    ASSERT_TRUE(std::holds_alternative<EdfError>(again));
    // create insists on a new file, so a recording already there isn't overwritten. The refusal
    // carries the same "File not found" prefix as a missing directory, and only the system's text
    // tells the two apart.
    EXPECT_EQ(std::get<EdfError>(again).message(), "File not found: " + dir.file("a.edf") + ": File exists (os error 17)");
    EXPECT_EQ(std::get<EdfError>(again).debug(), "FileNotFound(\"" + dir.file("a.edf") + ": File exists (os error 17)\")");
    auto missing = EdfWriter::create(dir.file("none/b.edf"));
    ASSERT_TRUE(std::holds_alternative<EdfError>(missing));
    EXPECT_EQ(std::get<EdfError>(missing).message(),
              "File not found: " + dir.file("none/b.edf") + ": No such file or directory (os error 2)");
}

// Writes into a file whose name is gone all succeed: only finalize can tell
// that nothing of the recording stays. A name it still has, under another
// path, is no failure.
TEST(EdfWriter, AFileLeftWithoutANameFailsFinalize) {
    struct Case {
        const char* what;
        bool before_a_record;  // the name goes before the first record
        bool renamed;          // else removed with its directory
    };
    for (const Case c : {Case{"removed", false, false}, Case{"removed before a record", true, false},
                         Case{"renamed", false, true}}) {
        SCOPED_TRACE(c.what);
        // Both lie in the temporary directory, so the rename stays within one file system and
        // moves the name without copying the file.
        ScratchDir dir, elsewhere;
        const fs::path sub = dir.path() / "sub";
        fs::create_directories(sub);
        const std::string path = (sub / "a.edf").string();
        EdfWriter w = make(path);
        auto lose_the_name = [&] {
            if (c.renamed) fs::rename(sub, elsewhere.path() / "moved");
            else fs::remove_all(sub);
        };
        // The writer holds the file open since create, so on POSIX the writes below reach it
        // whether or not a name still leads there.
        if (c.before_a_record) lose_the_name();
        ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
        if (!c.before_a_record) lose_the_name();
        // A second record after the loss succeeds as well; the missing name isn't noticed while
        // recording.
        ASSERT_FALSE(w.write_samples(constant_record(8, 250)));
        auto done = std::move(w).finalize();
        // The file still has a name, only not the one given to create, and both records must be
        // found under the new path.
        if (c.renamed) {
            ASSERT_FALSE(done) << done->message();
            const std::string f = read_all((elsewhere.path() / "moved" / "a.edf").string());
            EXPECT_EQ(f.size(), kHeader + 2 * kRecord250);
            EXPECT_EQ(f.substr(236, 8), "2       ");
        } else {
            ASSERT_TRUE(done);
            EXPECT_EQ(done->kind(), EdfError::Kind::Io);
            // Names the path given to create, where the file no longer is.
            EXPECT_EQ(done->message(), "IO error: EDF file was deleted while recording: " + path);
        }
    }
}

// A file-size limit makes a record fail part-way: nothing more is written,
// finalize cuts the file back to its last whole record and reports the error.
TEST(EdfWriter, IoErrorMidRecordLeavesTheWholeRecordsAndIsReported) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct Case {
        std::size_t whole;  // records that fit under the limit
    };
    // With 0 whole records the first one fails after the header has gone out, the case in which no
    // readable recording can remain.
    for (const Case c : {Case{2}, Case{0}}) {
        SCOPED_TRACE(c.whole);
        ScratchDir dir;
        const std::string path = dir.file("a.edf");
        EdfWriter w = make(path);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        // Half a record past the last whole one: 2560 + 8240 + 2060 = 12860 bytes for two records,
        // 4620 for none.
        lim.rlim_cur = kHeader + c.whole * kRecord250 + kRecord250 / 2;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        std::vector<std::string> results;
        // Goes on past the failing record to show that later writes add nothing. The results are
        // only collected here, since a failed ASSERT would leave the limit in force.
        for (int n = 0; n < 4; ++n) {
            w.annotations().push_back(EdfAnnotation{"one", n * 10'000'000LL, -1});
            auto st = w.write_samples(constant_record(8, 250));
            results.push_back(st ? st->message() : "ok");
        }
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_EQ(w.records_written(), c.whole);
        EXPECT_TRUE(w.failed());
        // The failed record's annotation and the later ones are in no record of the file.
        EXPECT_EQ(w.unplaced_annotations(), 4 - c.whole);
        EXPECT_EQ(results[c.whole], "IO error: File too large (os error 27)");
        // Runs after the limit is lifted and still reports the error kept from the failed write.
        auto done = std::move(w).finalize();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->message(), "IO error: File too large (os error 27)");
        const std::string f = read_all(path);
        if (c.whole == 0) {
            // Without a whole record the header is cut away too, as in a file that never got a
            // record.
            EXPECT_EQ(f.size(), 0u);
        } else {
            EXPECT_EQ(f.size(), kHeader + c.whole * kRecord250);
            EXPECT_EQ(f.substr(236, 8), pad(std::to_string(c.whole), 8));
        }
    }
}

TEST(EdfWriter, NumberTexts) {
    EXPECT_EQ(corvane::edf::float_text(4500000.0), "4500000");
    EXPECT_EQ(corvane::edf::float_text(-1.0), "-1");
    EXPECT_EQ(corvane::edf::float_text(562500.0), "562500");
    // Written out in full, never with an exponent.
    EXPECT_EQ(corvane::edf::float_text(1e20), "100000000000000000000");
    // Seven decimals at most, with trailing zeros dropped: 55,000,000 gives 5.5, while 429,999
    // keeps the zero after the point and gives 0.0429999.
    EXPECT_EQ(corvane::edf::tal_seconds(55'000'000), "5.5");
    EXPECT_EQ(corvane::edf::tal_seconds(100'000'000), "10");
    EXPECT_EQ(corvane::edf::tal_seconds(0), "0");
    EXPECT_EQ(corvane::edf::tal_seconds(1), "0.0000001");
    EXPECT_EQ(corvane::edf::tal_seconds(429'999), "0.0429999");
}

}  // namespace
