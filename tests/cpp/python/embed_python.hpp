// One embedded interpreter for the whole test binary, with `_native`
// registered as a built-in module, and a fixture that runs Python snippets
// in a fresh namespace holding every name of the module.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "python/py_core.hpp"

extern "C" PyObject* PyInit__native(void);

namespace corvane::testing {

class PythonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Binds `name` to `obj` in the namespace; steals the reference. A null
    // `obj` (a failed wrap) fails the test with the pending Python error.
    void bind(const char* name, PyObject* obj);

    // Runs statements; the failure message carries the Python error.
    ::testing::AssertionResult run(const std::string& code);
    // repr() / str() of an expression's value, "<error: Type: text>" on failure.
    std::string repr(const std::string& expr);
    std::string str(const std::string& expr);
    // "Type: text" of the exception the statements raise, or "no error".
    std::string raises(const std::string& code);

private:
    PyObject* eval(const std::string& expr);  // new reference or nullptr
    PyObject* globals_ = nullptr;
};

// "Type: text" of the pending exception (cleared).
std::string take_error();

}  // namespace corvane::testing
