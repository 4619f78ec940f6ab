/*
 * Finds USB serial ports by reading sysfs and picks the one to open. Each tty class entry is
 * resolved to its real device directory, followed upward to the nearest USB device and described
 * from that device's attribute files. The list is then narrowed to the known identity pairs and
 * reduced to one path. Nothing is cached, so every listing reads the tree again.
 */
#include "serial/discovery.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "utils/logging.hpp"
#include "utils/os_error.hpp"

namespace corvane::serial {

namespace fs = std::filesystem;
namespace lt = log::target;

// Vendor and product must match as a pair: 5243:0008 passes, 5243:4012 does not.
bool is_corvane_identity(std::uint16_t vid, std::uint16_t pid) {
    return (vid == kCorvaneVid && pid == kCorvanePid) || (vid == kLegacyVid && pid == kLegacyPid);
}

namespace {

// nullopt means the file could not be opened; an empty file gives an empty string. Just the first
// line is read.
std::optional<std::string> read_attr(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<std::uint16_t> read_hex16(const fs::path& dir, const char* name) {
    auto text = read_attr(dir, name);
    // Four digits at most keep v within 16 bits, so the final cast loses nothing: "cafe" runs 12,
    // 202, 3247, 51966, which is 0xCAFE. A "0x" prefix is refused.
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : *text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return static_cast<std::uint16_t>(v);
}

// Nearest ancestor (the device itself included) below `root` (canonical)
// that is a USB device; nothing outside the tree counts.
std::optional<fs::path> usb_device_of(fs::path p, const fs::path& root) {
    // A path outside root, such as /tmp/x against /sys, becomes ../tmp/x and is refused; the loop
    // below would otherwise never meet root and would climb to the top.
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::error_code ec;
    // A USB tty usually sits under an interface directory such as 1-1:1.0, which has no idVendor;
    // its parent 1-1 has both files and is returned before any hub above it.
    for (; !p.empty() && p != root && p != p.root_path(); p = p.parent_path()) {
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) return p;
    }
    return std::nullopt;
}

}  // namespace

std::vector<PortEntry> list_ports(const SysRoots& roots) {
    std::vector<PortEntry> out;
    const fs::path class_dir = roots.sys / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec);
    if (ec) {
        log::warn(lt::serial, "Error getting available ports: {}",
                  fmt::format("{}: {}", class_dir.string(), os_error_description(ec)));
        return out;
    }
    // Resolved paths are canonical: so must the tree's root be to compare.
    fs::path sys_root = fs::weakly_canonical(roots.sys, ec);
    // Paths compare element by element, and a trailing slash adds an empty last element, so
    // "/sys/" would never equal the "/sys" reached by climbing.
    if (!sys_root.has_filename()) sys_root = sys_root.parent_path();  // a trailing slash
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // The class entry resolves into the device tree; real sysfs also has a
        // `device` link, a test tree may not.
        fs::path resolved = fs::canonical(entry.path(), ec);
        if (ec) continue;
        auto usb = usb_device_of(resolved, sys_root);
        if (!usb) {
            fs::path dev_link = fs::canonical(entry.path() / "device", ec);
            if (!ec) usb = usb_device_of(dev_link, sys_root);
        }
        // Virtual consoles and on-board UARTs end here, having no USB device above them.
        if (!usb) continue;
        auto vid = read_hex16(*usb, "idVendor");
        auto pid = read_hex16(*usb, "idProduct");
        if (!vid || !pid) continue;
        PortEntry e;
        e.port_name = (roots.dev / name).string();
        e.vid = *vid;
        e.pid = *pid;
        e.serial_number = read_attr(*usb, "serial");
        e.manufacturer = read_attr(*usb, "manufacturer");
        e.product = read_attr(*usb, "product");
        out.push_back(std::move(e));
    }
    // Directory order is unspecified, so sorting makes the result repeatable. The order is by
    // bytes: ttyACM10 comes before ttyACM2.
    std::sort(out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) { return a.port_name < b.port_name; });
    return out;
}

std::vector<PortEntry> find_corvane_ports(const SysRoots& roots) {
    log::debug(lt::serial, "Listing available Corvane devices (supporting multiple VID/PID combinations)");
    std::vector<PortEntry> kept;
    for (auto& e : list_ports(roots)) {
        log::debug(lt::serial, "Checking device: name={}, VID={:04X}, PID={:04X}", e.port_name, e.vid, e.pid);
        if (is_corvane_identity(e.vid, e.pid)) kept.push_back(std::move(e));
    }
    log::debug(lt::serial, "Found {} Corvane device(s)", kept.size());
    return kept;
}

namespace {
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

// Groups are tried in turn, so /dev/cu.b is chosen over /dev/tty.a. Each candidate falls in one
// group, so the error at the end means the list was empty.
Result<std::string> choose_port(const std::vector<PortEntry>& candidates) {
    std::vector<std::string> cu, tty, other;
    for (const auto& c : candidates) {
        if (starts_with(c.port_name, "/dev/cu."))
            cu.push_back(c.port_name);
        else if (starts_with(c.port_name, "/dev/tty."))
            tty.push_back(c.port_name);
        else
            other.push_back(c.port_name);
    }
    if (!cu.empty()) {
        std::sort(cu.begin(), cu.end());
        log::debug(lt::serial, "Selected device: {} (from {} available cu.* devices)", cu.front(), cu.size());
        return cu.front();
    }
    if (!tty.empty()) {
        log::warn(lt::serial, "No cu.* devices found, using tty.* device");
        std::sort(tty.begin(), tty.end());
        log::debug(lt::serial, "Selected device: {} (from {} available tty.* devices)", tty.front(), tty.size());
        return tty.front();
    }
    if (!other.empty()) {
        // Linux names its ports /dev/ttyACM0 and the like: neither macOS group.
        std::sort(other.begin(), other.end());
        log::debug(lt::serial, "Selected device: {} (from {} available devices)", other.front(), other.size());
        return other.front();
    }
    return Error(fmt::format("No Corvane device found (checked VID/PID: {:04X}/{:04X} and {:04X}/{:04X})", kCorvaneVid,
                             kCorvanePid, kLegacyVid, kLegacyPid));
}

std::string describe_usb(const PortEntry& e) {
    // An attribute that is present but empty prints as "", a missing one as none.
    auto opt = [](const std::optional<std::string>& s) { return s ? fmt::format("\"{}\"", *s) : std::string("none"); };
    return fmt::format("USB vid={:04X} pid={:04X} serial_number={} manufacturer={} product={}", e.vid, e.pid,
                       opt(e.serial_number), opt(e.manufacturer), opt(e.product));
}

}  // namespace corvane::serial
