/*
 * Brackets a blocking wait with enter_blocking() and leave_blocking() on worker threads; on other
 * threads it does nothing.
 */
#include "runtime/spawn.hpp"

namespace qx_ble_core::runtime::detail {

BlockingRegion::BlockingRegion() {
    Runtime* rt = Runtime::current();
    if (rt && rt->is_worker_thread()) {
        rt->enter_blocking();
        runtime_ = rt;
    }
}

BlockingRegion::~BlockingRegion() {
    if (runtime_) runtime_->leave_blocking();
}

}  // namespace qx_ble_core::runtime::detail
