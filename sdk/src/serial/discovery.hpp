// USB serial port discovery from sysfs, the device family's identities and
// the choice of the port to open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace corvane::serial {

struct PortEntry {
    std::string port_name;  // /dev/<name>
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

inline constexpr std::uint16_t kCorvaneVid = 0x5243;
inline constexpr std::uint16_t kCorvanePid = 0x0008;
inline constexpr std::uint16_t kLegacyVid = 0xCAFE;
inline constexpr std::uint16_t kLegacyPid = 0x4012;
inline constexpr std::uint32_t kDefaultBaudrate = 921600;

bool is_corvane_identity(std::uint16_t vid, std::uint16_t pid);

// Where the host's devices are described; tests point these elsewhere.
struct SysRoots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
};

// Every tty whose sysfs device has a USB device or interface among its
// ancestors, sorted by name. Never fails: an unreadable tree logs a
// warning and lists nothing.
std::vector<PortEntry> list_ports(const SysRoots& roots = {});

// The entries of list_ports that carry one of the family's identities.
std::vector<PortEntry> find_corvane_ports(const SysRoots& roots = {});

// Callout paths first, then dial-in paths, then any other path; smallest in
// byte order within the first non-empty group.
Result<std::string> choose_port(const std::vector<PortEntry>& candidates);

// "vid: 5243, pid: 0008, serial_number: ..." for debug records.
std::string describe_usb(const PortEntry& e);

}  // namespace corvane::serial
