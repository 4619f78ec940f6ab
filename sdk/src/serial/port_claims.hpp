// The ports this process has open or is opening. Within one process a second
// reader on a port could only take bytes from the first, so an open skips the
// ports already claimed here (other processes may still share the port).
//
//   auto claim = claim_port(path, handle, attempt);   // empty: held already
//   ...the open's blocking job and then the reader keep `claim` alive...
//   attempt->delivered = true;   // its handle reached a caller
//
// A claim is released when its last holder drops it: the open when it fails,
// the reader task when it ends (close, abort or unplug).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::serial {

// One open call. Until its handle has reached a caller, the claim may still
// go (the open fails, or is given up and closes what it built).
struct OpenAttempt {
    std::atomic<bool> delivered{false};
};

class PortClaim {
public:
    PortClaim(std::string path, std::uint64_t handle) : path_(std::move(path)), handle_(handle) {}
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::uint64_t handle_;
};

std::shared_ptr<PortClaim> claim_port(const std::string& path, std::uint64_t handle,
                                      std::shared_ptr<const OpenAttempt> attempt);

struct ClaimHolder {
    std::uint64_t handle = 0;
    bool delivered = true;  // its handle reached a caller: the port stays held
};
std::optional<ClaimHolder> port_holder(const std::string& path);

}  // namespace corvane::serial
