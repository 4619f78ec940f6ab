// Hooks for the tests, present only when CORVANE_TEST_HOOKS is set in the
// environment at import: a device call's task can be held at its first
// step, so that a test sets the order in which tasks reach the runtime.
#pragma once

#include <asio/awaitable.hpp>

#include "python/py_core.hpp"

namespace corvane::python {

// The first step of a device call's task: waits while the tests hold it.
asio::awaitable<void> test_hold_point();

// Adds the hook functions to the module when enabled; -1 with an error set on failure.
int add_test_hooks(PyObject* module);

}  // namespace corvane::python
