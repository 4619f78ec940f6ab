/*
 * Builds a device object around a transport, keeping its state behind shared pointers so that
 * copies of the DeviceApi act on the same requests, settings and streams.
 */
#include "api/device.hpp"

namespace corvane::api {

DeviceApi DeviceApi::create(std::shared_ptr<Transport> transport) {
    DeviceApi d;
    d.pending_requests = std::make_shared<PendingRequests>();
    d.stream_context = StreamContext::create();
    d.impedance_detector = std::make_shared<Locked<std::unique_ptr<impedance::ImpedanceDetector>>>();
    d.impedance_mode = std::make_shared<std::atomic<bool>>(false);
    d.eeg_gain = std::make_shared<Locked<std::uint8_t>>();
    // Locked starts its value at 0, so the default gain code must be stored explicitly.
    d.eeg_gain->value = kDefaultEegGainCode;
    d.settings = std::make_shared<Locked<DeviceSettings>>();
    d.request_timeout = kDefaultRequestTimeout;
    d.transport = std::make_shared<TransportCell>();
    d.transport->transport = std::move(transport);
    return d;
}

}  // namespace corvane::api
