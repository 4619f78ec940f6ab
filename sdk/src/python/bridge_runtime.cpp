#include "python/bridge_runtime.hpp"


#include "runtime/runtime.hpp"

namespace corvane::python {

asio::any_io_executor bridge_executor() {
    // Process-wide and never destroyed: worker threads may outlive module teardown.
    static auto* runtime = [] {
        qx_ble_core::runtime::RuntimeOptions options;
        // Two workers: the bodies and the device tasks only wait for I/O and
        // hand work to the blocking pool; more workers cost thread hand-offs
        // on every read (measured: about twice the CPU per packet with one
        // worker per CPU on 8 cores).
        options.worker_threads = 2;
        options.worker_name = "corvane-bridge";
        options.blocking_name = "corvane-blocking";
        return new qx_ble_core::runtime::Runtime(options);
    }();
    return runtime->get_executor();
}

}  // namespace corvane::python
