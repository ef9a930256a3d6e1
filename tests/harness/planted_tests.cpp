// Planted cases for the self-check of the harness: each name says the
// verdict ctest must give it. A failure counts as a failure whatever its
// message holds, and a skip stays a skip with its reason.
#include <gtest/gtest.h>

TEST(Planted, FailureQuotingTheSkipMarkerFails)
{
    ADD_FAILURE() << "a child's log, quoted: Skipped\nno X server\n[  SKIPPED ] every test of this program";
}

TEST(Planted, SkipAfterAFailureFails)
{
    ADD_FAILURE() << "failed first";
    GTEST_SKIP() << "then skipped";
}

TEST(Planted, SkipIsSkipped)
{
    GTEST_SKIP() << "the planted reason";
}

TEST(Planted, PassIsPassed)
{
    SUCCEED();
}
