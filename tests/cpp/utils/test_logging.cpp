/*
 * Logs one message beyond the maximum level and one at it, expecting just the second to be
 * captured.
 */
#include <gtest/gtest.h>

#include "log_capture.hpp"

using corvane::log::Level;

TEST(Logging, LevelAboveMaximumIsNotFormattedOrPassed) {
    corvane::testing::LogCapture cap;
    corvane::log::set_max_level(Level::Debug);
    corvane::log::trace("corvane_sdk::api", "hidden {}", 1);
    corvane::log::debug("corvane_sdk::api", "shown {}", 2);
    corvane::log::set_max_level(Level::Trace);
    auto recs = cap.records();
    // Fatal on a wrong count, so recs[0] is never read from an empty result.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "shown 2");
    EXPECT_EQ(recs[0].target, "corvane_sdk::api");
    EXPECT_EQ(recs[0].level, Level::Debug);
}
