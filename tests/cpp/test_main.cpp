// Entry of the C++ test binaries. The runtimes' threads are never stopped (as
// in the SDK itself), so the process ends without running static destructors:
// a thread still finishing an aborted task would otherwise meet objects (error
// categories, sinks) already destroyed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

extern "C" void __lsan_do_leak_check() __attribute__((weak));

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    if (__lsan_do_leak_check) __lsan_do_leak_check();  // what the exit would have checked
    std::_Exit(rc);
}
