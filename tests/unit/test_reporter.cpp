// The Reporter client's wait between attempts.
#include <gtest/gtest.h>

#include "outputs/reporter.h"

namespace {

// Quick retries first, as FreeDV's own client makes them, then doubling to
// a minute, each shortened by up to a fifth at random: never longer than
// the step, never more than a fifth shorter.
TEST(ReporterBackoff, QuickRetriesThenDoublingToAMinuteWithJitter) {
    const struct {
        int failures;
        double longest;
    } cases[] = {{1, 5}, {2, 5}, {6, 5}, {7, 10}, {8, 20}, {9, 40}, {10, 60}, {11, 60}, {1000, 60}};
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(retryDelaySeconds(c.failures, 0.0), c.longest) << c.failures;
        EXPECT_DOUBLE_EQ(retryDelaySeconds(c.failures, 1.0), 0.8 * c.longest) << c.failures;
        EXPECT_DOUBLE_EQ(retryDelaySeconds(c.failures, 0.5), 0.9 * c.longest) << c.failures;
    }
    EXPECT_DOUBLE_EQ(retryDelaySeconds(1, -3.0), 5.0);
    EXPECT_DOUBLE_EQ(retryDelaySeconds(1, 7.0), 4.0);
}

}  // namespace
