// A device call's own copy of its device, for the length of its body.
#pragma once

#include <optional>
#include <utility>

#include "api/device.hpp"

namespace corvane::python {

// Looked up (its place taken) at the call. The place is given up when the
// body ends, however it ends and whatever copies of the device its
// operation left behind: the one release of the device calls (the send
// path gives a place up sooner, as soon as its call can no longer write).
class CallDevice {
public:
    explicit CallDevice(std::optional<api::DeviceApi> device) : device_(std::move(device)) {}
    CallDevice(CallDevice&&) noexcept = default;
    CallDevice& operator=(CallDevice&&) = delete;
    ~CallDevice() {
        if (device_ && device_->place) device_->place->release();
    }

    explicit operator bool() const { return device_.has_value(); }
    api::DeviceApi& operator*() { return *device_; }
    api::DeviceApi* operator->() { return &*device_; }

private:
    std::optional<api::DeviceApi> device_;
};

}  // namespace corvane::python
