// USB serial port discovery over a fake sysfs tree, and the choice of port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log_capture.hpp"
#include "serial/discovery.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::log::Level;
using corvane::serial::PortEntry;
using corvane::serial::SysRoots;
using corvane::testing::LogCapture;

// The log target expected on the records of the discovery code.
constexpr std::string_view kSerial = "corvane_sdk::serial";

// Creates the missing parent directories and ends the text with a newline, as sysfs attributes do.
// The reader under test has to strip it, since the tests expect "SN-2" and not "SN-2" with a line
// break.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

struct UsbInfo {
    std::string vid, pid;  // as sysfs writes them: four lower-case hex digits
    // An empty optional means that the attribute file is not written at all, which must come back
    // as an empty field in the PortEntry.
    std::optional<std::string> serial, manufacturer, product;
};

// A sysfs-like tree: class/tty entries are links into devices/.
class FakeSys {
public:
    FakeSys() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-ports-XXXXXX").string();
        // mkdtemp overwrites the trailing X characters in place, so it needs the string's own
        // writable buffer. The unique directory keeps tests that run in parallel apart.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        base_ = tmpl;
        sys_ = base_ / "sys";
        fs::create_directories(sys_ / "class" / "tty");
        // The root hub is a USB device too; the nearest ancestor counts.
        write_file(sys_ / "devices/pci0000:00/0000:00:14.0/usb1/idVendor", "1d6b");
        write_file(sys_ / "devices/pci0000:00/0000:00:14.0/usb1/idProduct", "0002");
    }
    ~FakeSys() {
        std::error_code ec;
        // The error_code overload is used because a throw from a destructor would end the process.
        // Symbolic links are removed themselves and not followed.
        fs::remove_all(base_, ec);
    }

    // A CDC-ACM style port (…/1-N/1-N:1.0/tty/<name>) or, with
    // `usb_serial`, a converter style one (…/1-N:1.0/<name>/tty/<name>).
    void add_usb(const std::string& name, const UsbInfo& u, bool usb_serial = false) {
        // The counter gives each port a device directory of its own: 1-1, 1-2 and so on.
        const fs::path dev = sys_ / "devices/pci0000:00/0000:00:14.0/usb1" / ("1-" + std::to_string(++ports_));
        write_file(dev / "idVendor", u.vid);
        write_file(dev / "idProduct", u.pid);
        if (u.serial) write_file(dev / "serial", *u.serial);
        if (u.manufacturer) write_file(dev / "manufacturer", *u.manufacturer);
        if (u.product) write_file(dev / "product", *u.product);
        // For the first device this is 1-1/1-1:1.0. The identity files lie one level up in dev, so
        // a lookup that starts at the tty directory has to climb past the interface to find them.
        const fs::path intf = dev / (dev.filename().string() + ":1.0");
        write_file(intf / "bInterfaceClass", "02");
        link(name, usb_serial ? intf / name / "tty" / name : intf / "tty" / name);
    }
    // No directory above this target holds an idVendor file, so the port has no USB identity and
    // must not be listed.
    void add_platform(const std::string& name) { link(name, sys_ / "devices/platform/serial8250/tty" / name); }
    void add_virtual(const std::string& name) { link(name, sys_ / "devices/virtual/tty" / name); }

    SysRoots roots() const { return SysRoots{sys_, "/dev"}; }
    const fs::path& base() const { return base_; }
    const fs::path& sys() const { return sys_; }

private:
    void link(const std::string& name, const fs::path& target) {
        write_file(target / "dev", "166:0");
        // The link target is relative, such as ../../devices/virtual/tty/tty0 for tty0, so it
        // resolves within the tree however the root itself is reached.
        fs::create_directory_symlink(fs::relative(target, sys_ / "class" / "tty"), sys_ / "class" / "tty" / name);
    }

    // sys_ lies one level below base_, which leaves room for files above the sysfs root.
    fs::path base_, sys_;
    int ports_ = 0;
};

std::vector<std::string> names(const std::vector<PortEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.port_name);
    return out;
}

TEST(ListPorts, ListsUsbTtysSortedByNameWithTheirUsbStrings) {
    FakeSys sys;
    sys.add_usb("ttyACM2", {"5243", "0008", "SN-2", "Corvane", "Headband"});
    sys.add_usb("ttyACM10", {"cafe", "4012", std::nullopt, std::nullopt, std::nullopt});
    // The converter layout puts one more directory between the tty and the USB device, so a lookup
    // with a fixed number of steps would miss one of the two styles.
    sys.add_usb("ttyUSB0", {"0403", "6001", "FT1", "FTDI", "FT232R"}, /*usb_serial=*/true);
    sys.add_platform("ttyS0");
    sys.add_virtual("tty0");
    const auto ports = corvane::serial::list_ports(sys.roots());
    // Names sort as plain strings: ttyACM10 comes before ttyACM2 because '1' is less than '2'. The
    // platform and virtual ports are left out.
    ASSERT_EQ(names(ports), (std::vector<std::string>{"/dev/ttyACM10", "/dev/ttyACM2", "/dev/ttyUSB0"}));

    EXPECT_EQ(ports[0].vid, 0xCAFE);
    EXPECT_EQ(ports[0].pid, 0x4012);
    EXPECT_FALSE(ports[0].serial_number);
    EXPECT_FALSE(ports[0].manufacturer);
    EXPECT_FALSE(ports[0].product);

    EXPECT_EQ(ports[1].vid, 0x5243);
    EXPECT_EQ(ports[1].pid, 0x0008);
    EXPECT_EQ(ports[1].serial_number, "SN-2");
    EXPECT_EQ(ports[1].manufacturer, "Corvane");
    EXPECT_EQ(ports[1].product, "Headband");

    EXPECT_EQ(ports[2].vid, 0x0403);
    EXPECT_EQ(ports[2].pid, 0x6001);
    EXPECT_EQ(ports[2].product, "FT232R");
}

TEST(ListPorts, UnreadableTreeWarnsAndListsNothing) {
    LogCapture cap;
    FakeSys sys;
    fs::remove_all(sys.sys() / "class");
    EXPECT_TRUE(corvane::serial::list_ports(sys.roots()).empty());
    const auto warnings = cap.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text is left open.
    EXPECT_EQ(warnings[0].rfind("Error getting available ports: ", 0), 0u) << warnings[0];
}

// The port has no USB identity inside the tree, but files that would give it an accepted one lie
// just above the root. A climb that missed the root would therefore list ttyS0.
TEST(ListPorts, NeverLooksAboveTheTree) {
    // USB identity files above the sysfs root, reached through a link.
    FakeSys sys;
    sys.add_platform("ttyS0");
    write_file(sys.base() / "idVendor", "5243");
    write_file(sys.base() / "idProduct", "0008");
    const fs::path via_link = sys.base() / "sys-link";
    fs::create_directory_symlink(sys.sys(), via_link);
    // The root is given through a link while the device's resolved path is not, so comparing the
    // two as plain text would never match and the climb would not stop.
    EXPECT_TRUE(corvane::serial::list_ports(SysRoots{via_link, "/dev"}).empty());
    // Appending an empty path adds a trailing slash, a second spelling of the same root that must
    // also stop the climb.
    EXPECT_TRUE(corvane::serial::list_ports(SysRoots{sys.sys() / "", "/dev"}).empty());
}

TEST(FindCorvanePorts, KeepsBothIdentitiesOnly) {
    LogCapture cap;
    FakeSys sys;
    sys.add_usb("ttyACM0", {"5243", "0008"});
    sys.add_usb("ttyACM1", {"cafe", "4012"});
    sys.add_usb("ttyACM2", {"5243", "4012"});  // mixed pairs are not the family's
    sys.add_usb("ttyACM3", {"cafe", "0008"});
    sys.add_usb("ttyUSB0", {"0403", "6001"}, true);
    sys.add_platform("ttyS0");
    const auto ports = corvane::serial::find_corvane_ports(sys.roots());
    EXPECT_EQ(names(ports), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));

    std::vector<std::string> debug;
    for (const auto& r : cap.records())
        if (r.target == kSerial && r.level == Level::Debug) debug.push_back(r.message);
    // Each USB port gets a line in name order, whether it is kept or not, and ttyS0 gets none. The
    // ids are printed as four upper-case hex digits, so "cafe" becomes CAFE and 8 becomes 0008.
    // The final count covers only the ports kept.
    EXPECT_EQ(debug, (std::vector<std::string>{
                         "Listing available Corvane devices (supporting multiple VID/PID combinations)",
                         "Checking device: name=/dev/ttyACM0, VID=5243, PID=0008",
                         "Checking device: name=/dev/ttyACM1, VID=CAFE, PID=4012",
                         "Checking device: name=/dev/ttyACM2, VID=5243, PID=4012",
                         "Checking device: name=/dev/ttyACM3, VID=CAFE, PID=0008",
                         "Checking device: name=/dev/ttyUSB0, VID=0403, PID=6001",
                         "Found 2 Corvane device(s)",
                     }));
}

TEST(FindCorvanePorts, NothingAttached) {
    FakeSys sys;
    sys.add_platform("ttyS0");
    EXPECT_TRUE(corvane::serial::find_corvane_ports(sys.roots()).empty());
}

// Gives every entry the same ids, so the choice can depend only on the path.
std::vector<PortEntry> entries(std::initializer_list<const char*> paths) {
    std::vector<PortEntry> out;
    for (const char* p : paths) out.push_back(PortEntry{p, 0x5243, 0x0008});
    return out;
}

// The first group with a member wins, and within it the lowest path as a string, so usbmodem10
// beats usbmodem2. The count in the message covers that group alone: 2 of the 4 candidates in the
// first case. /dev/ttyACM0 has no dot after tty, so it does not count as a tty.* device.
TEST(ChoosePort, PrefersCalloutThenDialInThenAnyPath) {
    struct Case {
        const char* name;
        std::vector<PortEntry> candidates;
        std::string chosen;
        std::vector<std::string> warnings;
        std::string debug;
    };
    const Case cases[] = {
        {"callout",
         entries({"/dev/tty.usbmodem2", "/dev/cu.usbmodem2", "/dev/ttyACM0", "/dev/cu.usbmodem10"}),
         "/dev/cu.usbmodem10",
         {},
         "Selected device: /dev/cu.usbmodem10 (from 2 available cu.* devices)"},
        {"dial-in",
         entries({"/dev/ttyACM0", "/dev/tty.usbmodem2", "/dev/tty.usbmodem10"}),
         "/dev/tty.usbmodem10",
         {"No cu.* devices found, using tty.* device"},
         "Selected device: /dev/tty.usbmodem10 (from 2 available tty.* devices)"},
        {"any other path",
         entries({"/dev/ttyACM1", "/dev/ttyACM0", "/dev/ttyUSB0"}),
         "/dev/ttyACM0",
         {},
         "Selected device: /dev/ttyACM0 (from 3 available devices)"},
        {"single callout", entries({"/dev/cu.usbmodem1"}), "/dev/cu.usbmodem1", {},
         "Selected device: /dev/cu.usbmodem1 (from 1 available cu.* devices)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        auto r = corvane::serial::choose_port(c.candidates);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, c.chosen);
        // Whole lists are compared, so a case with no expected warnings also fails on an
        // unexpected one.
        EXPECT_EQ(cap.messages(Level::Warn), c.warnings);
        EXPECT_EQ(cap.messages(Level::Debug), std::vector<std::string>{c.debug});
        for (const auto& rec : cap.records()) EXPECT_EQ(rec.target, kSerial);
    }
}

TEST(ChoosePort, NoCandidate) {
    LogCapture cap;
    auto r = corvane::serial::choose_port({});
    // An empty candidate list gives an error result whose message names both accepted identities.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No Corvane device found (checked VID/PID: 5243/0008 and CAFE/4012)");
}

}  // namespace
