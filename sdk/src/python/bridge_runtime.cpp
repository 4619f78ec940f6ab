#include "python/bridge_runtime.hpp"

#include <algorithm>
#include <thread>

#include "runtime/runtime.hpp"

namespace corvane::python {

asio::any_io_executor bridge_executor() {
    // Process-wide and never destroyed: worker threads may outlive module teardown.
    static auto* runtime = [] {
        qx_ble_core::runtime::RuntimeOptions options;
        options.worker_threads = std::max(2u, std::thread::hardware_concurrency());
        options.worker_name = "corvane-bridge";
        options.blocking_name = "corvane-blocking";
        return new qx_ble_core::runtime::Runtime(options);
    }();
    return runtime->get_executor();
}

}  // namespace corvane::python
