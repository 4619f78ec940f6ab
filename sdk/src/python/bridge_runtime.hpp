// The asyncio bridge's own multi-thread runtime, created on first use.
#pragma once

#include <asio/any_io_executor.hpp>

namespace corvane::python {

asio::any_io_executor bridge_executor();

}  // namespace corvane::python
