// The bridge from the core's log records to Python's `logging`, driven by
// records made here with targets of this test's own.
#include <cstdint>
#include <string>
#include <thread>

#include "embed_python.hpp"
#include "utils/logging.hpp"

namespace {

using corvane::testing::PythonTest;
namespace log = corvane::log;

// Loggers outlive a test because the interpreter is shared, and the bridge remembers levels, so
// each test uses a logger name of its own. `seen` lives in the test's fresh namespace, and watch()
// replaces the handlers and stops propagation, so only this test's records are collected.
class LogBridge : public PythonTest {
protected:
    void SetUp() override {
        PythonTest::SetUp();
        ASSERT_TRUE(run(R"(
import logging
seen = []

class Keep(logging.Handler):
    def emit(self, record):
        seen.append(record)

def watch(name, level):
    lg = logging.getLogger(name)
    lg.setLevel(level)
    lg.propagate = False
    lg.handlers[:] = [Keep(level=1)]
    return lg
)"));
    }
};

TEST_F(LogBridge, RecordFieldsAndDottedLoggerName) {
    ASSERT_TRUE(run("watch('corvane_sdk.embed_test.fields', logging.DEBUG)"));
    // The log call must stay on the very next line, or the expected number is off by one.
    const std::uint32_t line = __LINE__ + 1;
    log::warn("corvane_sdk::embed_test::fields", "value {} of {}", 3, "x");
    // The args are empty because the text arrives already formatted; 30 is logging.WARNING.
    EXPECT_EQ(repr("[(r.name, r.levelno, r.getMessage(), r.args, r.exc_info) for r in seen]"),
              "[('corvane_sdk.embed_test.fields', 30, 'value 3 of x', (), None)]");
    EXPECT_EQ(repr("seen[0].lineno"), std::to_string(line));
    EXPECT_EQ(repr("seen[0].pathname.endswith('test_log_bridge.cpp')"), "True");
}

// The logger's level of 1 would let through even very low records, so the missing 't' is not the
// logger's doing.
TEST_F(LogBridge, LevelNumbers) {
    ASSERT_TRUE(run("watch('corvane_sdk.embed_test.levels', 1)"));
    log::error("corvane_sdk::embed_test::levels", "e");
    log::warn("corvane_sdk::embed_test::levels", "w");
    log::info("corvane_sdk::embed_test::levels", "i");
    log::debug("corvane_sdk::embed_test::levels", "d");
    log::trace("corvane_sdk::embed_test::levels", "t");  // never reaches Python
    EXPECT_EQ(repr("[(r.levelno, r.getMessage()) for r in seen]"), "[(40, 'e'), (30, 'w'), (20, 'i'), (10, 'd')]");
}

TEST_F(LogBridge, LevelsAreRememberedFromTheFirstRecord) {
    ASSERT_TRUE(run("lg = watch('corvane_sdk.embed_test.sticky', logging.WARNING)"));
    log::warn("corvane_sdk::embed_test::sticky", "first");
    log::info("corvane_sdk::embed_test::sticky", "dropped");
    // Lowering the level after the first record changes nothing for the bridge: debug is still
    // dropped, while error passes the remembered WARNING.
    ASSERT_TRUE(run("lg.setLevel(logging.DEBUG)"));
    log::debug("corvane_sdk::embed_test::sticky", "still dropped");
    log::error("corvane_sdk::embed_test::sticky", "kept");
    EXPECT_EQ(repr("[r.getMessage() for r in seen]"), "['first', 'kept']");
}

TEST_F(LogBridge, RecordFromAnotherThread) {
    ASSERT_TRUE(run("watch('corvane_sdk.embed_test.thread', logging.INFO)"));
    {
        // The worker needs the GIL to call into `logging`. Holding it here across join() would
        // leave the two threads waiting for each other.
        corvane::python::GilRelease unlocked;
        std::thread t([] { log::info("corvane_sdk::embed_test::thread", "from worker"); });
        t.join();
    }
    EXPECT_EQ(repr("[r.getMessage() for r in seen]"), "['from worker']");
}

// Boom is put ahead of Keep, so its exception ends the handler loop before Keep runs and `seen`
// stays empty. The error must not remain pending in the C++ caller.
TEST_F(LogBridge, FailingHandlerLosesTheRecordOnly) {
    ASSERT_TRUE(run(R"(
lg = watch('corvane_sdk.embed_test.boom', logging.INFO)

class Boom(logging.Handler):
    def emit(self, record):
        raise RuntimeError('handler failed')

lg.handlers.insert(0, Boom())
)"));
    log::info("corvane_sdk::embed_test::boom", "lost");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(repr("[r.getMessage() for r in seen]"), "[]");
}

TEST_F(LogBridge, PendingPythonErrorSurvivesLogging) {
    ASSERT_TRUE(run("watch('corvane_sdk.embed_test.pending', logging.INFO)"));
    PyErr_SetString(PyExc_ValueError, "pending");
    // Running Python code with an error set is not allowed, so the bridge has to set the error
    // aside and put it back. take_error() then clears it, so the repr() below can run.
    log::info("corvane_sdk::embed_test::pending", "while an error is set");
    EXPECT_EQ(corvane::testing::take_error(), "ValueError: pending");
    EXPECT_EQ(repr("[r.getMessage() for r in seen]"), "['while an error is set']");
}

}  // namespace
