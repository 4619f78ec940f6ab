// Identity record of a device, built by Python code.
#pragma once

#include <string>

namespace corvane::model {

struct DeviceInfo {
    std::string name;
    std::string model;
    std::string serial_number;
    std::string firmware_version;
    std::string build_time;
    std::string commit_hash;
};

// "DeviceInfo(name=\"..\", model=\"..\", sn=\"..\", firmware=\"..\")" with escaped strings.
std::string device_info_repr(const DeviceInfo& d);
// "设备信息: {} {} (SN: {}, FW: {})", unquoted.
std::string device_info_str(const DeviceInfo& d);
// Double-quoted, with \" \\ \t \r \n \0 and \u{hex} for other control characters.
std::string debug_quote(const std::string& utf8);

}  // namespace corvane::model
